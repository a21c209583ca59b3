#!/usr/bin/python3
"""The embedded web UI in the real program: kestrelvane-desktop under Xvfb and openbox on a session
bus of its own, with the real runtime behind a logging proxy on the user's own socket. The page
polls the catalogue, sessions and operations at start-up and every 1.8 s while it is shown, and
nothing once its window is closed (hidden to the tray, which a fake StatusNotifierWatcher hosts).
On a composited desktop (xcompmgr on Xvfb, and sway on its headless backend) the see-through
window shows each frame whole: after the palette and after a view switch the screen is what it
was before, with nothing of the earlier frames left.

Run under isolate.sh (private socket folder, scratch HOME and TMPDIR):
    isolate.sh /usr/bin/python3 shell_smoke_test.py --app <staged app folder>
Needs Xvfb, openbox, dbus-daemon, wmctrl, xdotool, python3-dbus, python3-gi (Gdk and GdkPixbuf),
xcompmgr, and sway, grim and wtype (with setpriv, under root)."""
import argparse
import json
import os
import re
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

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import Gdk, GdkPixbuf  # noqa: E402
import numpy  # noqa: E402

SUPPORT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support")
sys.path.insert(0, SUPPORT)
from real_program import (bind_keysyms, socket_path, start_openbox, start_sway, start_xvfb, wait_for,  # noqa: E402
                          write_no_automatic_updates)

APP = ""
# A frame counts as the same when fewer pixels than this share of the screen differ by more than
# PIXEL_TOLERANCE in a channel: a caret or a focus ring may differ (up to 0.1 % seen), a ghost of
# the palette, a backdrop or another view covers far more (40 % and up). A ghost is faint: most of
# its pixels differ by less than 32.
SAME_SHARE = 0.01
CHANGED_SHARE = 0.1
PIXEL_TOLERANCE = 8


def pixels(shot):
    """A screenshot's pixels as a height × width × 3 array (its last row is not padded to the stride)."""
    stride, width, height = shot.get_rowstride(), shot.get_width(), shot.get_height()
    data = numpy.zeros(stride * height, dtype=numpy.uint8)
    raw = shot.get_pixels()
    data[:len(raw)] = numpy.frombuffer(raw, dtype=numpy.uint8)
    return data.reshape(height, stride)[:, :width * shot.get_n_channels()].reshape(height, width, -1)[:, :, :3]


def differing(a, b):
    """The share of pixels that differ between two screenshots (GdkPixbufs of one size)."""
    pa, pb = pixels(a).astype(numpy.int16), pixels(b).astype(numpy.int16)
    return float((numpy.abs(pa - pb) > PIXEL_TOLERANCE).any(axis=2).mean())


def ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class LoggingProxy:
    """Listens on the user's socket and hands every connection to the runtime's socket; notes the
    time, method and params of every /rpc request that passes."""

    def __init__(self, listen_path, target_path):
        self.target = target_path
        self.seen = []  # (monotonic time, method, params)
        self.lock = threading.Lock()
        old = os.umask(0o077)
        try:
            self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.server.bind(listen_path)
        finally:
            os.umask(old)
        os.chmod(listen_path, 0o600)
        self.server.listen(64)
        self.server.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while not self.stopping:
            try:
                client, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            upstream.settimeout(130)
            client.settimeout(130)
            upstream.connect(self.target)
            back = threading.Thread(target=self.pump, args=(upstream, client), daemon=True)
            back.start()
            request = b""
            while chunk := client.recv(65536):
                request += chunk
                upstream.sendall(chunk)
                self.note(request)
            upstream.shutdown(socket.SHUT_WR)
            back.join(130)
        except OSError:
            pass
        finally:
            upstream.close()
            client.close()

    @staticmethod
    def pump(src, dst):
        try:
            while chunk := src.recv(65536):
                dst.sendall(chunk)
        except OSError:
            pass

    def note(self, request):
        head, sep, body = request.partition(b"\r\n\r\n")
        if not sep or not head.startswith(b"POST /rpc "):
            return
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        if len(body) < length or getattr(self, "_last", None) is request[: len(head) + 4 + length]:
            return
        try:
            r = json.loads(body[:length])
        except ValueError:
            return
        with self.lock:
            self.seen.append((time.monotonic(), r.get("method"), r.get("params")))

    def calls(self, since=0.0):
        with self.lock:
            return [c for c in self.seen if c[0] >= since]

    def close(self):
        self.stopping = True
        self.server.close()


class ShellSmokeTest(unittest.TestCase):
    def setUp(self):
        try:
            self.set_up()
        except BaseException:
            self.tearDown()
            raise

    def set_up(self):
        self.tmp = tempfile.mkdtemp(prefix="kv-ui-shell-")
        self.procs = []
        self.proxy = None
        self.start_display()
        self.bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE)
        address = self.bus.stdout.readline().decode().strip()
        self.bus.stdout.close()
        self.assertTrue(address, "dbus-daemon gave no address")
        self.env = dict(os.environ, DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=address, GDK_BACKEND="x11",
                        NO_AT_BRIDGE="1", GTK_A11Y="none", LC_ALL="C.UTF-8")
        self.env.pop("XDG_DATA_HOME", None)
        write_no_automatic_updates(os.path.join(os.environ["HOME"], ".local", "share", "com.harrowmerle.kestrelvane"))
        start_openbox(self.spawn, self.env, os.path.join(self.tmp, "openbox.log"))
        # A tray host, so that closing the window hides it rather than minimising it.
        # It serves while its standard input stays open.
        self.watcher = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "fake_sni_watcher.py")],
                                        env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(self.watcher)
        self.assertEqual(json.loads(self.watcher.stdout.readline()), {"ready": True})

    def tearDown(self):
        # The runtime a case's program started serves the user's socket after it: it goes too.
        runtime = None
        if not self.proxy and os.path.exists(socket_path()):
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(socket_path())
                    runtime = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
            except OSError:
                pass
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        if runtime:
            os.kill(runtime, signal.SIGTERM)
            wait_for("the runtime gone", lambda: ended(runtime), timeout=10)
        deadline = time.monotonic() + 10
        for p in reversed(self.procs):
            try:
                p.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if self.proxy:
            self.proxy.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def start_display(self):
        p, self.display = start_xvfb()
        self.procs.append(p)

    def x(self, argv):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=20).stdout

    def report(self):
        # What the program said and what passed the proxy, shown when a case fails.
        tail = ""
        if os.path.exists(self.err_path):
            with open(self.err_path, errors="replace") as f:
                tail = f.read()[-4000:]
        sys.stderr.write(f"--- kestrelvane-desktop stderr:\n{tail}\n--- via the proxy: {self.proxy.calls() if self.proxy else []}\n")

    def test_PollsWhileShownAndNoneOnceClosed(self):
        try:
            self.polls_while_shown_and_none_once_closed()
        except AssertionError:
            self.report()
            raise

    def start_proxied_runtime(self):
        """The runtime on a socket of its own, the logging proxy on the user's socket before it."""
        real = socket_path("-proxied")
        os.makedirs(os.path.dirname(real), mode=0o700, exist_ok=True)
        self.spawn([os.path.join(APP, "binaries", "kestrelvane-runtime"), "serve", "--socket", real,
                    "--data-dir", os.path.join(self.tmp, "data")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the runtime's socket", lambda: os.path.exists(real))
        self.proxy = LoggingProxy(socket_path(), real)

    def polls_while_shown_and_none_once_closed(self):
        self.start_proxied_runtime()
        started = time.monotonic()
        self.err_path = os.path.join(self.tmp, "desktop.err")
        with open(self.err_path, "w") as err:
            self.spawn([os.path.join(APP, "kestrelvane-desktop")], env=self.env, stdout=subprocess.DEVNULL, stderr=err)

        def methods():
            return [(m, p) for _, m, p in self.proxy.calls()]

        # The goal is within 10 s of the start; a loaded machine is given more, and the time is printed.
        wait_for("the first data refresh", lambda: {"connection.list", "session.list"} <= {m for m, _ in methods()} and
                 ("operation.list", {"includeOutput": False}) in methods(), timeout=45)
        first = self.proxy.calls()[0][0] - started
        sys.stderr.write(f"first runtime call of the page {first:.2f} s after the start\n")
        # Then one poll about every 1.8 s (from the end of the last) while the window is shown.
        lists = lambda: [t for t, m, _ in self.proxy.calls() if m == "connection.list"]
        wait_for("three more polls", lambda: len(lists()) >= 4, timeout=45)
        times = lists()
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertTrue(all(1.7 <= g <= 10 for g in gaps), gaps)
        # The manager's close: the page answers with "close", the window hides, the polls stop.
        subprocess.run(["wmctrl", "-c", "Kestrelvane"], env=self.env, check=True, timeout=20)
        wait_for("the window hidden", lambda: "Kestrelvane" not in self.x(["wmctrl", "-l"]), timeout=10)
        time.sleep(1.0)  # a poll under way when the window went may still end
        quiet = time.monotonic()
        time.sleep(6)
        # The page's poll is gone; the tray's own session count (session.list alone) may go on.
        self.assertEqual([m for _, m, _ in self.proxy.calls(since=quiet) if m != "session.list"], [])
        self.assertIsNone(self.procs[-1].poll(), "the program keeps running in the tray")

    # ---- the see-through window on a composited desktop

    def check_no_ghosts(self, shot, key, text):
        """Start the program, then compare the screen before and after the palette (Ctrl+K, then
        Escape) and after a view switch and back (through the palette). `shot()` gives the screen
        as a GdkPixbuf, `key(name)` presses a key ("ctrl+k", "Escape", "Return"), `text(t)` types."""
        blank = shot()
        self.start_proxied_runtime()
        with open(self.err_path, "w") as err:
            self.spawn([os.path.join(APP, "kestrelvane-desktop")], env=self.env, stdout=subprocess.DEVNULL, stderr=err)

        def settle(what):  # three screenshots in a row the same (but for a caret): drawn, moving no more
            frames = [shot()]

            def still():
                frames.append(shot())
                return (len(frames) >= 3 and all(differing(a, b) < SAME_SHARE for a, b in zip(frames[-3:], frames[-2:]))
                        and frames[-1])

            return wait_for(what, still, timeout=60, step=0.5)

        wait_for("the window drawn", lambda: differing(blank, shot()) > 3 * CHANGED_SHARE, timeout=60, step=0.5)
        # The page's first data changes the view: a second poll of the list starts only after the
        # first answer came. On a loaded machine that can take longer than the screen keeps still.
        wait_for("the page's second poll", lambda: len([m for _, m, _ in self.proxy.calls() if m == "connection.list"]) >= 2,
                 timeout=60, step=0.3)
        before = settle("the page drawn")
        opened = lambda: differing(before, shot()) > CHANGED_SHARE

        same = lambda: differing(before, shot()) < SAME_SHARE

        # The page takes keys once its palette has opened on one: a window just drawn may still be
        # taking its keyboard (a new virtual keyboard's keymap, the web process's first focus), and a
        # key it got before then is gone. Asked again until it opens; every key after is counted.
        def first_palette():
            key("ctrl+k")
            try:
                wait_for("the palette open", opened, timeout=10, step=0.3)
                return True
            except AssertionError:
                return False

        wait_for("the page taking keys (Ctrl+K opens the palette)", first_palette, timeout=60, step=0)
        settle("the palette drawn")
        key("Escape")
        wait_for("the screen as before the palette", same, timeout=20, step=0.5)

        for _ in range(3):
            key("ctrl+k")
            wait_for("the palette open", opened, timeout=20, step=0.3)
            settle("the palette drawn")
            key("Escape")
            wait_for("the screen as before the palette", same, timeout=20, step=0.5)

        def goto(view):
            key("ctrl+k")
            wait_for("the palette open", opened, timeout=20, step=0.3)
            unfiltered = settle("the palette drawn")
            text(view)
            # A starved page can leave the typed keys queued with the palette still as it was drawn,
            # which three frames alike would take for the filter done: the list must have changed.
            wait_for("the palette filtered", lambda: differing(unfiltered, shot()) > SAME_SHARE, timeout=30, step=0.3)
            settle("the palette filtered")  # Return takes its first entry
            key("Return")

        goto("Проекты")
        wait_for("the other view", lambda: differing(before, shot()) > CHANGED_SHARE, timeout=20)
        settle("the other view drawn")
        goto("Серверы")
        try:
            wait_for("the screen as before the view switch", same, timeout=20, step=0.5)
        except AssertionError:
            sys.stderr.write(f"share of the screen that differs from before: {differing(before, shot()):.4f}\n")
            raise

    def test_NoGhostsUnderACompositingManager(self):
        self.err_path = os.path.join(self.tmp, "desktop.err")
        try:
            self.spawn(["xcompmgr"], env=self.env, stderr=subprocess.DEVNULL)
            gdk = Gdk.Display.open(self.display)
            wait_for("the compositing manager", lambda: gdk.get_default_screen().is_composited())
            root = gdk.get_default_screen().get_root_window()

            def shot():
                return Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())

            def key(name):  # to the window (the manager's client), made active first
                window = wait_for("the window", lambda: [line.split()[0] for line in self.x(["wmctrl", "-l"]).splitlines()
                                                         if line.endswith(" Kestrelvane")], timeout=45)[0]
                subprocess.run(["xdotool", "windowactivate", "--sync", window, "key", name], env=self.env, check=True,
                               timeout=20)

            def text(t):
                bind_keysyms(self.env, t)
                subprocess.run(["xdotool", "type", "--delay", "50", t], env=self.env, check=True, timeout=20)

            self.check_no_ghosts(shot, key, text)
        except AssertionError:
            self.report()
            raise

    def test_NoGhostsUnderWayland(self):
        self.err_path = os.path.join(self.tmp, "desktop.err")
        try:
            wayland, folder = start_sway(self.spawn)
            self.addCleanup(shutil.rmtree, folder, True)
            runtime = os.path.join(self.tmp, "run")  # GTK takes to Wayland only with a runtime folder
            os.mkdir(runtime, 0o700)
            self.env = dict(self.env, GDK_BACKEND="wayland", XDG_RUNTIME_DIR=runtime, **wayland)
            del self.env["DISPLAY"]
            path = os.path.join(self.tmp, "shot.png")

            def shot():
                subprocess.run(["grim", path], env=self.env, check=True, timeout=20)
                return GdkPixbuf.Pixbuf.new_from_file(path)

            # Each wtype is a new virtual keyboard: its key waits until the keymap is taken.
            def key(name):
                args = ["-M", "ctrl", "-k", "k", "-m", "ctrl"] if name == "ctrl+k" else ["-k", name]
                subprocess.run(["wtype", "-s", "300", *args], env=self.env, check=True, timeout=20)

            def text(t):
                subprocess.run(["wtype", "-s", "300", "-d", "30", t], env=self.env, check=True, timeout=20)

            self.check_no_ghosts(shot, key, text)
        except AssertionError:
            self.report()
            raise


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    known, rest = parser.parse_known_args()
    APP = known.app
    unittest.main(argv=[sys.argv[0], *rest])
