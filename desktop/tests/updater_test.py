"""The updater through the driver against a signed HTTPS feed on 127.0.0.1:443 in a network
namespace of this test's own; keys, packages and signatures made with minisign."""
import base64
import json
import os
import queue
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

from update_feed import UpdateFeed  # noqa: E402

APP = None
VERSION = "0.2.0"
PKG_PATH = f"/downloads/v/{VERSION}/Kestrelvane_{VERSION}_x64-setup.exe"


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

    def tearDown(self):
        self.feed.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def sign(self, data, comment=None, legacy=False, key="k"):
        path = f"{self.tmp}/pkg"
        with open(path, "wb") as f:
            f.write(data)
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

    # Starts the driver; send() writes a call, wait() reads lines until one matches.
    def start(self):
        args = ["--update-host", "127.0.0.1", "--update-key", self.key, "--update-ca", self.ca, "--"]
        self.proc = subprocess.Popen([os.path.join(APP, "kestrelvane-desktop-driver"), *args], env=self.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(json.loads(l)) for l in self.proc.stdout],
                         daemon=True).start()
        self.next_id = 0
        self.seen = []

    def send(self, cmd, args=None):
        self.next_id += 1
        self.proc.stdin.write((json.dumps({"id": self.next_id, "window": "main", "cmd": cmd,
                                           "args": args or {}}) + "\n").encode())
        self.proc.stdin.flush()
        return self.wait(lambda o, i=self.next_id: o.get("id") == i)

    def wait(self, match, timeout=45):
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

    def state(self, name):
        return self.wait(lambda o: o.get("event") == "kestrelvane-update-status" and o["payload"]["state"] == name)

    def stop(self):
        self.proc.stdin.close()
        self.assertEqual(self.proc.wait(timeout=30), 0)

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

    def test_AutomaticCheckAfterStart(self):
        self.publish()
        self.start()
        self.state("ready")  # 30 s after start, without any call
        self.assertEqual(self.events(), ["checking", "available", "downloading", "ready"])
        self.assertEqual(self.send("update_status")["ok"]["state"], "ready")
        self.stop()


if __name__ == "__main__":
    if "--app" in sys.argv:
        i = sys.argv.index("--app")
        APP = sys.argv[i + 1]
        del sys.argv[i:i + 2]
    unittest.main()
