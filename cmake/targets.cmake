# The layers of the program. Each file under tovrik/ belongs to one unit (see
# tovrik_unit_of in layering.cmake) and each unit to one layer, by the lists below
# and the folders:
#   kernel  tovrik/kernel/: shared infrastructure beneath the tools (mesh builders,
#           the crossing search, edge and neighbour tables, the local remesh
#           operators).
#   tools   the algorithm units of the repair, shaping, combining and rebuild tools
#           (TOVRIK_TOOL_UNITS), in the order of the Parts that specify them.
#   base    every other headless unit: the document core (tovrik/core/), files,
#           mesh helpers, the seam toolkit.
#   shell   the window, the view and the tool panels (TOVRIK_SHELL_UNITS).
# What each may include (layering.cmake checks it when the build is configured and
# in the test layering.includes):
#   - no headless file (kernel, tools, base) includes a shell header or a Qt header,
#     and the headless library tovrik_core links no Qt;
#   - the kernel includes no tool;
#   - a tool builds only on the tools listed before it;
#   - the kernel and the tools include nothing of the document (TOVRIK_DOCUMENT_UNITS:
#     the scene, its commands and operations, preview copies, projects, autosave);
#   - a base header includes no tool header (it declares the tool records it names);
#   - only the program's entry (launcher.cpp) builds on the start-up (app).
# Targets: tovrik_core, the headless library; tovrik_shell, which links it and Qt;
# the executable tovrik and the developer entry points (tools/), which link the shell.

set(TOVRIK_SHELL_UNITS
  app buttons dialogs icons main_window panels picking resource_files selftest spin
  splash tool_host tool_strip top_bar view welcome
  autofit_tool autorepair_tool cleanup_tool combine_tool compare_tool cut_tool holes_tool
  hollow_tool islands_tool measure_tool preview_tool printcheck_tool rebuild_tool
  reduce_tool remesh_tool repair_tool sculpt_tool select_tool smooth_tool transform_tool)
set(TOVRIK_TOOL_UNITS
  holes cleanup islands printcheck fill autorepair
  smooth decimate acvd remesh sculpt
  booleans blend adaptive compare autofit
  intersections drains solidify)
set(TOVRIK_DOCUMENT_UNITS scene commands operations lod project autosave)
# Units that include CGAL's heavy headers; kept few so the build stays lean.
set(TOVRIK_CGAL_UNITS kernel_cgal triangulate)

include(${PROJECT_SOURCE_DIR}/cmake/layering.cmake)

file(GLOB TOVRIK_UNIT_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tovrik/*.cpp ${PROJECT_SOURCE_DIR}/tovrik/core/*.cpp
  ${PROJECT_SOURCE_DIR}/tovrik/kernel/*.cpp)
list(REMOVE_ITEM TOVRIK_UNIT_SOURCES ${PROJECT_SOURCE_DIR}/tovrik/launcher.cpp)

set(TOVRIK_CORE_SOURCES)
set(TOVRIK_SHELL_SOURCES)
foreach(src ${TOVRIK_UNIT_SOURCES})
  tovrik_unit_of(${src} ${PROJECT_SOURCE_DIR} unit layer)
  if(layer STREQUAL "shell")
    list(APPEND TOVRIK_SHELL_SOURCES ${src})
  else()
    list(APPEND TOVRIK_CORE_SOURCES ${src})
  endif()
endforeach()

# The includes keep the layering; the same check runs again as a test, on the tree
# as it is then.
tovrik_check_layering(${PROJECT_SOURCE_DIR} layering_problems)
if(layering_problems)
  list(JOIN layering_problems "\n  " layering_text)
  message(FATAL_ERROR "The layering is broken:\n  ${layering_text}")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/layering_units.cmake
  "set(TOVRIK_SHELL_UNITS ${TOVRIK_SHELL_UNITS})\n"
  "set(TOVRIK_TOOL_UNITS ${TOVRIK_TOOL_UNITS})\n"
  "set(TOVRIK_DOCUMENT_UNITS ${TOVRIK_DOCUMENT_UNITS})\n")

set(TOVRIK_WARNINGS -Wall -Wextra -Wno-unused-parameter)

# ---- headless library -------------------------------------------------------
add_library(tovrik_core STATIC ${TOVRIK_CORE_SOURCES})
target_include_directories(tovrik_core PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(tovrik_core PRIVATE ${TOVRIK_WARNINGS})
# The source folder is compiled only into the files that look things up in it:
# an absolute path on every command line would keep separate checkouts from
# sharing cached objects.
set_source_files_properties(${PROJECT_SOURCE_DIR}/tovrik/resource_files.cpp
  ${PROJECT_SOURCE_DIR}/tools/draw_resources.cpp
  PROPERTIES COMPILE_DEFINITIONS TOVRIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
set(TOVRIK_CORE_LIBS
  ${VTK_LIBRARIES} Eigen3::Eigen nlohmann_json::nlohmann_json OpenSSL::Crypto
  OpenMP::OpenMP_CXX EXPAT::EXPAT ZLIB::ZLIB Freetype::Freetype Fontconfig::Fontconfig
  PkgConfig::LIBZIP PkgConfig::POLYCLIPPING Threads::Threads CGAL::CGAL)
if(TARGET nanoflann::nanoflann)
  list(APPEND TOVRIK_CORE_LIBS nanoflann::nanoflann)
endif()
target_link_libraries(tovrik_core PUBLIC ${TOVRIK_CORE_LIBS})
target_precompile_headers(tovrik_core PRIVATE ${PROJECT_SOURCE_DIR}/tovrik/pch_core.h)
foreach(src ${TOVRIK_CORE_SOURCES})
  get_filename_component(unit ${src} NAME_WE)
  if(unit IN_LIST TOVRIK_CGAL_UNITS)
    # CGAL units compile on their own, without the shared header block.
    set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endforeach()
vtk_module_autoinit(TARGETS tovrik_core MODULES ${VTK_LIBRARIES})

# The headless library must never see Qt.
get_target_property(_core_libs tovrik_core LINK_LIBRARIES)
foreach(lib ${_core_libs})
  if(lib MATCHES "Qt")
    message(FATAL_ERROR "tovrik_core must not link Qt (found ${lib})")
  endif()
endforeach()

# ---- shell --------------------------------------------------------------------
if(TOVRIK_SHELL_SOURCES)
  add_library(tovrik_shell STATIC ${TOVRIK_SHELL_SOURCES})
  set_target_properties(tovrik_shell PROPERTIES AUTOMOC ON)
  # The scene has a member named emit; shell code writes Q_EMIT.
  target_compile_definitions(tovrik_shell PUBLIC QT_NO_EMIT)
  target_compile_options(tovrik_shell PRIVATE ${TOVRIK_WARNINGS})
  target_link_libraries(tovrik_shell PUBLIC tovrik_core
    Qt6::Core Qt6::Gui Qt6::Widgets Qt6::OpenGL Qt6::OpenGLWidgets)
  target_precompile_headers(tovrik_shell PRIVATE ${PROJECT_SOURCE_DIR}/tovrik/pch_shell.h)
  vtk_module_autoinit(TARGETS tovrik_shell MODULES ${VTK_LIBRARIES})
  set(TOVRIK_APP_LIB tovrik_shell)
else()
  set(TOVRIK_APP_LIB tovrik_core)
endif()

# ---- executable -------------------------------------------------------------
add_executable(tovrik ${PROJECT_SOURCE_DIR}/tovrik/launcher.cpp)
target_compile_options(tovrik PRIVATE ${TOVRIK_WARNINGS})
target_link_libraries(tovrik PRIVATE ${TOVRIK_APP_LIB})
if(TARGET tovrik_shell)
  target_compile_definitions(tovrik PRIVATE TOVRIK_HAVE_SHELL=1)
endif()

# ---- developer entry points -------------------------------------------------
# Each tools/<name>.cpp is an executable of its own, never started by tovrik.
file(GLOB TOVRIK_TOOL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/*.cpp)
foreach(src ${TOVRIK_TOOL_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${TOVRIK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${TOVRIK_APP_LIB})
endforeach()

# The licence table of the audit, and its developer entry point.
include(${PROJECT_SOURCE_DIR}/cmake/licenses.cmake)
