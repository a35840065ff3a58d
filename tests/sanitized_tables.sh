#!/usr/bin/env bash
# Builds the broken-mesh tables (test_broken_meshes) with AddressSanitizer and UBSan
# in a build tree of their own and runs them; any sanitizer report fails the run.
#   tests/sanitized_tables.sh <source folder> <build folder> [gtest filter]
# CTest runs it under the label "long" (`ctest -L long`). Only the table program and
# the libraries it needs are built there, with the compile cache when there is one.
set -euo pipefail
source_dir=$1
build_dir=$2
filter=${3:-*Table*}

if [ ! -f "$build_dir/build.ninja" ]; then
  launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRIK_ASAN=ON \
    -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON "${launcher[@]}"
fi
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$source_dir}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
cmake --build "$build_dir" --target test_broken_meshes --parallel "${TOVRIK_SANITIZE_JOBS:-$(nproc)}"

# Every report ends the run with a failure; the sanitizers make each entry several
# times slower, so the tables' time limit per run is raised.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=0:check_initialization_order=1:strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TOVRIK_TABLE_SECONDS="${TOVRIK_TABLE_SECONDS:-900}"
exec "$build_dir/tests/test_broken_meshes" --gtest_filter="$filter"
