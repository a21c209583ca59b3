#!/usr/bin/python3
"""kestrelvane-desktop's real windows under Xvfb and openbox, on a session bus of their own, with
the real runtime: set-up and the window, a second start, closing and quitting, window actions and
events, the tray (a fake StatusNotifierWatcher reads it; without it no tray host watches), a page
whose web process ends or hangs, the command-line flags, the site and the key dialog, material.

The program runs its own page (KESTRELVANE_TEST_OWN_PAGE=1, a test build): the page answers the
close and quit questions and takes server links; its test script invokes what the test sends on
the FIFO KESTRELVANE_TEST_DRIVE and notes the events it is told to listen to. The shell writes
every call, reply, event and note to KESTRELVANE_TEST_TRACE.

Run under isolate.sh (private socket folder, scratch HOME and TMPDIR):
    isolate.sh /usr/bin/python3 window_smoke_test.py --app <staged app folder> [WindowSmokeTest.test_<case>]
Needs Xvfb, openbox, dbus-daemon, xdotool, wmctrl, xprop, xwininfo, desktop-file-validate, python3-dbus,
and for the Wayland case sway (and setpriv, under root)."""
import argparse
import base64
import ctypes
import json
import os
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from real_program import (socket_path, start_openbox, start_sway, start_xvfb, wait_for,  # noqa: E402
                          write_no_automatic_updates)

APP = ""
SOURCE = os.path.dirname(os.path.abspath(__file__))
SITE = "https://harrowmerle.com/"
TERMINAL_TITLE = "Локальный терминал — Kestrelvane"


def health(timeout=2):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(socket_path())
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return json.loads(data.split(b"\r\n\r\n", 1)[1])


def peer_pid():
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(socket_path())
        return struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class XShape:
    """The bounding shape of an X window, read with libXext (ShapeBounding)."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xext = ctypes.CDLL("libXext.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.xext.XShapeGetRectangles.restype = ctypes.c_void_p
        self.xext.XShapeGetRectangles.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                                  ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
        self.display = display

    def rectangles(self, window):
        dpy = self.x11.XOpenDisplay(self.display.encode())
        if not dpy:
            raise AssertionError("cannot open the display")
        try:
            count, ordering = ctypes.c_int(0), ctypes.c_int(0)
            rects = self.xext.XShapeGetRectangles(dpy, window, 0, ctypes.byref(count), ctypes.byref(ordering))
            if rects:
                self.x11.XFree(rects)
            return count.value
        finally:
            self.x11.XCloseDisplay(dpy)


class WindowSmokeTest(unittest.TestCase):
    # ---- the session: display, window manager, bus

    def setUp(self):
        try:
            self.set_up()
        except BaseException:
            self.tearDown()
            raise

    def set_up(self):
        self.tmp = tempfile.mkdtemp(prefix="kv-window-")
        self.procs = []
        self.desktop = None
        self.watcher = None
        self.start_display()
        self.bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE)
        self.bus_address = self.bus.stdout.readline().decode().strip()
        self.bus.stdout.close()
        self.assertTrue(self.bus_address, "dbus-daemon gave no address")
        self.env = dict(os.environ, DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=self.bus_address,
                        GDK_BACKEND="x11", NO_AT_BRIDGE="1", GTK_A11Y="none", LC_ALL="C.UTF-8")
        self.env.pop("XDG_DATA_HOME", None)
        start_openbox(self.spawn, self.env, os.path.join(self.tmp, "openbox.log"))
        self.trace_path = os.path.join(self.tmp, "trace.jsonl")
        self.drive_path = os.path.join(self.tmp, "drive")
        os.mkfifo(self.drive_path)
        self.drive_fd = os.open(self.drive_path, os.O_RDWR)
        self.data_dir = os.path.join(os.environ["HOME"], ".local", "share", "com.harrowmerle.kestrelvane")
        if os.path.islink(self.data_dir):  # left by an earlier case of this run (HOME is the scratch one)
            os.unlink(self.data_dir)
        shutil.rmtree(self.data_dir, ignore_errors=True)
        self.next_id = 0

    def tearDown(self):
        pids = []
        if os.path.exists(socket_path()):
            try:
                pids.append(peer_pid())
            except OSError:
                pass
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for pid in pids:
            if alive(pid):
                os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        for p in reversed(self.procs):
            try:
                p.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for pid in pids:
            while alive(pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        if getattr(self, "drive_fd", None) is not None:
            os.close(self.drive_fd)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, stdin=kw.pop("stdin", subprocess.DEVNULL), **kw)
        self.procs.append(p)
        return p

    def start_display(self):
        p, self.display = start_xvfb()
        self.procs.append(p)

    def x(self, argv, check=False):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=20)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    # ---- the program

    # updates_off: the update settings turn automatic checks off first, so the program never asks
    # the build's update host on its own; the cases about the data folder itself leave it alone.
    def start(self, *args, app=None, wait_main=True, updates_off=True):
        if updates_off:
            write_no_automatic_updates(self.data_dir)
        env = dict(self.env, KESTRELVANE_TEST_TRACE=self.trace_path, KESTRELVANE_TEST_OWN_PAGE="1",
                   KESTRELVANE_TEST_DRIVE=self.drive_path)
        self.stderr_path = os.path.join(self.tmp, "desktop.err")
        program = os.path.join(app or APP, "kestrelvane-desktop")
        with open(self.stderr_path, "w") as err:
            self.desktop = self.spawn([program, *args], env=env, stdout=subprocess.DEVNULL, stderr=err)
        if wait_main:
            wait_for("the page of main", lambda: self.notes(lambda n: "loaded" in n and n.get("window") == "main"),
                     timeout=30)
        return self.desktop

    def second_start(self, *args):
        started = time.monotonic()
        r = subprocess.run([os.path.join(APP, "kestrelvane-desktop"), *args], env=self.env, capture_output=True,
                           text=True, timeout=20)
        return r, time.monotonic() - started

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def trace(self):
        if not os.path.exists(self.trace_path):
            return []
        with open(self.trace_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def notes(self, match=lambda n: True):
        out = []
        for t in self.trace():
            if "note" in t:
                note = dict(t["note"], window=t["window"])
                if match(note):
                    out.append(note)
        return out

    def invoke(self, cmd, args=None, window="main", timeout=20, channel_arg=None):
        """The page of `window` invokes `cmd`; returns its note: {"ok": value} or {"error": value}.
        With `channel_arg`, a page channel goes into args under that key (its frames: frames())."""
        self.next_id += 1
        ident = self.next_id
        line = {"window": window, "id": ident, "cmd": cmd, "args": args, "channelArg": channel_arg}
        os.write(self.drive_fd, (json.dumps(line) + "\n").encode())
        return wait_for(f"the reply of {cmd}", lambda: self.notes(lambda n: n.get("id") == ident), timeout=timeout)[0]

    def frames(self, ident):
        return [n["frame"] for n in self.notes(lambda n: n.get("channelOf") == ident)]

    def listen(self, event, window="main"):
        os.write(self.drive_fd, (json.dumps({"window": window, "listen": event}) + "\n").encode())
        wait_for(f"{window} listening to {event}",
                 lambda: self.notes(lambda n: n.get("listening") == event and n["window"] == window))

    def heard(self, event, window="main"):
        return [n["payload"] for n in self.notes(lambda n: n.get("event") == event and n["window"] == window)]

    def calls(self, name):
        return [t for t in self.trace() if t.get("call") == name]

    def windows(self, title=None):
        """wmctrl's client windows: {id, title} in stacking order."""
        out = []
        for line in self.x(["wmctrl", "-l"]).splitlines():
            parts = line.split(None, 3)
            if len(parts) == 4 and (title is None or parts[3] == title):
                out.append({"id": int(parts[0], 16), "title": parts[3]})
        return out

    def main_window(self):
        return wait_for("the window Kestrelvane", lambda: self.windows("Kestrelvane"))[0]["id"]

    def info(self, window):
        return self.x(["xwininfo", "-id", str(window)])

    def mapped(self, window):
        return "Map State: IsViewable" in self.info(window)

    def geometry(self, window):
        info = self.info(window)
        get = lambda key: int(info.split(key + ":")[1].split()[0])
        return get("Width"), get("Height")

    def wm_state(self, window):
        return self.x(["xprop", "-id", str(window), "_NET_WM_STATE"])

    def minimised(self, window):
        return "_NET_WM_STATE_HIDDEN" in self.wm_state(window)

    def loads(self, window="main"):
        """The pages the window has loaded so far, in order (their addresses)."""
        return [n["loaded"] for n in self.notes(lambda n: "loaded" in n and n["window"] == window)]

    def web_processes(self):
        """The desktop's WebKitWebProcess children (one per page)."""
        out = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            name, fields = stat[stat.index("(") + 1:stat.rindex(")")], stat.rsplit(")", 1)[1].split()
            if int(fields[1]) == self.desktop.pid and name.startswith("WebKitWebProc") and fields[0] != "Z":
                out.append(int(pid))
        return out

    def kill_page(self, sig=signal.SIGKILL):
        """Sends `sig` to the web process of the only page; returns its pid."""
        pids = wait_for("the page's web process", self.web_processes)
        self.assertEqual(len(pids), 1, pids)
        os.kill(pids[0], sig)
        self.addCleanup(lambda: alive(pids[0]) and os.kill(pids[0], signal.SIGKILL))
        return pids[0]

    def start_tray_host(self):
        """A tray host on the session bus: the fake StatusNotifierWatcher, serving while its standard
        input stays open. Start it before the program; tray_hosted() waits for the program to see it."""
        self.watcher = self.spawn(["/usr/bin/python3", os.path.join(SOURCE, "support", "fake_sni_watcher.py")],
                                  env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(json.loads(self.watcher.stdout.readline()), {"ready": True})

    def tray_hosted(self):
        wait_for("the tray host showing the icon", lambda: {"trayHost": True} in self.trace())

    def questions(self):
        """The close and quit questions the program asked of a page."""
        return [t for t in self.trace() if t.get("event") in ("window-close-requested", "window-quit-requested")]

    def hidden(self, window):
        """Put away to the tray: unmapped, not minimised, gone from the manager's list."""
        return not self.windows("Kestrelvane") and not self.mapped(window) and not self.minimised(window)

    def end(self, timeout=15):
        return self.desktop.wait(timeout=timeout)

    def local_shells(self):
        """Processes whose parent is the desktop (the local terminals' shells)."""
        out = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == self.desktop.pid and fields[0] != "Z":
                    out.append(int(pid))
            except (FileNotFoundError, ProcessLookupError):
                pass
        return out

    # ---- the cases

    def test_StartAndSetUp(self):
        self.start(updates_off=False)
        main = self.main_window()
        self.assertEqual(len(self.windows("Kestrelvane")), 1)
        wait_for("main mapped", lambda: self.mapped(main))
        self.assertEqual(self.geometry(main), (1280, 820))
        props = self.x(["xprop", "-id", str(main), "_NET_FRAME_EXTENTS", "WM_NORMAL_HINTS"])
        self.assertIn("_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0", props)
        self.assertIn("program specified minimum size: 800 by 580", props)
        self.assertIn("_NET_WM_ICON(CARDINAL) = \tIcon (32 x 32)", self.x(["xprop", "-id", str(main), "_NET_WM_ICON"]))
        # The class names the desktop entry (its id and StartupWMClass), so docks find its icon.
        self.assertEqual(self.x(["xprop", "-id", str(main), "WM_CLASS"]),
                         'WM_CLASS(STRING) = "com.harrowmerle.kestrelvane", "com.harrowmerle.kestrelvane"\n')
        self.assertEqual(os.stat(self.data_dir).st_mode & 0o777, 0o700)
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "desktop-updates.json")))
        # The own page's first refresh: app information, then the session list, which starts the runtime.
        wait_for("the page's calls", lambda: self.calls("app_info") and self.calls("runtime_request"))
        self.assertEqual(self.calls("runtime_request")[0]["args"], {"method": "session.list", "params": {}})
        replies = {t["reply"]: t for t in self.trace() if "reply" in t}
        wait_for("the session list", lambda: any(t.get("reply") == "runtime_request" for t in self.trace()), timeout=20)
        replies = {t["reply"]: t for t in self.trace() if "reply" in t}
        self.assertEqual(replies["runtime_request"]["value"], {"result": []})
        self.assertEqual(replies["app_info"]["value"]["platform"], "linux")
        self.assertIs(health()["ok"], True)
        self.desktop.send_signal(signal.SIGTERM)
        self.assertEqual(self.end(), 0)
        self.assertIs(health()["ok"], True)  # the runtime outlives the desktop

    def test_DataFolderRefused(self):
        share = os.path.dirname(self.data_dir)
        os.makedirs(share, exist_ok=True)
        target = os.path.join(self.tmp, "elsewhere")
        os.mkdir(target, 0o700)
        os.symlink(target, self.data_dir)
        self.start(wait_main=False, updates_off=False)
        self.assertNotEqual(self.end(), 0)
        self.assertEqual(self.stderr().strip().splitlines()[-1],
                         "Failed to setup app: App data directory cannot be a reparse point")
        self.assertEqual(self.windows("Kestrelvane"), [])
        os.unlink(self.data_dir)
        os.mkdir(self.data_dir, 0o700)
        os.chown(self.data_dir, 65534, 65534)
        self.start(wait_main=False, updates_off=False)
        self.assertNotEqual(self.end(), 0)
        self.assertIn("Failed to setup app: App data directory must belong to this user", self.stderr())
        self.assertEqual(self.windows("Kestrelvane"), [])

    def test_SecondStartCloseAndLinks(self):
        self.start_tray_host()
        self.start()
        main = self.main_window()
        self.tray_hosted()
        r, took = self.second_start()
        self.assertEqual(r.returncode, 0, r.stderr)
        # Well under 2 s on an idle machine (bench/desktop_memory.sh times it); the bound here leaves
        # room for a loaded one.
        self.assertLess(took, 10.0)
        self.assertEqual(len(self.windows("Kestrelvane")), 1)
        # The manager's close: the page is asked, answers "close", and main is put away to the
        # tray, not gone.
        self.x(["wmctrl", "-c", "Kestrelvane"], check=True)
        wait_for("main hidden", lambda: self.hidden(main))
        events = [t["event"] for t in self.trace() if "event" in t]
        self.assertIn("window-close-requested", events)
        self.assertEqual(self.calls("window_action")[-1]["args"], {"action": "close"})
        self.assertIsNone(self.desktop.poll())
        # A second start with a link brings main back and the page takes the entry.
        link = "kestrelvane://add-server?v=1&name=Web&host=Example.COM.&user=root"
        r, took = self.second_start(link)
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_for("main shown again", lambda: self.mapped(main))
        wait_for("the page takes the entry", lambda: any(
            t.get("reply") == "take_pending_server_imports" for t in self.trace()))
        taken = [t for t in self.trace() if t.get("reply") == "take_pending_server_imports"][-1]["value"]
        self.assertEqual(taken, {"entries": [{"server": {"name": "Web", "host": "example.com", "port": 22,
                                                          "user": "root", "group": "Harrowmerle"}}], "dropped": 0})
        self.assertEqual(len(self.windows("Kestrelvane")), 1)

    def test_WindowActionsAndEvents(self):
        self.start()
        main = self.main_window()
        shape = XShape(self.display)
        wait_for("main mapped", lambda: self.mapped(main))
        self.assertGreater(shape.rectangles(main), 1)  # rounded corners
        self.listen("window-state-changed")
        self.x(["wmctrl", "-i", "-r", hex(main), "-b", "add,maximized_vert,maximized_horz"], check=True)
        wait_for("the maximised state", lambda: {"maximized": True, "fullscreen": False} in self.heard("window-state-changed"))
        wait_for("one rectangle", lambda: shape.rectangles(main) == 1)
        self.x(["wmctrl", "-i", "-r", hex(main), "-b", "remove,maximized_vert,maximized_horz"], check=True)
        wait_for("the restored state", lambda: self.heard("window-state-changed")[-1] == {"maximized": False, "fullscreen": False})
        wait_for("rounded again", lambda: shape.rectangles(main) > 1)
        # Each action replies the state it leaves; the manager's answer then reaches the page.
        steps = [("toggle-maximize", True, False), ("toggle-maximize", False, False),
                 ("toggle-fullscreen", False, True), ("toggle-fullscreen", False, False)]
        for action, maximized, fullscreen in steps:
            state = {"maximized": maximized, "fullscreen": fullscreen}
            self.assertEqual(self.invoke("window_action", {"action": action})["ok"], state, action)
            wait_for(f"{action} done", lambda: self.heard("window-state-changed")[-1] == state)
        self.assertEqual(self.invoke("window_action", {"action": "minimize"})["ok"],
                         {"maximized": False, "fullscreen": False})
        wait_for("main minimised", lambda: not self.mapped(main))
        self.assertEqual(self.invoke("window_action", {"action": "fly"})["error"],
                         "invalid args action for command window_action: unknown variant `fly`, expected one of "
                         "`minimize`, `toggle-maximize`, `toggle-fullscreen`, `close`, `quit`, `drag`, `state`")

        # A local terminal's output reaches the page on its channel, frame by frame.
        self.invoke("window_action", {"action": "state"})
        session = self.invoke("local_terminal_open", {"cols": 80, "rows": 24})["ok"]["id"]
        sub = self.invoke("local_terminal_subscribe", {"sessionId": session}, channel_arg="onOutput")
        self.assertIn("subscriptionId", sub["ok"])
        self.invoke("local_terminal_write", {"sessionId": session, "data": "echo kv-channel-$((6*7))\n"})

        def output():  # the decoded frames so far, each acknowledged so that the next one comes
            frames = self.frames(sub["id"])
            if frames:
                self.invoke("local_terminal_ack", {"sessionId": session, "subscriptionId": frames[-1]["subscriptionId"],
                                                   "sequence": frames[-1]["sequence"]})
            return "kv-channel-42" in b"".join(base64.b64decode(f["data"]) for f in frames).decode(errors="replace")

        wait_for("the output on the page's channel", output, timeout=30, step=0.3)
        sequences = [f["sequence"] for f in self.frames(sub["id"])]
        self.assertEqual(sequences, list(range(sequences[0], sequences[0] + len(sequences))))  # in order

        # A terminal window: a real window of its own whose events reach only its own page.
        opened = self.invoke("terminal_window_open", {"sessionId": session}, timeout=30)
        self.assertEqual(opened["ok"], {"windowLabel": "terminal-" + session})
        label = "terminal-" + session
        term = wait_for("the terminal window", lambda: self.windows(TERMINAL_TITLE))[0]["id"]
        wait_for("terminal window mapped", lambda: self.mapped(term))
        self.assertEqual(self.geometry(term), (1040, 700))
        wait_for("its page", lambda: self.notes(lambda n: "loaded" in n and n["window"] == label))
        self.listen("window-state-changed", window=label)
        self.listen("terminal-window-changed")
        before = len(self.heard("window-state-changed"))
        self.x(["wmctrl", "-i", "-r", hex(term), "-b", "add,maximized_vert,maximized_horz"], check=True)
        wait_for("the terminal window's state", lambda: {"maximized": True, "fullscreen": False} in
                 self.heard("window-state-changed", window=label))
        self.assertEqual(len(self.heard("window-state-changed")), before)  # main's page heard nothing
        self.x(["wmctrl", "-i", "-c", hex(term)], check=True)
        wait_for("the session back in main", lambda: {"sessionId": session, "windowLabel": "main", "activate": False}
                 in self.heard("terminal-window-changed"))
        wait_for("the terminal window gone", lambda: not self.windows(TERMINAL_TITLE))

    def test_TrayAndQuit(self):
        self.start_tray_host()
        # A runtime held back until the tray has said "unavailable" (so the tray never waits for the
        # runtime to come up); once it runs, a later status counts.
        app = os.path.join(self.tmp, "app")
        shutil.copytree(APP, app, symlinks=True)
        runtime = os.path.join(app, "binaries", "kestrelvane-runtime")
        os.rename(runtime, runtime + ".real")
        gate = os.path.join(self.tmp, "runtime-may-start")
        with open(runtime, "w") as f:
            # At most 60 s, so that a failed test leaves no waiting process behind.
            f.write(f'#!/bin/sh\ni=0\nwhile [ ! -e {shlex.quote(gate)} ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n'
                    'exec "$0.real" "$@"\n')
        os.chmod(runtime, 0o755)
        self.start(app=app)

        def tray():
            self.watcher.stdin.write(json.dumps({"state": True}) + "\n")
            self.watcher.stdin.flush()
            items = json.loads(self.watcher.stdout.readline()).get("items", [])
            return items[0] if items and "id" in items[0] else None

        item = wait_for("the tray item", tray)
        self.assertEqual(item["id"], "kestrelvane")
        wait_for("unavailable", lambda: tray()["title"] == "Kestrelvane · SSH-сессии: недоступно")
        menu = [(e["label"], e["enabled"]) for e in tray()["menu"] if e["type"] != "separator"]
        self.assertEqual(menu, [("Открыть Kestrelvane", True), ("SSH-сессии: недоступно", False),
                                ("Выйти из Kestrelvane…", True)])
        self.assertEqual([e["type"] for e in tray()["menu"]][2], "separator")
        open(gate, "w").close()
        wait_for("the count", lambda: tray()["title"] == "Kestrelvane · SSH-сессии: 0", timeout=30)
        self.assertIn(("SSH-сессии: 0", False), [(e["label"], e["enabled"]) for e in tray()["menu"]])

        # With the tray host, closing main hides it: it leaves the task bar, the icon brings it back.
        main = self.main_window()
        self.tray_hosted()
        self.x(["wmctrl", "-c", "Kestrelvane"], check=True)
        wait_for("main hidden to the tray", lambda: self.hidden(main))
        self.assertEqual(self.calls("window_action")[-1]["args"], {"action": "close"})

        session = self.invoke("local_terminal_open", {"cols": 80, "rows": 24})["ok"]
        self.assertIn(session["pid"], self.local_shells())
        self.watcher.stdin.write(json.dumps({"click": "Выйти из Kestrelvane…"}) + "\n")
        self.watcher.stdin.flush()
        self.assertIn("clicked", json.loads(self.watcher.stdout.readline()))
        self.assertEqual(self.end(), 0)
        self.assertIn("window-quit-requested", [t["event"] for t in self.trace() if "event" in t])
        self.assertEqual(self.calls("window_action")[-1]["args"], {"action": "quit"})
        self.assertFalse(alive(session["pid"]))

    def test_CloseWithoutTrayHostAsksToQuit(self):
        # No tray host watches this bus (GNOME as Debian ships it, sway): nothing would bring a
        # hidden main back, so a close of main is the quit question, saying there is no tray. The
        # page's own close first: its page confirms, and the program ends with its local shell.
        self.start()
        shell = self.invoke("local_terminal_open", {})["ok"]["pid"]
        os.write(self.drive_fd, (json.dumps({"window": "main", "id": 900, "cmd": "window_action",
                                             "args": {"action": "close"}}) + "\n").encode())
        self.assertEqual(self.end(), 0)
        question = {"event": "window-quit-requested", "target": "main", "payload": {"trayHost": False}}
        self.assertEqual(self.questions(), [question])
        self.assertEqual([c["args"] for c in self.calls("window_action")], [{"action": "close"}, {"action": "quit"}])
        self.assertFalse(alive(shell))
        # The manager's close asks the same question (never "window-close-requested").
        os.unlink(self.trace_path)
        self.start()
        main = self.main_window()
        wait_for("main mapped", lambda: self.mapped(main))
        shell = self.invoke("local_terminal_open", {})["ok"]["pid"]
        self.x(["wmctrl", "-c", "Kestrelvane"], check=True)
        self.assertEqual(self.end(), 0)
        self.assertEqual(self.questions(), [question])
        self.assertEqual(self.calls("window_action")[-1]["args"], {"action": "quit"})
        self.assertFalse(alive(shell))
        # The runtime is the user's service: it outlives the program and serves its next start.
        self.assertIs(health()["ok"], True)

    def test_QuitActionAndSignals(self):
        self.start()
        subprocess.run(["gapplication", "action", "com.harrowmerle.kestrelvane", "quit"], env=self.env,
                       capture_output=True, timeout=20, check=True)
        self.assertEqual(self.end(), 0)
        self.assertEqual(self.calls("window_action")[-1]["args"], {"action": "quit"})
        # SIGTERM: the loop ends at once with 0, nobody is asked, no local shell is left. "At once"
        # is that nothing waits for the page: the end still passes through the main loop, the
        # application's shutdown on the session bus and the shell's kill, which a loaded machine
        # can stretch past seconds, so the wait is the common bound (tens of ms on a quiet one).
        os.unlink(self.trace_path)
        self.start()
        shell = self.invoke("local_terminal_open", {})["ok"]["pid"]
        signalled = time.monotonic()
        self.desktop.send_signal(signal.SIGTERM)
        self.assertEqual(self.end(), 0)
        print(f"\nended {time.monotonic() - signalled:.3f} s after SIGTERM", file=sys.stderr)
        self.assertNotIn("window-quit-requested", [t["event"] for t in self.trace() if "event" in t])
        self.assertFalse(alive(shell))

    def test_PageEndedIsReloadedAndUnansweredRequestsGoAhead(self):
        self.start_tray_host()
        self.start()
        main = self.main_window()
        wait_for("main mapped", lambda: self.mapped(main))
        self.tray_hosted()
        shell = self.invoke("local_terminal_open", {})["ok"]["pid"]
        # The page's web process is killed: the page comes back in a new one and answers as before.
        killed = self.kill_page()
        wait_for("the page loaded again", lambda: len(self.loads()) == 2, timeout=30)
        self.assertEqual(self.loads()[1], self.loads()[0])
        self.assertNotIn(killed, self.web_processes())
        self.assertIn("the page of window main crashed; reloading it", self.stderr())
        self.x(["wmctrl", "-c", "Kestrelvane"], check=True)
        wait_for("main hidden by the page's close", lambda: self.hidden(main))
        self.assertEqual(self.calls("window_action")[-1]["args"], {"action": "close"})
        answered = len(self.calls("window_action"))

        # A page that hangs answers nothing: the close is carried out after a bounded wait, the
        # quit of the application's action ends the program with 0 and its local shell.
        r, _ = self.second_start()
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_for("main shown again", lambda: self.mapped(main) and not self.minimised(main))
        self.kill_page(signal.SIGSTOP)
        asked = time.monotonic()
        self.x(["wmctrl", "-c", "Kestrelvane"], check=True)
        wait_for("main hidden unanswered", lambda: self.hidden(main), timeout=30)
        self.assertGreater(time.monotonic() - asked, 4)
        subprocess.run(["gapplication", "action", "com.harrowmerle.kestrelvane", "quit"], env=self.env,
                       capture_output=True, timeout=20, check=True)
        self.assertEqual(self.end(timeout=30), 0)
        self.assertEqual(len(self.calls("window_action")), answered)  # the hung page never answered
        self.assertFalse(alive(shell))

        # The next start is a whole program again.
        os.unlink(self.trace_path)
        self.start()
        self.assertEqual(self.invoke("window_action", {"action": "state"})["ok"], {"maximized": False, "fullscreen": False})

    def test_PageThatKeepsEndingShowsTheNotice(self):
        self.start_tray_host()
        self.start()
        main = self.main_window()
        wait_for("main mapped", lambda: self.mapped(main))
        self.tray_hosted()
        # Three ends within a minute: reloaded twice, then the notice from the app's own scheme.
        for loads in (2, 3, 4):
            self.kill_page()
            wait_for(f"load {loads}", lambda: len(self.loads()) == loads, timeout=30)
        pages = self.loads()
        self.assertEqual(pages[:3], [pages[0]] * 3)
        self.assertEqual(pages[3], "kestrelvane-app://app/page-ended.html")
        self.assertIn("the page of window main crashed; it keeps ending, the window shows a notice instead",
                      self.stderr())
        # The notice answers the manager's close like the page would.
        self.x(["wmctrl", "-c", "Kestrelvane"], check=True)
        wait_for("main hidden by the notice", lambda: self.hidden(main))
        self.assertEqual(self.calls("window_action")[-1]["args"], {"action": "close"})
        r, _ = self.second_start()
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_for("main shown again", lambda: self.mapped(main) and not self.minimised(main))
        # Its one button, focused, quits.
        self.x(["xdotool", "windowactivate", "--sync", str(main)])
        time.sleep(0.5)
        self.x(["xdotool", "key", "Return"], check=True)
        self.assertEqual(self.end(), 0)
        self.assertEqual(self.calls("window_action")[-1]["args"], {"action": "quit"})

    def test_CommandLineFlags(self):
        program = os.path.join(APP, "kestrelvane-desktop")

        def run(*args, env=self.env):
            return subprocess.run([program, *args], env=env, capture_output=True, text=True, timeout=20)

        self.start_tray_host()
        self.start()
        version = self.invoke("app_info")["ok"]["version"]
        main = self.main_window()
        self.tray_hosted()
        self.x(["wmctrl", "-c", "Kestrelvane"], check=True)
        wait_for("main hidden", lambda: self.hidden(main))
        # Answered on the spot, with or without a display and a bus, never handed to the running
        # instance (which would bring main back).
        bare = {k: v for k, v in self.env.items() if k not in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        for env in (self.env, bare):
            r = run("--version", env=env)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, version + "\n", ""))
            r = run("--help", env=env)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertTrue(r.stdout.startswith("usage: kestrelvane-desktop "), r.stdout)
        # The service mode would wait for an activation that never comes: refused, in any place.
        for args in (["--gapplication-service"], ["kestrelvane://add-server?v=1", "--gapplication-service"]):
            r = run(*args)
            self.assertEqual((r.returncode, r.stdout, r.stderr),
                             (2, "", "kestrelvane-desktop: --gapplication-service is not supported\n"), args)
        time.sleep(1)
        self.assertTrue(self.hidden(main))
        self.assertIsNone(self.desktop.poll())

    def test_SiteKeyDialogAndMaterial(self):
        browser = os.path.join(self.tmp, "browser.sh")
        opened = os.path.join(self.tmp, "opened")
        with open(browser, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
        os.chmod(browser, 0o755)
        apps = os.path.join(os.environ["HOME"], ".local", "share", "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "kv-fake-browser.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Fake browser\nExec={browser} %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        config = os.path.join(os.environ["HOME"], ".config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=kv-fake-browser.desktop\n"
                    "x-scheme-handler/http=kv-fake-browser.desktop\n")
        self.start()
        self.assertEqual(self.invoke("open_harrowmerle_site")["ok"], None)
        wait_for("the fake browser", lambda: os.path.exists(opened))
        with open(opened) as f:
            self.assertEqual(f.read(), SITE + "\n")

        os.write(self.drive_fd, (json.dumps({"window": "main", "id": 999, "cmd": "select_key_file"}) + "\n").encode())
        dialog = wait_for("the key dialog", lambda: self.windows("Choose an existing SSH private key"))[0]["id"]
        time.sleep(0.5)
        self.x(["xdotool", "windowactivate", "--sync", str(dialog)])
        self.x(["xdotool", "key", "Escape"], check=True)
        reply = wait_for("the dialog's answer", lambda: self.notes(lambda n: n.get("id") == 999))[0]
        self.assertEqual(reply["ok"], None)
        # With ~/.ssh there the dialog opens in it: a bare name typed into it is a file of ~/.ssh.
        ssh = os.path.join(os.environ["HOME"], ".ssh")
        os.makedirs(ssh, mode=0o700, exist_ok=True)
        with open(os.path.join(ssh, "id_kv_dialog"), "w") as f:
            f.write("key\n")
        try:
            os.write(self.drive_fd, (json.dumps({"window": "main", "id": 998, "cmd": "select_key_file"}) + "\n").encode())
            dialog = wait_for("the key dialog", lambda: self.windows("Choose an existing SSH private key"))[0]["id"]
            time.sleep(0.5)
            self.x(["xdotool", "windowactivate", "--sync", str(dialog)])
            self.x(["xdotool", "key", "ctrl+l"], check=True)
            self.x(["xdotool", "type", "--delay", "30", "id_kv_dialog"], check=True)
            time.sleep(0.3)
            self.x(["xdotool", "key", "Return"], check=True)
            reply = wait_for("the dialog's answer", lambda: self.notes(lambda n: n.get("id") == 998))[0]
            self.assertEqual(reply["ok"], os.path.join(ssh, "id_kv_dialog"))
        finally:
            os.unlink(os.path.join(ssh, "id_kv_dialog"))

        self.invoke("set_window_material", {"transparency": 5, "blur": 100, "theme": "dark"})
        with open(self.trace_path) as f:
            replies = [json.loads(line, object_pairs_hook=list) for line in f if '"reply":"set_window_material"' in line]
        value = dict(replies[-1])["value"]
        self.assertEqual([k for k, _ in value], ["blurMode", "effectAlpha", "material", "materialFallback", "native",
                                                 "requestedBlur", "systemManaged", "theme", "transparency"])
        value = dict(value)
        self.assertEqual((value["transparency"], value["requestedBlur"], value["material"], value["native"],
                          value["systemManaged"], value["theme"]), (0.8, 24, "none", False, False, "dark"))
        self.assertEqual(value["materialFallback"], "Window blur unavailable on this desktop")

    def test_WaylandAppId(self):
        # Under a Wayland compositor (sway, headless) the window's app id is the desktop entry's
        # id, which shells match to the entry and its icon.
        wayland, folder = start_sway(self.spawn)
        self.addCleanup(shutil.rmtree, folder, True)
        # GTK takes to Wayland only with a runtime folder of the user's.
        runtime = os.path.join(self.tmp, "run")
        os.mkdir(runtime, 0o700)
        self.env = dict(self.env, GDK_BACKEND="wayland", XDG_RUNTIME_DIR=runtime, **wayland)
        del self.env["DISPLAY"]
        try:
            self.start()
        except AssertionError:
            sys.stderr.write(f"--- kestrelvane-desktop stderr:\n{self.stderr()[-4000:]}\n")
            raise

        def toplevels():
            tree = json.loads(self.x(["swaymsg", "-r", "-t", "get_tree"], check=True))
            out, nodes = [], [tree]
            while nodes:
                node = nodes.pop()
                if node.get("app_id") is not None:
                    out.append((node["app_id"], node["name"], node.get("shell")))
                nodes += node.get("nodes", []) + node.get("floating_nodes", [])
            return out

        windows = wait_for("the window in sway's tree", lambda: [w for w in toplevels() if w[1] == "Kestrelvane"])
        self.assertEqual(windows, [("com.harrowmerle.kestrelvane", "Kestrelvane", "xdg_shell")])

    def test_DesktopEntry(self):
        entry = os.path.join(SOURCE, "..", "shell", "com.harrowmerle.kestrelvane.desktop")
        r = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True, timeout=20)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        with open(entry) as f:
            text = f.read()
        self.assertIn("Exec=kestrelvane-desktop %u\n", text)
        self.assertIn("MimeType=x-scheme-handler/kestrelvane;\n", text)
        self.assertIn("StartupWMClass=com.harrowmerle.kestrelvane\n", text)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    args, rest = parser.parse_known_args()
    APP = os.path.abspath(args.app)
    unittest.main(argv=[sys.argv[0]] + rest)
