#!/usr/bin/env bash
# The project map under a pointer drag: headless Chromium shows the staged page with its bridge
# forwarded to the desktop's command driver and a real runtime holding a project of 200 nodes and
# 400 lines. Ten nodes are selected and dragged with the pointer moving every frame; measures the
# median and 95th-percentile time of one preview step beside the median of one full repaint of the
# map (each with the layout it forces). Runs in a private mount namespace (desktop/tests/isolate.sh),
# as root.
#
#   bench/ui_canvas.sh [BUILD_DIR]      (default: the build folder of this checkout; builds nothing)
#
# Environment: BENCH_STEPS (240 pointer moves), BENCH_REPAINTS (40).
# Goals: step median <= 0.1 x repaint median; step p95 <= 16 ms; the drag saves once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
page_bench_ready "$root" "$build"

out=$(run_page_bench "$root" "$build" bench_canvas.mjs)
echo "$out"
python3 - "$out" <<'PY'
import json, sys
r = json.loads(sys.argv[1].strip().splitlines()[-1])
print(f"drag of {r['selected']} of {r['nodes']} nodes with {r['edges']} lines, {r['steps']} steps: "
      f"step median {r['stepMedianMs']} ms, p95 {r['stepP95Ms']} ms (goal <= 16 ms); "
      f"full repaint median {r['repaintMedianMs']} ms; step/repaint {r['ratio']} (goal <= 0.1); "
      f"saves on release: {r['savesOnRelease']} (goal 1)")
PY
