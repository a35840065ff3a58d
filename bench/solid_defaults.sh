#!/usr/bin/env bash
# Make Solid at the panel's defaults, two builds side by side: for each scan the
# program of the first build, then that of the second, on the same input in the same
# run, and a Markdown table of both. Distances are from the scan's vertices to the
# result, in mm and in voxels; the volume is the result's against the scan with its
# holes filled by Auto Repair at its largest hole's size.
#
# Usage: bench/solid_defaults.sh BEFORE-PROGRAM AFTER-PROGRAM CORPUS-FOLDER [RUNS]
# (the programs are tovrik_solid_defaults of two builds; the corpus is written by
# write_corpus --out). With RUNS (1 unless given), each scan runs that many times on
# each side, the two sides taking turns, and the time in the table is the median of
# those runs. Run it under the benchmark lock (/work/bin/quiet or an equivalent); it
# builds nothing.
set -euo pipefail
before=$1
after=$2
corpus=$3
runs=${4:-1}
display() { xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; }
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
echo "load before: $(uptime | sed 's/.*load average/load average/')" >&2
for name in $(display "$after" --corpus "$corpus" --list 2>/dev/null); do
  for run in $(seq "$runs"); do
    b=$(display "$before" --corpus "$corpus" --only "$name" 2>/dev/null | tail -n 1)
    a=$(display "$after" --corpus "$corpus" --only "$name" 2>/dev/null | tail -n 1)
    printf '%s\n%s\n' "$b" "$a" >>"$rows"
  done
  echo "done $name ($(uptime | sed 's/.*load average/load average/'))" >&2
done
python3 - "$rows" "$runs" <<'PY'
import statistics, sys
runs = int(sys.argv[2])
read = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
# Per scan: the first run's row of each side, with the median of its runs' times.
lines = []
for first in range(0, len(read), 2 * runs):
    group = read[first:first + 2 * runs]
    for side in (0, 1):
        mine = group[side::2]
        row = list(mine[0])
        row[5] = f"{statistics.median(float(r[5]) for r in mine):.2f}"
        lines.append(row)
def side(r):
    voxel = float(r[4]); seconds = r[5]
    if r[6] == "refused":
        return ["refused: " + r[11][:60], "", "", seconds]
    mean, largest, volume, filled = float(r[7]), float(r[8]), float(r[9]), float(r[10])
    change = (volume / filled - 1.0) * 100.0 if filled > 0 else float("nan")
    closed = "" if r[6] == "yes" else " (not closed)"
    return [f"{mean:.3g} ({mean / voxel:.2f})", f"{largest:.3g} ({largest / voxel:.1f})",
            f"{change:+.1f} %{closed}", seconds]
print("| scan | triangles | widest hole mm | gap mm | voxel mm | before: mean mm (voxels) | largest mm (voxels) "
      "| volume vs filled | s | after: mean mm (voxels) | largest mm (voxels) | volume vs filled | s | time ratio |")
print("|" + "---|" * 14)
for b, a in zip(lines[0::2], lines[1::2]):
    ratio = float(a[5]) / float(b[5]) if float(b[5]) > 0 else float("nan")
    # The panel may choose another detail (so voxel) or gap on each side.
    both = lambda k: b[k] if b[k] == a[k] else f"{b[k]} → {a[k]}"
    print("| " + " | ".join([b[0], f"{int(b[1]):,}", b[2], both(3), both(4)] + side(b) + side(a) + [f"{ratio:.2f}"]) + " |")
PY
