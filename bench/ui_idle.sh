#!/usr/bin/env bash
# The web UI while it idles: headless Chromium shows the staged page with its bridge forwarded to the
# desktop's command driver and a real runtime signed in to the fake cloud service, which synchronises
# in the background; the settings view is open. Measures the page's scripting time per quiet cloud
# tick and per quiet updater refresh (a sampling CPU profile of the page's own frames; see
# bench/ui_poll.sh for why not ScriptDuration) beside the bare `cloud.status` and `update_status`
# calls through the bridge without a page, and counts the DOM changes over those runs with a
# MutationObserver. Runs in a private mount namespace (desktop/tests/isolate.sh), as root.
#
#   bench/ui_idle.sh [BUILD_DIR]   (default: the build folder of this checkout, configured with
#                                   -DKV_TEST_HOOKS=ON as scripts/test.sh does; builds nothing)
#
# Environment: BENCH_ROUNDS (2000). A quiet updater refresh costs the page some 15 µs, and the profile
# samples every 100–200 µs: over 200 runs only some twenty samples fall in the page's own code, so one
# run's figure would move by half from run to run; 2000 runs give a couple of hundred (about 30 s).
# Goals: page/bridge <= 0.25 for each; no DOM change on a quiet tick or refresh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
page_bench_ready "$root" "$build"

out=$(run_page_bench "$root" "$build" bench_idle.mjs)
echo "$out"
python3 - "$out" "$(cat /proc/loadavg)" <<'PY'
import json, sys
r = json.loads(sys.argv[1].strip().splitlines()[-1])
load = sys.argv[2].split()[0]
for name, key in (("quiet cloud tick", "cloudTick"), ("quiet updater refresh", "updaterRefresh")):
    x = r[key]
    print(f"{name}, {r['rounds']} runs: page scripting {x['pageScriptMs']} ms ({x['withStandInBridgeMs']} ms with the "
          f"test's stand-in bridge), the bare call through the bridge {x['bridgeMs']} ms, ratio {x['ratio']} "
          f"({x['ratioWithStandInBridge']}) (goal <= 0.25); {x['statusReads']} status reads a run")
print(f"runtime calls other than cloud.status during the ticks: {r['otherRuntimeCalls']}")
print(f"DOM changes over the quiet runs: {r['domMutations']} (goal 0); load average {load}")
PY
