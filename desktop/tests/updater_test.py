"""The updater through the driver against a signed HTTPS feed on 127.0.0.1:443 in a network
namespace of this test's own; keys, packages and signatures made with minisign."""
import base64
import json
import os
import queue
import re
import signal
import socket
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))

if __name__ == "__main__" and not os.environ.get("KV_UPDATER_NETNS"):
    # Port 443 on a loopback of our own.
    os.execvp("unshare", ["unshare", "--net", "sh", "-c",
                          'ip link set lo up && KV_UPDATER_NETNS=1 exec python3 "$@"', "sh", *sys.argv])

from update_feed import UpdateFeed, file_pieces  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_test import alive, peer_pid, socket_path  # noqa: E402
from transfers_test import FIXTURE, fixture_session  # noqa: E402

APP = None
VERSION = "0.2.0"
PKG_PATH = f"/downloads/v/{VERSION}/Kestrelvane_{VERSION}_x64-setup.exe"
LIMIT = 268435456
BUSY = "Закройте SSH-сессии и дождитесь завершения операций. Если служба устарела, перезапустите Kestrelvane."
SIGNATURE = "Подпись обновления не прошла проверку. Установка отменена."


class FakeRuntime:
    """A scripted runtime on the user's socket: GET answers a compatible health record, POST /rpc
    answers from `replies` {method: answer object} and records (method, params) in `calls`. After an
    accepted "update.shutdown" it keeps its socket for `linger` seconds more, then goes."""

    def __init__(self, replies, linger=0.0):
        self.replies = replies
        self.linger = linger
        self.calls = []
        self.path = socket_path()
        os.makedirs(os.path.dirname(self.path), mode=0o700, exist_ok=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o600)
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.closing_at = None
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopped.is_set():
            if self.closing_at is not None and time.monotonic() >= self.closing_at:
                break
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with conn:
                self.answer(conn)
        self.sock.close()
        if os.path.exists(self.path):
            os.unlink(self.path)

    def answer(self, conn):
        conn.settimeout(5)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                piece = conn.recv(65536)
                if not piece:
                    return  # a probe that only connects
                data += piece
            head, _, body = data.partition(b"\r\n\r\n")
            length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
            while len(body) < length:
                body += conn.recv(65536)
            if head.startswith(b"GET"):
                reply = {"ok": True, "protocolVersion": 1}
            else:
                request = json.loads(body)
                self.calls.append((request["method"], request["params"]))
                reply = self.replies.get(request["method"], {"result": []})
                if request["method"] == "update.shutdown" and "result" in reply:
                    self.closing_at = time.monotonic() + self.linger
            out = json.dumps(reply).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(out), out))
        except OSError:
            pass

    def close(self):
        self.stopped.set()
        self.thread.join(timeout=10)


class UpdaterTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kv-updater-")
        certs = os.path.join(self.tmp, "certs")
        subprocess.run([os.path.join(ROOT, "tests", "fixtures", "fake_cloud_certs.sh"), certs], check=True)
        self.ca = os.path.join(certs, "ca.pem")
        for k in ("k", "other"):
            subprocess.run(["minisign", "-G", "-W", "-p", f"{self.tmp}/{k}.pub", "-s", f"{self.tmp}/{k}.key"],
                           check=True, capture_output=True, stdin=subprocess.DEVNULL)
        with open(f"{self.tmp}/k.pub", "rb") as f:
            self.key = base64.b64encode(f.read()).decode()
        self.feed = UpdateFeed(certs)
        self.env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.tmp, "data"))
        self.package = b"#!/bin/sh\necho installed\n" * 100
        self.undo = []  # what a case started beside the driver, ended first in tearDown

    def tearDown(self):
        for undo in reversed(self.undo):
            undo()
        if getattr(self, "proc", None) and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.feed.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def sign(self, data, comment=None, legacy=False, key="k"):
        path = f"{self.tmp}/pkg"
        with open(path, "wb") as f:
            f.write(data)
        return self.sign_file(path, comment, legacy, key)

    def sign_file(self, path, comment=None, legacy=False, key="k"):
        cmd = ["minisign", "-S", "-s", f"{self.tmp}/{key}.key", "-m", path, "-x", path + ".sig"]
        if legacy:
            cmd.append("-l")
        if comment is not None:
            cmd += ["-t", comment]
        subprocess.run(cmd, check=True, capture_output=True, stdin=subprocess.DEVNULL)
        with open(path + ".sig", "rb") as f:
            return base64.b64encode(f.read()).decode()

    def publish(self, version=VERSION, url=None, signature=None, notes=None, package=None):
        url = url or f"https://127.0.0.1{PKG_PATH}"
        if signature is None:
            signature = self.sign(self.package, f"timestamp:1\tfile:pkg\tversion:{version}")
        feed = {"version": version, "downloads": {"linux-x86_64": {"url": url, "signature": signature}}}
        if notes is not None:
            feed["notes"] = notes
        self.feed.routes["/updates/stable.json"] = (200, {}, json.dumps(feed).encode())
        self.feed.routes[PKG_PATH] = package or (200, {}, self.package)

    # Starts the driver; send() writes a call, wait() reads lines until one matches. With
    # hold_check the automatic loop's first tick waits for release_check(), not 30 s.
    def start(self, key=True, hold_check=False):
        args = ["--update-host", "127.0.0.1", *(["--update-key", self.key] if key else []), "--update-ca", self.ca,
                *(["--hold-update-check"] if hold_check else []), "--"]
        self.driver_err = os.path.join(self.tmp, "driver.err")
        with open(self.driver_err, "wb") as err:
            self.proc = subprocess.Popen([os.path.join(APP, "kestrelvane-desktop-driver"), *args], env=self.env,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(json.loads(l)) for l in self.proc.stdout],
                         daemon=True).start()
        self.next_id = 0
        self.seen = []
        self.early = []

    # Events that come before a call's reply are kept for the next wait(): a job that ends at once
    # may announce its state before the call that started it has answered.
    def send(self, cmd, args=None):
        self.next_id += 1
        self.early = []
        self.line({"id": self.next_id, "window": "main", "cmd": cmd, "args": args or {}})
        early = []

        def reply(o, i=self.next_id):
            if o.get("id") == i:
                return True
            early.append(o)
            return False

        got = self.wait(reply)
        self.early = early
        return got

    def line(self, obj):
        self.proc.stdin.write((json.dumps(obj) + "\n").encode())
        self.proc.stdin.flush()

    def rpc(self, method, params):
        r = self.send("runtime_request", {"method": method, "params": params})
        self.assertIn("ok", r, r)
        self.assertNotIn("error", r["ok"], r)
        return r["ok"]["result"]

    def wait(self, match, timeout=45):
        while self.early:
            o = self.early.pop(0)
            if match(o):
                return o
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, f"no matching line; seen {self.seen[-5:]}")
            try:
                o = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(o)
            if match(o):
                return o

    def release_check(self):
        """Runs the automatic loop's held first tick; returns once the tick has run."""
        self.line({"release": "update-check"})
        got = self.wait(lambda o: "released" in o or (o.get("id") is None and "error" in o))
        self.assertEqual(got, {"released": "update-check"})

    def state(self, name):
        return self.wait(lambda o: o.get("event") == "kestrelvane-update-status" and o["payload"]["state"] == name)

    def stop(self):
        self.proc.stdin.close()
        status = self.proc.wait(timeout=30)
        if status != 0:
            with open(self.driver_err, errors="replace") as f:
                self.fail(f"the driver ended with {status}; it said: {f.read()[-4000:]}")

    def events(self):
        return [o["payload"]["state"] for o in self.seen if o.get("event") == "kestrelvane-update-status"]

    def test_FreshStatusAndSettings(self):
        self.start()
        self.assertEqual(self.send("update_status")["ok"],
                         {"state": "idle", "currentVersion": "0.1.19", "automatic": True, "downloadedBytes": 0})
        self.send("update_configure", {"automatic": False})
        self.stop()
        path = os.path.join(self.tmp, "data", "com.harrowmerle.kestrelvane", "desktop-updates.json")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b'{"automatic":false}')
        self.assertEqual([n for n in os.listdir(os.path.dirname(path)) if n.startswith(".tmp")], [])

    def test_CheckOutcomes(self):
        notes = "ж" * 9000
        self.publish(notes=notes)
        self.start()
        self.assertEqual(self.send("update_check")["ok"]["state"], "checking")
        got = self.state("available")["payload"]
        self.assertEqual(got["latestVersion"], VERSION)
        self.assertEqual(got["releaseNotes"], "ж" * 8000)
        self.assertGreater(got["checkedAt"], 1_700_000_000_000)
        cases = [
            (dict(version="0.1.19"), "idle", None),
            (dict(version="0.2.0-beta.1"), "error", "Обновление должно быть новой стабильной версией"),
            (dict(url=f"https://127.0.0.1:8443{PKG_PATH}"), "error", "Адрес обновления не принадлежит Harrowmerle"),
            (dict(url=f"https://localhost{PKG_PATH}"), "error", "Адрес обновления не принадлежит Harrowmerle"),
            (dict(url=f"https://127.0.0.1{PKG_PATH}?x=1"), "error", "Адрес обновления не принадлежит Harrowmerle"),
        ]
        for publish, state, message in cases:
            self.publish(**publish)
            self.send("update_check")
            got = self.state(state)["payload"]
            self.assertEqual(got.get("error", {}).get("message"), message, publish)
        self.feed.routes["/updates/stable.json"] = (302, {"Location": "https://127.0.0.1/x"}, b"")
        self.send("update_check")
        self.assertEqual(self.state("error")["payload"]["error"]["code"], "UPDATE_CHECK_FAILED")
        self.feed.routes["/updates/stable.json"] = (200, {}, b" " * (1 << 20) + b"{}")
        self.send("update_check")
        self.assertEqual(self.state("error")["payload"]["error"]["code"], "UPDATE_CHECK_FAILED")
        self.stop()

    def download(self, **publish):
        self.publish(**publish)
        self.send("update_check")
        self.state("available")
        self.send("update_download")
        return self.wait(lambda o: o.get("event") == "kestrelvane-update-status"
                         and o["payload"]["state"] in ("ready", "error"))["payload"]

    def test_DownloadOutcomes(self):
        self.start()
        for legacy in (False, True):
            sig = self.sign(self.package, f"timestamp:1\tfile:pkg\tversion:{VERSION}", legacy=legacy)
            got = self.download(signature=sig)
            self.assertEqual(got["state"], "ready", got)
            self.assertEqual(got["downloadedBytes"], len(self.package))
            # A check while ready changes nothing.
            self.assertEqual(self.send("update_check")["ok"]["state"], "ready")
            self.stop()
            self.start()
        failing = [
            (dict(signature=self.sign(self.package)),  # minisign's default trusted comment
             "Подпись обновления не прошла проверку. Установка отменена."),
            (dict(signature=self.sign(self.package, f"version: {VERSION}")),
             "Подпись обновления не прошла проверку. Установка отменена."),
            (dict(signature=self.sign(self.package, f"version:{VERSION}", key="other")),
             "Подпись обновления не прошла проверку. Установка отменена."),
            (dict(package=(200, {"Content-Length": "268435457"}, None)), "Размер обновления недопустим"),
            (dict(package=(404, {}, b"no")), "Не удалось загрузить обновление"),
            (dict(package=(302, {"Location": "https://127.0.0.1/"}, b"")), "Сервер вернул неожиданный ответ"),
            (dict(package=(200, {"Content-Length": str(len(self.package))}, self.package[:100])),
             "Подпись обновления не прошла проверку. Установка отменена."),
        ]
        for publish, message in failing:
            got = self.download(**publish)
            self.assertEqual(got["state"], "error", publish)
            self.assertEqual(got["error"]["message"], message, publish)
        self.stop()

    def test_InstallRefusalsAndHandOver(self):
        record = os.path.join(self.tmp, "installed.txt")
        self.package = ("#!/bin/sh\n"
                        "echo 'the installer speaks'; echo 'and complains' >&2\n"
                        f"{{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
                        "stat -c %a \"$0\" \"$(dirname \"$0\")\"; } > " + record + ".tmp\n"
                        f"mv {record}.tmp {record}\n").encode()
        self.start()
        self.assertEqual(self.send("update_install")["error"],
                         {"code": "UPDATE_NOT_READY", "message": "Сначала загрузите обновление"})
        self.assertEqual(self.download()["state"], "ready")
        term = self.send("local_terminal_open", {})["ok"]
        self.assertEqual(self.send("update_install")["error"]["message"],
                         "Завершите локальные терминалы перед установкой обновления")
        self.send("local_terminal_close", {"sessionId": term["id"]})
        # An idle real runtime: it goes, the installer runs, the driver exits 0.
        self.assertIn("ok", self.send("runtime_request", {"method": "session.list", "params": {}}))
        self.assertEqual(self.send("update_install")["ok"]["state"], "installing")
        try:
            self.assertEqual(self.proc.wait(timeout=40), 0)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.fail(f"the driver did not exit: {self.seen[-3:]}")
        deadline = time.monotonic() + 10
        while not os.path.exists(record) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(record) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[:4], ["--passive", "--update", "/HMRESTART", "/D=" + os.path.realpath(APP)])
        self.assertEqual(lines[-2:], ["700", "700"])
        # Its messages are kept beside the updater's copies.
        with open(os.path.join(self.cache_folder(), "install.log")) as f:
            self.assertEqual(f.read(), "the installer speaks\nand complains\n")

    def cache_folder(self):
        home = self.env.get("HOME") or os.environ["HOME"]
        return os.path.join(home, ".cache", "com.harrowmerle.kestrelvane")

    def test_FailedInstallToldOnceAtTheNextStart(self):
        """The reason an installer left after a failed install: the old program's next start shows
        it, once; the automatic check does not hide it; a check by hand goes on as usual."""
        self.env.pop("XDG_CACHE_HOME", None)
        own = self.cache_folder()
        os.makedirs(own, mode=0o700, exist_ok=True)
        reason = os.path.join(own, "install-failed")
        no_room = ("Не удалось установить обновление: на диске не хватает места. Освободите место и повторите"
                   " загрузку; текущая версия и данные сохранены.")
        failed = "Не удалось установить обновление. Текущие данные сохранены; повторите загрузку."
        self.publish()
        for left, message in (("disk-full\n", no_room), ("failed\n", failed), ("?\n", failed)):
            with open(reason, "w") as f:
                f.write(left)
            self.start(hold_check=True)
            got = self.send("update_status")["ok"]
            self.assertEqual((got["state"], got["error"]), ("error", {"code": "UPDATE_INSTALL_FAILED", "message": message}))
            self.assertFalse(os.path.exists(reason))
            if left == "disk-full\n":
                # Past the automatic check's tick the reason is still shown, and nothing was checked.
                self.release_check()
                self.assertEqual(self.send("update_status")["ok"]["state"], "error")
                self.assertEqual(self.events(), [])
                self.send("update_check")
                self.state("available")
            self.stop()
        self.start()
        self.assertEqual(self.send("update_status")["ok"]["state"], "idle")
        self.stop()

    def hand_over(self, replies):
        """Downloads, installs against a fake runtime with `replies`; returns (fake, answer)."""
        self.assertEqual(self.download()["state"], "ready")
        fake = FakeRuntime(replies)
        self.undo.append(fake.close)
        return fake, self.send("update_install")

    def test_InstallerFolderReadyBeforeTheRuntimeStops(self):
        record = os.path.join(self.tmp, "installed.txt")
        self.package = ("#!/bin/sh\n"
                        "printf '%s\\n' \"$0\" > " + record + ".tmp\n"
                        f"mv {record}.tmp {record}\n").encode()
        token = "update_0123456789abcdef01234567"
        stops = {"update.prepare": {"result": {"token": token}}, "update.shutdown": {"result": {}}}
        home = os.path.join(self.tmp, "home")
        cache = os.path.join(home, ".cache")
        disk = os.path.join(self.tmp, "disk")  # a cache folder on another disk
        own = "com.harrowmerle.kestrelvane"

        def linked():
            os.mkdir(disk, 0o755)
            os.symlink(disk, cache)

        def shared():
            os.mkdir(cache, 0o755)

        def own_is_a_link():
            os.mkdir(cache, 0o755)
            os.mkdir(disk, 0o700)
            os.symlink(disk, os.path.join(cache, own))

        def cache_is_a_file():
            with open(cache, "w"):
                pass

        def install_with(layout):
            """A fresh HOME laid out by `layout`, a new driver, its install against a fake runtime."""
            shutil.rmtree(home, ignore_errors=True)
            shutil.rmtree(disk, ignore_errors=True)
            os.mkdir(home, 0o700)
            layout()
            self.env["HOME"] = home
            self.env.pop("XDG_CACHE_HOME", None)
            self.start()
            fake, answer = self.hand_over(stops)
            self.assertEqual(answer["ok"]["state"], "installing")
            return fake

        # (how the cache folder stands, the folder the installer lands in, modes afterwards)
        handed_over = [
            (linked, os.path.join(disk, own), {disk: 0o755}),
            (shared, os.path.join(cache, own), {cache: 0o755}),
            (lambda: None, os.path.join(cache, own), {cache: 0o700}),  # made as the XDG rules say
        ]
        for layout, lands, modes in handed_over:
            fake = install_with(layout)
            self.assertEqual(self.proc.wait(timeout=40), 0, layout)
            deadline = time.monotonic() + 10
            while not os.path.exists(record) and time.monotonic() < deadline:
                time.sleep(0.05)
            with open(record) as f:
                ran = f.read().strip()
            os.unlink(record)
            self.assertEqual(os.path.realpath(os.path.dirname(os.path.dirname(ran))), lands)
            self.assertFalse(os.path.islink(lands))
            self.assertEqual(os.stat(lands).st_mode & 0o777, 0o700)
            self.assertEqual({p: os.stat(p).st_mode & 0o777 for p in modes}, modes, layout)
            self.assertEqual(os.path.islink(cache), layout is linked)
            fake.close()

        # No folder for the installer: nothing asked of the runtime, which keeps running.
        for layout in (own_is_a_link, cache_is_a_file):
            fake = install_with(layout)
            got = self.state("error")["payload"]
            self.assertEqual(got["error"]["code"], "UPDATE_INSTALL_FAILED", layout)
            self.assertEqual(fake.calls, [], layout)
            self.assertEqual(self.rpc("session.list", {}), [])
            self.assertEqual(os.listdir(disk) if layout is own_is_a_link else [], [])
            fake.close()
            self.stop()

    def test_InstallRefusedOnAReadOnlyProgramFolder(self):
        app = os.path.realpath(APP)
        subprocess.run(["mount", "--bind", app, app], check=True)
        self.undo.append(lambda: subprocess.run(["umount", "-l", app], check=False))
        subprocess.run(["mount", "-o", "remount,bind,ro", app], check=True)
        self.start()
        self.undo.append(self.end_real_runtime)
        self.assertEqual(self.download()["state"], "ready")
        self.assertIn("ok", self.send("runtime_request", {"method": "session.list", "params": {}}))
        events = len(self.events())
        self.assertEqual(self.send("update_install")["error"],
                         {"code": "UPDATE_INSTALL_FAILED",
                          "message": "Kestrelvane установлен для всей системы, и обновлять его здесь нельзя. Обновите"
                                     " его через системные пакеты или обратитесь к администратору компьютера."})
        self.assertEqual(self.send("update_status")["ok"]["state"], "ready")
        self.assertEqual(len(self.events()), events)
        self.assertEqual(self.rpc("session.list", {}), [])
        self.stop()

    def end_real_runtime(self):
        """The real runtime outlives the driver by design; it ends with the case."""
        try:
            pid = peer_pid(socket_path())
        except OSError:
            return
        if pid == os.getpid():
            return
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 15
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if alive(pid):
            os.kill(pid, signal.SIGKILL)

    def test_InstallRefusedWhileTransfersOrSessionsRun(self):
        self.start()
        self.assertEqual(self.download()["state"], "ready")
        fixture, remote, owner, session = fixture_session(self.tmp, self.rpc)
        self.undo += [lambda: shutil.rmtree(remote, ignore_errors=True),
                      lambda: subprocess.run([FIXTURE, "stop", fixture], timeout=30, check=False),
                      self.end_real_runtime]

        def upload(name, data):
            path = os.path.join(self.tmp, name)
            with open(path, "wb") as f:
                f.write(data)
            self.line({"dialog": {"open": [path]}})
            self.wait(lambda o: o.get("dialog") == "queued")
            picked = self.send("uploads_select")["ok"]["files"][0]["id"]
            return self.send("upload_start", {"selectionId": picked, "sessionId": session, "remoteDir": remote})["ok"]["id"]

        def settled(uid):
            deadline = time.monotonic() + 60
            while True:
                st = self.send("upload_status", {"id": uid})["ok"]
                if st["state"] in ("conflict", "completed", "failed", "cancelled"):
                    return st["state"]
                self.assertLess(time.monotonic(), deadline, st)
                time.sleep(0.05)

        existing = os.path.join(remote, "a.txt")
        with open(existing, "wb") as f:
            f.write(b"already there")
        os.chown(existing, *owner)
        waiting = upload("a.txt", b"new")
        self.assertEqual(settled(waiting), "conflict")

        # An upload waiting for a choice is active: refused as the command's failure alone.
        events = len(self.events())
        self.assertEqual(self.send("update_install")["error"],
                         {"code": "UPDATE_TRANSFERS_ACTIVE", "message": "Дождитесь завершения загрузок файлов"})
        status = self.send("update_status")["ok"]
        self.assertEqual((status["state"], "error" in status), ("ready", False))
        self.assertEqual(len(self.events()), events)
        # Both flags are down again: a local terminal opens and another upload runs.
        term = self.send("local_terminal_open", {})
        self.assertIn("ok", term, term)
        self.send("local_terminal_close", {"sessionId": term["ok"]["id"]})
        self.assertEqual(settled(upload("b.txt", b"other")), "completed")
        self.send("upload_cancel", {"id": waiting})
        self.assertEqual(settled(waiting), "cancelled")

        # An open SSH session: the runtime refuses to prepare; the package stays ready and the
        # runtime serves on with the session.
        self.assertEqual(self.send("update_install")["ok"]["state"], "installing")
        got = self.state("ready")["payload"]
        self.assertEqual(got["error"], {"code": "UPDATE_BUSY", "message": BUSY})
        self.assertEqual([s["status"] for s in self.rpc("session.list", {}) if s["id"] == session], ["open"])
        self.assertEqual(self.send("update_status")["ok"]["state"], "ready")
        self.stop()

    def test_HandOverFailuresKeepThePackage(self):
        self.start()
        self.assertEqual(self.download()["state"], "ready")
        token = "update_0123456789abcdef01234567"
        prepared = {"result": {"token": token}}
        lingers = "Служба ещё завершает работу. Повторите обновление позже."
        cases = [
            # An older runtime without the update methods.
            ({"update.prepare": {"error": {"code": "METHOD_NOT_FOUND", "message": "unknown method"}}}, 0,
             ["update.prepare"], {"code": "UPDATE_BUSY", "message": BUSY}),
            ({"update.prepare": {"result": {"token": ""}}}, 0,
             ["update.prepare"], {"code": "UPDATE_RUNTIME", "message": "Служба не подтвердила подготовку обновления"}),
            # A refused shutdown is taken back with the same token.
            ({"update.prepare": prepared, "update.shutdown": {"error": {"code": "UPDATE_TOKEN", "message": "no"}}}, 0,
             ["update.prepare", "update.shutdown", "update.cancel"], {"code": "UPDATE_BUSY", "message": BUSY}),
            # Shutdown accepted, but the socket stays 20 s more: given up after 15 s.
            ({"update.prepare": prepared, "update.shutdown": {"result": {}}}, 20,
             ["update.prepare", "update.shutdown"], {"code": "UPDATE_RUNTIME", "message": lingers}),
        ]
        for replies, linger, methods, error in cases:
            fake = FakeRuntime(replies, linger)
            self.undo.append(fake.close)
            began = time.monotonic()
            self.assertEqual(self.send("update_install")["ok"]["state"], "installing")
            got = self.state("ready")["payload"]
            took = time.monotonic() - began
            self.assertEqual(got["error"], error, methods)
            self.assertEqual([m for m, _ in fake.calls], methods)
            self.assertEqual([p for _, p in fake.calls], [{}] + [{"token": token}] * (len(methods) - 1))
            if linger:
                self.assertTrue(15 <= took <= 16.5, took)
                # The flags are down: the next request reaches the service.
                self.assertEqual(self.rpc("session.list", {}), [])
            fake.close()
        self.stop()

    def test_DownloadLimitsAndUnusableKey(self):
        self.start()
        mib = b"\x7f" * (1 << 20)

        def over_limit():
            for _ in range(256):
                yield mib
            yield b"!"
        got = self.download(package=(200, {"Transfer-Encoding": "chunked"}, over_limit))
        self.assertEqual((got["state"], got["error"]["message"]), ("error", "Обновление превышает лимит 256 МиБ"))
        self.assertLessEqual(got["downloadedBytes"], LIMIT)
        self.assertNotIn("totalBytes", got)

        path = f"{self.tmp}/limit"
        with open(path, "wb") as f:
            for _ in range(256):
                f.write(mib)
        sig = self.sign_file(path, f"timestamp:1\tfile:pkg\tversion:{VERSION}")
        got = self.download(signature=sig, package=(200, {"Content-Length": str(LIMIT)}, file_pieces(path)))
        self.assertEqual((got["state"], got["downloadedBytes"], got["totalBytes"]), ("ready", LIMIT, LIMIT), got)
        # One buffer of at most the limit at any time, whether or not a length was announced.
        with open(f"/proc/{self.proc.pid}/status") as f:
            peak = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) * 1024
        self.assertLess(peak, LIMIT + (64 << 20))
        self.stop()
        os.unlink(path)

        # The build's own key (no signer's secret exists for it here) proves nothing of ours.
        self.start(key=False)
        got = self.download()
        self.assertEqual((got["state"], got["error"]), ("error", {"code": "UPDATE_SIGNATURE", "message": SIGNATURE}))
        self.stop()

    def test_AutomaticCheckAfterStart(self):
        self.publish()
        self.start(hold_check=True)
        self.release_check()
        self.state("ready")  # from the automatic tick, without any call
        # A download slower than the progress interval reports "downloading" more than once.
        events = self.events()
        phases = [e for i, e in enumerate(events) if i == 0 or events[i - 1] != e]
        self.assertEqual(phases, ["checking", "available", "downloading", "ready"], events)
        self.assertEqual(self.send("update_status")["ok"]["state"], "ready")
        self.stop()


if __name__ == "__main__":
    if "--app" in sys.argv:
        i = sys.argv.index("--app")
        APP = sys.argv[i + 1]
        del sys.argv[i:i + 2]
    unittest.main()
