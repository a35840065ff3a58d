#!/usr/bin/env bash
# The speed rows, each ours beside its anchor in the same run on the same input, one
# after the other under the shared benchmark lock, with the load average before each:
#   find_holes on 5M triangles vs a sort of the edge keys; Clean Up of a 1M soup vs
#   VTK's clean + normals; Islands of 1M triangles + 5k specks vs
#   vtkPolyDataConnectivityFilter; the least-area patch of a 1,000-point rim vs CGAL's
#   triangulate_hole_polyline; Taubin 10 passes on 1M and 2M vs
#   vtkSmoothPolyDataFilter; the 1M-triangle frame in the window vs plain VTK
#   off-screen; the Smooth panel's change to drawn preview vs its job + one frame;
#   the PLY export of 2M triangles vs one fwrite and vs a bare durable write.
#
# Usage: bench/speed_rows.sh [build folder] (default: build). Builds what is missing at
# low priority first, then takes the lock for the whole sequence. The output goes to
# standard output; keep it beside the load figures it prints. `./dev bench` does not
# run this.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
LOCK=${TOVRIK_BENCH_LOCK:-/tmp/bench.lock}

nice -n 19 cmake --build "$BUILD" --parallel "$(nproc)" \
  --target tovrik_bench tovrik_bench_cgal tovrik_view_bench tovrik_preview_render

display() { xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; }

rows() {
  local bench="$BUILD/bench"
  row() {
    echo
    echo "==== $1 ($(uptime | sed 's/.*load average/load average/'))"
    shift
    "$@"
  }
  row "find_holes 5M vs sort of the keys" "$bench/tovrik_bench" --benchmark_filter='BM_FindHolesVsSort'
  row "Clean Up 1M soup vs VTK clean + normals" "$bench/tovrik_bench" --benchmark_filter='BM_CleanupVsVtk'
  row "Islands 1M + 5k specks vs connectivity filter" "$bench/tovrik_bench" \
    --benchmark_filter='BM_FindIslandsVsConnectivity'
  row "least-area patch 1,000-point rim vs CGAL" "$bench/tovrik_bench_cgal" \
    --benchmark_filter='BM_LeastAreaPatch1000VsCgal'
  row "Taubin 10 passes vs vtkSmoothPolyDataFilter" "$bench/tovrik_bench" --benchmark_filter='BM_SmoothTaubin10VsVtk'
  row "1M frame in the window vs plain VTK" display "$bench/tovrik_view_bench"
  row "Smooth panel change to drawn preview vs job + frame" display "$bench/tovrik_preview_render"
  row "PLY export 2M vs fwrite and durable write" "$bench/tovrik_bench" --benchmark_filter='BM_ExportPly2MvsFwrite'
  echo
  echo "==== end ($(uptime | sed 's/.*load average/load average/'))"
}

# The lock is held for the whole sequence, so no other benchmark runs in between.
export -f rows display
export BUILD
flock "$LOCK" bash -c rows
