#!/usr/bin/env bash
# One project at the limits (200 nodes, 400 edges, 50 runbooks, close to 2 MiB of compact JSON)
# through the runtime's socket:
#   context  median latency of project.context for the actor "human" and for "mcp", beside
#            project.list (human) holding that one project, which encodes the same project;
#   prepare  median latency of project.runbook.prepare of a runbook of 32 parameters whose
#            expansion comes close to 16 KiB.
#
#   bench/project_context.sh [BUILD_DIR]     (default: the build folder of this checkout; builds nothing)
#
# Environment: BENCH_CALLS (200). The calls of the three methods take turns on one kept-alive
# connection each, so that all see the same load of the machine. Goal: context <= 1.5 x list.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
calls=${BENCH_CALLS:-200}
runtime_bin=$build/bin/kestrelvane-runtime
load_bin=$build/bin/http_load
require_built "$runtime_bin" "$load_bin"
command -v python3 >/dev/null || { echo "python3 not found" >&2; exit 2; }

sock=$(runtime_socket "ctxbench$$")
tmp=$(mktemp -d /tmp/kv-context-bench.XXXXXX)
runtime_pid=
cleanup() {
  stop_pid "$runtime_pid"
  [[ -S $sock ]] && rm -f "$sock"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_runtime "$runtime_bin" "$sock" "$tmp/data" "$tmp/runtime.log" "$load_bin"

[[ -n ${BENCH_PERF:-} ]] && { perf record -g -o "$BENCH_PERF" -p "$runtime_pid" >/dev/null 2>&1 & perf_pid=$!; }
python3 - "$sock" "$calls" <<'EOF'
import http.client, json, socket, statistics, sys, time
sock_path, calls = sys.argv[1], int(sys.argv[2])

class Conn(http.client.HTTPConnection):
    def __init__(self, actor):
        super().__init__("l", timeout=60)
        self.actor = actor
    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(60)
        self.sock.connect(sock_path)
    def call(self, method, params):
        body = json.dumps({"method": method, "params": params}).encode()
        headers = {"X-Pelkin-Actor": self.actor, "Content-Type": "application/json"}
        if self.actor == "mcp":
            headers["X-Pelkin-Client"] = "bench"
        self.request("POST", "/rpc", body, headers)
        reply = self.getresponse().read()
        return reply

human, agent = Conn("human"), Conn("mcp")
def result(conn, method, params):
    r = json.loads(conn.call(method, params))
    if "result" not in r:
        sys.exit("%s failed: %s" % (method, json.dumps(r)[:300]))
    return r["result"]

conns = [result(human, "connection.upsert", {"name": "srv%02d" % i, "host": "10.0.0.%d" % (i + 1), "user": "ops",
                                             "keyPath": "/home/ops/.ssh/id_srv%02d" % i})["id"] for i in range(20)]
nodes, edges = [], []
for i in range(200):
    n = {"id": "n%03d" % i, "kind": "server" if i < 20 else "note", "title": "node %d" % i, "role": "app",
         "notes": ("notes of node %d; " % i) * 480, "x": (i % 20) * 400, "y": (i // 20) * 500}
    if i < 20:
        n["connectionId"] = conns[i]
    nodes.append(n)
for i in range(400):
    edges.append({"id": "e%03d" % i, "from": "n%03d" % (i % 200), "to": "n%03d" % ((i % 200 + 1 + (i // 200) * 2) % 200), "label": "link %d" % i})
runbooks = []
for r in range(50):
    params = [{"name": "P%02d" % k, "defaultValue": "default value %d of runbook %d" % (k, r)} for k in range(32)]
    command = "printf '%s\\n' " + " ".join("{{P%02d}}" % k for k in range(32)) + " # " + "x" * 300
    runbooks.append({"id": "rb%02d" % r, "name": "runbook %d" % r, "description": "d" * 1000, "command": command,
                     "connectionIds": conns[:5], "parameters": params})
files = [{"connectionId": conns[i % 20], "path": "/etc/app/%03d.conf" % i} for i in range(98)]
files += [{"connectionId": conns[0], "path": "/home/ops/.ssh/id_rsa"}, {"connectionId": conns[1], "path": "/home/ops/.ssh/id_srv01"}]
workspace = {"connectionIds": conns, "activeConnectionId": conns[0], "view": "files", "filePath": "/etc/app/000.conf", "files": files}
project = {"name": "limits", "description": "a project at the limits", "revision": 0, "nodes": nodes, "edges": edges,
           "runbooks": runbooks, "workspace": workspace}
saved = result(human, "project.upsert", project)
pid = saved["id"]
size = len(json.dumps(saved, separators=(",", ":")).encode())
for i in range(64):
    result(human, "file.pin.upsert", {"connectionId": conns[i % 20], "path": "/srv/pin%02d" % i, "label": "pin %d" % i})

values = {"P%02d" % k: "v%02d '%s' $(x)" % (k, "y" * 470) for k in range(32)}
prepared = result(agent, "project.runbook.prepare", {"id": pid, "runbookId": "rb07", "parameters": values})
expanded = len(prepared["command"].encode())

def timed(conn, method, params):
    t0 = time.perf_counter()
    conn.call(method, params)
    return time.perf_counter() - t0

ctx_h, ctx_m, lst, prep = [], [], [], []
for _ in range(calls):
    ctx_h.append(timed(human, "project.context", {"id": pid}))
    ctx_m.append(timed(agent, "project.context", {"id": pid}))
    lst.append(timed(human, "project.list", {}))
    prep.append(timed(agent, "project.runbook.prepare", {"id": pid, "runbookId": "rb07", "parameters": values}))
med = lambda xs: statistics.median(xs) * 1000
print("project: %d bytes of compact JSON, %d nodes, %d edges, %d runbooks; %d calls each" % (size, len(nodes), len(edges), len(runbooks), calls))
print("project.context human  median %.2f ms  (%.2f x list)" % (med(ctx_h), med(ctx_h) / med(lst)))
print("project.context mcp    median %.2f ms  (%.2f x list)" % (med(ctx_m), med(ctx_m) / med(lst)))
print("project.list human     median %.2f ms" % med(lst))
print("project.runbook.prepare (32 parameters, %d bytes expanded) median %.3f ms" % (expanded, med(prep)))
worst = max(med(ctx_h), med(ctx_m)) / med(lst)
print("goal context <= 1.5 x list: %s" % ("met" if worst <= 1.5 else "NOT met"))
EOF
