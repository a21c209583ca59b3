# shellcheck shell=bash
# Shell helpers shared by the benchmark scripts; sourced, not run.

# The scripts' Python imports bench_rpc.py from the checkout: no __pycache__ beside it.
export PYTHONDONTWRITEBYTECODE=1

# The user's socket folder, as the runtime chooses it (the runtime creates it when missing), with
# the runtime's socket name and a suffix: runtime_socket SUFFIX.
runtime_socket() {
  local uid base
  uid=$(id -u)
  base=/tmp/kestrelvane-$uid
  if [[ -d /run/user/$uid && ! -L /run/user/$uid && $(stat -c %u "/run/user/$uid") == "$uid" &&
        $(( 0$(stat -c %a "/run/user/$uid") & 077 )) == 0 ]]; then
    base=/run/user/$uid
  fi
  echo "$base/Kestrelvane-$uid-$1"
}

# Stops the script unless every program it needs is built: require_built FILE…
require_built() {
  local f
  for f in "$@"; do
    [[ -x $f ]] || { echo "missing $f (build the project first)" >&2; exit 2; }
  done
}

# One RPC call to the runtime on $runtime_sock as the human actor: rpc BODY -> reply body.
rpc() {
  curl -s -m 60 --unix-socket "$runtime_sock" -H 'X-Pelkin-Actor: human' --data-binary "$1" http://l/rpc
}

# Ends one process we started: TERM, at most 5 s, then KILL.
stop_pid() {
  local pid=$1
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Waits until a socket answers GET /health, at most 10 s: wait_ready SOCKET PID HTTP_LOAD_BINARY.
wait_ready() {
  local sock=$1 pid=$2 load_bin=$3
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    if [[ -S $sock ]] && timeout 5 "$load_bin" --socket "$sock" --print-body true >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Runs the calling script again on the one processor BENCH_CPU names (default: the last one this
# shell may use; "all" leaves it unpinned), unless it already runs so: pin_to_bench_cpu "$0" "$@".
# KV_BENCH_PINNED holds the processor afterwards.
pin_to_bench_cpu() {
  local cpu
  cpu=${BENCH_CPU:-$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')}
  if [[ $cpu != all && -z ${KV_BENCH_PINNED:-} ]]; then
    KV_BENCH_PINNED=$cpu exec taskset -c "$cpu" bash "$@"
  fi
}

# Resident memory of a process in KiB.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# The median of numbers, one a line on standard input.
median() {
  sort -n | awk '{ v[NR] = $1 } END { m = v[(NR + 1) / 2]; if (NR % 2 == 0) m = (v[NR / 2] + v[NR / 2 + 1]) / 2; print m }'
}

# Starts the runtime and waits until it answers: start_runtime BINARY SOCKET DATA_DIR LOG HTTP_LOAD_BINARY.
# Sets runtime_pid at once, so that the caller's clean-up stops it even when it never became ready.
start_runtime() {
  local bin=$1 sock=$2 data=$3 log=$4 load_bin=$5
  "$bin" serve --socket "$sock" --data-dir "$data" >"$log" 2>&1 &
  runtime_pid=$!
  if ! wait_ready "$sock" "$runtime_pid" "$load_bin"; then
    echo "runtime did not become ready:" >&2
    cat "$log" >&2
    return 1
  fi
}

# The sshd test fixture in "$tmp/sshd", for scripts that keep their files in $tmp and the runtime's
# pid and socket in runtime_pid and runtime_sock: start_fixture FIXTURE_SCRIPT. It sources the
# fixture's env (HOST, PORT, KEY_USER, KEY_PATH, HOST_KEY_PUB, …) and sets `fingerprint`.
# sshd reads the authorized keys as the login's user: $tmp must be traversable by it. The fixture's
# server ends by itself should the script be killed before its clean-up runs.
# shellcheck disable=SC2154,SC2034 # $tmp is the caller's; fingerprint is for the caller
start_fixture() {
  fixture_script=$1
  chmod 0711 "$tmp"
  mkdir "$tmp/sshd"
  fixture_started=1
  KV_FIXTURE_OWNER_PID=$$ timeout 60 "$fixture_script" start "$tmp/sshd"
  # shellcheck source=/dev/null
  source "$tmp/sshd/env"
  fingerprint=$(ssh-keygen -lf "$HOST_KEY_PUB" | awk '{ print $2 }')
}

# The fake cloud service with its test CA in "$tmp", for scripts that keep their files there:
# start_fake_cloud REPO_ROOT. Sets fake_pid (stopped by bench_cleanup) and `base`, the service's
# address; its control port is in "$tmp/control-port".
# shellcheck disable=SC2154,SC2034 # $tmp is the caller's; base is for the caller
start_fake_cloud() {
  local root=$1
  "$root/tests/fixtures/fake_cloud_certs.sh" "$tmp/certs"
  python3 "$root/tests/fixtures/fake_cloud.py" --cert "$tmp/certs/server.pem" --key "$tmp/certs/server.key" \
    --dir "$tmp" >"$tmp/fake.log" 2>&1 &
  fake_pid=$!
  for _ in $(seq 100); do [[ -s $tmp/control-port ]] && break; sleep 0.1; done
  [[ -s $tmp/control-port ]] || { echo "the fake cloud did not start" >&2; cat "$tmp/fake.log" >&2; return 1; }
  base=https://127.0.0.1:$(cat "$tmp/port")
}

# Stops the runtime, the fake cloud and the fixture, removes remote_dir (a folder the script made
# on the fixture's side) and $tmp; the EXIT trap of those scripts.
bench_cleanup() {
  [[ -n ${remote_dir:-} ]] && rm -rf "$remote_dir"
  stop_pid "${runtime_pid:-}"
  stop_pid "${fake_pid:-}"
  [[ -S ${runtime_sock:-} ]] && rm -f "$runtime_sock"
  [[ -n ${fixture_started:-} ]] && { timeout 20 "$fixture_script" stop "$tmp/sshd" || true; }
  rm -rf "$tmp"
}

# Runs the calling script again inside a private session bus (for gnome-keyring), with a scratch
# HOME and runtime folder, and exits with its status; inside that run it returns at once.
#   in_private_bus MARKER_VARIABLE ARGUMENTS...   (the variable tells the inner run apart)
in_private_bus() {
  local marker=$1
  shift
  [[ -n ${!marker:-} ]] && return 0
  local scratch status=0
  scratch=$(mktemp -d /tmp/kv-bench-bus.XXXXXX)
  mkdir -m 0700 "$scratch/home" "$scratch/run"
  # The bus daemon's own start-up notes go to the void; the run's output is ours alone.
  env HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" "$marker=1" \
    dbus-run-session -- "$0" "$@" 2> >(grep -v 'fd limit' >&2) || status=$?
  rm -rf "$scratch"
  exit "$status"
}

# What a benchmark of the staged web UI in headless Chromium needs: page_bench_ready ROOT BUILD.
page_bench_ready() {
  local root=$1 build=$2
  require_built "$build/app/kestrelvane-desktop-driver" "$build/app/binaries/kestrelvane-runtime"
  [[ -f $build/ui-assets-test/index.html ]] || { echo "missing $build/ui-assets-test (build the project first)" >&2; exit 2; }
  [[ -d $root/desktop/ui/node_modules/playwright-core ]] || { echo "missing desktop/ui/node_modules (scripts/setup.sh)" >&2; exit 2; }
}

# Runs one page benchmark (desktop/tests/ui/SCRIPT) in the tests' private namespaces, with the
# staged page and the desktop's driver: run_page_bench ROOT BUILD SCRIPT. Its output on stdout.
run_page_bench() {
  KV_UI_ASSETS=$2/ui-assets-test KV_DESKTOP_APP=$2/app "$1/desktop/tests/isolate.sh" node "$1/desktop/tests/ui/$3"
}
