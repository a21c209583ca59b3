#!/usr/bin/env bash
# The project store at its limits: 50 projects of about 8 MiB compact JSON in all, then 1,000
# project.upsert calls over them while the journals grow to their 16 MiB budget. Reports the
# median and p90 save latency beside writing the same bytes through a temporary file, fsync and
# rename (dd conv=fsync, mv), and the start-up until /health with that projects.json beside
# Python's json.load of it.
#
#   bench/projects_store.sh [BUILD_DIR]     (default: the build folder of this checkout; builds nothing)
#
# Environment: BENCH_SAVES (1000), BENCH_ROUNDS (5 start-ups and loads, 20 reference writes),
# BENCH_KEEP (a path that receives the final projects.json).
# Goals: save <= 3x the reference write, start-up <= 2x Python's load.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
saves=${BENCH_SAVES:-1000}
rounds=${BENCH_ROUNDS:-5}
runtime_bin=$build/bin/kestrelvane-runtime
load_bin=$build/bin/http_load
require_built "$runtime_bin" "$load_bin"
command -v python3 >/dev/null || { echo "python3 not found" >&2; exit 2; }

sock=$(runtime_socket "projbench$$")
tmp=$(mktemp -d /tmp/kv-projects-bench.XXXXXX)
runtime_pid=
cleanup() {
  stop_pid "$runtime_pid"
  [[ -S $sock ]] && rm -f "$sock"
  [[ -n ${BENCH_KEEP:-} ]] && cp "$tmp/data/projects.json" "$BENCH_KEEP"; rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A small client on the socket: fills the store, then times each save (milliseconds, one a line).
cat >"$tmp/client.py" <<'EOF'
import json, socket, sys, time

sock_path, saves, out_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def call(method, params):
    body = json.dumps({"method": method, "params": params}).encode()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(120)
    s.connect(sock_path)
    s.sendall(b"POST /rpc HTTP/1.1\r\nHost: l\r\nX-Pelkin-Actor: human\r\nContent-Type: application/json\r\n"
              b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    data = b""
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    s.close()
    reply = json.loads(data.split(b"\r\n\r\n", 1)[1])
    if "error" in reply:
        raise SystemExit("%s failed: %s" % (method, reply["error"]))
    return reply["result"]

# 50 projects of about 160 KiB each: 8 MiB of compact JSON in all stays under the 8 MiB limit.
projects = []
for i in range(50):
    nodes = [{"id": "n%d" % k, "kind": "note", "x": k, "y": k, "title": "note %d" % k,
              "notes": ("project %d node %d " % (i, k)) * 300} for k in range(26)]
    projects.append(call("project.upsert", {"name": "project %02d" % i, "revision": 0, "nodes": nodes,
                                            "edges": []}))
times = []
for n in range(saves):
    p = projects[n % len(projects)]
    p["nodes"][n % 26]["title"] = "edit %d" % n
    t0 = time.perf_counter()
    projects[n % len(projects)] = call("project.upsert", p)
    times.append((time.perf_counter() - t0) * 1000)
with open(out_path, "w") as f:
    f.write("\n".join("%.3f" % t for t in times) + "\n")
EOF

p90() { sort -n | awk '{ v[NR] = $1 } END { i = int(NR * 0.9); if (i < 1) i = 1; print v[i] }'; }
ms_since() { echo "$(( ($(date +%s%N) - $1) / 1000 ))" | awk '{ printf "%.3f\n", $1 / 1000 }'; }

start_runtime "$runtime_bin" "$sock" "$tmp/data" "$tmp/runtime.log" "$load_bin" || exit 1
python3 "$tmp/client.py" "$sock" "$saves" "$tmp/saves.txt"
stop_pid "$runtime_pid"
runtime_pid=
file=$tmp/data/projects.json
bytes=$(stat -c %s "$file")
save_median=$(median <"$tmp/saves.txt")
save_p90=$(p90 <"$tmp/saves.txt")

# The reference: the same bytes through a temporary, fsync and rename, in the same folder.
: >"$tmp/ref.txt"
for _ in $(seq $((rounds * 4))); do
  t0=$(date +%s%N)
  dd if="$file" of="$tmp/data/.ref-tmp" bs=1M conv=fsync status=none
  mv "$tmp/data/.ref-tmp" "$tmp/data/ref.json"
  ms_since "$t0" >>"$tmp/ref.txt"
done
ref_median=$(median <"$tmp/ref.txt")
ref_p90=$(p90 <"$tmp/ref.txt")
rm -f "$tmp/data/ref.json"

# Start-up until /health answers, with that file; Python's json.load of the same file.
: >"$tmp/start.txt"
for _ in $(seq "$rounds"); do
  t0=$(date +%s%N)
  "$runtime_bin" serve --socket "$sock" --data-dir "$tmp/data" >"$tmp/runtime.log" 2>&1 &
  runtime_pid=$!
  ready=0
  for _ in $(seq 2000); do
    if [[ -S $sock ]] && timeout 5 "$load_bin" --socket "$sock" --print-body true >/dev/null 2>&1; then
      ready=1
      break
    fi
    kill -0 "$runtime_pid" 2>/dev/null || break
    sleep 0.005
  done
  [[ $ready == 1 ]] || { echo "runtime did not start:" >&2; cat "$tmp/runtime.log" >&2; exit 1; }
  ms_since "$t0" >>"$tmp/start.txt"
  stop_pid "$runtime_pid"
  runtime_pid=
done
start_median=$(median <"$tmp/start.txt")
python_median=$(python3 - "$file" "$rounds" <<'EOF'
import json, statistics, sys, time
ts = []
for _ in range(int(sys.argv[2])):
    t0 = time.perf_counter()
    with open(sys.argv[1]) as f:
        json.load(f)
    ts.append((time.perf_counter() - t0) * 1000)
print("%.3f" % statistics.median(ts))
EOF
)

awk -v b="$bytes" -v n="$saves" -v sm="$save_median" -v sp="$save_p90" -v rm="$ref_median" -v rp="$ref_p90" \
    -v st="$start_median" -v py="$python_median" 'BEGIN {
  printf "projects.json after %d saves: %.1f MiB\n", n, b / 1048576
  printf "save latency        median %8.1f ms   p90 %8.1f ms\n", sm, sp
  printf "reference write     median %8.1f ms   p90 %8.1f ms   (dd conv=fsync + mv)\n", rm, rp
  printf "save / reference    median %8.2f x    p90 %8.2f x    (goal <= 3)\n", sm / rm, sp / rp
  printf "start-up to /health median %8.1f ms\n", st
  printf "python json.load    median %8.1f ms\n", py
  printf "start-up / python          %8.2f x                   (goal <= 2)\n", st / py
}'
