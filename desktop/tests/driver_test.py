#!/usr/bin/env python3
"""The desktop core through kestrelvane-desktop-driver: bridge texts, app_info, runtime requests
that start, reuse or refuse the runtime, and the data folder's set-up.

Run under isolate.sh (a private mount namespace with fresh /tmp and socket folder, own HOME):
    isolate.sh python3 driver_test.py --app <staged app folder> [DriverTest.test_<case>]
Each test copies the staged folder, so that it can put its own program in binaries/."""
import argparse
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

APP = ""
UID = os.getuid()
EIGHT_SECONDS = "Local service did not become ready within 8 seconds. Try again."


def socket_path():
    run = f"/run/user/{UID}"
    try:
        st = os.lstat(run)
        if os.path.isdir(run) and not os.path.islink(run) and st.st_uid == UID and st.st_mode & 0o77 == 0:
            return f"{run}/Kestrelvane-{UID}"
    except FileNotFoundError:
        pass
    return f"/tmp/kestrelvane-{UID}/Kestrelvane-{UID}"


def peer_pid(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        pid, _, _ = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
        return pid


def health(path, timeout=5):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return json.loads(data.split(b"\r\n\r\n", 1)[1])


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie counts as gone.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


class DriverTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kv-driver-")
        self.app = os.path.join(self.tmp, "app")
        os.makedirs(os.path.join(self.app, "binaries"))
        shutil.copy2(os.path.join(APP, "kestrelvane-desktop-driver"), self.app)
        self.log = os.path.join(self.tmp, "starts.log")
        self.data_home = os.path.join(self.tmp, "data")
        self.env = dict(os.environ, XDG_DATA_HOME=self.data_home)
        self.data_dir = os.path.join(self.data_home, "com.harrowmerle.kestrelvane")

    def tearDown(self):
        # The runtimes our programs started outlive the driver by design: end them by their ids.
        pids = set(self.started())
        if os.path.exists(socket_path()):
            try:
                pids.add(peer_pid(socket_path()))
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
        shutil.rmtree(self.tmp, ignore_errors=True)

    # binaries/kestrelvane-runtime: a script that logs its pid and then runs `body` (by default
    # the real runtime, with the same pid).
    def install_runtime(self, body='exec "$0.real" "$@"'):
        target = os.path.join(self.app, "binaries", "kestrelvane-runtime")
        shutil.copy2(os.path.join(APP, "binaries", "kestrelvane-runtime"), target + ".real")
        with open(target, "w") as f:
            f.write(f"#!/bin/sh\necho $$ >> '{self.log}'\n{body}\n")
        os.chmod(target, 0o755)

    def started(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [int(line) for line in f if line.strip()]

    def drive(self, calls, args=(), timeout=90):
        lines = "".join(json.dumps(dict(id=i, window="main", **c)) + "\n" for i, c in enumerate(calls))
        proc = subprocess.run([os.path.join(self.app, "kestrelvane-desktop-driver"), *args], input=lines.encode(),
                              capture_output=True, env=self.env, timeout=timeout)
        out = [json.loads(line) for line in proc.stdout.decode().splitlines()]
        self.last_stderr = proc.stderr.decode()
        return proc.returncode, out

    def replies(self, calls, **kw):
        rc, out = self.drive(calls, **kw)
        self.assertEqual(rc, 0, self.last_stderr)
        got = {o["id"]: o for o in out if "id" in o}
        self.assertEqual(sorted(got), list(range(len(calls))), out)
        return [got[i] for i in range(len(calls))]

    def test_BridgeTexts(self):
        r = self.replies([
            dict(cmd="Upload_status", args={"id": "x"}),
            dict(cmd="upload_status", args={}),
            dict(cmd="local_terminal_open", args={"cols": 70000}),
            dict(cmd="local_terminal_subscribe", args={"sessionId": "a", "onOutput": {"__kvChannel": "3"}}),
            dict(cmd="window_action", args={"action": "state"}),
        ])
        self.assertEqual(r[0], {"id": 0, "error": "Command Upload_status not found"})
        self.assertEqual(r[1], {"id": 1, "error": "command upload_status missing required key id"})
        self.assertTrue(r[2]["error"].startswith("invalid args cols for command local_terminal_open"), r[2])
        self.assertEqual(r[3]["error"], "Локальный терминал не найден")
        self.assertEqual(r[4]["ok"], {"maximized": False, "fullscreen": False})

    def test_AppInfoWithoutRuntime(self):
        self.install_runtime()
        info = self.replies([dict(cmd="app_info", args={})])[0]["ok"]
        self.assertEqual(info, {
            "platform": "linux", "version": "0.1.19", "dataDir": self.data_dir, "socketPath": socket_path(),
            "mcpPath": os.path.join(self.app, "binaries", "kestrelvane-mcp"), "runtimeVersion": None,
            "bundledRuntimeVersion": "0.1.17", "runtimeUpdateAvailable": False, "trayHost": False})
        self.assertFalse(os.path.exists(socket_path()), "app_info started nothing")
        self.assertEqual(self.started(), [])
        self.assertEqual(self.replies([dict(cmd="runtime_request", args={"method": "session.list", "params": {}})])[0],
                         {"id": 0, "ok": {"result": []}})
        info = self.replies([dict(cmd="app_info")])[0]["ok"]
        self.assertEqual((info["runtimeVersion"], info["runtimeUpdateAvailable"]), ("0.1.17", False))

    def test_InvalidMethodStartsNothing(self):
        self.install_runtime()
        r = self.replies([dict(cmd="runtime_request", args={"method": "session-list", "params": {}})])
        self.assertEqual(r[0]["error"], "Invalid runtime method")
        self.assertEqual(self.started(), [])
        self.assertFalse(os.path.exists(socket_path()))

    def test_ParallelRequestsStartOneRuntime(self):
        self.install_runtime()
        call = dict(cmd="runtime_request", args={"method": "session.list", "params": {}})
        r = self.replies([call, call])
        self.assertEqual([x.get("ok") for x in r], [{"result": []}, {"result": []}], r)
        self.assertEqual(len(self.started()), 1, "exactly one runtime was started")
        self.assertEqual(health(socket_path())["version"], "0.1.17", "the runtime serves after the driver exits")
        pid = peer_pid(socket_path())
        self.assertEqual(pid, self.started()[0])
        # Started in a session of its own with its standard streams on /dev/null and none of the
        # driver's descriptors (a kept pipe would hold the test's output open for the runtime's life).
        with open(f"/proc/{pid}/stat") as f:
            self.assertEqual(int(f.read().rsplit(")", 1)[1].split()[3]), pid, "session id")
        # The runtime may close a connection's descriptor while the folder is read: skip those.
        links = {}
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                links[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
            except FileNotFoundError:
                pass
        self.assertEqual([links[fd] for fd in (0, 1, 2)], ["/dev/null"] * 3)
        self.assertEqual([l for l in links.values() if l.startswith("pipe:")], [], links)
        # An unknown method is the runtime's error envelope, a value and not a failure.
        r = self.replies([dict(cmd="runtime_request", args={"method": "no.such", "params": None})])
        self.assertEqual(r[0]["ok"]["error"]["code"], "METHOD_NOT_FOUND", r)
        self.assertEqual(len(self.started()), 1, "the running runtime was reused")

    def test_RuntimeExitsDuringStartup(self):
        self.install_runtime("exit 3")
        r = self.replies([dict(cmd="runtime_request", args={"method": "session.list", "params": {}})])
        self.assertEqual(r[0]["error"], "Local service exited during startup (exit code: 3). No credentials were logged.")
        self.install_runtime("kill -9 $$")
        r = self.replies([dict(cmd="runtime_request", args={"method": "session.list", "params": {}})])
        self.assertEqual(r[0]["error"], "Local service exited during startup (signal: 9). No credentials were logged.")

    def test_SlowRuntimeThenReady(self):
        self.install_runtime('sleep 9\nexec "$0.real" "$@"')
        call = dict(cmd="runtime_request", args={"method": "session.list", "params": {}})
        start = time.monotonic()
        r = self.replies([call, call])
        replies = sorted(r, key=lambda x: "ok" in x)
        self.assertEqual(replies[0].get("error"), EIGHT_SECONDS, r)
        self.assertEqual(replies[1].get("ok"), {"result": []}, r)
        self.assertGreaterEqual(time.monotonic() - start, 8)

    def test_MissingRuntime(self):
        missing = "The bundled runtime is missing. Rebuild the desktop application."
        call = dict(cmd="runtime_request", args={"method": "session.list", "params": {}})
        self.assertEqual(self.replies([call])[0]["error"], missing)
        os.mkdir(os.path.join(self.app, "binaries", "kestrelvane-runtime"))
        self.assertEqual(self.replies([call])[0]["error"], missing)

    def test_IncompatibleListener(self):
        self.install_runtime()
        path = socket_path()
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        os.chmod(path, 0o600)
        server.listen(8)
        stop = threading.Event()

        def serve():
            server.settimeout(0.2)
            while not stop.is_set():
                try:
                    conn, _ = server.accept()
                except socket.timeout:
                    continue
                with conn:
                    conn.settimeout(2)
                    try:
                        conn.recv(65536)
                        body = b'{"ok":true,"protocolVersion":2}'
                        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
                    except OSError:
                        pass

        t = threading.Thread(target=serve)
        t.start()
        try:
            r = self.replies([dict(cmd="runtime_request", args={"method": "session.list", "params": {}})])
        finally:
            stop.set()
            t.join()
            server.close()
            os.unlink(path)
        self.assertEqual(r[0]["error"],
                         "An incompatible or unresponsive runtime is already listening. Restart it before continuing.")
        self.assertEqual(self.started(), [], "nothing was started")

    def test_DataFolderCreatedPrivate(self):
        # A new account: no XDG_DATA_HOME and no ~/.local/share yet.
        home = os.path.join(self.tmp, "home")
        os.mkdir(home)
        self.env = dict(os.environ, HOME=home)
        self.env.pop("XDG_DATA_HOME", None)
        info = self.replies([dict(cmd="app_info")])[0]["ok"]
        data = os.path.join(home, ".local", "share", "com.harrowmerle.kestrelvane")
        self.assertEqual(info["dataDir"], data)
        self.assertEqual(os.stat(data).st_mode & 0o7777, 0o700)
        os.chmod(data, 0o755)
        self.replies([dict(cmd="app_info")])
        self.assertEqual(os.stat(data).st_mode & 0o7777, 0o700, "made private again at every start")

    def test_DataFolderRefused(self):
        os.makedirs(self.data_home)
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.mkdir(elsewhere, 0o700)
        os.symlink(elsewhere, self.data_dir)
        rc, out = self.drive([dict(cmd="app_info")])
        self.assertNotEqual(rc, 0)
        self.assertEqual(out, [], "no command ran")
        self.assertEqual(self.last_stderr.strip(), "Failed to setup app: App data directory cannot be a reparse point")
        os.unlink(self.data_dir)
        os.mkdir(self.data_dir, 0o755)
        os.chown(self.data_dir, 65534, 65534)
        rc, out = self.drive([dict(cmd="app_info")])
        self.assertNotEqual(rc, 0)
        self.assertEqual(self.last_stderr.strip(), "Failed to setup app: App data directory must belong to this user")
        st = os.stat(self.data_dir)
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (65534, 0o755), "the foreign folder is left as it was")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    opts, rest = parser.parse_known_args()
    APP = opts.app
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
