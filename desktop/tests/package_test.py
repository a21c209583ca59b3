#!/usr/bin/python3
"""The program as a user gets it: `cmake --install`, the release package scripts/package.sh makes and
what running it installs, scripts/run.sh, a kestrelvane: link opened through gio reaching the
installed program, and an update from the signed HTTPS feed through the real runtime's handshake.

Run under isolate.sh (private socket folders, scratch HOME and TMPDIR):
    isolate.sh /usr/bin/python3 package_test.py --build <test build tree> [PackageTest.test_<case>]
The update case builds the same program with a higher version in build-package-next beside <build>."""
import argparse
import base64
import hashlib
import json
import os
import pwd
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
from real_program import socket_path, start_openbox, start_xvfb, wait_for, write_no_automatic_updates  # noqa: E402
sys.path.insert(0, HERE)
from window_smoke_test import WindowSmokeTest, alive  # noqa: E402
from installer_test import installed_files  # noqa: E402

BUILD = ""
VERSION = "0.1.19"
NEXT = "0.1.20"
APP_FILES = ["binaries/kestrelvane-mcp", "binaries/kestrelvane-runtime", "icons/128x128/kestrelvane.png",
             "icons/256x256/kestrelvane.png", "icons/32x32/kestrelvane.png", "icons/48x48/kestrelvane.png",
             "icons/kestrelvane.png", "kestrelvane-desktop", "lib/kestrelvane-window.so"]
ENTRY = "com.harrowmerle.kestrelvane.desktop"
LINK = "kestrelvane://add-server?v=1&name=a&host=h&port=22&user=u&group=g"
LINK_ENTRY = {"server": {"name": "a", "host": "h", "port": 22, "user": "u", "group": "g"}}


def needs_test_build(case):
    """Marks a case that needs a test build (KV_TEST_HOOKS, the program's drive hooks); the build
    registers it only there."""
    return case


def tree(folder):
    """{relative path: sha256} of every file below `folder` (links as "-> target")."""
    out = {}
    for base, dirs, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            rel = os.path.relpath(path, folder)
            if os.path.islink(path):
                out[rel] = "-> " + os.readlink(path)
            else:
                with open(path, "rb") as f:
                    out[rel] = hashlib.sha256(f.read()).hexdigest()
    return out


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def processes_of(program):
    """Live processes whose executable is `program`."""
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") == program and alive(int(pid)):
                out.append(int(pid))
        except OSError:
            pass
    return out


class PackageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kv-package-")
        self.home = os.environ["HOME"]
        self.procs = []
        self.drive_fd = None
        self.env = dict(os.environ, LC_ALL="C.UTF-8")
        for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(k, None)
        self.data_dir = os.path.join(self.home, ".local", "share", "com.harrowmerle.kestrelvane")
        self.installed = os.path.join(self.home, ".local", "lib", "kestrelvane")

    def tearDown(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for program in (os.path.join(self.installed, "kestrelvane-desktop"),
                        os.path.join(self.installed, "binaries", "kestrelvane-runtime")):
            for pid in processes_of(program):
                os.kill(pid, signal.SIGKILL)
        if self.drive_fd is not None:
            os.close(self.drive_fd)
        shutil.rmtree(self.tmp, ignore_errors=True)

    # The window tests' helpers: processes ended with the case, the trace, the page's notes, a call
    # the page makes through the drive FIFO.
    spawn = WindowSmokeTest.spawn
    trace = WindowSmokeTest.trace
    notes = WindowSmokeTest.notes
    invoke = WindowSmokeTest.invoke

    def run_ok(self, argv, **kw):
        r = subprocess.run(argv, capture_output=True, text=True, timeout=kw.pop("timeout", 600), **kw)
        self.assertEqual(r.returncode, 0, f"{argv}: {r.stdout[-2000:]}{r.stderr[-4000:]}")
        return r

    def make_key(self):
        key = os.path.join(self.tmp, "release")
        if not os.path.exists(key + ".key"):
            self.run_ok(["minisign", "-G", "-W", "-p", key + ".pub", "-s", key + ".key"], stdin=subprocess.DEVNULL)
        return key

    def package(self, build, out, key=None, env=None):
        argv = [os.path.join(ROOT, "scripts", "package.sh"), "--build-dir", build, "--out", out]
        if key:
            argv += ["--secret-key", key + ".key"]
        return self.run_ok(argv, timeout=3000, env=env)

    def install(self, package, *args, env=None):
        return subprocess.run([package, *args], env=env or self.env, capture_output=True, text=True, timeout=120)

    def check_entry(self, share, program):
        entry = os.path.join(share, "applications", ENTRY)
        r = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True, timeout=20)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        with open(entry) as f:
            lines = f.read().splitlines()
        return [l for l in lines if l.split("=", 1)[0] in ("Exec", "MimeType", "StartupWMClass", "Icon")]

    def check_app(self, folder):
        self.assertEqual(sorted(tree(folder)), APP_FILES)
        for rel in APP_FILES:
            self.assertFalse(os.path.islink(os.path.join(folder, rel)), rel)
        for rel in ("kestrelvane-desktop", "binaries/kestrelvane-runtime", "binaries/kestrelvane-mcp"):
            self.assertTrue(os.access(os.path.join(folder, rel), os.X_OK), rel)

    # ---- cmake --install

    def test_CmakeInstallLayout(self):
        user = os.path.join(self.home, ".local")
        system = os.path.join(self.tmp, "root")  # DESTDIR of a system prefix
        spaced = os.path.join(self.tmp, "my apps")
        # The user's icon theme has an index (as a desktop's own themes do), so its cache is made.
        hicolor = os.path.join(user, "share", "icons", "hicolor")
        os.makedirs(hicolor)
        with open(os.path.join(hicolor, "index.theme"), "w") as f:
            f.write("[Icon Theme]\nName=Hicolor\nDirectories=256x256/apps\n\n[256x256/apps]\nSize=256\nType=Fixed\n")
        manifests = {}
        for prefix, destdir in ((user, ""), ("/usr", system), (spaced, "")):
            env = dict(self.env, DESTDIR=destdir) if destdir else self.env
            self.run_ok(["cmake", "--install", BUILD, "--prefix", prefix], env=env)
            at = destdir + prefix
            # The manifest names the files as installed, under DESTDIR or in place.
            with open(os.path.join(BUILD, "install_manifest.txt")) as f:
                listed = f.read().splitlines()
            self.assertEqual(sorted(listed), [os.path.join(prefix, rel) for rel in installed_files(at)])
            if not destdir:
                manifests[at] = os.path.join(self.tmp, f"manifest-{len(manifests)}.txt")
                shutil.copy(os.path.join(BUILD, "install_manifest.txt"), manifests[at])
            # Installed in place, the scheme's handler is known at once; under DESTDIR nothing is
            # refreshed (the package's own scripts do that).
            applications = os.path.join(at, "share", "applications")
            cache = os.path.join(applications, "mimeinfo.cache")
            self.assertEqual(os.path.exists(cache), not destdir, prefix)
            if not destdir:
                with open(cache) as f:
                    self.assertIn(f"x-scheme-handler/kestrelvane={ENTRY};", f.read().splitlines())
                r = self.run_ok(["gio", "mime", "x-scheme-handler/kestrelvane"],
                                env=dict(self.env, XDG_DATA_HOME=os.path.join(at, "share"), XDG_DATA_DIRS="/nonexistent"))
                self.assertIn(f"Registered applications:\n\t{ENTRY}\n", r.stdout)
            app = os.path.join(at, "lib", "kestrelvane")
            self.check_app(app)
            link = os.path.join(at, "bin", "kestrelvane-desktop")
            self.assertEqual(os.readlink(link), os.path.join(prefix, "lib", "kestrelvane", "kestrelvane-desktop"))
            program = os.path.join(prefix, "lib", "kestrelvane", "kestrelvane-desktop")
            exec_line = f'Exec="{program}" %u' if " " in prefix else f"Exec={program} %u"
            self.assertEqual(self.check_entry(os.path.join(at, "share"), program),
                             [exec_line, "Icon=kestrelvane", "MimeType=x-scheme-handler/kestrelvane;",
                              "StartupWMClass=com.harrowmerle.kestrelvane"])
            for size in (32, 48, 128, 256):
                icon = os.path.join(at, "share", "icons", "hicolor", f"{size}x{size}", "apps", "kestrelvane.png")
                self.assertEqual(png_size(icon), (size, size))
        self.assertTrue(os.path.exists(os.path.join(hicolor, "icon-theme.cache")))
        self.assertFalse(os.path.exists(os.path.join(spaced, "share", "icons", "hicolor", "icon-theme.cache")))
        # The user's own prefix: the installed runtime runs from its binaries folder.
        r = self.run_ok([os.path.join(user, "lib", "kestrelvane", "binaries", "kestrelvane-runtime"), "version"])
        self.assertEqual(r.stdout, "0.1.17\n")
        # Removal as the README says it: every file the manifest lists, and the prefix's caches
        # refreshed, leave no program, entry, link or icon (the caches and the theme's index stay).
        for at, manifest in manifests.items():
            self.run_ok(["sh", "-c", 'xargs -d "\\n" rm -f < "$0"', manifest])
            self.assertEqual(installed_files(at), [], at)

    # ---- scripts/run.sh, without the build it would start first

    def test_RunScript(self):
        fake = os.path.join(self.tmp, "checkout")
        os.makedirs(os.path.join(fake, "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "run.sh"), os.path.join(fake, "scripts", "run.sh"))
        built = os.path.join(self.tmp, "build-args.txt")
        for name, body in (("setup.sh", "exit 0"), ("build.sh", f"printf '%s\\n' \"$@\" > {built}")):
            with open(os.path.join(fake, "scripts", name), "w") as f:
                f.write(f"#!/bin/sh\n{body}\n")
            os.chmod(os.path.join(fake, "scripts", name), 0o755)
        os.makedirs(os.path.join(fake, "build", "bin"))
        shutil.copy(os.path.join(BUILD, "bin", "kestrelvane-runtime"), os.path.join(fake, "build", "bin"))
        os.makedirs(os.path.join(fake, "build", "app"))
        record = os.path.join(self.tmp, "window.txt")
        window = os.path.join(fake, "build", "app", "kestrelvane-desktop")
        with open(window, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {record}\n")
        os.chmod(window, 0o755)
        run = os.path.join(fake, "scripts", "run.sh")

        # A display: the window, with the arguments, one each.
        for display in ({"DISPLAY": ":7"}, {"WAYLAND_DISPLAY": "wayland-0"}):
            self.run_ok([run, LINK, "a b"], env=dict(self.env, **display))
            # The tree built for it: without the test hooks, and the programs alone.
            with open(built) as f:
                self.assertEqual(f.read().splitlines(), [os.path.join(fake, "build"), "-DKV_TEST_HOOKS=OFF", "--",
                                                         "kv_programs"])
            with open(record) as f:
                self.assertEqual(f.read().splitlines(), [LINK, "a b"])
            os.unlink(record)

        # None: the runtime, and one line naming its socket and data folder.
        for args, socket_file, data in (([], socket_path(), self.data_dir),
                                        (["--data-dir", os.path.join(self.tmp, "d")], socket_path(),
                                         os.path.join(self.tmp, "d"))):
            p = self.spawn([run, *args], env=self.env, stdout=subprocess.PIPE, text=True)
            line = p.stdout.readline().strip()
            self.assertEqual(line, f"Kestrelvane runtime: socket {socket_file}, data folder {data}")
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(5)
                s.connect(socket_file)
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertIn(b'"ok":true', s.recv(65536))
            p.send_signal(signal.SIGTERM)
            self.assertEqual(p.wait(timeout=20), 0)
            self.assertEqual(p.stdout.read(), "")
            self.assertFalse(os.path.exists(socket_file))

    def made_by(self, target):
        """What building `target` in the test tree links or renders (the -o of every command that
        compiles nothing), relative to the tree, and the commands."""
        commands = self.run_ok(["ninja", "-C", BUILD, "-t", "commands", target]).stdout
        made = set()
        for line in commands.splitlines():
            words = line.split()
            if "-o" in words and "-c" not in words:
                made.add(os.path.relpath(os.path.join(BUILD, words[words.index("-o") + 1]), BUILD))
        return made, commands

    def test_RunTreeBuildsOnlyThePrograms(self):
        # kv_programs, the run command's target: the three programs, the window module, the web UI's
        # packer and the icons; no test, benchmark or fuzz target. It stages the runtime in the
        # program folder and bundles the embedded page, not the browser tests' one with its seam.
        made, commands = self.made_by("kv_programs")
        self.assertEqual(sorted(made), [
            "app/icons/128x128/kestrelvane.png", "app/icons/256x256/kestrelvane.png", "app/icons/32x32/kestrelvane.png",
            "app/icons/48x48/kestrelvane.png", "app/kestrelvane-desktop", "app/lib/kestrelvane-window.so",
            "bin/kestrelvane-mcp", "bin/kestrelvane-runtime", "desktop/ui/kv_asset_pack"])
        for want, there in ((os.path.join(BUILD, "app", "binaries", "kestrelvane-runtime"), True),
                            ("-DOUT=" + os.path.join(BUILD, "ui-assets", "app.js"), True), ("-DTEST_SEAM=ON", False)):
            self.assertEqual(want in commands, there, want)
        # The test command's `all` has the rest.
        everything, _ = self.made_by("all")
        for target in ("runtime/tests/kv_unit_tests", "desktop/tests/kv_desktop_unit_tests",
                       "app/kestrelvane-desktop-driver", "fuzz/kv_fuzz_json", "bin/json_parse_bench"):
            self.assertIn(target, everything)

    # ---- the release package

    def seed_data(self):
        """A data folder with files of the user's own; returns its tree."""
        os.makedirs(self.data_dir, mode=0o700, exist_ok=True)
        write_no_automatic_updates(self.data_dir)
        with open(os.path.join(self.data_dir, "notes-of-mine.txt"), "wb") as f:
            f.write(os.urandom(4096))
        return tree(self.data_dir)

    def check_signed(self, out, key, version, host="updates.harrowmerle.com"):
        """The signature and the feed entry the updater reads."""
        name = f"Kestrelvane_{version}_x64-setup.exe"
        package = os.path.join(out, name)
        self.run_ok(["minisign", "-V", "-p", key + ".pub", "-m", package, "-x", package + ".minisig"])
        with open(os.path.join(out, "stable.json")) as f:
            feed = json.load(f)
        self.assertEqual(feed["version"], version)
        entry = feed["downloads"]["linux-x86_64"]
        self.assertEqual(entry["url"], f"https://{host}/downloads/v/{version}/{name}")
        with open(package + ".minisig", "rb") as f:
            self.assertEqual(base64.b64decode(entry["signature"]), f.read())
            f.seek(0)
            self.assertIn(f"\tversion:{version}", f.read().decode())
        return feed

    def public_key(self, key):
        with open(key + ".pub", "rb") as f:
            return base64.b64encode(f.read()).decode()

    def test_PackageInstallsForTheUser(self):
        out = os.path.join(self.tmp, "out")
        # A tree built with another update key than the signer's is refused: its program would
        # refuse every update signed with the key. The message says how to set it.
        key = self.make_key()
        r = subprocess.run([os.path.join(ROOT, "scripts", "package.sh"), "--build-dir", BUILD, "--out", out,
                            "--secret-key", key + ".key"], capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(f"-DKV_UPDATE_PUBLIC_KEY={self.public_key(key)} ", r.stderr)
        self.assertFalse(os.path.exists(out))
        said = self.package(BUILD, out).stdout
        name = f"Kestrelvane_{VERSION}_x64-setup.exe"
        package = os.path.join(out, name)
        self.assertIn(f"package: {package} (", said)
        print(f"\npackage: {os.path.getsize(package)} bytes", file=sys.stderr)

        data = self.seed_data()
        for args, message in ((["--quiet"], "unknown argument: --quiet"),
                              (["/S"], "unknown argument: /S"),
                              (["/D=relative/dir"], "the folder must be an absolute path: relative/dir"),
                              (["/D=" + self.installed, LINK], f"program arguments need /HMRESTART: {LINK}")):
            r = self.install(package, *args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(f"Kestrelvane {VERSION}: {message}\n", r.stderr)
            self.assertIn("usage: ", r.stderr)
            self.assertFalse(os.path.exists(self.installed))
        # A folder of something else is never replaced.
        other = os.path.join(self.tmp, "other")
        os.makedirs(other)
        with open(os.path.join(other, "keep"), "w") as f:
            f.write("mine")
        r = self.install(package, "/D=" + other)
        self.assertEqual(r.returncode, 1)
        self.assertIn("holds no Kestrelvane program; nothing was changed", r.stderr)
        self.assertEqual(os.listdir(other), ["keep"])

        began = time.monotonic()
        r = self.install(package, "--passive")
        took = time.monotonic() - began
        self.assertEqual(r.returncode, 0, r.stderr)
        print(f"install took {took:.2f} s; it printed:\n{r.stdout}", file=sys.stderr)
        self.assertEqual(r.stdout.splitlines()[-1], f"Kestrelvane {VERSION}: installed: {self.installed}/kestrelvane-desktop")
        self.check_app(self.installed)
        bin_link = os.path.join(self.home, ".local", "bin", "kestrelvane-desktop")
        self.assertEqual(os.readlink(bin_link), os.path.join(self.installed, "kestrelvane-desktop"))
        share = os.path.join(self.home, ".local", "share")
        self.assertEqual(self.check_entry(share, None)[0], f"Exec={self.installed}/kestrelvane-desktop %u")
        with open(os.path.join(share, "applications", "mimeinfo.cache")) as f:
            self.assertIn(f"x-scheme-handler/kestrelvane={ENTRY};", f.read())
        if shutil.which("xdg-mime"):
            r = self.run_ok(["xdg-mime", "query", "default", "x-scheme-handler/kestrelvane"], env=self.env)
            self.assertEqual(r.stdout.strip(), ENTRY)
        self.assertEqual(tree(self.data_dir), data)
        parent = os.path.dirname(self.installed)
        self.assertEqual(sorted(os.listdir(parent)), ["kestrelvane"])

        # Killed while it unpacks: the old program stays whole and starts as before.
        marker = os.path.join(self.installed, "left-by-the-old-one")
        open(marker, "w").close()
        before = tree(self.installed)
        p = subprocess.Popen([package], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL, start_new_session=True)
        self.assertIn("unpacking into", p.stdout.readline().decode())
        wait_for("a part unpacked", lambda: any(
            os.path.exists(os.path.join(parent, n, "kestrelvane")) for n in os.listdir(parent) if n != "kestrelvane"),
            timeout=30, step=0.002)
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        p.stdout.close()
        self.assertEqual(tree(self.installed), before)
        r = self.run_ok([os.path.join(self.installed, "binaries", "kestrelvane-runtime"), "version"])
        self.assertEqual(r.stdout, "0.1.17\n")
        self.assertEqual(tree(self.data_dir), data)
        # The next install replaces it all the same, the old files gone, and removes the folder
        # the killed one left.
        r = self.install(package, "/D=" + self.installed + "/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(sorted(os.listdir(parent)), ["kestrelvane"])
        self.check_app(self.installed)
        self.assertEqual(tree(self.data_dir), data)

    # ---- the installed program under Xvfb

    def start_session(self):
        p, self.display = start_xvfb()
        self.procs.append(p)
        bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE)
        address = bus.stdout.readline().decode().strip()
        bus.stdout.close()
        self.assertTrue(address, "dbus-daemon gave no address")
        self.env.update(DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=address, GDK_BACKEND="x11",
                        NO_AT_BRIDGE="1", GTK_A11Y="none")
        start_openbox(self.spawn, self.env, os.path.join(self.tmp, "openbox.log"))
        self.trace_path = os.path.join(self.tmp, "trace.jsonl")
        self.drive_path = os.path.join(self.tmp, "drive")
        os.mkfifo(self.drive_path)
        self.drive_fd = os.open(self.drive_path, os.O_RDWR)
        self.next_id = 0
        self.env.update(KESTRELVANE_TEST_TRACE=self.trace_path, KESTRELVANE_TEST_OWN_PAGE="1",
                        KESTRELVANE_TEST_DRIVE=self.drive_path)

    def loaded(self):
        return len(self.notes(lambda n: "loaded" in n and n["window"] == "main"))

    def taken_links(self):
        return [t["value"]["entries"] for t in self.trace()
                if t.get("reply") == "take_pending_server_imports" and t["value"]["entries"]]

    def links_taken(self, count):
        """The server links the page has taken, once there are `count` takes with entries; the page
        takes them itself on the pending event, or here on request."""
        if len(self.taken_links()) < count:
            self.invoke("take_pending_server_imports")
        return wait_for("the link taken", lambda: len(self.taken_links()) >= count and self.taken_links(),
                        timeout=30)

    def install_first(self, build=None):
        out = os.path.join(self.tmp, "first")
        self.package(build or BUILD, out)
        r = self.install(os.path.join(out, f"Kestrelvane_{VERSION}_x64-setup.exe"))
        self.assertEqual(r.returncode, 0, r.stderr)

    @needs_test_build
    def test_LinkThroughGioReachesTheInstalledProgram(self):
        self.install_first()
        self.start_session()
        write_no_automatic_updates(self.data_dir)
        program = os.path.join(self.installed, "kestrelvane-desktop")
        first = self.spawn([program], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the page of main", self.loaded, timeout=60)
        # The window's class is the one the entry names for docks.
        main = wait_for("the window", lambda: [l.split()[0] for l in subprocess.run(
            ["wmctrl", "-l"], env=self.env, capture_output=True, text=True).stdout.splitlines()
            if l.endswith(" Kestrelvane")])[0]
        wm_class = subprocess.run(["xprop", "-id", main, "WM_CLASS"], env=self.env, capture_output=True,
                                  text=True).stdout
        self.assertEqual(wm_class.strip(), 'WM_CLASS(STRING) = "com.harrowmerle.kestrelvane", "com.harrowmerle.kestrelvane"')
        # gio finds the entry for the scheme and starts the installed program a second time, which
        # hands the link to the first one; its page takes it for the consent dialog.
        r = subprocess.run(["gio", "open", LINK], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(wait_for("the link taken", self.taken_links, timeout=30), [[LINK_ENTRY]])
        self.assertIsNone(first.poll())
        self.assertEqual(processes_of(program), [first.pid])

    # ---- an update through the feed

    @needs_test_build
    def test_UpdateFromTheFeedReplacesTheProgram(self):
        if not os.environ.get("KV_PACKAGE_NETNS"):
            # Port 443 on a loopback of this case's own.
            r = subprocess.run(["unshare", "--net", "sh", "-c",
                                'ip link set lo up && KV_PACKAGE_NETNS=1 exec "$@"', "sh",
                                sys.executable, os.path.abspath(__file__), "--build", BUILD,
                                "PackageTest.test_UpdateFromTheFeedReplacesTheProgram"], timeout=3000)
            self.assertEqual(r.returncode, 0)
            return
        from update_feed import UpdateFeed

        # The same program with a higher version, packaged and signed.
        key = self.make_key()
        # A tree beside the main one, so that the compiler cache finds the same relative paths.
        nxt = os.path.join(os.path.dirname(BUILD), "build-package-next")
        # The test's HOME is a scratch folder: the compiler cache is the user's own, under the
        # passwd home, as for the main tree (else every run compiles the whole program again).
        cache = os.environ.get("CCACHE_DIR") or os.path.join(pwd.getpwuid(os.getuid()).pw_dir, ".cache",
                                                             "kestrelvane-ccache")
        build_env = dict(os.environ, CCACHE_DIR=cache, CCACHE_BASEDIR=ROOT, CCACHE_NOHASHDIR="1")
        # Built with the signer's public key, as the release command builds it.
        self.run_ok([os.path.join(ROOT, "scripts", "build.sh"), nxt, "-DKV_TEST_HOOKS=ON",
                     f"-DKV_DESKTOP_VERSION={NEXT}", f"-DKV_UPDATE_PUBLIC_KEY={self.public_key(key)}",
                     "--", "kestrelvane-desktop"], timeout=3000, env=build_env)
        out = os.path.join(self.tmp, "next")
        self.package(nxt, out, key, env=build_env)
        name = f"Kestrelvane_{NEXT}_x64-setup.exe"
        feed = self.check_signed(out, key, NEXT)
        feed["downloads"]["linux-x86_64"]["url"] = f"https://127.0.0.1/downloads/v/{NEXT}/{name}"
        with open(os.path.join(out, name), "rb") as f:
            package = f.read()
        certs = os.path.join(self.tmp, "certs")
        self.run_ok([os.path.join(ROOT, "tests", "fixtures", "fake_cloud_certs.sh"), certs])
        server = UpdateFeed(certs)
        self.addCleanup(server.close)
        server.routes["/updates/stable.json"] = (200, {}, json.dumps(feed).encode())
        server.routes[f"/downloads/v/{NEXT}/{name}"] = (200, {}, package)

        self.install_first()
        old = tree(self.installed)
        marker = os.path.join(self.installed, "left-by-the-old-one")
        open(marker, "w").close()
        self.start_session()
        write_no_automatic_updates(self.data_dir)
        with open(key + ".pub", "rb") as f:
            self.env.update(KESTRELVANE_TEST_UPDATE_HOST="127.0.0.1", KESTRELVANE_TEST_UPDATE_CA=f"{certs}/ca.pem",
                            KESTRELVANE_TEST_UPDATE_KEY=base64.b64encode(f.read()).decode())
        program = os.path.join(self.installed, "kestrelvane-desktop")
        first = self.spawn([program, LINK], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the page of main", self.loaded, timeout=60)
        self.assertEqual(self.links_taken(1), [[LINK_ENTRY]])
        self.assertEqual(self.invoke("app_info")["ok"]["version"], VERSION)
        # The real runtime from the installed folder, beside files of the user's own.
        self.assertEqual(self.invoke("runtime_request", {"method": "session.list", "params": {}})["ok"],
                         {"result": []})
        runtime = os.path.join(self.installed, "binaries", "kestrelvane-runtime")
        self.assertEqual(len(processes_of(runtime)), 1)
        data = self.seed_data()

        self.assertEqual(self.invoke("update_check")["ok"]["state"], "checking")
        wait_for("the release", lambda: self.invoke("update_status")["ok"]["state"] == "available", timeout=30)
        self.invoke("update_download")
        wait_for("the package", lambda: self.invoke("update_status")["ok"]["state"] == "ready", timeout=60)
        began = time.monotonic()
        self.assertEqual(self.invoke("update_install")["ok"]["state"], "installing")
        self.assertEqual(first.wait(timeout=60), 0)
        wait_for("the old runtime gone", lambda: not processes_of(runtime))  # the handshake stopped it
        # The new program starts from the same folder with the first start's arguments; the
        # installer's log (which the new program writes to as well) says why if it does not.
        log = os.path.join(self.home, ".cache", "com.harrowmerle.kestrelvane", "install.log")
        try:
            wait_for("the new page", lambda: self.loaded() == 2, timeout=90)
        except AssertionError as e:
            said = open(log, errors="replace").read()[-4000:] if os.path.exists(log) else "(no install.log)"
            ps = subprocess.run(["ps", "-eo", "pid,ppid,stat,wchan:24,etime,args"], capture_output=True, text=True).stdout
            running = "\n".join(l for l in ps.splitlines() if "kestrelvane" in l.lower())
            raise AssertionError(f"{e}; install.log: {said}\nstill running:\n{running}") from None
        print(f"\nupdate: install and restart took {time.monotonic() - began:.2f} s", file=sys.stderr)
        self.assertEqual(len(processes_of(program)), 1)
        self.assertEqual(self.invoke("app_info")["ok"]["version"], NEXT)
        self.assertEqual(self.links_taken(2), [[LINK_ENTRY], [LINK_ENTRY]])
        self.assertFalse(os.path.exists(marker))
        self.assertNotEqual(tree(self.installed)["lib/kestrelvane-window.so"], old["lib/kestrelvane-window.so"])
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.installed))), ["kestrelvane"])
        cache = os.path.join(self.home, ".cache", "com.harrowmerle.kestrelvane")
        # The installer's copy went with it; its messages stay.
        self.assertEqual(os.listdir(cache), ["install.log"])
        with open(os.path.join(cache, "install.log")) as f:
            self.assertIn(f"Kestrelvane {NEXT}: installed: {program}\n", f.read())
        self.assertEqual(tree(self.data_dir), data)
        wait_for("the new runtime", lambda: len(processes_of(runtime)) == 1, timeout=30)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args, rest = parser.parse_known_args()
    BUILD = os.path.abspath(args.build)
    unittest.main(argv=[sys.argv[0]] + rest)
