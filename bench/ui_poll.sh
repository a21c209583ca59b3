#!/usr/bin/env bash
# The web UI's quiet poll: headless Chromium shows the staged page with its bridge forwarded to the
# desktop's command driver and a real runtime holding 100 finished operations and 50 connections,
# with the MCP view open on a session of the test sshd. Measures the page's scripting time per poll
# that changes nothing (a sampling CPU profile of the page's own frames over the polls driven by the
# page's clock; Chromium's ScriptDuration does not see script run through DevTools, which is how the
# fake clock and the stand-in bridge reach the page) beside the time the same three requests take
# through the bridge without a page, and counts the DOM
# changes over those polls with a MutationObserver. Runs in a private mount namespace
# (desktop/tests/isolate.sh), as root (the test sshd needs it).
#
#   bench/ui_poll.sh [BUILD_DIR]      (default: the build folder of this checkout; builds nothing)
#
# Environment: BENCH_POLLS (200).
# Goals: page/bridge <= 0.25; no DOM change on a quiet poll.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
page_bench_ready "$root" "$build"

out=$(run_page_bench "$root" "$build" bench_poll.mjs)
echo "$out"
python3 - "$out" <<'PY'
import json, sys
r = json.loads(sys.argv[1].strip().splitlines()[-1])
print(f"quiet poll with {r['operations']} operations and {r['connections']} connections, MCP view open, {r['polls']} polls: "
      f"page scripting {r['pageScriptMsPerPoll']} ms, the three requests through the bridge {r['bridgeMsPerPoll']} ms, "
      f"ratio {r['ratio']} (goal <= 0.25); {r['requestsPerPoll']} requests a poll")
print(f"DOM changes over the quiet polls: {r['domMutations']} (goal 0)")
PY
