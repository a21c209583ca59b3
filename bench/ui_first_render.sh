#!/usr/bin/env bash
# The web UI's first paint and its heap: headless Chromium shows the staged page with its bridge
# forwarded to the desktop's command driver and a real runtime holding 200 connections. Measures the
# median time from navigation to the painted catalogue beside a static copy of that painted page
# (the same style sheets, no script), and the JavaScript heap after start-up and after 300 polls
# driven by the page's clock. Runs in a private mount namespace (desktop/tests/isolate.sh), as root.
#
#   bench/ui_first_render.sh [BUILD_DIR]      (default: the build folder of this checkout; builds nothing)
#
# Environment: BENCH_RUNS (15 navigations each), BENCH_POLLS (300).
# Goals: live/static <= 2.5; heap growth after the polls <= 10 %.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
page_bench_ready "$root" "$build"

out=$(run_page_bench "$root" "$build" bench_first_render.mjs)
echo "$out"
python3 - "$out" <<'PY'
import json, sys
r = json.loads(sys.argv[1].strip().splitlines()[-1])
print(f"first paint of {r['connections']} connections: live {r['liveMedianMs']} ms, static {r['staticMedianMs']} ms, "
      f"ratio {r['ratio']} (goal <= 2.5)")
print(f"heap: {r['heapStartBytes']} B after start-up, {r['heapAfterPollsBytes']} B after {r['polls']} polls, "
      f"growth {r['heapGrowthPercent']} % (goal <= 10 %)")
PY
