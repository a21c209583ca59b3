#!/usr/bin/python3
"""The web UI by keyboard alone in the real WebKitGTK window (kestrelvane-desktop under Xvfb and
openbox, as window_smoke_test.py runs it, but with the web UI itself, not the shell's own page):
keys through xdotool, and what the page did read from the shell's trace of its calls. A command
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

        # The MCP view by the palette: its heading has the keyboard; Tab, Tab reach "Разрешить один раз".
        self.palette_to("MCP")
        self.key("Tab", "Tab")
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


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    known, rest = parser.parse_known_args()
    window_smoke_test.APP = os.path.abspath(known.app)
    unittest.main(argv=[sys.argv[0], *rest])
