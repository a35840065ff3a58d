# The record of installed libraries behind the licence audit (tovrik/licenses).
#
# At configure time this writes ${TOVRIK_GENERATED_DIR}/tovrik/installed_libraries.inc:
# one record per library the tovrik binary needs at run time, with the version the
# Debian package database (dpkg-query) gives and the SPDX licence expression of the
# reviewed table below, plus the program's own record "tovrik", which requires them
# all. Each reviewed expression is checked against the package's
# /usr/share/doc/<package>/copyright; a warning names every disagreement. A package
# that is not installed is left out.

# Debian package | SPDX expression, as reviewed against the package's copyright file.
set(TOVRIK_RUNTIME_PACKAGES
  # The C and C++ run-time libraries.
  "libc6|LGPL-2.1-or-later"
  "libgcc-s1|GPL-3.0-or-later WITH GCC-exception-3.1"
  "libstdc++6|GPL-3.0-or-later WITH GCC-exception-3.1"
  "libgomp1|GPL-3.0-or-later WITH GCC-exception-3.1"
  # Qt 6 modules (Debian: "LGPL-3 or GPL-2").
  "libqt6core6|LGPL-3.0-only OR GPL-2.0-only"
  "libqt6gui6|LGPL-3.0-only OR GPL-2.0-only"
  "libqt6widgets6|LGPL-3.0-only OR GPL-2.0-only"
  "libqt6opengl6|LGPL-3.0-only OR GPL-2.0-only"
  "libqt6openglwidgets6|LGPL-3.0-only OR GPL-2.0-only"
  # VTK.
  "libvtk9.1|BSD-3-Clause"
  # CGAL (headers) and the number libraries it runs on.
  "libcgal-dev|GPL-3.0-or-later AND LGPL-3.0-or-later"
  "libgmp10|LGPL-3.0-or-later OR GPL-2.0-or-later"
  "libmpfr6|LGPL-3.0-or-later"
  # Header-only libraries compiled into the program.
  "libeigen3-dev|MPL-2.0"
  "nlohmann-json3-dev|MIT"
  "libnanoflann-dev|BSD-2-Clause"
  # Fonts, files, compression and checksums.
  "libfreetype6|FTL OR GPL-2.0-or-later"
  "libfontconfig1|HPND"
  "libexpat1|MIT"
  "libzip4|BSD-3-Clause"
  "zlib1g|Zlib"
  "libssl3|Apache-2.0"
  "libpolyclipping22|BSL-1.0"
)

# Lower-case patterns that a copyright file (lower-cased, white space collapsed) must
# match for an identifier; empty for an identifier without a check.
function(_tovrik_licence_pattern id out)
  set(p "")
  if(id STREQUAL "MIT")
    set(p "license: (mit|expat)|permission is hereby granted, free of charge")
  elseif(id STREQUAL "HPND")
    set(p "license: hpnd|permission to use, copy, modify,( and)? distribute,?( and sell)? this software and its documentation for any purpose")
  elseif(id STREQUAL "BSD-2-Clause")
    set(p "bsd-2-clause|redistributions in binary form must reproduce")
  elseif(id STREQUAL "BSD-3-Clause")
    set(p "bsd-3-clause|may not be used to endorse or promote")
  elseif(id STREQUAL "Apache-2.0")
    set(p "license: apache-2|apache license,? version 2\\.0")
  elseif(id STREQUAL "MPL-2.0")
    set(p "license: mpl-2|mozilla public license,? v(ersion)? ?2\\.0")
  elseif(id STREQUAL "Zlib")
    set(p "license: zlib|altered source versions must be plainly marked")
  elseif(id STREQUAL "FTL")
    set(p "license: ftl|freetype project license")
  elseif(id STREQUAL "BSL-1.0")
    set(p "license: boost|boost software license|bsl-1\\.0")
  elseif(id STREQUAL "GCC-exception-3.1")
    set(p "gcc runtime library exception")
  elseif(id STREQUAL "LGPL-2.1-or-later")
    set(p "lgpl-2\\.1\\+|lgpl-2\\.1-or-later|lesser general public license[^.]*version 2\\.1 of the license, or \\(at your option\\) any later version")
  elseif(id STREQUAL "LGPL-3.0-or-later")
    set(p "lgpl-3\\+|lgpl-3\\.0-or-later|lesser general public license[^.]*version 3[^.]*any later version")
  elseif(id STREQUAL "LGPL-3.0-only")
    set(p "lgpl-3([^.+0-9]|$)|lgpl-3\\.0-only")
  elseif(id STREQUAL "GPL-2.0-only")
    set(p "[^l]gpl-2([^.+0-9]|$)|gpl-2\\.0-only")
  elseif(id STREQUAL "GPL-2.0-or-later")
    set(p "[^l]gpl-2\\+|gpl-2\\.0-or-later|general public license[^.]*version 2[^.]*any later version")
  elseif(id STREQUAL "GPL-3.0-or-later")
    set(p "[^l]gpl-3\\+|gpl-3\\.0-or-later|general public license[^.]*version 3[^.]*any later version|general public license \\(v3 or later\\)")
  endif()
  set(${out} "${p}" PARENT_SCOPE)
endfunction()

# Warns when the copyright file of `package` does not mention every identifier of
# `expression`.
function(_tovrik_check_copyright package expression)
  set(file "/usr/share/doc/${package}/copyright")
  if(NOT EXISTS "${file}")
    message(WARNING "Licence of ${package}: ${file} is missing; the reviewed expression "
                    "\"${expression}\" is unchecked")
    return()
  endif()
  file(READ "${file}" text)
  string(TOLOWER "${text}" text)
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  string(REGEX REPLACE "[()]" " " ids "${expression}")
  string(REGEX REPLACE " +(AND|OR|WITH) +" ";" ids "${ids}")
  foreach(id ${ids})
    string(STRIP "${id}" id)
    _tovrik_licence_pattern("${id}" pattern)
    if(pattern STREQUAL "")
      message(WARNING "Licence of ${package}: no check for the identifier ${id}")
    elseif(NOT text MATCHES "${pattern}")
      message(WARNING "Licence of ${package}: the reviewed expression \"${expression}\" names "
                      "${id}, which ${file} does not mention")
    endif()
  endforeach()
endfunction()

function(_tovrik_cxx_string value out)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

function(tovrik_write_installed_libraries path)
  set(packages)
  foreach(row ${TOVRIK_RUNTIME_PACKAGES})
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 package)
    list(APPEND packages ${package})
  endforeach()

  find_program(TOVRIK_DPKG_QUERY dpkg-query)
  set(installed "")
  if(TOVRIK_DPKG_QUERY)
    execute_process(
      COMMAND ${TOVRIK_DPKG_QUERY} -W "-f=\${Package}|\${Version}|\${db:Status-Abbrev}\n" ${packages}
      OUTPUT_VARIABLE installed ERROR_QUIET)
  else()
    message(WARNING "dpkg-query was not found: the licence table of this build is empty")
  endif()
  string(REPLACE "\n" ";" installed "${installed}")

  set(records "")
  set(requirements "")
  foreach(row ${TOVRIK_RUNTIME_PACKAGES})
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 package)
    list(GET fields 1 expression)
    set(version "")
    foreach(line ${installed})
      string(REPLACE "|" ";" parts "${line}")
      list(LENGTH parts n)
      if(n EQUAL 3)
        list(GET parts 0 name)
        list(GET parts 2 status)
        if(name STREQUAL package AND status MATCHES "^ii")
          list(GET parts 1 version)
        endif()
      endif()
    endforeach()
    if(version STREQUAL "")
      message(STATUS "Licence table: ${package} is not installed, left out")
      continue()
    endif()
    _tovrik_check_copyright("${package}" "${expression}")
    _tovrik_cxx_string("${package}" q_name)
    _tovrik_cxx_string("${version}" q_version)
    _tovrik_cxx_string("${expression}" q_expression)
    string(APPEND records "    {${q_name}, ${q_version}, {}, ${q_expression}, \"\", {}},\n")
    string(APPEND requirements "{${q_name}, \"\"}, ")
  endforeach()

  _tovrik_cxx_string("${PROJECT_VERSION}" q_own_version)
  set(content "// Written by cmake/licenses.cmake when the build is configured; do not edit.\n")
  string(APPEND content "    {\"tovrik\", ${q_own_version}, {${requirements}}, \"GPL-3.0-only\", \"\", {}},\n")
  string(APPEND content "${records}")
  # Rewritten only when it changed, so a new configure run rebuilds nothing.
  file(CONFIGURE OUTPUT "${path}" CONTENT "${content}" @ONLY)
endfunction()

set(TOVRIK_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
tovrik_write_installed_libraries(${TOVRIK_GENERATED_DIR}/tovrik/installed_libraries.inc)
target_include_directories(tovrik_core PRIVATE ${TOVRIK_GENERATED_DIR})

# The developer entry point that prints the licence table.
if(TARGET licenses)
  set_target_properties(licenses PROPERTIES OUTPUT_NAME tovrik_licenses)
endif()
