#!/usr/bin/env bash
# Times the image pipeline (the built benchmark) and Pillow on the same
# synthetic screens and prints ours/Pillow per size. Builds nothing.
#
#   bench/compare_pipeline.sh [BUILD_DIR] [ROUNDS]   (default: <repo>/build, 3)
#
# The two run in alternating rounds, and each side's best time is compared:
# on a shared machine the best time is the one least disturbed by others.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
rounds="${2:-3}"
bench="$build/bench/pipeline_bench"
[ -x "$bench" ] || { echo "compare_pipeline: $bench not built" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$bench" --write-images="$work/img"
for round in $(seq "$rounds"); do
  "$bench" --benchmark_filter='BM_DataUrlBgrx' --benchmark_repetitions=3 \
    --benchmark_format=json >"$work/ours-$round.json"
  /usr/bin/python3 "$here/pillow_reference.py" "$work/img" 10 >"$work/pillow-$round.json"
done

/usr/bin/python3 - "$work" "$rounds" <<'PY'
import json, os, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
ours, pillow = {}, {}
for r in range(1, rounds + 1):
    for b in json.load(open(os.path.join(work, "ours-%d.json" % r)))["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        # BM_DataUrlBgrx/w:3840/h:2160/min_time:1.000/real_time
        parts = dict(p.split(":", 1) for p in b["run_name"].split("/")[1:] if ":" in p)
        ours.setdefault("%sx%s" % (parts["w"], parts["h"]), []).append(b["real_time"])
    for size, times in json.load(open(os.path.join(work, "pillow-%d.json" % r))).items():
        pillow.setdefault(size, []).extend(times)
print("%-10s %9s %9s %11s %11s %7s" % ("size", "ours best", "ours med", "Pillow best", "Pillow med", "ratio"))
for size in sorted(ours, key=lambda s: int(s.split("x")[0])):
    if size in pillow:
        o, p = min(ours[size]), min(pillow[size])
        print("%-10s %9.2f %9.2f %11.2f %11.2f %7.3f" % (
            size, o, statistics.median(ours[size]), p, statistics.median(pillow[size]), o / p))
print("(milliseconds per image; ratio = ours best / Pillow best)")
PY
