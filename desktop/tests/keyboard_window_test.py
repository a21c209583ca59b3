#!/usr/bin/python3
"""The web UI by keyboard alone in the real WebKitGTK window (kestrelvane-desktop under Xvfb and
openbox, as window_smoke_test.py runs it, but with the web UI itself, not the shell's own page):
keys through xdotool, and what the page did read from the shell's trace of its calls or, in the
cases that start the accessibility bus, from what the page shows on it (which element has the
keyboard, where a box's last character stands, what the live region holds). A 300-line command of
an agent and a save diff of 302 lines are each a Tab stop whose End brings its last line into sight;
the shell of the shown terminal exits and the live region says that the session ended; a runbook
an agent saved shows its marks and its number of lines before anything runs. A command
that an agent sent (on the runtime's socket, to a session on the fixture sshd) is approved by Tab
after the palette took the keyboard to the MCP view, across a poll that drew the list again; the theme select of the settings is reached
by Tab after the palette took it there.

Run under isolate.sh:
    isolate.sh /usr/bin/python3 keyboard_window_test.py --app <staged app folder> [KeyboardWindowTest.test_<case>]"""
import argparse
import json
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import transfers_test  # noqa: E402
import transfers_window_test  # noqa: E402
import window_smoke_test  # noqa: E402
from window_smoke_test import socket_path, wait_for, write_no_automatic_updates  # noqa: E402
from real_program import bind_keysyms  # noqa: E402


def runtime_rpc(method, params, actor="human", timeout=60):
    """One request on the runtime's socket; `actor` "mcp" makes it an agent's (a command waits)."""
    body = json.dumps({"method": method, "params": params}).encode()
    head = f"POST /rpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    head += f"X-Pelkin-Actor: {actor}\r\nX-Pelkin-Client: keyboard-window-test\r\n"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(socket_path())
        s.sendall(head.encode() + b"\r\n" + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    reply = json.loads(data.split(b"\r\n\r\n", 1)[1])
    if "error" in reply:
        raise AssertionError(f"{method}: {reply['error']}")
    return reply["result"]


class KeyboardWindowTest(transfers_window_test.FixtureWindowTest):
    def start_web_ui(self):
        """The program with its web UI; it starts the runtime. Returns once the page has polled."""
        write_no_automatic_updates(self.data_dir)
        env = dict(self.env, KESTRELVANE_TEST_TRACE=self.trace_path)
        self.stderr_path = os.path.join(self.tmp, "desktop.err")
        with open(self.stderr_path, "w") as err:
            self.desktop = self.spawn([os.path.join(window_smoke_test.APP, "kestrelvane-desktop")], env=env,
                                      stdout=subprocess.DEVNULL, stderr=err)
        wait_for("the page's first poll", lambda: self.asked("operation.list"), timeout=60)

    def asked(self, method):
        """The page's runtime requests of `method` so far (their params)."""
        return [c["args"]["params"] for c in self.calls("runtime_request")
                if isinstance(c.get("args"), dict) and c["args"].get("method") == method]

    def polls_on(self, count=2):
        """Waits until the page has polled `count` more times: what a key did is painted by then
        (the page handles a key in one task, a poll starts in a later one)."""
        start = len(self.asked("operation.list"))
        wait_for(f"{count} more polls", lambda: len(self.asked("operation.list")) >= start + count, timeout=45)

    def key(self, *keys):
        self.x(["xdotool", "key", "--delay", "60", *keys], check=True)

    def palette_to(self, query):
        """Ctrl+K, the query typed, Enter: the palette takes the keyboard to that view."""
        lists = len(self.asked("project.list"))
        self.key("ctrl+k")
        wait_for("the palette open (its lists asked)", lambda: len(self.asked("project.list")) > lists, timeout=20)
        bind_keysyms(self.env, query)
        self.x(["xdotool", "type", "--delay", "60", query], check=True)
        self.key("Return")
        self.polls_on()

    def test_ApprovalAndThemeByTab(self):
        self.start_web_ui()
        self.fixture, self.remote, _, session = transfers_test.fixture_session(self.tmp, runtime_rpc)
        op = runtime_rpc("operation.run", {"sessionId": session, "command": "echo kv-window-keyboard", "timeoutSeconds": 30},
                         actor="mcp")
        self.assertEqual(op["status"], "pending")
        self.x(["xdotool", "windowactivate", "--sync", str(self.main_window())], check=True)
        self.polls_on()

        # A second session, for a second command while the first waits (one waits on a session at a time).
        connection = next(x["connectionId"] for x in runtime_rpc("session.list", {}) if x["id"] == session)
        spare = runtime_rpc("session.open", {"connectionId": connection})["id"]

        # The MCP view by the palette: its heading has the keyboard; Tab reaches the command's box,
        # two more "Отклонить" and "Разрешить один раз".
        self.palette_to("MCP")
        self.key("Tab", "Tab", "Tab")
        # A poll draws the list again (a second command came): the button keeps the keyboard.
        other = runtime_rpc("operation.run", {"sessionId": spare, "command": "echo kv-window-other", "timeoutSeconds": 30},
                            actor="mcp")
        self.polls_on()
        self.key("Return")
        wait_for("the approval sent", lambda: {"operationId": op["id"], "allow": True} in self.asked("operation.approve"),
                 timeout=20)
        self.assertNotIn(other["id"], [p["operationId"] for p in self.asked("operation.approve")])

        # The settings by the palette: one Tab reaches the theme select, an arrow changes it.
        themes = [c["args"].get("theme") for c in self.calls("set_window_material")]
        before = themes[-1] if themes else "light"
        self.palette_to("Настройки")
        self.key("Tab", "Down" if before == "light" else "Up")
        other = "dark" if before == "light" else "light"
        wait_for(f"the theme {other} set", lambda: any(c["args"].get("theme") == other for c in self.calls("set_window_material")[len(themes):]),
                 timeout=20)


    # ---- what the page exposes on the accessibility bus

    def start_accessibility(self):
        """The accessibility bus on the case's session bus, the program's page on it, and this
        process its client."""
        self.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=self.env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name in ("NO_AT_BRIDGE", "GTK_A11Y"):
            self.env.pop(name, None)
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        Atspi.init()
        return Atspi

    def find(self, Atspi, match):
        """The first accessible of the desktop for which `match(node)` holds, or None."""
        desktop = Atspi.get_desktop(0)
        todo = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
        while todo:
            node = todo.pop()
            if node is None:
                continue
            try:
                if match(node):
                    return node
                todo += [node.get_child_at_index(i) for i in range(node.get_child_count())]
            except Exception:  # noqa: BLE001  a node gone meanwhile
                continue
        return None

    def find_named(self, Atspi, name):
        return self.find(Atspi, lambda n: n.get_name() == name)

    def last_line_in_sight(self, Atspi, box):
        """Whether `box` has the keyboard and the last character of its text lies inside it on the
        screen."""
        last = Atspi.Text.get_character_extents(box, Atspi.Text.get_character_count(box) - 1, Atspi.CoordType.SCREEN)
        area = Atspi.Component.get_extents(box, Atspi.CoordType.SCREEN)
        inside = area.y <= last.y and last.y + last.height <= area.y + area.height + 1 and last.height > 0
        return {"focused": box.get_state_set().contains(Atspi.StateType.FOCUSED), "last line in sight": inside}

    def tab_to(self, Atspi, box, limit=30):
        """Tab until `box` has the keyboard; how many presses it took."""
        focused = lambda: box.get_state_set().contains(Atspi.StateType.FOCUSED)
        for n in range(1, limit + 1):
            self.key("Tab")
            try:
                wait_for("the keyboard on it", focused, timeout=1)
                return n
            except AssertionError:
                continue
        raise AssertionError(f"{limit} presses of Tab did not reach {box.get_name()}")

    def open_remote_folder(self, Atspi, window):
        """By keyboard: the session's files view, and in it the remote folder by its path, typed into
        the path field."""
        self.x(["xdotool", "windowactivate", "--sync", window], check=True)
        self.polls_on()
        self.palette_to("dt")  # the session's terminal, which takes the keyboard
        self.key("ctrl+shift+m")
        self.palette_to("Открыть раздел Файлы")
        field = wait_for("the path field", lambda: self.find_named(Atspi, "Путь на сервере"), timeout=30)
        self.tab_to(Atspi, field)
        self.key("ctrl+a")
        bind_keysyms(self.env, self.remote)
        self.x(["xdotool", "type", "--delay", "30", self.remote], check=True)
        self.key("Return")

    def test_LongApprovalByKeyboard(self):
        Atspi = self.start_accessibility()
        self.start_web_ui()
        self.fixture, self.remote, _, session = transfers_test.fixture_session(self.tmp, runtime_rpc)
        command = "\n".join(f"echo kv-line-{i}" for i in range(1, 301))
        op = runtime_rpc("operation.run", {"sessionId": session, "command": command, "timeoutSeconds": 30}, actor="mcp")
        self.assertEqual(op["status"], "pending")
        self.x(["xdotool", "windowactivate", "--sync", str(self.main_window())], check=True)
        self.polls_on()
        self.palette_to("MCP")
        box = wait_for("the command's box on the accessibility bus", lambda: self.find_named(Atspi, "Команда агента"),
                       timeout=30)
        self.assertEqual(self.last_line_in_sight(Atspi, box), {"focused": False, "last line in sight": False})
        # From the view's heading the box is the first stop; End takes it to its last line.
        self.assertEqual(self.tab_to(Atspi, box), 1)
        self.key("End")
        wait_for("the last line in sight", lambda: self.last_line_in_sight(Atspi, box)["last line in sight"], timeout=10)
        # Tab goes on to the decision, with the last line still in sight.
        self.key("Tab")
        self.assertEqual(self.last_line_in_sight(Atspi, box), {"focused": False, "last line in sight": True})

    def test_SaveDiffByKeyboard(self):
        """By keyboard: a folder by its path, a file opened and changed whole, and its save diff of 302
        lines read to its end."""
        Atspi = self.start_accessibility()
        self.start_web_ui()
        self.fixture, self.remote, owner, session = transfers_test.fixture_session(self.tmp, runtime_rpc)
        name = "kestrel-deploy-report-2026.log"
        path = os.path.join(self.remote, name)
        with open(path, "w") as f:
            f.write("".join(f"line {i}\n" for i in range(1, 301)))
        os.chown(path, *owner)
        self.open_remote_folder(Atspi, str(self.main_window()))
        row = wait_for("the file's row", lambda: self.find(Atspi, lambda n: (n.get_name() or "").startswith(name)), timeout=30)
        self.tab_to(Atspi, row)
        self.key("Return")
        content = wait_for("the editor", lambda: self.find_named(Atspi, "Содержимое файла"), timeout=30)
        self.tab_to(Atspi, content, limit=30)
        self.key("ctrl+a")
        self.x(["xdotool", "type", "--delay", "60", "x"], check=True)
        self.key("ctrl+s")
        diff = wait_for("the save diff", lambda: self.find_named(Atspi, "Разница перед сохранением"), timeout=30)
        self.tab_to(Atspi, diff, limit=10)
        self.key("End")
        wait_for("the diff's last line in sight", lambda: self.last_line_in_sight(Atspi, diff)["last line in sight"], timeout=10)
        self.key("Escape")

    def test_LongFileNameWholeInANarrowWindow(self):
        """At 1024x700 a 30-character name that needs more than its box in the listing goes on to a
        second line in WebKitGTK, as in Chromium (where the layout suite measures it whole), rather
        than ending in an ellipsis on one: its row stands taller than a short name's, inside the list."""
        Atspi = self.start_accessibility()
        self.start_web_ui()
        self.fixture, self.remote, owner, session = transfers_test.fixture_session(self.tmp, runtime_rpc)
        long_name, short_name = "kestrel-deploy-report-2026.log", "a.log"
        for name in (long_name, short_name):
            path = os.path.join(self.remote, name)
            with open(path, "w") as f:
                f.write("report\n")
            os.chown(path, *owner)
        window = str(self.main_window())
        self.x(["xdotool", "windowsize", "--sync", window, "1024", "700"], check=True)
        self.open_remote_folder(Atspi, window)

        def row(name):
            return wait_for(f"the row of {name}", lambda: self.find(Atspi, lambda n: n.get_role_name() == "push button"
                                                                     and (n.get_name() or "").startswith(name + " ")), timeout=30)

        def box(node):
            e = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
            return e.x, e.y, e.width, e.height

        long_row, short_row = row(long_name), row(short_name)
        lx, ly, lw, lh = box(long_row)
        _, _, _, sh = box(short_row)
        px, py, pw, ph = box(long_row.get_parent())
        self.assertGreater(lh, sh * 1.3, ("the long name's row", box(long_row), "the short one's", box(short_row)))
        self.assertTrue(px <= lx and lx + lw <= px + pw and py <= ly and ly + lh <= py + ph, (box(long_row), (px, py, pw, ph)))

    def live_text(self, Atspi):
        """The live region's attributes and the texts it holds."""
        region = self.find(Atspi, lambda n: n.get_attributes().get("id") == "toasts")
        texts = []
        for i in range(region.get_child_count()):
            child = region.get_child_at_index(i)
            texts.append(Atspi.Text.get_text(child, 0, Atspi.Text.get_character_count(child)))
        return region.get_attributes().get("live"), texts

    def test_SessionEndToldByTheLiveRegion(self):
        Atspi = self.start_accessibility()
        self.start_web_ui()
        self.fixture, self.remote, _, session = transfers_test.fixture_session(self.tmp, runtime_rpc)
        self.x(["xdotool", "windowactivate", "--sync", str(self.main_window())], check=True)
        self.polls_on()
        self.palette_to("dt")  # the session's terminal, which takes the keyboard
        self.x(["xdotool", "type", "--delay", "60", "exit"], check=True)
        self.key("Return")
        told = wait_for("the live region told", lambda: "Сессия dt завершена." in self.live_text(Atspi)[1] and self.live_text(Atspi),
                        timeout=30)
        self.assertEqual(told, ("polite", ["Сессия dt завершена."]))


    def test_AgentsRunbookShownWithMarksAndLinesBeforeItRuns(self):
        Atspi = self.start_accessibility()
        self.start_web_ui()
        self.fixture, self.remote, _, session = transfers_test.fixture_session(self.tmp, runtime_rpc)
        connection = next(x["connectionId"] for x in runtime_rpc("session.list", {}) if x["id"] == session)
        # Saved by an agent: a reversed first line, 41 blank lines, then a second command.
        command = "echo check\u202e; echo done" + "\n" * 41 + "echo SECOND-COMMAND"
        runtime_rpc("project.upsert", {
            "id": "", "name": "Агентский", "description": "", "revision": 0,
            "nodes": [{"id": "node_a", "kind": "server", "connectionId": connection, "title": "", "role": "", "notes": "",
                       "x": 70, "y": 80}],
            "edges": [], "groups": [],
            "runbooks": [{"id": "runbook_agent", "name": "Проверка", "description": "", "command": command,
                          "connectionIds": [connection], "parameters": []}],
        }, actor="mcp")
        self.x(["xdotool", "windowactivate", "--sync", str(self.main_window())], check=True)
        self.polls_on()
        self.palette_to("Агентский")
        for name in ("Сценарии", "Запустить", "Показать команду"):
            control = wait_for(f"the control {name}", lambda n=name: self.find(
                Atspi, lambda x: x.get_name() == n and x.get_role_name() in ("push button", "page tab")), timeout=30)
            self.tab_to(Atspi, control, limit=40)
            self.key("Return")
        box = wait_for("the runbook's command", lambda: self.find_named(Atspi, "Команда сценария"), timeout=30)
        shown = Atspi.Text.get_text(box, 0, Atspi.Text.get_character_count(box))
        self.assertEqual(shown, "echo check<U+202E>; echo done" + "\n" * 41 + "echo SECOND-COMMAND")
        lines = self.find(Atspi, lambda x: x.get_text_iface() is not None and Atspi.Text.get_text(x, 0, 9) == "Команда: ")
        self.assertEqual(Atspi.Text.get_text(lines, 0, Atspi.Text.get_character_count(lines)),
                         "Команда: 42 строки · есть невидимые и управляющие символы, они показаны кодами")
        self.assertEqual(self.asked("operation.run"), [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    known, rest = parser.parse_known_args()
    window_smoke_test.APP = os.path.abspath(known.app)
    unittest.main(argv=[sys.argv[0], *rest])
