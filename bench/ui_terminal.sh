#!/usr/bin/env bash
# The terminal views' output speed in headless Chromium, one 32 MiB terminal text (ASCII, Cyrillic,
# colour sequences) three ways: (a) xterm.js alone writing it in 256 KiB pieces; (b) the local
# terminal view fed stream frames of 256 KiB, one in flight (decoded, written, acknowledged);
# (c) the SSH view reading `cat` of it from the test sshd through the runtime, beside the runtime's
# own session.read loop without a page. Runs in a private mount namespace (desktop/tests/isolate.sh),
# as root (the sshd fixture).
#
#   bench/ui_terminal.sh [BUILD_DIR]      (default: the build folder of this checkout; builds nothing)
#
# Environment: BENCH_MIB (32). Goals: (b) >= 0.8 x (a); (c) >= 0.8 x its reference, both compared
# as output delivered to the widget per second.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
page_bench_ready "$root" "$build"
[[ $(id -u) -eq 0 ]] || { echo "the sshd fixture needs root" >&2; exit 2; }

out=$(run_page_bench "$root" "$build" bench_terminal.mjs)
echo "$out" | sed '$d'
read -r load1 load5 _ </proc/loadavg
python3 - "$out" "$load1 $load5" <<'PY'
import json, sys
r = json.loads(sys.argv[1].strip().splitlines()[-1])
mib = r["mib"]
a, b = mib / (r["xtermMs"] / 1000), mib / (r["localViewMs"] / 1000)
v, ref = r["sshView"], r["sshRuntime"]
rate = lambda x: x["units"] / 1048576 / (x["ms"] / 1000)
print(f"{mib} MiB of terminal text, pieces and frames of {r['pieceKiB']} KiB (load average {sys.argv[2]})")
print(f"(a) xterm.js alone:            {r['xtermMs']:9.0f} ms  {a:7.1f} MiB/s")
print(f"(b) local view, stream frames: {r['localViewMs']:9.0f} ms  {b:7.1f} MiB/s  ratio {b / a:.2f} (goal >= 0.8)")
print(f"(c) SSH view, cat:             {v['ms']:9.0f} ms  {rate(v):7.1f} Mi units/s delivered "
      f"({v['units'] / 1048576:.1f} Mi units, {v['expired']} expiry lines)")
print(f"    session.read loop:         {ref['ms']:9.0f} ms  {rate(ref):7.1f} Mi units/s delivered "
      f"({ref['units'] / 1048576:.1f} Mi units, {ref['expired']} expiries)  ratio {rate(v) / rate(ref):.2f} (goal >= 0.8)")
PY
