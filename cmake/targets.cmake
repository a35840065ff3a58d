# The layers of the program, enforced by what each target links:
#   tovrik_core   the headless library: document core, files, algorithms. No Qt.
#   tovrik_shell  the window, the view bridge and the tool panels (Qt + VTK rendering).
#   tovrik        the executable; developer entry points are executables of their own.
# Units are files under tovrik/ (and tovrik/core/, tovrik/kernel/); a unit belongs to
# the shell when its name matches TOVRIK_SHELL_UNITS, to the headless library otherwise.

set(TOVRIK_SHELL_UNITS
  "^(app|main_window(_.*)?|actions|view|view_bridge|picking|tool_host|top_bar|tool_strip|icons|resource_files|splash|welcome|panels|buttons|spin|dialogs|scene_display|scene_list|object_commands|selftest|.*_tool|.*_dialog)$")
# Units that include CGAL's heavy headers; kept few so the build stays lean.
set(TOVRIK_CGAL_UNITS "^(kernel_cgal|triangulate)$")

file(GLOB TOVRIK_UNIT_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tovrik/*.cpp ${PROJECT_SOURCE_DIR}/tovrik/core/*.cpp
  ${PROJECT_SOURCE_DIR}/tovrik/kernel/*.cpp)
list(REMOVE_ITEM TOVRIK_UNIT_SOURCES ${PROJECT_SOURCE_DIR}/tovrik/launcher.cpp)

set(TOVRIK_CORE_SOURCES)
set(TOVRIK_SHELL_SOURCES)
foreach(src ${TOVRIK_UNIT_SOURCES})
  get_filename_component(unit ${src} NAME_WE)
  if(unit MATCHES "${TOVRIK_SHELL_UNITS}")
    list(APPEND TOVRIK_SHELL_SOURCES ${src})
  else()
    list(APPEND TOVRIK_CORE_SOURCES ${src})
  endif()
endforeach()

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
  if(unit MATCHES "${TOVRIK_CGAL_UNITS}")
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
