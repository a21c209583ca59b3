#!/usr/bin/env python3
"""Server links through kestrelvane-desktop-driver: the first start's arguments (the driver's ARGs)
and second starts ({"secondStart": argv}) queued, announced to "main" and taken with
take_pending_server_imports.

Run under isolate.sh: isolate.sh python3 server_links_test.py --app <staged app folder> [ServerLinksTest.test_<case>]"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

APP = ""
PORT = "Порт должен быть числом от 1 до 65535."
HOST = "Укажите корректный DNS-адрес, IPv4 или IPv6 без порта."
PARAMS = "Некорректные параметры ссылки."
REPEATED = "Параметры ссылки не должны повторяться."
UNSUPPORTED = "Неподдерживаемая ссылка Kestrelvane."
FIELD = "Поле сервера пустое или превышает допустимую длину."
MISSING = "В ссылке отсутствует обязательное поле сервера."
TAKE = {"cmd": "take_pending_server_imports"}
SHOW = [{"shell": op, "window": "main"} for op in ("unminimize", "show", "focus")]
PENDING = {"event": "server-import-pending", "target": "main", "payload": None}


def link(query, head="kestrelvane://add-server?"):
    return head + query


def base(**over):
    fields = {"v": "1", "name": "web", "host": "h.example", "user": "root"}
    fields.update(over)
    return link("&".join(f"{k}={v}" for k, v in fields.items() if v is not None))


def server(name="web", host="h.example", port=22, user="root", group="Harrowmerle"):
    return {"server": {"name": name, "host": host, "port": port, "user": user, "group": group}}


def error(message):
    return {"error": {"code": "INVALID_SERVER_LINK", "message": message}}


class ServerLinksTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kv-links-")
        self.env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.tmp, "data"))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    # Runs the driver with `args` as the first start's arguments and `lines` as input; returns
    # every output line.
    def drive(self, args, lines):
        data = "".join(json.dumps(l) + "\n" for l in lines).encode()
        proc = subprocess.run([os.path.join(APP, "kestrelvane-desktop-driver"), "--", *args], input=data,
                              capture_output=True, env=self.env, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return [json.loads(l) for l in proc.stdout.decode().splitlines()]

    def take(self, args):
        out = self.drive(args, [dict(id=0, **TAKE)])
        reply = [o for o in out if o.get("id") == 0]
        self.assertEqual(len(reply), 1, out)
        return reply[0]["ok"]

    def test_LinkRecordsAndRefusals(self):
        name100 = "ж" * 50
        cases = [
            (base(), server()),
            ("KESTRELVANE://ADD-SERVER?v=1&name=web&host=h.example&user=root", server()),
            ("KestrelVane://Add-Server?host=h.example&user=root&v=1&name=web", server()),
            (base(port="2222", group="Prod"), server(port=2222, group="Prod")),
            (base(port="022"), server(port=22)),
            (base(port="65535"), server(port=65535)),
            (base(port="0"), error(PORT)),
            (base(port="65536"), error(PORT)),
            (base(port=" 22"), error(PORT)),
            (base(port="+22"), error(PORT)),
            (base(port="%2B22"), error(PORT)),
            (base(port=""), error(PORT)),
            (base(port="99999999999999999999"), error(PORT)),
            (base(host="[::1]"), server(host="::1")),
            (base(host="::1"), server(host="::1")),
            (base(host="[2001:DB8:0:0:0:0:0:1]"), server(host="2001:db8::1")),
            (base(host="1.2.3.4"), server(host="1.2.3.4")),
            (base(host="[127.0.0.1]"), error(HOST)),
            (base(host="h:22"), error(HOST)),
            (base(host="a@h"), error(HOST)),
            (base(host="[::1]:22"), error(HOST)),
            (base(host="::1]"), error(HOST)),
            (base(host="EXAMPLE.com."), server(host="example.com")),
            (base(host="Bücher.example"), server(host="xn--bcher-kva.example")),
            (base(host="B%C3%BCcher.example"), server(host="xn--bcher-kva.example")),
            (base(host="+h.example%20"), server()),
            (base(host="a%20b.example"), error(HOST)),
            (base(host="%25"), error(HOST)),
            (base(host="-a.example"), error(HOST)),
            (base(host="a_b.example"), error(HOST)),
            (base(host="a..example"), error(HOST)),
            (base(host="x" * 64 + ".example"), error(HOST)),
            # Names the resolver reads as addresses: shown as a name, reached as 127.0.0.1 or 8.0.0.1.
            (base(host="2130706433"), error(HOST)),
            (base(host="127.1"), error(HOST)),
            (base(host="0x7f.1"), error(HOST)),
            (base(host="010.0.0.1"), error(HOST)),
            (base(host="0X7F"), error(HOST)),
            (base(host="1.example"), server(host="1.example")),
            (base(host="example.0xyz"), server(host="example.0xyz")),
            (base(name="+My%20Server+"), server(name="My Server")),
            (base(name="%E2%80%83web%E3%80%80"), server(name="web")),
            (base(name="a%23b"), server(name="a#b")),
            (base(name=name100), server(name=name100)),
            (base(name=name100 + "x"), error(FIELD)),
            (base(name="+++"), error(FIELD)),
            (base(user="u" * 65), error(FIELD)),
            (base(group="g" * 65), error(FIELD)),
            (base(name=None), error(MISSING)),
            (base(host=None), error(MISSING)),
            (base(user=None), error(MISSING)),
            (base() + "&", error(PARAMS)),
            (base().replace("&", "&&", 1), error(PARAMS)),
            (link(""), error(PARAMS)),
            (base() + "&name", error(PARAMS)),
            (base() + "&n%61me=x", error(REPEATED)),
            (base() + "&v=1", error(REPEATED)),
            (base() + "#x", error(UNSUPPORTED)),
            (base(v=None), error("Эта версия ссылки не поддерживается.")),
            (base(v="2"), error("Эта версия ссылки не поддерживается.")),
            (base() + "&Name=x", error("Ссылка содержит неподдерживаемый параметр.")),
            (base(name="%zz"), error("Некорректное кодирование ссылки.")),
            (base(name="a%2"), error("Некорректное кодирование ссылки.")),
            (base(name="%ff"), error("Ссылка должна содержать корректный UTF-8.")),
            (base(name="%01"), error("Управляющие символы в ссылке запрещены.")),
            (base(name="%C2%85"), error("Управляющие символы в ссылке запрещены.")),
            (base(name="\u0085"), error("Ссылка слишком длинная или содержит управляющие символы.")),
            (base(name="a" * 4096), error("Ссылка слишком длинная или содержит управляющие символы.")),
            ("kestrelvane:add-server?v=1", error("Некорректная ссылка Kestrelvane.")),
            ("kestrelvane:x://add-server?v=1", error(UNSUPPORTED)),
            ("kestrelvane://add-server", error("В ссылке отсутствуют параметры сервера.")),
            ("kestrelvane://add-server/?v=1", error("Неподдерживаемое действие ссылки Kestrelvane.")),
            ("kestrelvane://remove-server?v=1", error("Неподдерживаемое действие ссылки Kestrelvane.")),
        ]
        for start in range(0, len(cases), 16):
            chunk = cases[start:start + 16]
            got = self.take([c[0] for c in chunk])
            self.assertEqual(got["dropped"], 0)
            for (text, want), entry in zip(chunk, got["entries"]):
                self.assertEqual(entry, want, text)
            self.assertEqual(len(got["entries"]), len(chunk))

    def test_ArgumentLimitAndQueueBound(self):
        # Every argument counts toward the 16, links or not; empty ones and others are skipped.
        args = ["", "--flag", "kestrelvane", "https://x"] + [base(name=f"n{i}") for i in range(16)]
        got = self.take(args)
        self.assertEqual([e["server"]["name"] for e in got["entries"]], [f"n{i}" for i in range(12)])
        self.assertEqual(got["dropped"], 0)
        # 17 links over two starts: 16 queued, 1 dropped; the take empties the queue.
        first = [base(name=f"a{i}") for i in range(10)]
        second = ["/usr/bin/kestrelvane-desktop"] + [base(name=f"b{i}") for i in range(7)]
        out = self.drive(first, [{"secondStart": second}, dict(id=0, **TAKE), dict(id=1, **TAKE)])
        replies = {o["id"]: o["ok"] for o in out if "id" in o}
        self.assertEqual([e["server"]["name"] for e in replies[0]["entries"]],
                         [f"a{i}" for i in range(10)] + [f"b{i}" for i in range(6)])
        self.assertEqual(replies[0]["dropped"], 1)
        self.assertEqual(replies[1], {"entries": [], "dropped": 0})

    def test_ReadyAnnouncesFirstStartLinks(self):
        out = self.drive([base(), "kestrelvane:bad"], [])
        self.assertEqual(out, SHOW + [PENDING], "announced once, after main was brought forward")
        self.assertEqual(self.drive(["--x", "https://h"], []), [], "nothing waits: nothing shown, nothing sent")

    def test_SecondStarts(self):
        prog = "/usr/bin/kestrelvane-desktop"
        out = self.drive([], [
            {"secondStart": [prog]},
            {"secondStart": [prog, base(name="late")]},
            dict(id=0, **TAKE),
            {"secondStart": [prog, "--other"]},
        ])
        handled = {"secondStart": "handled"}
        self.assertEqual(out, SHOW + [handled] + SHOW + SHOW + [PENDING, handled] +
                         [{"id": 0, "ok": {"entries": [server(name="late")], "dropped": 0}}] + SHOW + [handled])
        # Without a window "main" nothing is shown or announced; the links wait for the next take.
        out = self.drive([], [
            {"windowEvent": {"window": "main", "kind": "destroyed"}},
            {"secondStart": [prog, base(name="unseen")]},
            dict(id=0, **TAKE),
        ])
        self.assertEqual(out, [handled, {"id": 0, "ok": {"entries": [server(name="unseen")], "dropped": 0}}])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    opts, rest = parser.parse_known_args()
    APP = opts.app
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
