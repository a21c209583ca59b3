#!/usr/bin/env bash
# The files view's save preview on large files: headless Chromium runs the staged page's lineDiff +
# diffText on 1 MiB text pairs (a 2,000 + 2,000 line changed middle, one line past the 4,000-line
# bound, and the largest middle the line table takes), beside GNU `diff -u` on the same pairs as
# files. Prints the median of each over the runs.
#
#   bench/ui_diff.sh [BUILD_DIR]      (default: the build folder of this checkout; builds nothing)
#
# Environment: BENCH_RUNS (7 runs of each).
# Goals: page <= 5 x diff -u and <= 300 ms for each pair.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
[[ -f $build/ui-assets-test/app.js ]] || { echo "missing $build/ui-assets-test (build the project first)" >&2; exit 2; }
[[ -d $root/desktop/ui/node_modules/playwright-core ]] || { echo "missing desktop/ui/node_modules (scripts/setup.sh)" >&2; exit 2; }
command -v diff >/dev/null || { echo "missing GNU diff" >&2; exit 2; }

out=$(KV_UI_ASSETS=$build/ui-assets-test node "$root/desktop/tests/ui/bench_diff.mjs")
python3 - "$out" <<'PY'
import json, sys
lines = sys.argv[1].strip().splitlines()
summary = json.loads(lines[-1])
ok = True
for r in summary["results"]:
    good = r["pageMedianMs"] <= 300 and r["ratio"] <= 5
    ok = ok and good
    print(f"{r['pair']}: page {r['pageMedianMs']} ms, diff -u {r['diffMedianMs']} ms, ratio {r['ratio']} "
          f"({r['shownLines']} lines shown; goal <= 5 x and <= 300 ms){'' if good else '  OVER GOAL'}")
print(f"load: {open('/proc/loadavg').read().split()[0]} (1-minute average)")
PY
