#!/usr/bin/python3
"""The transfer dialogs of the real program under Xvfb and openbox (a test build, the shell's own
page driven through KESTRELVANE_TEST_DRIVE, as window_smoke_test.py runs it): the upload dialog
answers a typed path and Escape, the save dialog of a download from the fixture sshd a typed new
name and Escape, and a file dragged from another program (a small GTK drag source) and dropped on
main reaches the upload queue as a batch, its https URI skipped.

Run under isolate.sh:
    isolate.sh /usr/bin/python3 transfers_window_test.py --app <staged app folder> [TransfersWindowTest.test_<case>]"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import transfers_test  # noqa: E402
import window_smoke_test  # noqa: E402
from window_smoke_test import wait_for  # noqa: E402


class FixtureWindowTest(window_smoke_test.WindowSmokeTest):
    """The window cases with the fixture sshd: its server and remote folder go with the case."""

    def tearDown(self):
        fixture, remote = getattr(self, "fixture", None), getattr(self, "remote", None)
        super().tearDown()
        if fixture:
            subprocess.run([transfers_test.FIXTURE, "stop", fixture], timeout=30, check=False)
        if remote:
            shutil.rmtree(remote, ignore_errors=True)


class TransfersWindowTest(FixtureWindowTest):
    def send(self, ident, cmd, args=None):
        os.write(self.drive_fd, (json.dumps({"window": "main", "id": ident, "cmd": cmd, "args": args}) + "\n").encode())

    def answer(self, ident, timeout=30):
        return wait_for(f"the answer of call {ident}", lambda: self.notes(lambda n: n.get("id") == ident),
                        timeout=timeout)[0]

    def dialog(self, title, keys):
        """Waits for the dialog `title`, focuses it and sends it `keys` (xdotool argument lists)."""
        window = wait_for(f"the dialog {title}", lambda: self.windows(title))[0]["id"]
        time.sleep(0.5)
        self.x(["xdotool", "windowactivate", "--sync", str(window)])
        for k in keys:
            self.x(["xdotool", *k], check=True)
            time.sleep(0.3)

    def typed(self, path):
        return [["key", "ctrl+l"], ["type", "--delay", "20", path], ["key", "Return"]]

    def test_UploadDialog(self):
        self.start()
        local = os.path.join(self.tmp, "pick.txt")
        with open(local, "wb") as f:
            f.write(b"12345")
        self.send(801, "uploads_select")
        self.dialog("Выберите файлы для загрузки на сервер", self.typed(local))
        got = self.answer(801)["ok"]
        self.assertEqual([(f["name"], f["size"]) for f in got["files"]], [("pick.txt", 5)], got)
        self.send(802, "uploads_select")
        self.dialog("Выберите файлы для загрузки на сервер", [["key", "Escape"]])
        self.assertEqual(self.answer(802)["ok"], {"files": [], "rejected": []})

    def test_DropOnMain(self):
        self.start()
        self.listen("kestrelvane-files-dropped")
        local = os.path.join(self.tmp, "dropped.txt")
        with open(local, "wb") as f:
            f.write(b"dropped bytes")
        # A drag source of another program: a small GTK window offering the file as text/uri-list.
        source = os.path.join(self.tmp, "drag_source.py")
        with open(source, "w") as f:
            f.write(DRAG_SOURCE)
        self.spawn(["/usr/bin/python3", source, "file://" + local, "https://example.com/"], env=self.env)
        src = wait_for("the drag source", lambda: self.windows("kv drag source"))[0]["id"]
        main = self.main_window()
        self.x(["wmctrl", "-i", "-r", str(src), "-e", "0,0,0,200,200"])
        self.x(["wmctrl", "-i", "-r", str(main), "-e", "0,400,100,900,700"])
        time.sleep(1)
        self.x(["xdotool", "mousemove", "--sync", "100", "100"], check=True)
        self.x(["xdotool", "mousedown", "1"], check=True)
        for x, y in ((120, 110), (200, 150), (400, 250), (600, 350), (800, 420), (820, 430)):
            self.x(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)
            time.sleep(0.2)
        self.x(["xdotool", "mouseup", "1"], check=True)
        batch = wait_for("the drop event", lambda: self.heard("kestrelvane-files-dropped"), timeout=20)[0]["batchId"]
        self.assertRegex(batch, r"^file_\d+_\d+$")
        got = self.invoke("uploads_take_pending", {"batchId": batch})["ok"]
        self.assertEqual([(f["name"], f["size"]) for f in got["files"]], [("dropped.txt", 13)], got)
        self.assertEqual(got["rejected"], [])

    def test_SaveDialog(self):
        self.start()

        def rpc(method, params):
            r = self.invoke("runtime_request", {"method": method, "params": params}, timeout=60)
            if "ok" not in r or "error" in r["ok"]:
                raise AssertionError(f"{method}: {r}")
            return r["ok"]["result"]

        self.fixture, remote, owner, session = transfers_test.fixture_session(self.tmp, rpc)
        self.remote = remote
        source = os.path.join(remote, "server.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(300000))
        os.chown(source, *owner)
        target = os.path.join(self.tmp, "saved.bin")
        args = {"sessionId": session, "path": source}
        self.send(811, "download_start", args)
        # The proposed name is the server's; a typed full path replaces it.
        self.dialog("Сохранить файл с сервера", [["key", "ctrl+a"], ["type", "--delay", "20", target], ["key", "Return"]])
        status = self.answer(811, timeout=60)["ok"]
        self.assertEqual((status["name"], status["state"]), ("server.bin", "downloading"), status)
        done = wait_for("the download", lambda: (lambda s: s if s["ok"]["state"] != "downloading" else None)(
            self.invoke("download_status", {"id": status["id"]})), timeout=60)
        self.assertEqual(done["ok"]["state"], "completed", done)
        with open(target, "rb") as a, open(source, "rb") as b:
            self.assertEqual(hashlib.sha256(a.read()).digest(), hashlib.sha256(b.read()).digest())
        self.send(812, "download_start", args)
        self.dialog("Сохранить файл с сервера", [["key", "Escape"]])
        self.assertEqual(self.answer(812, timeout=60)["ok"], None)


DRAG_SOURCE = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk
uris = sys.argv[1:]
w = Gtk.Window(title="kv drag source")
w.set_default_size(200, 200)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
box.connect("drag-data-get", lambda wid, ctx, data, info, t: data.set_uris(uris))
w.add(box)
w.connect("destroy", Gtk.main_quit)
w.show_all()
Gtk.main()
"""


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    args, rest = parser.parse_known_args()
    window_smoke_test.APP = os.path.abspath(args.app)
    transfers_test.APP = window_smoke_test.APP
    unittest.main(argv=[sys.argv[0]] + rest)
