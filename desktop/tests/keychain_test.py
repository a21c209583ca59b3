#!/usr/bin/env python3
"""kestrelvane-desktop --credential-keychain against gnome-keyring's Secret Service on a session bus
of its own, with secret-tool reading what the program stored.

Run under isolate.sh (private /tmp and HOME):
    isolate.sh python3 keychain_test.py --app <staged app folder> [KeychainTest.test_<case>]
The test starts its own dbus-daemon and an unlocked gnome-keyring-daemon and ends both by their ids."""
import argparse
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

APP = ""
SCHEMA = "com.harrowmerle.kestrelvane.vault.v1"
# What the windowed program says when it has no display to open.
NO_DISPLAY = "Kestrelvane could not start: cannot open the display\n"
EMPTY_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def stop(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Bus:
    """A private session bus, optionally with gnome-keyring's Secret Service on it."""

    def __init__(self, root, keyring=True):
        self.root = root
        self.env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_RUNTIME_DIR=os.path.join(root, "run"))
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(k, None)
        os.makedirs(self.env["HOME"], exist_ok=True)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        config = ["--session"]
        if not keyring:
            # No service files, so that the bus cannot start a Secret Service on demand.
            path = os.path.join(root, "bus.conf")
            with open(path, "w") as f:
                f.write(EMPTY_BUS_CONFIG % self.env["XDG_RUNTIME_DIR"])
            config = ["--config-file=" + path]
        self.bus = subprocess.Popen(["dbus-daemon", *config, "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().decode().strip()
        self.keyring = None
        if keyring:
            self.keyring = subprocess.Popen(
                ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
            self.keyring.stdin.write(b"pw")
            self.keyring.stdin.close()
            self.wait_for_name("org.freedesktop.secrets")

    def wait_for_name(self, name):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                  "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                                 capture_output=True, env=self.env, timeout=10).stdout
            if b"boolean true" in out:
                return
            time.sleep(0.05)
        raise AssertionError(name + " did not appear on the bus")

    def close(self):
        stop(self.keyring)
        stop(self.bus)
        self.bus.stdout.close()


class KeychainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kv-keychain-")
        cls.bus = Bus(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.bus.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_program(self, args, data, env=None, timeout=30):
        proc = subprocess.run([os.path.join(APP, "kestrelvane-desktop"), *args], input=data, capture_output=True,
                              env=env or self.bus.env, timeout=timeout)
        return proc.returncode, proc.stdout, proc.stderr

    # One request: exit 0, exactly one line, nothing on standard error. Returns the decoded answer.
    def keychain(self, request, env=None, args=("--credential-keychain",)):
        data = request if isinstance(request, bytes) else json.dumps(request).encode()
        rc, out, err = self.run_program(args, data, env)
        self.assertEqual((rc, err), (0, b""), request)
        self.assertTrue(out.endswith(b"\n") and out.count(b"\n") == 1, out)
        self.assertNotIn(b" ", out)
        return json.loads(out)

    def secret_tool(self, *args, data=None):
        return subprocess.run(["secret-tool", *args], input=data, capture_output=True, env=self.bus.env, timeout=30)

    def test_RoundTripAndSecretTool(self):
        acc = "vault-Account_1"
        self.assertEqual(self.keychain({"action": "get", "account": acc}), {"error": "KEYCHAIN_NOT_FOUND"})
        first, second = os.urandom(32), os.urandom(32)
        self.assertEqual(self.keychain({"action": "set", "account": acc, "value": b64url(first)}), {"ok": True})
        self.assertEqual(self.keychain({"action": "get", "account": acc}), {"value": b64url(first)})
        self.assertEqual(self.secret_tool("lookup", "xdg:schema", SCHEMA, "account", acc).stdout, first)
        # A second set replaces the item rather than adding one.
        self.assertEqual(self.keychain({"value": b64url(second), "account": acc, "action": "set"}), {"ok": True})
        self.assertEqual(self.keychain({"action": "get", "account": acc}), {"value": b64url(second)})
        found = self.secret_tool("search", "--all", "xdg:schema", SCHEMA, "account", acc).stdout.decode(errors="replace")
        self.assertEqual(len([l for l in found.splitlines() if l.startswith("[/")]), 1, found)
        # Another account is another item.
        self.assertEqual(self.keychain({"action": "get", "account": acc + "x"}), {"error": "KEYCHAIN_NOT_FOUND"})
        for _ in range(2):
            self.assertEqual(self.keychain({"action": "delete", "account": acc}), {"ok": True})
        self.assertEqual(self.keychain({"action": "get", "account": acc}), {"error": "KEYCHAIN_NOT_FOUND"})
        self.assertEqual(self.secret_tool("lookup", "xdg:schema", SCHEMA, "account", acc).returncode, 1)

    def test_AccountRules(self):
        key = b64url(os.urandom(32))
        longest = ("aZ09_-" * 22)[:128]
        self.assertEqual(self.keychain({"action": "set", "account": longest, "value": key}), {"ok": True})
        self.assertEqual(self.keychain({"action": "get", "account": longest}), {"value": key})
        self.assertEqual(self.keychain({"action": "delete", "account": longest}), {"ok": True})
        for account in [longest + "a", "", "a.b", "a b", "ä", "a\n", "a/b", "*"]:
            for action in ("get", "delete"):
                self.assertEqual(self.keychain({"action": action, "account": account}),
                                 {"error": "KEYCHAIN_INVALID_REQUEST"}, (action, account))
            self.assertEqual(self.keychain({"action": "set", "account": account, "value": key}),
                             {"error": "KEYCHAIN_INVALID_REQUEST"}, account)

    def test_ValueRules(self):
        key = os.urandom(32)
        text = b64url(key)
        # The last of 43 characters carries 2 unused bits; "B" = 000001 sets one of them.
        last = text[:42] + "B"
        cases = [
            (text + "=", "KEYCHAIN_INVALID_VALUE"),
            (last, "KEYCHAIN_INVALID_VALUE"),
            (text[:42], "KEYCHAIN_INVALID_VALUE"),
            (b64url(os.urandom(33)), "KEYCHAIN_INVALID_VALUE"),
            (b64url(os.urandom(31)), "KEYCHAIN_INVALID_VALUE"),
            (base64.b64encode(b"\xfb" * 32).decode().rstrip("="), "KEYCHAIN_INVALID_VALUE"),  # + and /
            ("", "KEYCHAIN_INVALID_VALUE"),
            (text[:21] + " " + text[22:], "KEYCHAIN_INVALID_VALUE"),
            (None, "KEYCHAIN_INVALID_REQUEST"),
            (5, "KEYCHAIN_INVALID_REQUEST"),
        ]
        for value, code in cases:
            self.assertEqual(self.keychain({"action": "set", "account": "v", "value": value}), {"error": code}, value)
        self.assertEqual(self.keychain({"action": "set", "account": "v"}), {"error": "KEYCHAIN_INVALID_REQUEST"})
        self.assertEqual(self.keychain({"action": "get", "account": "v"}), {"error": "KEYCHAIN_NOT_FOUND"},
                         "no refused set stored anything")
        # get and delete: a null value is no value, any text is refused.
        self.assertEqual(self.keychain({"action": "get", "account": "v", "value": None}), {"error": "KEYCHAIN_NOT_FOUND"})
        self.assertEqual(self.keychain({"action": "delete", "account": "v", "value": None}), {"ok": True})
        for action in ("get", "delete"):
            for value in (text, ""):
                self.assertEqual(self.keychain({"action": action, "account": "v", "value": value}),
                                 {"error": "KEYCHAIN_INVALID_REQUEST"}, (action, value))
        # JSON escapes in the value are decoded before base64url.
        escaped = '{"action":"set","account":"v","value":"\\u00' + format(ord(text[0]), "x") + text[1:] + '"}'
        self.assertEqual(self.keychain(escaped.encode()), {"ok": True})
        self.assertEqual(self.keychain({"action": "get", "account": "v"}), {"value": text})
        self.assertEqual(self.keychain({"action": "delete", "account": "v"}), {"ok": True})

    def test_RequestForms(self):
        key = b64url(os.urandom(32))
        good = [
            b'["get","f",null]',
            b' \t\r\n{"account":"f","action":"get"} \n',
            b'{"action":{"get":null},"account":"f"}',
            b'[{"get" : null}, "f", null]',
            b'{"action":"\\u0067et","\\u0061ccount":"f"}',
        ]
        for data in good:
            self.assertEqual(self.keychain(data), {"error": "KEYCHAIN_NOT_FOUND"}, data)
        self.assertEqual(self.keychain(('["set","f","%s"]' % key).encode()), {"ok": True})
        self.assertEqual(self.keychain(b'{"action":{"get":null},"account":"f"}'), {"value": key})
        self.assertEqual(self.keychain(b'["delete","f",null]'), {"ok": True})
        bad = [
            b'', b' ', b'null', b'"get"', b'{}', b'[]',
            b'{"action":"GET","account":"f"}',
            b'{"action":"get","account":"f","extra":1}',
            b'{"action":"get","account":"f","account":"f"}',
            b'{"action":"get","action":"get","account":"f"}',
            b'{"action":"get","account":"f","value":null,"value":null}',
            b'{"action":"get","account":"f"}x',
            b'{"action":"get","account":"f"}{}',
            b'{"action":"get","account":"f",}',
            b'{"action":"get"}',
            b'{"account":"f"}',
            b'{"action":"get","account":5}',
            b'{"action":"get","account":"f","value":false}',
            b'{"action":{"get":1},"account":"f"}',
            b'{"action":{"get":null,"set":null},"account":"f"}',
            b'{"action":{"GET":null},"account":"f"}',
            b'["get","f"]',
            b'["get","f",null,null]',
            b'{"action":"get","account":"f\x01"}',
            b'{"action":"get","account":"\xff"}',
            b'{"action":"get","account":"\\ud800"}',
            b'{"action":"get","account":"f"',
            b'\xef\xbb\xbf{"action":"get","account":"f"}',
        ]
        for data in bad:
            self.assertEqual(self.keychain(data), {"error": "KEYCHAIN_INVALID_REQUEST"}, data)

    def test_InputBound(self):
        request = b'{"action":"get","account":"bound"}'
        self.assertEqual(self.keychain(request.ljust(16384)), {"error": "KEYCHAIN_NOT_FOUND"})
        self.assertEqual(self.keychain(request.ljust(16385)), {"error": "KEYCHAIN_INVALID_REQUEST"})
        self.assertEqual(self.keychain(request.ljust(4 << 20)), {"error": "KEYCHAIN_INVALID_REQUEST"})

    def test_CommandLine(self):
        # Further arguments: answered at once, standard input never read (it stays open here).
        proc = subprocess.Popen([os.path.join(APP, "kestrelvane-desktop"), "--credential-keychain", "x"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.bus.env)
        try:
            out, err = proc.communicate(timeout=20)
        finally:
            proc.kill()
            proc.wait()
        self.assertEqual((proc.returncode, out, err), (0, b'{"error":"KEYCHAIN_INVALID_REQUEST"}\n', b""))
        # The flag in another letter case, or not in second place, is the windowed program: with no
        # display it fails to start and never answers a keychain request.
        request = b'{"action":"get","account":"f"}'
        env = {k: v for k, v in self.bus.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        for args in (["--Credential-Keychain"], ["x", "--credential-keychain"], ["--credential-keychain=1"], []):
            rc, out, err = self.run_program(args, request, env)
            self.assertEqual((rc, out), (101, b""), args)
            self.assertTrue(err.decode().endswith(NO_DISPLAY), (args, err))

    def test_ForeignItemLength(self):
        for account, secret in (("short", os.urandom(31)), ("long", os.urandom(33)), ("text", b"password")):
            stored = self.secret_tool("store", "--label", "other", "xdg:schema", SCHEMA, "account", account, data=secret)
            self.assertEqual(stored.returncode, 0, stored.stderr)
            self.assertEqual(self.keychain({"action": "get", "account": account}), {"error": "KEYCHAIN_INVALID_VALUE"})
            self.assertEqual(self.keychain({"action": "delete", "account": account}), {"ok": True})

    def test_NoSecretService(self):
        key = b64url(os.urandom(32))
        run = os.path.join(self.tmp, "empty-run")
        os.makedirs(run, mode=0o700, exist_ok=True)
        # No session bus at all.
        env = {k: v for k, v in self.bus.env.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        env["XDG_RUNTIME_DIR"] = run
        # A bus on which nobody serves secrets, and nothing can be started for them.
        empty = Bus(os.path.join(self.tmp, "empty-bus"), keyring=False)
        try:
            for e in (env, empty.env):
                for request in ({"action": "get", "account": "u"}, {"action": "set", "account": "u", "value": key},
                                {"action": "delete", "account": "u"}):
                    start = time.monotonic()
                    self.assertEqual(self.keychain(request, env=e), {"error": "KEYCHAIN_UNAVAILABLE"}, request)
                    self.assertLess(time.monotonic() - start, 20)
        finally:
            empty.close()

    def test_SilentServiceIsBounded(self):
        # A Secret Service that takes every call and never answers: get gives up at its own 9 s
        # deadline, before the runtime's 10 s, and answers unavailable.
        bus = Bus(os.path.join(self.tmp, "silent-bus"), keyring=False)
        # Debian's own Python, which python3-dbus belongs to.
        owner = subprocess.Popen(["/usr/bin/python3", "-c", SILENT_SERVICE], stdout=subprocess.PIPE, env=bus.env)
        try:
            self.assertEqual(owner.stdout.readline(), b"owned\n")
            start = time.monotonic()
            self.assertEqual(self.keychain({"action": "get", "account": "s"}, env=bus.env),
                             {"error": "KEYCHAIN_UNAVAILABLE"})
            self.assertGreater(time.monotonic() - start, 8.5, "it waited for the service until the deadline")
        finally:
            stop(owner)
            owner.stdout.close()
            bus.close()

    def test_ClosedStandardStreamsBecomeTheNullDevice(self):
        # Started with standard output (and error) closed, the mode must not let a descriptor it
        # opens take their numbers: the answer line would go into it. Looked at while a get
        # waits for a Secret Service that never answers.
        bus = Bus(os.path.join(self.tmp, "streams-bus"), keyring=False)
        owner = subprocess.Popen(["/usr/bin/python3", "-c", SILENT_SERVICE], stdout=subprocess.PIPE, env=bus.env)
        try:
            self.assertEqual(owner.stdout.readline(), b"owned\n")
            for closed in ((1,), (1, 2)):
                with self.subTest(closed=closed):
                    proc = subprocess.Popen([os.path.join(APP, "kestrelvane-desktop"), "--credential-keychain"],
                                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, env=bus.env,
                                            preexec_fn=lambda: [os.close(fd) for fd in closed])
                    try:
                        proc.stdin.write(b'{"action":"get","account":"streams"}')
                        proc.stdin.close()
                        fds = f"/proc/{proc.pid}/fd"
                        # Waiting on the bus: its socket is open.
                        deadline = time.monotonic() + 5
                        while time.monotonic() < deadline:
                            links = fd_links(fds)
                            if any(v.startswith("socket:") for v in links.values()):
                                break
                            time.sleep(0.02)
                        self.assertTrue(any(v.startswith("socket:") for v in links.values()), links)
                        self.assertEqual([links.get(fd) for fd in (1, 2)], ["/dev/null", "/dev/null"], links)
                    finally:
                        proc.kill()
                        proc.wait()
        finally:
            stop(owner)
            owner.stdout.close()
            bus.close()


def fd_links(fds):
    """What each open descriptor of a process names; one closed between the listing and its read
    (the program is still starting) is left out, and the next look sees it again if it is back."""
    links = {}
    for n in os.listdir(fds):
        try:
            links[int(n)] = os.readlink(os.path.join(fds, n))
        except FileNotFoundError:
            pass
    return links


SILENT_SERVICE = """
import time, dbus
dbus.SessionBus().request_name("org.freedesktop.secrets")
print("owned", flush=True)
time.sleep(120)
"""


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    opts, rest = parser.parse_known_args()
    APP = opts.app
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
