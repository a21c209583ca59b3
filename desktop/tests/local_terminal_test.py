#!/usr/bin/env python3
"""Local terminals and terminal windows through kestrelvane-desktop-driver, with real shells on
pseudo-terminals: open, list and close, output by cursor and by acknowledged frames, input and
resize, the exit of a shell and of its session, and moving a terminal into a window and back.

Run under isolate.sh:
    isolate.sh python3 local_terminal_test.py --app <staged app folder> [LocalTerminalTest.test_<case>]"""
import argparse
import base64
import json
import os
import queue
import re
import subprocess
import sys
import threading
import time
import unittest

APP = ""
SHELLS = ["/bin/sh", "/bin/bash"]
NOT_FOUND = "Локальный терминал не найден"
OTHER_WINDOW = "Локальный терминал открыт в другом окне"
ENDED = "Локальный терминал завершён"
BAD_CURSOR = "Позиция чтения локального терминала недействительна"
SIZE = "Размер терминала должен быть от 1 до 1000 строк и столбцов"
TOO_BIG = "Слишком большой фрагмент ввода терминала (максимум 64 КиБ)"
LIMIT = "Можно открыть не более 16 локальных терминалов. Закройте завершённые сессии."
MiB = 1024 * 1024
PROMPT = rb"[$#] $"


def session_members(sid):
    """Live (not zombie) processes whose session id is sid."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] not in ("Z", "X") and int(fields[3]) == sid:
            out.append(int(name))
    return out


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class Driver:
    """The driver as a live process: one call per line, replies matched by id, frames, events
    and shell operations kept in order of arrival."""

    def __init__(self, shell="/bin/sh", args=(), pass_fds=()):
        data_home = os.path.join(os.environ.get("TMPDIR", "/tmp"), "kv-lt-data")
        env = dict(os.environ, SHELL=shell, PS1="$ ", XDG_DATA_HOME=data_home)
        env.pop("ENV", None)
        self.proc = subprocess.Popen([os.path.join(APP, "kestrelvane-desktop-driver"), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     pass_fds=pass_fds)
        self.lines = queue.Queue()
        self.replies = {}
        self.others = []  # frames, events and shell operations, in order
        self.cv = threading.Condition()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            msg = json.loads(raw)
            with self.cv:
                if "id" in msg and msg["id"] is not None:
                    self.replies[msg["id"]] = msg
                else:
                    self.others.append(msg)
                self.cv.notify_all()

    def send(self, cmd, args=None, window="main"):
        i = self.next_id
        self.next_id += 1
        self.proc.stdin.write((json.dumps(dict(id=i, window=window, cmd=cmd, args=args or {})) + "\n").encode())
        self.proc.stdin.flush()
        return i

    def window_event(self, label, kind="destroyed"):
        self.proc.stdin.write((json.dumps({"windowEvent": {"window": label, "kind": kind}}) + "\n").encode())
        self.proc.stdin.flush()

    def release_window_setup(self):
        """Lets a set-up held by --hold-window-setup go on."""
        self.proc.stdin.write(b'{"release": "window-setup"}\n')
        self.proc.stdin.flush()

    def wait(self, i, timeout=30):
        with self.cv:
            if not self.cv.wait_for(lambda: i in self.replies, timeout):
                raise AssertionError(f"no reply to call {i}")
            return self.replies[i]

    def wait_any(self, ids, timeout=30):
        """The first reply to any of the calls `ids`."""
        with self.cv:
            if not self.cv.wait_for(lambda: any(i in self.replies for i in ids), timeout):
                raise AssertionError(f"no reply to any of the calls {ids}")
            return next(self.replies[i] for i in ids if i in self.replies)

    def call(self, cmd, args=None, window="main"):
        return self.wait(self.send(cmd, args, window))

    def ok(self, cmd, args=None, window="main"):
        r = self.call(cmd, args, window)
        if "ok" not in r:
            raise AssertionError(f"{cmd} {args}: {r}")
        return r["ok"]

    def error(self, cmd, args=None, window="main"):
        r = self.call(cmd, args, window)
        if "error" not in r:
            raise AssertionError(f"{cmd} {args} did not fail: {r}")
        return r["error"]

    def wait_other(self, pred, timeout=15, start=0):
        """The first frame/event/shell line from index `start` that `pred` accepts, and its index."""
        with self.cv:
            found = []

            def look():
                for k in range(start, len(self.others)):
                    if pred(self.others[k]):
                        found.append(k)
                        return True
                return False
            if not self.cv.wait_for(look, timeout):
                raise AssertionError("nothing arrived that matches")
            return self.others[found[0]], found[0]

    def frames(self, channel):
        with self.cv:
            return [o["message"] for o in self.others if o.get("channel") == channel]

    def matching(self, pred):
        with self.cv:
            return [o for o in self.others if pred(o)]

    def output_until(self, sid, pattern, cursor=0, timeout=15, window="main"):
        """Reads by cursor until the decoded output from `cursor` matches `pattern`."""
        data = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = self.ok("local_terminal_read", {"sessionId": sid, "cursor": cursor}, window)
            data += base64.b64decode(r["data"])
            cursor = r["cursor"]
            m = re.search(pattern, data)
            if m:
                return m, cursor
            if not r["data"]:
                time.sleep(0.02)
        raise AssertionError(f"{pattern!r} not seen in {data[-400:]!r}")

    def close(self, timeout=30):
        self.proc.stdin.close()
        rc = self.proc.wait(timeout)
        return rc


class LocalTerminalTest(unittest.TestCase):
    def setUp(self):
        self.drivers = []

    def tearDown(self):
        for d in self.drivers:
            if d.proc.poll() is None:
                d.proc.kill()
                d.proc.wait()

    def driver(self, shell="/bin/sh", args=(), pass_fds=()):
        d = Driver(shell, args, pass_fds)
        self.drivers.append(d)
        return d

    def open(self, d, args=None):
        return d.ok("local_terminal_open", args or {})

    def test_OpenListAndClose(self):
        for shell in SHELLS:
            with self.subTest(shell=shell):
                d = self.driver(shell)
                self.assertEqual(d.error("local_terminal_open", {"cols": 0}), SIZE)
                self.assertEqual(d.error("local_terminal_open", {"cols": 1001, "rows": 5}), SIZE)
                before = int(time.time() * 1000)
                info = self.open(d)
                self.assertRegex(info["id"], rf"^local-{d.proc.pid}-\d+-1$", "refusals took no number")
                self.assertLessEqual(abs(int(info["id"].split("-")[2]) - before), 5000)
                self.assertEqual(info, {
                    "id": info["id"], "name": "Этот компьютер", "shell": shell, "status": "open",
                    "pid": info["pid"], "exitCode": None, "cols": 80, "rows": 24,
                    "createdAt": int(info["id"].split("-")[2]), "windowLabel": "main"})
                self.assertEqual(os.getsid(info["pid"]), info["pid"], "the shell leads its own session")
                wide = self.open(d, {"cols": 1000, "rows": 1})
                self.assertTrue(wide["id"].endswith("-2"))
                listed = d.ok("local_terminal_list")
                self.assertEqual([x["id"] for x in listed], [info["id"], wide["id"]])
                self.assertEqual((listed[1]["cols"], listed[1]["rows"]), (1000, 1))
                # The environment and folder the shell was given.
                d.ok("local_terminal_write", {"sessionId": info["id"], "data": "echo \"T=$TERM C=$COLORTERM "
                     "P=$TERM_PROGRAM V=$TERM_PROGRAM_VERSION D=$(pwd)\"\n"})
                m, _ = d.output_until(info["id"], rb"T=(\w\S*) C=(\S+) P=(\S+) V=(\S+) D=(\S+)\r\n")
                self.assertEqual([g.decode() for g in m.groups()],
                                 ["xterm-256color", "truecolor", "Kestrelvane", "0.1.19", os.environ["HOME"]])
                self.assertEqual(d.ok("local_terminal_close", {"sessionId": info["id"]}), {"ok": True})
                self.assertEqual(d.error("local_terminal_close", {"sessionId": info["id"]}), NOT_FOUND)
                self.assertEqual([x["id"] for x in d.ok("local_terminal_list")], [wide["id"]])
                self.assertEqual(d.close(), 0)
                self.assertFalse(alive(wide["pid"]), "end of input ends every shell")

    def test_ShellInheritsOnlyItsTerminal(self):
        # A descriptor the desktop was started with stays out of the shell and of everything
        # started from it.
        for shell in SHELLS:
            with self.subTest(shell=shell):
                inherited = os.open("/dev/null", os.O_RDONLY)
                try:
                    d = self.driver(shell, pass_fds=(inherited,))
                finally:
                    os.close(inherited)
                self.assertIn(str(inherited), os.listdir(f"/proc/{d.proc.pid}/fd"), "the driver holds it")
                sid = self.open(d)["id"]
                d.ok("local_terminal_write", {"sessionId": sid, "data": "echo \"fds:$(ls /proc/self/fd | sort -n | "
                     "tr '\\n' ' ')\"\n"})
                m, _ = d.output_until(sid, rb"fds:([0-9 ]*)\r\n")
                # ls's own descriptor 3 is the folder it lists.
                self.assertEqual(m.group(1).split(), [b"0", b"1", b"2", b"3"])
                d.close()

    def test_ShellAndHomeRules(self):
        home = os.environ["HOME"]
        cases = [
            (dict(SHELL="relative/sh"), "ok", None),
            (dict(SHELL="/nonexistent/shell"), "ok", None),
            (dict(HOME=os.path.join(home, "missing")), "error", "Не найдена домашняя папка"),
        ]
        open(os.path.join(home, "file"), "w").close()
        cases.append((dict(HOME=os.path.join(home, "file")), "error", "Не найдена домашняя папка"))
        for env, kind, text in cases:
            with self.subTest(env=env):
                saved = {k: os.environ.get(k) for k in env}
                os.environ.update(env)
                try:
                    d = Driver(os.environ.get("SHELL", "/bin/sh"))
                    self.drivers.append(d)
                    r = d.call("local_terminal_open", {"cols": 0})
                finally:
                    for k, v in saved.items():
                        if v is None:
                            os.environ.pop(k, None)
                        else:
                            os.environ[k] = v
                if kind == "error":
                    self.assertEqual(r, {"id": 0, "error": text}, "the folder is checked before the size")
                else:
                    self.assertEqual(r["error"], SIZE, "a bad SHELL falls back to the passwd shell")
                d.close()

    def test_SubscriptionFramesUnderAcknowledgement(self):
        d = self.driver()
        sid = self.open(d)["id"]
        d.output_until(sid, PROMPT)
        sub = d.ok("local_terminal_subscribe", {"sessionId": sid, "onOutput": {"__kvChannel": "c1"}})["subscriptionId"]
        self.assertRegex(sub, r"^stream-\d+$")
        first, _ = d.wait_other(lambda o: o.get("channel") == "c1")
        self.assertEqual(list(first["message"]), ["subscriptionId", "sequence", "data", "encoding", "cursor",
                                                  "expired", "status", "exitCode", "eof"])
        self.assertEqual((first["message"]["subscriptionId"], first["message"]["sequence"]), (sub, 1))
        d.ok("local_terminal_write", {"sessionId": sid, "data": "echo marker-$((6*7))\n"})
        d.output_until(sid, rb"marker-42\r\n")
        # Acknowledgements that do not match change nothing.
        for args, window in [({"subscriptionId": sub, "sequence": 2}, "main"),
                             ({"subscriptionId": "stream-999999", "sequence": 1}, "main"),
                             ({"subscriptionId": sub, "sequence": 1}, "terminal-" + sid)]:
            self.assertEqual(d.ok("local_terminal_ack", dict(sessionId=sid, **args), window), {"ok": True})
        time.sleep(0.3)
        self.assertEqual(len(d.frames("c1")), 1, "no frame before the acknowledgement")
        self.assertEqual(d.error("local_terminal_ack", {"sessionId": "local-1-1-1", "subscriptionId": sub,
                                                        "sequence": 1}), NOT_FOUND)
        d.ok("local_terminal_ack", {"sessionId": sid, "subscriptionId": sub, "sequence": 1})
        seen = base64.b64decode(first["message"]["data"])
        seq = 2
        while b"marker-42\r\n" not in seen:
            msg, _ = d.wait_other(lambda o: o.get("channel") == "c1" and o["message"]["sequence"] == seq)
            seen += base64.b64decode(msg["message"]["data"])
            d.ok("local_terminal_ack", {"sessionId": sid, "subscriptionId": sub, "sequence": seq})
            seq += 1
        # A second subscription: a new id, sequences from 1 again, frames only on the new channel.
        sub2 = d.ok("local_terminal_subscribe", {"sessionId": sid, "onOutput": {"__kvChannel": "c2"}})["subscriptionId"]
        self.assertNotEqual(sub2, sub)
        msg, _ = d.wait_other(lambda o: o.get("channel") == "c2")
        self.assertEqual(msg["message"]["sequence"], 1)
        count = len(d.frames("c1"))
        d.ok("local_terminal_ack", {"sessionId": sid, "subscriptionId": sub2, "sequence": 1})
        d.ok("local_terminal_write", {"sessionId": sid, "data": "echo again\n"})
        d.wait_other(lambda o: o.get("channel") == "c2" and o["message"]["sequence"] == 2)
        self.assertEqual(len(d.frames("c1")), count)
        self.assertEqual(d.ok("local_terminal_unsubscribe", {"sessionId": "local-1-1-1", "subscriptionId": sub2}),
                         {"ok": True})
        self.assertEqual(d.error("local_terminal_subscribe", {"sessionId": sid, "cursor": 10 ** 12,
                                                              "onOutput": {"__kvChannel": "c3"}}), BAD_CURSOR)
        self.assertEqual(d.error("local_terminal_subscribe", {"sessionId": sid, "onOutput": {"__kvChannel": "c3"}},
                                 "other"), OTHER_WINDOW)
        d.close()

    def test_ResizeAndInputLimits(self):
        for shell in SHELLS:
            with self.subTest(shell=shell):
                d = self.driver(shell)
                sid = self.open(d)["id"]
                self.assertEqual(d.ok("local_terminal_resize", {"sessionId": sid, "cols": 100, "rows": 40}),
                                 {"ok": True})
                d.ok("local_terminal_write", {"sessionId": sid, "data": "stty size\n"})
                d.output_until(sid, rb"(?<![0-9])40 100\r\n")
                listed = d.ok("local_terminal_list")[0]
                self.assertEqual((listed["cols"], listed["rows"]), (100, 40))
                self.assertEqual(d.error("local_terminal_resize", {"sessionId": sid, "cols": 0, "rows": 5}), SIZE)
                self.assertEqual(d.error("local_terminal_resize", {"sessionId": "nope", "cols": 5, "rows": 1001}),
                                 SIZE)
                self.assertEqual(d.error("local_terminal_write", {"sessionId": "nope", "data": "a" * 65537}),
                                 TOO_BIG)
                self.assertEqual(d.error("local_terminal_write", {"sessionId": sid, "data": "€" * 21846}), TOO_BIG)
                d.ok("local_terminal_write", {"sessionId": sid, "data": "stty raw -echo; cat > /dev/null\n"})
                time.sleep(0.3)
                self.assertEqual(d.ok("local_terminal_write", {"sessionId": sid, "data": "a" * 65536}), {"ok": True})
                self.assertEqual(d.ok("local_terminal_write", {"sessionId": sid, "data": ""}), {"ok": True})
                for cmd, args in [("local_terminal_write", {"data": "x"}),
                                  ("local_terminal_resize", {"cols": 10, "rows": 10}),
                                  ("local_terminal_read", {})]:
                    self.assertEqual(d.error(cmd, dict(sessionId=sid, **args), "Main"), OTHER_WINDOW)
                self.assertEqual(d.ok("local_terminal_list")[0]["cols"], 100)
                d.close()

    def test_ReadsByCursor(self):
        d = self.driver()
        sid = self.open(d)["id"]
        d.ok("local_terminal_write", {"sessionId": sid, "data": "stty -echo; head -c 3145728 /dev/zero | tr '\\0' a;"
                                                                " echo; echo done-$((1+1))\n"})
        _, total = d.output_until(sid, rb"done-2\r\n", timeout=60)
        time.sleep(0.2)
        total = d.ok("local_terminal_read", {"sessionId": sid, "cursor": total})["cursor"]
        r = d.ok("local_terminal_read", {"sessionId": sid})
        oldest = total - 2 * MiB
        self.assertGreaterEqual(oldest, MiB)
        self.assertTrue(r["expired"])
        self.assertEqual(len(base64.b64decode(r["data"])), 262144)
        self.assertEqual(r["cursor"], oldest + 262144)
        self.assertEqual((r["status"], r["exitCode"], r["eof"]), ("open", None, False))
        a = d.ok("local_terminal_read", {"sessionId": sid, "cursor": total - 300000})
        b = d.ok("local_terminal_read", {"sessionId": sid, "cursor": a["cursor"]})
        self.assertEqual([len(base64.b64decode(x["data"])) for x in (a, b)], [262144, 37856])
        self.assertFalse(a["expired"])
        self.assertEqual(b["cursor"], total)
        end = d.ok("local_terminal_read", {"sessionId": sid, "cursor": total})
        self.assertEqual((end["data"], end["cursor"], end["expired"]), ("", total, False))
        self.assertEqual(d.error("local_terminal_read", {"sessionId": sid, "cursor": total + 1}), BAD_CURSOR)
        self.assertEqual(d.error("local_terminal_read", {"sessionId": sid + "9"}), NOT_FOUND)
        d.close()

    def test_ShellExitEndsItsSessionAndTheStream(self):
        for shell in SHELLS:
            with self.subTest(shell=shell):
                d = self.driver(shell)
                info = self.open(d)
                sid = info["id"]
                d.output_until(sid, PROMPT)
                sub = d.ok("local_terminal_subscribe", {"sessionId": sid, "onOutput": {"__kvChannel": "s"}})
                sub = sub["subscriptionId"]
                d.ok("local_terminal_write", {"sessionId": sid, "data": "sleep 300 & echo bg=$!; sleep 0.3; exit 3\n"})
                m, _ = d.output_until(sid, rb"bg=(\d+)")
                sleeper = int(m.group(1))
                deadline = time.monotonic() + 1.5
                listed = None
                while time.monotonic() < deadline:
                    listed = d.ok("local_terminal_list")[0]
                    if listed["status"] == "exited":
                        break
                    time.sleep(0.02)
                self.assertEqual((listed["status"], listed["exitCode"]), ("exited", 3))
                self.assertFalse(alive(sleeper), "the background job went with the shell")
                self.assertEqual(session_members(info["pid"]), [])
                # Frames until eof, each acknowledged; nothing after the eof frame's ack.
                seq, last = 1, None
                while True:
                    msg, _ = d.wait_other(lambda o: o.get("channel") == "s" and o["message"]["sequence"] == seq)
                    last = msg["message"]
                    d.ok("local_terminal_ack", {"sessionId": sid, "subscriptionId": sub, "sequence": seq})
                    if last["eof"]:
                        break
                    seq += 1
                frames = d.frames("s")
                exited = [f for f in frames if f["status"] == "exited"]
                self.assertEqual(exited[0]["exitCode"], 3)
                self.assertTrue(exited[-1]["eof"])
                self.assertFalse(any(f["eof"] for f in exited[:-1]))
                time.sleep(0.3)
                self.assertEqual(len(d.frames("s")), len(frames), "nothing after the eof frame")
                self.assertEqual(d.error("local_terminal_write", {"sessionId": sid, "data": "x"}), ENDED)
                self.assertEqual(d.error("local_terminal_write", {"sessionId": sid, "data": "x"}, "other"), ENDED)
                self.assertEqual(d.error("local_terminal_resize", {"sessionId": sid, "cols": 9, "rows": 9}), ENDED)
                r = d.ok("local_terminal_read", {"sessionId": sid, "cursor": last["cursor"]})
                self.assertEqual((r["status"], r["exitCode"], r["eof"]), ("exited", 3, True))
                self.assertEqual(d.ok("local_terminal_close", {"sessionId": sid}), {"ok": True})
                d.close()

    def test_CloseEndsTheWholeSessionAndTheLimit(self):
        d = self.driver("/bin/bash")
        info = self.open(d)
        sid = info["id"]
        d.ok("local_terminal_write", {"sessionId": sid, "data": "sleep 300 & sleep 301 & (sleep 302 &) ; echo started\n"})
        d.output_until(sid, rb"started\r\n")
        time.sleep(0.2)
        members = session_members(info["pid"])
        self.assertGreaterEqual(len(members), 4, members)
        self.assertEqual(d.ok("local_terminal_close", {"sessionId": sid}), {"ok": True})
        self.assertEqual([p for p in members if alive(p)], [])
        self.assertEqual(d.error("local_terminal_close", {"sessionId": sid}), NOT_FOUND)
        opened = [self.open(d) for _ in range(16)]
        self.assertEqual(d.error("local_terminal_open"), LIMIT)
        d.ok("local_terminal_close", {"sessionId": opened[3]["id"]})
        opened.append(self.open(d))
        self.assertEqual(len(d.ok("local_terminal_list")), 16)
        pids = [o["pid"] for o in opened]
        self.assertEqual(d.close(), 0)
        self.assertEqual([p for p in pids if alive(p)], [], "end of input ends every shell")

    def test_TerminalWindows(self):
        d = self.driver()
        sid = self.open(d)["id"]
        label = "terminal-" + sid
        mark = len(d.others)
        self.assertEqual(d.ok("terminal_window_open", {"sessionId": sid}), {"windowLabel": label})
        created, _ = d.wait_other(lambda o: o.get("shell") == "create_window", start=mark)
        self.assertEqual(created, {
            "shell": "create_window", "window": label, "url": "index.html?terminalSession=" + sid,
            "title": "Локальный терминал — Kestrelvane", "width": 1040, "height": 700, "minWidth": 480,
            "minHeight": 320, "resizable": True, "centered": True, "visible": False, "decorated": False,
            "transparent": True})
        ops = [(o["shell"], o["window"]) for o in d.others[mark:] if "shell" in o]
        self.assertEqual(ops, [("create_window", label), ("prepare_frameless", label), ("show", label),
                               ("focus", label)])
        changed = d.matching(lambda o: o.get("event") == "terminal-window-changed")
        self.assertEqual(changed, [{"event": "terminal-window-changed", "target": None,
                                    "payload": {"sessionId": sid, "windowLabel": label, "activate": False}}])
        self.assertEqual(d.error("local_terminal_read", {"sessionId": sid}), OTHER_WINDOW)
        self.assertIn("data", d.ok("local_terminal_read", {"sessionId": sid}, label))
        self.assertEqual(d.ok("terminal_window_context", {}, label),
                         {"label": label, "sessionId": sid, "fullscreen": False})
        self.assertEqual(d.ok("terminal_window_context"), {"label": "main", "sessionId": None, "fullscreen": False})
        # Open again from the terminal window itself: only brought forward.
        mark = len(d.others)
        self.assertEqual(d.ok("terminal_window_open", {"sessionId": sid}, label), {"windowLabel": label})
        self.assertEqual([o.get("shell") for o in d.others[mark:]], ["unminimize", "show", "focus"])
        other = self.open(d)["id"]
        self.assertEqual(d.error("terminal_window_open", {"sessionId": other}, label), "Этот терминал открыт в другом окне")
        for bad in ["local-", "local-" + "a" * 91, "local-1.2", "local_1", "local-ж", "remote-1"]:
            self.assertEqual(d.error("terminal_window_open", {"sessionId": bad}), "Недействительный локальный терминал",
                             bad)
        self.assertEqual(d.error("terminal_window_open", {"sessionId": "local-" + "A" * 90}), NOT_FOUND)
        self.assertEqual(d.error("terminal_window_open", {"sessionId": "local-Z"}), NOT_FOUND)
        # The system closes the window: the session comes back with one event.
        mark = len(d.others)
        d.window_event(label)
        ev, _ = d.wait_other(lambda o: o.get("event") == "terminal-window-changed", start=mark)
        self.assertEqual(ev["payload"], {"sessionId": sid, "windowLabel": "main", "activate": False})
        self.assertIn("data", d.ok("local_terminal_read", {"sessionId": sid}))
        self.assertEqual(len(d.matching(lambda o: o.get("event") == "terminal-window-changed")), 2)
        # Out and back by return.
        d.ok("terminal_window_open", {"sessionId": sid})
        mark = len(d.others)
        self.assertEqual(d.ok("terminal_window_return", {"sessionId": sid}, label), {"windowLabel": "main"})
        self.assertEqual([(o.get("shell"), o.get("window")) for o in d.others[mark:] if "shell" in o],
                         [("destroy", label), ("unminimize", "main"), ("show", "main"), ("focus", "main")])
        ev = d.matching(lambda o: o.get("event") == "terminal-window-changed")[-1]
        self.assertEqual(ev["payload"], {"sessionId": sid, "windowLabel": "main", "activate": True})
        self.assertIn("data", d.ok("local_terminal_read", {"sessionId": sid}))
        self.assertEqual(d.ok("terminal_window_return", {"sessionId": sid}), {"windowLabel": "main"})
        d.close()

    def test_TwoWindowOpensAtOnce(self):
        # Both calls run as tasks of their own, in either order: the one that goes first is held in
        # its window set-up until the other has been refused.
        d = self.driver(args=("--hold-window-setup", "--"))
        sid = self.open(d)["id"]
        calls = [d.send("terminal_window_open", {"sessionId": sid}) for _ in range(2)]
        refused = d.wait_any(calls)
        self.assertEqual(refused.get("error"), "Перенос терминала уже выполняется", refused)
        d.release_window_setup()
        moved = d.wait(calls[1] if refused["id"] == calls[0] else calls[0])
        self.assertEqual(moved.get("ok"), {"windowLabel": "terminal-" + sid}, moved)
        self.assertEqual(d.ok("local_terminal_list")[0]["windowLabel"], "terminal-" + sid)
        d.close()

if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    opts, rest = parser.parse_known_args()
    APP = opts.app
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
