#!/usr/bin/env bash
# Archive jobs through the runtime against the test sshd, on two trees:
#   - large: 2,000 files (about 100 MiB, half text-like, half random) in 20 folders;
#   - small: 2,000 files of 100 bytes in one folder.
# For each tree:
#   - pack: files.archive.begin, files.archive.status every 50 ms (for the large tree the zip is
#     then downloaded by its archiveId as the desktop reads it), beside
#     `ssh host 'tar czf - -C tree .' > tree.tgz` and, for the small tree, `sftp -r get`;
#   - extract: the tree as .tar.gz (the tar output above), files.archive.begin and status every
#     50 ms until completed, beside `ssh host 'tar xzf tree.tgz -C out'` and, for the small tree,
#     `sftp put -r` of the same files.
# Every figure is the median of BENCH_ROUNDS rounds (default 3); a round runs the references and
# each runtime one after the other. The sftp times leave out sftp's login (a login alone is timed
# in the same round and taken off); the tar times keep the ssh login.
# Prints the times, the ratios, the load average and the runtime's peak resident memory above its
# idle size (its smallest resident size at the start of a round). Further build folders are
# measured in the same rounds, each under its label ("before" when none is given).
#   bench/archive.sh [BUILD_DIR [[LABEL=]OTHER_BUILD_DIR...]]   (default: this checkout's build; needs root)
# BENCH_LARGE_PACK_ONLY=1 runs only the large tree's pack job (no download, no references), for
# repeating that one figure at a quiet moment.
# Goals: large pack <= 2 x tar's time, extract <= 4 x; small pack <= 1.5 x sftp -r get, small
# extract <= 1.5 x sftp put -r; runtime peak RSS <= 64 MiB above idle.
set -euo pipefail

source "$(dirname "$0")/bench_lib.sh"
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
shift || true
others=("$@")
files=${BENCH_FILES:-2000}
small_files=${BENCH_SMALL_FILES:-2000}
rounds=${BENCH_ROUNDS:-3}
runtime_bin=$build/bin/kestrelvane-runtime
load_bin=$build/bin/http_load
fixture=$repo/tests/fixtures/sshd_fixture.sh
large_pack_only=${BENCH_LARGE_PACK_ONLY:-}
require_built "$runtime_bin" "$load_bin"
labels=(after)
builds=("$build")
for other in "${others[@]}"; do
  label=before
  [[ $other == *=* ]] && { label=${other%%=*}; other=${other#*=}; }
  require_built "$other/bin/kestrelvane-runtime"
  labels+=("$label")
  builds+=("$other")
done
[[ $(id -u) -eq 0 ]] || { echo "the sshd fixture needs root" >&2; exit 2; }

runtime_sock=$(runtime_socket "abench$$")
tmp=$(mktemp -d /tmp/kv-archive-bench.XXXXXX)
runtime_pid=
other_pids=()
other_socks=()
fixture_started=
remote_dir=
cleanup() {
  local pid sock
  for pid in "${other_pids[@]}"; do stop_pid "$pid"; done
  for sock in "${other_socks[@]}"; do [[ -S $sock ]] && rm -f "$sock"; done
  bench_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_fixture "$fixture"
start_runtime "$runtime_bin" "$runtime_sock" "$tmp/data" "$tmp/runtime.log" "$load_bin"
socks=("$runtime_sock")
pids=("$runtime_pid")
for ((i = 1; i < ${#labels[@]}; i++)); do
  saved_pid=$runtime_pid
  sock=$(runtime_socket "abench$$-${labels[i]}")
  other_socks+=("$sock")
  start_runtime "${builds[i]}/bin/kestrelvane-runtime" "$sock" "$tmp/data-${labels[i]}" "$tmp/runtime-${labels[i]}.log" \
    "$load_bin"
  other_pids+=("$runtime_pid")
  socks+=("$sock")
  pids+=("$runtime_pid")
  runtime_pid=$saved_pid
done

home=$(getent passwd "$KEY_USER" | cut -d: -f6)
remote_dir=$home/kv-archive-bench-$$
python3 - "$remote_dir/tree" "$files" "$remote_dir/small" "$small_files" "$tmp/local/small" <<'PY'
import base64, os, random, sys
root, n, small, m, local = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
words = [base64.b32encode(os.urandom(5)).decode().lower() for _ in range(4000)]
rng = random.Random(7)
for i in range(n):
    d = os.path.join(root, "dir%02d" % (i % 20))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file%04d" % i), "wb") as f:
        if i % 2:
            f.write(os.urandom(50 * 1024))
        else:
            text = " ".join(rng.choice(words) for _ in range(9000)) + "\n"
            f.write(text.encode()[:50 * 1024])
for d in (small, local):
    os.makedirs(d, exist_ok=True)
for i in range(m):
    data = (" ".join(rng.choice(words) for _ in range(20)) + "\n").encode()[:100].ljust(100, b".")
    for d in (small, local):
        with open(os.path.join(d, "note%04d.txt" % i), "wb") as f:
            f.write(data)
PY
chown -R "$KEY_USER" "$remote_dir"
chmod -R a+rX "$tmp/local"

echo "[$HOST]:$PORT $(cut -d' ' -f1,2 "$HOST_KEY_PUB")" >"$tmp/known_hosts"
ssh_opts=(-q -i "$KEY_PATH" -o "UserKnownHostsFile=$tmp/known_hosts" -o StrictHostKeyChecking=yes -o BatchMode=yes)
ssh_cmd=(ssh "${ssh_opts[@]}" -p "$PORT" "$KEY_USER@$HOST")
sftp_cmd=(sftp "${ssh_opts[@]}" -P "$PORT" -b)
seconds() {  # seconds COMMAND... -> wall time of the command (its output dropped)
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
quoted_ssh=$(printf '%q ' "${ssh_cmd[@]}")
sh -c "$quoted_ssh 'tar czf - -C $remote_dir/tree .' > $tmp/tree.tgz"
sh -c "$quoted_ssh 'tar czf - -C $remote_dir/small .' > $tmp/small.tgz"
cp "$tmp/tree.tgz" "$remote_dir/tree.tar.gz"
cp "$tmp/small.tgz" "$remote_dir/small.tar.gz"
chown "$KEY_USER" "$remote_dir/tree.tar.gz" "$remote_dir/small.tar.gz"
: >"$tmp/empty.batch"

# One round of every runtime's jobs: job_round SOCKET PID ROUND -> "pack packed extract spack sextract idle peak zip"
job_round() {
  PYTHONPATH="$repo/bench" python3 - "$1" "$2" "$HOST" "$PORT" "$KEY_USER" "$KEY_PATH" "$fingerprint" "$remote_dir" "$tmp/pack-$3.zip" \
    "$3" "$large_pack_only" <<'PY'
import binascii, sys, time

import bench_rpc

sock_path, pid, host, port, user, key, fingerprint, remote, local, tag, large_pack_only = sys.argv[1:]

def rpc(method, params):
    return bench_rpc.rpc(sock_path, method, params)

def kib(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field):
            return int(line.split()[1])

def job(params):
    start = time.monotonic()
    j = rpc("files.archive.begin", dict(params, sessionId=session))
    while True:
        st = rpc("files.archive.status", {"sessionId": session, "jobId": j["jobId"]})
        if st["state"] not in ("working", "cancelling"):
            break
        time.sleep(0.05)
    if st["state"] != "completed":
        raise SystemExit(f"{params['action']}: {st}")
    return st, time.monotonic() - start

conn = rpc("connection.upsert", {"name": "bench", "host": host, "port": int(port), "user": user, "keyPath": key})
session = rpc("session.open", {"connectionId": conn["id"], "trustFingerprint": fingerprint})["id"]
rpc("files.list", {"sessionId": session, "path": remote})
idle = kib("VmRSS:")

if large_pack_only:
    st, packed = job({"path": remote + "/tree", "action": "pack"})
    rpc("files.archive.cancel", {"sessionId": session, "jobId": st["jobId"]})
    rpc("session.close", {"sessionId": session})
    print(0, packed, 0, 0, 0, idle, kib("VmHWM:"), 0)
    raise SystemExit(0)

spack = job({"path": remote + "/small", "action": "pack"})[1]
sextract = job({"path": remote + "/small.tar.gz", "action": "extract", "name": "rt-small-" + tag})[1]

start = time.monotonic()
st, packed = job({"path": remote + "/tree", "action": "pack"})
d = rpc("files.download.begin", {"sessionId": session, "archiveId": st["archiveId"]})
offset = 0
with open(local, "wb") as f:
    while True:
        r = rpc("files.download.read", {"sessionId": session, "downloadId": d["downloadId"], "offset": offset})
        f.write(binascii.a2b_base64(r["data"]))
        offset = r["nextOffset"]
        if r["eof"]:
            break
pack = time.monotonic() - start
extract = job({"path": remote + "/tree.tar.gz", "action": "extract", "name": "rt-out-" + tag})[1]
rpc("session.close", {"sessionId": session})
print(pack, packed, extract, spack, sextract, idle, kib("VmHWM:"), d["size"])
PY
}

: >"$tmp/figures"
# One round of the references: ref_round ROUND -> the fields after "ref ROUND LOAD".
ref_round() {
  local r=$1 ssh_login sftp_login sftp_get sftp_put tar_pack tar_extract small_pack small_extract
  ssh_login=$(seconds "${ssh_cmd[@]}" true)
  sftp_login=$(seconds "${sftp_cmd[@]}" "$tmp/empty.batch" "$KEY_USER@$HOST")
  echo "get -r $remote_dir/small $tmp/sftp-get-$r" >"$tmp/get.batch"
  sftp_get=$(seconds "${sftp_cmd[@]}" "$tmp/get.batch" "$KEY_USER@$HOST")
  echo "put -r $tmp/local/small $remote_dir/sftp-put-$r" >"$tmp/put.batch"
  sftp_put=$(seconds "${sftp_cmd[@]}" "$tmp/put.batch" "$KEY_USER@$HOST")
  tar_pack=$(seconds sh -c "$quoted_ssh 'tar czf - -C $remote_dir/tree .' > $tmp/tree-$r.tgz")
  tar_extract=$(seconds "${ssh_cmd[@]}" "mkdir $remote_dir/tar-out-$r && tar xzf $remote_dir/tree.tar.gz -C $remote_dir/tar-out-$r")
  small_pack=$(seconds sh -c "$quoted_ssh 'tar czf - -C $remote_dir/small .' > $tmp/small-$r.tgz")
  small_extract=$(seconds "${ssh_cmd[@]}" "mkdir $remote_dir/tar-small-$r && tar xzf $remote_dir/small.tar.gz -C $remote_dir/tar-small-$r")
  echo "$ssh_login $sftp_login $sftp_get $sftp_put $tar_pack $tar_extract $small_pack $small_extract"
}
for ((r = 1; r <= rounds; r++)); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  if [[ -n $large_pack_only ]]; then
    echo "ref $r $load 0 0 0 0 0 0 0 0" >>"$tmp/figures"
  else
    echo "ref $r $load $(ref_round "$r")" >>"$tmp/figures"
  fi
  # Each round starts with the next runtime, so that none always runs right after the references.
  for ((k = 0; k < ${#labels[@]}; k++)); do
    i=$(( (k + r - 1) % ${#labels[@]} ))
    label=${labels[i]}
    echo "$label $r $(job_round "${socks[i]}" "${pids[i]}" "$label-$r")" >>"$tmp/figures"
    [[ -n $large_pack_only ]] && continue
    unzip -tq "$tmp/pack-$label-$r.zip" >/dev/null || { echo "the $label pack does not pass unzip -t" >&2; exit 1; }
    diff -r "$remote_dir/tar-out-$r" "$remote_dir/rt-out-$label-$r" >/dev/null ||
      { echo "the $label extraction differs from tar's" >&2; exit 1; }
    diff -r "$remote_dir/tar-small-$r" "$remote_dir/rt-small-$label-$r" >/dev/null ||
      { echo "the $label small extraction differs from tar's" >&2; exit 1; }
    rm -rf "$remote_dir/rt-out-$label-$r" "$remote_dir/rt-small-$label-$r" "$tmp/pack-$label-$r.zip"
  done
  [[ -n $large_pack_only ]] && continue
  diff -r "$tmp/local/small" "$tmp/sftp-get-$r" >/dev/null || { echo "sftp get differs" >&2; exit 1; }
  rm -rf "$remote_dir/tar-out-$r" "$remote_dir/tar-small-$r" "$remote_dir/sftp-put-$r" "$tmp/sftp-get-$r" \
    "$tmp/tree-$r.tgz" "$tmp/small-$r.tgz"
done

if [[ -n $large_pack_only ]]; then
  echo "rounds: $rounds (medians); load average per round: $(awk '$1 == "ref" { printf "%s ", $3 }' "$tmp/figures")"
  for label in "${labels[@]}"; do
    echo "[$label] large pack job ($files files): $(awk -v k="$label" '$1 == k { print $4 }' "$tmp/figures" | median) s" \
      "(rounds: $(awk -v k="$label" '$1 == k { printf "%s ", $4 }' "$tmp/figures"))," \
      "peak above idle $(awk -v k="$label" '$1 == k { if ($9 - $8 > m) m = $9 - $8 } END { printf "%.1f", m / 1024 }' \
        "$tmp/figures") MiB"
  done
  exit 0
fi

# med KIND FIELD -> the median of that field over the rounds of the rows of KIND
med() { awk -v k="$1" -v f="$2" '$1 == k { print $f }' "$tmp/figures" | median; }
# net KIND FIELD LOGIN_FIELD -> the median of FIELD minus the same round's login
net() { awk -v k="$1" -v f="$2" -v l="$3" '$1 == k { print $f - $l }' "$tmp/figures" | median; }

echo "rounds: $rounds (medians); load average per round: $(awk '$1 == "ref" { printf "%s ", $3 }' "$tmp/figures")"
echo "ssh login $(med ref 4) s, sftp login $(med ref 5) s"
echo "references: small sftp -r get $(net ref 6 5) s, sftp put -r $(net ref 7 5) s," \
  "tar czf over ssh $(med ref 10) s, tar xzf over ssh $(med ref 11) s;" \
  "large tar czf over ssh $(med ref 8) s, tar xzf over ssh $(med ref 9) s (the ssh login left in the tar times)"
for label in "${labels[@]}"; do
  awk -v l="$label" -v n="$files" -v m="$small_files" -v get="$(net ref 6 5)" -v put="$(net ref 7 5)" \
    -v stp="$(med ref 10)" -v ste="$(med ref 11)" -v tp="$(med ref 8)" -v te="$(med ref 9)" \
    -v p="$(med "$label" 3)" -v pj="$(med "$label" 4)" -v e="$(med "$label" 5)" \
    -v sp="$(med "$label" 6)" -v se="$(med "$label" 7)" \
    -v idle="$(awk -v k="$label" '$1 == k && (m == "" || $8 < m) { m = $8 } END { print m }' "$tmp/figures")" \
    -v peak="$(awk -v k="$label" '$1 == k && $9 > m { m = $9 } END { print m }' "$tmp/figures")" \
    -v zb="$(med "$label" 10)" 'BEGIN {
    printf "[%s]\n", l
    printf "  small pack (%d x 100 B):  job %.3f s   sftp -r get %.3f s  ratio %.2f (goal <= 1.5)   tar czf over ssh %.3f s  ratio %.2f\n", m, sp, get, sp / get, stp, sp / stp
    printf "  small extract .tar.gz:    job %.3f s   sftp put -r %.3f s  ratio %.2f (goal <= 1.5)   tar xzf over ssh %.3f s  ratio %.2f\n", se, put, se / put, ste, se / ste
    printf "  large pack (%d files, zip %.1f MiB): %.3f s (job %.3f s, then the download)   tar czf over ssh %.3f s   ratio %.2f (goal <= 2)\n", n, zb / 1048576, p, pj, tp, p / tp
    printf "  large extract:            %.3f s   tar xzf over ssh %.3f s   ratio %.2f (goal <= 4)\n", e, te, e / te
    printf "  runtime memory: idle %.1f MiB, peak %.1f MiB, peak above idle %.1f MiB (goal <= 64)\n", idle / 1024, peak / 1024, (peak - idle) / 1024
  }'
done
