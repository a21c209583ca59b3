#!/usr/bin/env bash
# The command palette under typing: headless Chromium shows the staged page with its bridge forwarded
# to the desktop's command driver and a real runtime holding 50 projects of 200 nodes (10,000 node
# items). Queries are typed one key at a time; measures the time of each keystroke from its input
# event to the laid-out result list beside a plain Array.filter with includes over the same texts
# for the same query in the same page. Runs in a private mount namespace (desktop/tests/isolate.sh),
# as root.
#
#   bench/ui_palette.sh [BUILD_DIR]      (default: the build folder of this checkout; builds nothing)
#
# Environment: BENCH_QUERIES (queries separated by "|"), BENCH_BASELINE_RUNS (5).
# Goals: keystroke median <= 2 x the plain filter's median; keystroke p95 <= 16 ms.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
page_bench_ready "$root" "$build"

out=$(run_page_bench "$root" "$build" bench_palette.mjs)
echo "$out"
python3 - "$out" <<'PY'
import json, sys
r = json.loads(sys.argv[1].strip().splitlines()[-1])
for q in r['perQuery']:
    print(f"  \"{q['query']}\": {q['keystrokes']} keys, median {q['medianMs']} ms beside the plain filter's {q['plainMedianMs']} ms; "
          f"{q['shown']} shown, {q['plainFound']} found by the plain filter")
print(f"{r['keystrokes']} keystrokes over {r['items']} items ({r['nodeItems']} nodes in {r['projects']} projects): "
      f"median {r['keystrokeMedianMs']} ms, p95 {r['keystrokeP95Ms']} ms (goal <= 16 ms), max {r['keystrokeMaxMs']} ms; "
      f"plain filter median {r['plainMedianMs']} ms; ratio {r['ratio']} (goal <= 2)")
PY
