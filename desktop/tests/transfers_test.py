#!/usr/bin/env python3
"""Desktop uploads and downloads through kestrelvane-desktop-driver: picks and drops of real files
(a FIFO, a link, a folder, a sparse 16 GiB file), and transfers through the real runtime to the
fixture sshd, whose "remote" folders are local, so that cmp and sha256 compare both ends.

Run under isolate.sh (root; a private socket folder and TMPDIR):
    isolate.sh python3 transfers_test.py --app <staged app folder> [TransfersTest.test_<case>]"""
import argparse
import hashlib
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_test import alive, peer_pid, socket_path  # noqa: E402  (one copy of the socket helpers)

APP = ""
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FIXTURE = os.path.join(ROOT, "tests", "fixtures", "sshd_fixture.sh")
LINK_OR_FOLDER = "Выберите обычный файл; папки и ссылки пока не поддерживаются"
CHANGED_LOCAL = "Файл на компьютере изменился во время скачивания. Скачайте под другим именем"
EMPTY = {"files": [], "rejected": []}


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def fixture_session(tmp, rpc):
    """The fixture sshd in tmp, a remote folder of its key login, and an open session through `rpc`
    (method, params -> result): (fixture folder, remote folder, its owner, session id)."""
    os.chmod(tmp, 0o711)  # sshd reads the authorized keys as the login's user
    fixture = os.path.join(tmp, "sshd")
    os.mkdir(fixture)
    subprocess.run([FIXTURE, "start", fixture], check=True, timeout=90,
                   env=dict(os.environ, KV_FIXTURE_OWNER_PID=str(os.getpid())))
    env = {}
    with open(os.path.join(fixture, "env")) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            env[key] = value.strip("'")
    user = pwd.getpwnam(env["KEY_USER"])
    remote = os.path.join(user.pw_dir, f"kv-dt-{os.getpid()}-{time.monotonic_ns()}")
    os.mkdir(remote, 0o755)
    os.chown(remote, user.pw_uid, user.pw_gid)
    fp = subprocess.run(["ssh-keygen", "-lf", env["HOST_KEY_PUB"]], capture_output=True, text=True,
                        check=True).stdout.split()[1]
    conn = rpc("connection.upsert", {"name": "dt", "host": env["HOST"], "port": int(env["PORT"]),
                                     "user": env["KEY_USER"], "keyPath": env["KEY_PATH"]})
    session = rpc("session.open", {"connectionId": conn["id"], "trustFingerprint": fp})["id"]
    return fixture, remote, (user.pw_uid, user.pw_gid), session


class Driver:
    """The driver as a live process: replies by id; events, shell lines and the rest in order."""

    def __init__(self, env):
        self.proc = subprocess.Popen([os.path.join(APP, "kestrelvane-desktop-driver")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env)
        self.replies = {}
        self.others = []
        self.cv = threading.Condition()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            msg = json.loads(raw)
            with self.cv:
                if msg.get("id") is not None:
                    self.replies[msg["id"]] = msg
                else:
                    self.others.append(msg)
                self.cv.notify_all()

    def line(self, obj):
        self.proc.stdin.write((json.dumps(obj) + "\n").encode())
        self.proc.stdin.flush()

    def send(self, cmd, args=None, window="main"):
        i = self.next_id
        self.next_id += 1
        self.line(dict(id=i, window=window, cmd=cmd, args=args or {}))
        return i

    def wait(self, i, timeout=60):
        with self.cv:
            if not self.cv.wait_for(lambda: i in self.replies, timeout):
                raise AssertionError(f"no reply to call {i}")
            return self.replies[i]

    def call(self, cmd, args=None, window="main", timeout=60):
        return self.wait(self.send(cmd, args, window), timeout)

    def ok(self, cmd, args=None, window="main", timeout=60):
        r = self.call(cmd, args, window, timeout)
        if "ok" not in r:
            raise AssertionError(f"{cmd} {args}: {r}")
        return r["ok"]

    def error(self, cmd, args=None, window="main"):
        r = self.call(cmd, args, window)
        if "error" not in r:
            raise AssertionError(f"{cmd} {args} did not fail: {r}")
        return r["error"]

    def dialog(self, answer):
        """Answers the next dialog: {"open": [paths]} or {"save": path or None}."""
        n = len(self.matching(lambda o: "dialog" in o and "shell" not in o))
        self.line({"dialog": answer})
        self.wait_other(lambda o: o.get("dialog") == "queued", start=0, count=n + 1)

    def drop(self, window, paths):
        self.line({"windowEvent": {"window": window, "kind": "drop", "paths": paths}})

    def matching(self, pred):
        with self.cv:
            return [o for o in self.others if pred(o)]

    def wait_other(self, pred, timeout=30, start=0, count=1):
        with self.cv:
            if not self.cv.wait_for(lambda: len([o for o in self.others[start:] if pred(o)]) >= count, timeout):
                raise AssertionError("nothing arrived that matches")
            return [o for o in self.others[start:] if pred(o)][count - 1]

    def rpc(self, method, params):
        r = self.ok("runtime_request", {"method": method, "params": params})
        if "error" in r:
            raise AssertionError(f"{method}: {r['error']}")
        return r["result"]

    def until(self, cmd, args, pred, timeout=90):
        deadline = time.monotonic() + timeout
        while True:
            status = self.ok(cmd, args)
            if pred(status) or time.monotonic() > deadline:
                return status
            time.sleep(0.05)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=60)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class TransfersTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kv-transfers-")
        os.chmod(self.tmp, 0o711)
        self.local = os.path.join(self.tmp, "local")
        os.mkdir(self.local)
        self.remote = None
        self.fixture = None
        os.umask(0o022)
        self.env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.tmp, "data"))
        self.d = Driver(self.env)

    def tearDown(self):
        self.d.close()
        pids = set()
        if os.path.exists(socket_path()):
            try:
                pids.add(peer_pid(socket_path()))  # the runtime outlives the driver by design
            except OSError:
                pass
        for pid in pids:
            if alive(pid):
                os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 15
        while any(alive(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        for pid in pids:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        if self.fixture:
            subprocess.run([FIXTURE, "stop", self.fixture], timeout=30, check=False)
        if self.remote:
            shutil.rmtree(self.remote, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- helpers

    def open_session(self):
        self.fixture, self.remote, self.remote_owner, self.session = fixture_session(self.tmp, self.d.rpc)

    def remote_file(self, name, data):
        path = write(os.path.join(self.remote, name), data)
        os.chown(path, *self.remote_owner)
        return path

    def pick(self, paths):
        self.d.dialog({"open": paths})
        return self.d.ok("uploads_select")

    def local_file(self, name, data):
        return write(os.path.join(self.local, name), data)

    def upload(self, name, data):
        """Picks a local file and starts its upload into the remote folder."""
        sel = self.pick([self.local_file(name, data)])
        self.assertEqual(len(sel["files"]), 1, sel)
        return self.d.ok("upload_start", {"selectionId": sel["files"][0]["id"], "sessionId": self.session,
                                          "remoteDir": self.remote})

    def upload_until(self, uid, states=("completed", "failed", "cancelled", "conflict")):
        return self.d.until("upload_status", {"id": uid}, lambda s: s["state"] in states)

    def download_until(self, did):
        return self.d.until("download_status", {"id": did}, lambda s: s["state"] in ("completed", "failed", "cancelled"))

    def no_upload_temporaries(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            left = [n for n in os.listdir(self.remote) if n.startswith(".kestrelvane-upload-")]
            if not left:
                return
            time.sleep(0.1)
        self.fail(f"upload temporaries left on the server: {left}")

    def start_download(self, remote_name, save_to):
        self.d.dialog({"save": save_to})
        return self.d.call("download_start", {"sessionId": self.session, "path": os.path.join(self.remote, remote_name)})

    # ---- pending files and drops (no server)

    def test_PickChecksAndLimits(self):
        ten = self.local_file("ten.txt", b"0123456789")
        fifo = os.path.join(self.local, "fifo")
        os.mkfifo(fifo)
        folder = os.path.join(self.local, "folder")
        os.mkdir(folder)
        link = os.path.join(self.local, "link")
        os.symlink(ten, link)
        tab = self.local_file("a\tb", b"x")
        t0 = time.monotonic()
        sel = self.pick([ten, fifo, folder, link, tab])
        self.assertLess(time.monotonic() - t0, 10)  # a FIFO nobody writes to blocks nothing
        self.assertEqual(len(sel["files"]), 1)
        self.assertEqual({k: sel["files"][0][k] for k in ("name", "size")}, {"name": "ten.txt", "size": 10})
        self.assertRegex(sel["files"][0]["id"], r"^file_\d+_\d+$")
        self.assertEqual(sel["rejected"], [
            {"error": "Можно загрузить только обычные файлы", "name": "fifo"},
            {"error": LINK_OR_FOLDER, "name": "folder"},
            {"error": LINK_OR_FOLDER, "name": "link"},
            {"error": "Недопустимое имя файла", "name": "a\tb"}])
        shell = self.d.matching(lambda o: o.get("shell") == "dialog")[0]
        self.assertEqual((shell["kind"], shell["title"]), ("open_files", "Выберите файлы для загрузки на сервер"))
        self.assertEqual(self.d.ok("uploads_select"), EMPTY)  # nothing queued: the user cancelled
        self.assertEqual(self.d.ok("uploads_discard", {"ids": [sel["files"][0]["id"]]}), None)

        many = [self.local_file(f"f{i}", b"x") for i in range(200)]
        sel = self.pick(many)
        self.assertEqual(len(sel["files"]), 128)
        self.assertEqual(sel["rejected"], [{"error": "В очереди может быть не более 128 файлов", "name": "f128"}])
        ids = [f["id"] for f in sel["files"]]
        self.assertEqual(self.d.error("uploads_discard", {"ids": ids + ["x"]}), "Слишком много файлов")
        self.assertEqual(self.d.ok("uploads_discard", {"ids": ids}), None)

        at, over = os.path.join(self.local, "at16"), os.path.join(self.local, "over16")
        for path, size in ((at, 17179869184), (over, 17179869185)):
            with open(path, "wb") as f:
                f.truncate(size)
        sel = self.pick([at, over])
        self.assertEqual([(f["name"], f["size"]) for f in sel["files"]], [("at16", 17179869184)])
        self.assertEqual(sel["rejected"], [{"error": "Максимальный размер файла — 16 ГиБ", "name": "over16"}])

    def test_Drops(self):
        pid = self.d.proc.pid

        def open_in_driver(path):
            n = 0
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    n += os.readlink(f"/proc/{pid}/fd/{fd}") == path
                except OSError:
                    pass
            return n

        a = self.local_file("a.txt", b"aaa")
        self.d.drop("main", [a, os.path.join(self.local, "missing")])
        ev = self.d.wait_other(lambda o: o.get("event") == "kestrelvane-files-dropped")
        self.assertIsNone(ev["target"])
        batch = ev["payload"]["batchId"]
        self.assertRegex(batch, r"^file_\d+_\d+$")
        got = self.d.ok("uploads_take_pending", {"batchId": batch})
        self.assertEqual([(f["name"], f["size"]) for f in got["files"]], [("a.txt", 3)])
        self.assertEqual(got["rejected"], [{"error": "Не удалось прочитать файл", "name": "missing"}])
        self.assertEqual(self.d.ok("uploads_take_pending", {"batchId": batch}), EMPTY)

        self.d.drop("terminal-local-1", [a])
        mark = self.d.send("uploads_take_pending", {})  # a later call: the drop line was handled before it
        self.assertEqual(self.d.wait(mark)["ok"], EMPTY)
        self.assertEqual(len(self.d.matching(lambda o: o.get("event") == "kestrelvane-files-dropped")), 1)

        files = [self.local_file(f"d{i}", b"d") for i in range(9)]
        for path in files:
            self.d.drop("main", [path])
        events = [self.d.wait_other(lambda o: o.get("event") == "kestrelvane-files-dropped", count=k + 2)
                  for k in range(9)]
        first = events[0]["payload"]["batchId"]
        deadline = time.monotonic() + 20
        # The drop jobs run side by side, in any order: wait until every kept one has opened its file
        # and the evicted first one has closed its own, not only the last one.
        while (any(open_in_driver(f) == 0 for f in files[1:]) or open_in_driver(files[0]) > 0) \
                and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(open_in_driver(files[0]), 0)
        self.assertEqual(open_in_driver(files[1]), 1)
        self.assertEqual(self.d.ok("uploads_take_pending", {"batchId": first}), EMPTY)
        rest = self.d.ok("uploads_take_pending", {"batchId": None})
        self.assertEqual([f["name"] for f in rest["files"]], [f"d{i}" for i in range(1, 9)])

    # ---- uploads through the runtime

    def test_UploadsComplete(self):
        self.open_session()
        for name, size in (("big.bin", 262145), ("empty.bin", 0), ("one.bin", 262144 * 3 + 7)):
            data = os.urandom(size)
            st = self.upload(name, data)
            self.assertEqual((st["state"], st["total"], st["bytes"], st["remoteDir"], st["sessionId"]),
                             ("uploading", size, 0, self.remote, self.session))
            done = self.upload_until(st["id"])
            self.assertEqual((done["state"], done["bytes"]), ("completed", size), done)
            self.assertNotIn("error", done)
            with open(os.path.join(self.remote, name), "rb") as f:
                self.assertEqual(f.read(), data)

        sel = self.pick([self.local_file("later.txt", b"later")])
        fid = sel["files"][0]["id"]
        self.assertEqual(self.d.error("upload_start", {"selectionId": fid, "sessionId": self.session, "remoteDir": "rel"}),
                         "Выберите открытую папку SSH-сессии")
        st = self.d.ok("upload_start", {"selectionId": fid, "sessionId": self.session, "remoteDir": self.remote})
        self.assertEqual(self.d.error("upload_start", {"selectionId": fid, "sessionId": self.session,
                                                       "remoteDir": self.remote}), "Выберите файл заново")
        self.assertEqual(self.upload_until(st["id"])["state"], "completed")
        self.no_upload_temporaries()

    def test_UploadConflicts(self):
        self.open_session()
        original = self.remote_file("a.txt", b"original")
        st = self.upload("a.txt", b"new bytes")
        c = self.upload_until(st["id"])
        self.assertEqual(c["state"], "conflict", c)
        self.assertEqual((c["conflict"]["name"], c["conflict"]["canReplace"]), ("a.txt", True))
        self.assertRegex(c["conflict"]["revision"], r"^[0-9a-f]{64}$")
        self.assertEqual(self.d.error("upload_resolve", {"id": st["id"], "choice": "Replace"}),
                         "Выберите замену, другое имя или пропуск")
        r = self.d.ok("upload_resolve", {"id": st["id"], "choice": "rename", "name": "b.txt"})
        self.assertEqual(r["state"], "uploading")
        done = self.upload_until(st["id"], ("completed", "failed", "cancelled"))
        self.assertEqual((done["state"], done["name"]), ("completed", "b.txt"), done)
        with open(original, "rb") as f:
            self.assertEqual(f.read(), b"original")
        with open(os.path.join(self.remote, "b.txt"), "rb") as f:
            self.assertEqual(f.read(), b"new bytes")

        st = self.upload("a.txt", b"replacement")
        self.assertEqual(self.upload_until(st["id"])["state"], "conflict")
        self.d.ok("upload_resolve", {"id": st["id"], "choice": "replace"})
        self.assertEqual(self.upload_until(st["id"], ("completed", "failed", "cancelled"))["state"], "completed")
        with open(original, "rb") as f:
            self.assertEqual(f.read(), b"replacement")

        st = self.upload("a.txt", b"skipped")
        self.assertEqual(self.upload_until(st["id"])["state"], "conflict")
        self.d.ok("upload_resolve", {"id": st["id"], "choice": "skip"})
        done = self.upload_until(st["id"], ("completed", "failed", "cancelled"))
        self.assertEqual(done["state"], "cancelled", done)
        self.assertNotIn("error", done)
        with open(original, "rb") as f:
            self.assertEqual(f.read(), b"replacement")

        # Eight uploads waiting for a choice are active: a ninth start is refused, its file stays.
        waiting = []
        for i in range(8):
            st = self.upload("a.txt", b"w%d" % i)
            waiting.append(st["id"])
            self.assertEqual(self.upload_until(st["id"])["state"], "conflict")
        sel = self.pick([self.local_file("ninth.txt", b"9")])
        ninth = {"selectionId": sel["files"][0]["id"], "sessionId": self.session, "remoteDir": self.remote}
        self.assertEqual(self.d.error("upload_start", ninth), "Одновременно можно загружать до 8 файлов")
        for uid in waiting:  # the woken worker may have ended the job before the reply
            self.assertIn(self.d.ok("upload_cancel", {"id": uid})["state"], ("cancelling", "cancelled"))
        for uid in waiting:
            self.assertEqual(self.upload_until(uid, ("completed", "failed", "cancelled"))["state"], "cancelled")
        st = self.d.ok("upload_start", ninth)
        self.assertEqual(self.upload_until(st["id"])["state"], "completed")
        self.no_upload_temporaries()

    def test_UploadCancelAndChangedSource(self):
        self.open_session()
        st = self.upload("cancel.bin", os.urandom(32 << 20))
        self.d.until("upload_status", {"id": st["id"]}, lambda s: s["bytes"] > 0)
        c = self.d.ok("upload_cancel", {"id": st["id"]})
        self.assertEqual(c["state"], "cancelling")
        done = self.upload_until(st["id"], ("completed", "failed", "cancelled"))
        self.assertEqual(done["state"], "cancelled", done)
        self.assertLess(done["bytes"], done["total"])
        self.assertEqual(self.d.ok("upload_cancel", {"id": st["id"]}), done)
        self.assertFalse(os.path.exists(os.path.join(self.remote, "cancel.bin")))
        self.no_upload_temporaries()  # files.upload.cancel removed the server's temporary file

        path = self.local_file("grow.bin", os.urandom(16 << 20))
        sel = self.pick([path])
        st = self.d.ok("upload_start", {"selectionId": sel["files"][0]["id"], "sessionId": self.session,
                                        "remoteDir": self.remote})
        with open(path, "ab") as f:
            f.write(b"appended while the chunks go")
        done = self.upload_until(st["id"], ("completed", "failed", "cancelled"))
        self.assertEqual((done["state"], done.get("error")),
                         ("failed", "Файл изменён во время загрузки. Повторите загрузку"), done)
        self.assertFalse(os.path.exists(os.path.join(self.remote, "grow.bin")))
        self.no_upload_temporaries()

    # ---- downloads through the runtime

    def test_DownloadsCompleteWithTheirChecksum(self):
        self.open_session()
        for name, size in (("file.bin", 262144 * 4 + 3), ("empty.bin", 0)):
            src = self.remote_file(name, os.urandom(size))
            target = os.path.join(self.local, "saved-" + name)
            r = self.start_download(name, target)
            st = r["ok"]
            self.assertEqual((st["name"], st["state"], st["total"]), (name, "downloading", size), r)
            self.assertRegex(st["id"], r"^download_\d+$")
            done = self.download_until(st["id"])
            self.assertEqual(done, {"id": st["id"], "name": name, "state": "completed", "bytes": size, "total": size})
            self.assertEqual(sha256(target), sha256(src))
            self.assertEqual(os.stat(target).st_mode & 0o777, 0o644)
        shell = self.d.matching(lambda o: o.get("shell") == "dialog")[0]
        self.assertEqual((shell["kind"], shell["title"], shell["suggestedName"]),
                         ("save_file", "Сохранить файл с сервера", "file.bin"))

        # Closed dialogs answer null and close the runtime's download: the ninth still begins.
        for _ in range(9):
            self.assertEqual(self.start_download("file.bin", None), {"id": self.d.next_id - 1, "ok": None})
        second = self.start_download("file.bin", os.path.join(self.local, "again.bin"))["ok"]
        self.assertEqual(second["id"], "download_3")  # closed dialogs take no number
        self.assertEqual(self.download_until(second["id"])["state"], "completed")

        # An existing file chosen and left alone is replaced, and keeps its mode.
        keep = self.local_file("replace-me.bin", b"old")
        os.chmod(keep, 0o600)
        st = self.start_download("file.bin", keep)["ok"]
        self.assertEqual(self.download_until(st["id"])["state"], "completed")
        self.assertEqual(sha256(keep), sha256(os.path.join(self.remote, "file.bin")))
        self.assertEqual(os.stat(keep).st_mode & 0o777, 0o600)

        # Two starts at once: one of them waits for the runtime and the dialog, the other is refused.
        self.d.dialog({"save": os.path.join(self.local, "one.bin")})
        a = self.d.send("download_start", {"sessionId": self.session, "path": os.path.join(self.remote, "file.bin")})
        b = self.d.send("download_start", {"sessionId": self.session, "path": os.path.join(self.remote, "file.bin")})
        got = [self.d.wait(a), self.d.wait(b)]
        self.assertEqual(sorted("ok" in g for g in got), [False, True], got)
        self.assertIn({"error": "Сначала завершите выбор папки сохранения"}, [{"error": g.get("error")} for g in got])
        won = next(g["ok"] for g in got if "ok" in g)
        self.assertEqual(self.download_until(won["id"])["state"], "completed")
        self.assertEqual([n for n in os.listdir(self.local) if n.startswith(".kestrelvane-download-")], [])

    def test_DownloadNeverOverwritesAChangedTargetAndCancels(self):
        self.open_session()
        self.remote_file("big.bin", os.urandom(48 << 20))
        # A file appears under the new name meanwhile: it stays as it is.
        target = os.path.join(self.local, "new.bin")
        st = self.start_download("big.bin", target)["ok"]
        write(target, b"someone else's")
        done = self.download_until(st["id"])
        self.assertEqual((done["state"], done.get("error")), ("failed", CHANGED_LOCAL), done)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"someone else's")

        # The existing file chosen is edited meanwhile: its bytes stay.
        edited = self.local_file("edited.bin", b"old bytes")
        st = self.start_download("big.bin", edited)["ok"]
        with open(edited, "ab") as f:
            f.write(b" and an edit")
        done = self.download_until(st["id"])
        self.assertEqual((done["state"], done.get("error")), ("failed", CHANGED_LOCAL), done)
        with open(edited, "rb") as f:
            self.assertEqual(f.read(), b"old bytes and an edit")

        st = self.start_download("big.bin", os.path.join(self.local, "cancelled.bin"))["ok"]
        c = self.d.ok("download_cancel", {"id": st["id"]})
        self.assertEqual(c["state"], "cancelling")
        done = self.download_until(st["id"])
        self.assertEqual((done["state"], done.get("error")), ("cancelled", "Скачивание отменено"), done)
        self.assertEqual(self.d.ok("download_cancel", {"id": st["id"]}), done)
        self.assertFalse(os.path.exists(os.path.join(self.local, "cancelled.bin")))
        self.assertEqual(self.d.error("download_status", {"id": "download_999"}), "Передача не найдена")
        self.assertEqual(sorted(os.listdir(self.local)), ["edited.bin", "new.bin"])


    def test_PackedFolderDownload(self):
        self.open_session()
        folder = os.path.join(self.remote, "site")
        os.mkdir(folder)
        os.chown(folder, *self.remote_owner)
        self.remote_file("site/index.html", b"<p>hello</p>")
        job = self.d.rpc("files.archive.begin", {"sessionId": self.session, "path": folder, "action": "pack"})
        deadline = time.monotonic() + 60
        while True:
            st = self.d.rpc("files.archive.status", {"sessionId": self.session, "jobId": job["jobId"]})
            if st["state"] != "working" or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(st["state"], "completed", st)
        target = os.path.join(self.local, "site.zip")
        self.d.dialog({"save": target})
        r = self.d.call("download_start", {"sessionId": self.session, "path": "", "archiveId": st["archiveId"]})
        self.assertIn("ok", r, r)
        done = self.download_until(r["ok"]["id"])
        self.assertEqual(done["state"], "completed", done)
        import zipfile
        with zipfile.ZipFile(target) as z:
            names = z.namelist()
            self.assertIn("index.html", [n.rsplit("/", 1)[-1] for n in names], names)
            member = next(n for n in names if n.endswith("index.html"))
            self.assertEqual(z.read(member), b"<p>hello</p>")
        # The packed archive served its one download.
        self.d.dialog({"save": os.path.join(self.local, "again.zip")})
        again = self.d.call("download_start", {"sessionId": self.session, "path": "", "archiveId": st["archiveId"]})
        self.assertIn("error", again, again)

def main():
    global APP
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    args, rest = parser.parse_known_args()
    APP = args.app
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
