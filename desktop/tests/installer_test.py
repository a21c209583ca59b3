#!/usr/bin/python3
"""The release package's installer (desktop/install/installer.sh) on small packages made here the
way scripts/package.sh makes them, with stand-in programs: a failed update brings the installed
program back with its arguments and leaves its reason, also when its clean-up fails, a full disk is
told as such, what killed installs left beside the program folder goes at the next install, and
the updater's copies of the package they left go at the next update's install.

Run under isolate.sh as root (a small tmpfs stands in for a full disk):
    isolate.sh /usr/bin/python3 installer_test.py [InstallerTest.test_<case>]"""
import hashlib
import io
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "support"))
from real_program import wait_for  # noqa: E402
VERSION = "0.1.20"
OWN = "com.harrowmerle.kestrelvane"
LINK = "kestrelvane://add-server?v=1&name=a&host=h&port=22&user=u&group=g"


def tree(folder):
    out = {}
    for base, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return out


def group_members(pgid):
    """The processes of process group `pgid` that have not ended (zombies aside)."""
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] not in ("Z", "X"):
            out.append(int(pid))
    return out


def installed_files(at):
    """The files and links under `at`, relative to it, but the desktop's caches and a theme's index."""
    return sorted(os.path.relpath(os.path.join(b, n), at) for b, dirs, files in os.walk(at)
                  for n in files + [d for d in dirs if os.path.islink(os.path.join(b, d))]
                  if n not in ("mimeinfo.cache", "icon-theme.cache", "index.theme"))


def program_script(record, tag):
    """A stand-in program: writes its tag and arguments, one a line, to `record`."""
    return (f"#!/bin/sh\n{{ echo {tag}; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }} > {record}.tmp\n"
            f"mv {record}.tmp {record}\n").encode()


def make_package(path, record, tag, bulk=0, damaged=False):
    """A package of the installer and a program folder whose desktop program records `tag`;
    `bulk` bytes of incompressible data make it large."""
    files = {
        "kestrelvane/kestrelvane-desktop": (program_script(record, tag), 0o755),
        "kestrelvane/binaries/kestrelvane-runtime": (b"#!/bin/sh\n", 0o755),
        "kestrelvane/binaries/kestrelvane-mcp": (b"#!/bin/sh\n", 0o755),
        "kestrelvane/lib/kestrelvane-window.so": (os.urandom(bulk), 0o644),
    }
    for size in (32, 48, 128, 256):
        files[f"kestrelvane/icons/{size}x{size}/kestrelvane.png"] = (b"png", 0o644)
    with open(os.path.join(ROOT, "desktop", "install", "install_entry.sh"), "rb") as f:
        files["setup/install_entry.sh"] = (f.read(), 0o755)
    with open(os.path.join(ROOT, "desktop", "shell", "com.harrowmerle.kestrelvane.desktop"), "rb") as f:
        files["setup/com.harrowmerle.kestrelvane.desktop"] = (f.read(), 0o644)
    payload = io.BytesIO()
    with tarfile.open(fileobj=payload, mode="w:gz") as tar:
        for name, (data, mode) in sorted(files.items()):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
    body = payload.getvalue()
    if damaged:
        body = body[:len(body) // 2]
    with open(os.path.join(ROOT, "desktop", "install", "installer.sh")) as f:
        head = f.read().replace("@KV_PACKAGE_VERSION@", VERSION)
    with open(path, "wb") as f:
        f.write(head.encode() + b"__KESTRELVANE_ARCHIVE__\n" + body)
    os.chmod(path, 0o755)


# A stand-in for the program that starts an update, named as the program is: it starts the
# installer as the updater does, then its first thread ends while another one lives on until the
# install is done and half a second more (as a large program's threads can outlast its first one
# when it ends on a loaded machine), writing `ended` just before the process goes.
STARTER = r"""
import ctypes, os, subprocess, sys, threading, time
libc = ctypes.CDLL(None)
libc.prctl(15, b"kestrelvane-desktop", 0, 0, 0)  # PR_SET_NAME: the name the installer looks for
log, ended, installer = sys.argv[1], sys.argv[2], sys.argv[3:]
with open(log, "w") as out:
    subprocess.Popen(installer, stdout=out, stderr=out, stdin=subprocess.DEVNULL, start_new_session=True)


def last_thread():
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(log) as f:
            if "installed:" in f.read():
                break
        time.sleep(0.05)
    time.sleep(0.5)
    open(ended, "w").close()
    os._exit(0)


threading.Thread(target=last_thread).start()
libc.syscall(60, 0)  # exit of this thread alone (SYS_exit); the process lives on in the other
"""


class InstallerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kv-installer-")
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home, 0o700)
        self.env = {"PATH": os.environ["PATH"], "HOME": self.home, "LC_ALL": "C.UTF-8"}
        self.cache = os.path.join(self.home, ".cache", OWN)
        os.makedirs(self.cache, mode=0o700)
        self.record = os.path.join(self.tmp, "started.txt")
        self.mounts = []

    def tearDown(self):
        for m in reversed(self.mounts):
            subprocess.run(["umount", "-l", m], check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def small_disk(self, folder, size):
        os.makedirs(folder)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "kv-small-disk", folder], check=True)
        self.mounts.append(folder)

    def install(self, package, *args):
        return subprocess.run([package, *args], env=self.env, capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL)

    def started(self):
        """What the stand-in program recorded (its tag, then its arguments), waiting for it."""
        wait_for("the program to start", lambda: os.path.exists(self.record), timeout=30, step=0.02)
        with open(self.record) as f:
            lines = f.read().splitlines()
        os.unlink(self.record)
        return lines

    def install_old(self, target):
        """The program tagged "old" installed into `target`; returns the folder's tree."""
        first = os.path.join(self.tmp, "first.exe")
        make_package(first, self.record, "old")
        r = self.install(first, "/D=" + target)
        self.assertEqual(r.returncode, 0, r.stderr)
        return tree(target)

    def copy_folder(self):
        """A new folder for the updater's copy of a package, named as the updater names it."""
        return subprocess.run(["mktemp", "-d", os.path.join(self.cache, "update-XXXXXX")], capture_output=True,
                              text=True, check=True).stdout.strip()

    def as_the_updater(self, package, target, *program_args):
        """Runs a copy of `package` from the cache folder as the updater does, its starter gone
        at once; returns the installer's messages once it ended or started a program."""
        copy_dir = self.copy_folder()
        copy = os.path.join(copy_dir, f"Kestrelvane_{VERSION}_installer")
        shutil.copy(package, copy)
        log = os.path.join(self.tmp, "install.log")
        with open(log, "w") as out:
            starter = subprocess.Popen(["sh", "-c", '"$@" & exit 0', "sh", copy, "--passive", "--update",
                                        "/HMRESTART", "/D=" + target, *program_args],
                                       env=self.env, stdout=out, stderr=out, stdin=subprocess.DEVNULL)
            starter.wait()
        return copy_dir, log

    def test_FailedUpdateBringsTheOldProgramBack(self):
        disk = os.path.join(self.tmp, "disk")
        self.small_disk(disk, "3m")
        target = os.path.join(disk, "kestrelvane")
        old = self.install_old(target)
        cases = [
            # (the package, the reason left, what its messages say, what they do not)
            (dict(bulk=4 << 20), "disk-full", ": not enough room on the disk\n", "damaged"),
            (dict(damaged=True), "failed", f"Kestrelvane {VERSION}: the package's archive is damaged\n", "room"),
        ]
        for kind, reason, said, unsaid in cases:
            package = os.path.join(self.tmp, "next.exe")
            make_package(package, self.record, "new", **kind)
            copy_dir, log = self.as_the_updater(package, target, LINK, "a b")
            # The old program again, with the same arguments, one each.
            self.assertEqual(self.started(), ["old", LINK, "a b"], kind)
            with open(log) as f:
                messages = f.read()
            self.assertIn(said, messages)
            self.assertNotIn(unsaid, messages)
            self.assertIn(f"starting {target}/kestrelvane-desktop again", messages)
            with open(os.path.join(self.cache, "install-failed")) as f:
                self.assertEqual(f.read(), reason + "\n", kind)
            os.unlink(os.path.join(self.cache, "install-failed"))
            # The old folder as it was, nothing left beside it, the updater's copy gone.
            self.assertEqual(tree(target), old)
            self.assertEqual(os.listdir(disk), ["kestrelvane"])
            self.assertFalse(os.path.exists(copy_dir))

        # Run by hand without /HMRESTART: it fails and starts nothing.
        r = self.install(package, "/D=" + target)
        self.assertEqual(r.returncode, 1)
        self.assertFalse(os.path.exists(self.record))
        self.assertFalse(os.path.exists(os.path.join(self.cache, "install-failed")))

        # A good package installs and starts the new program; no reason is left.
        make_package(package, self.record, "new")
        self.as_the_updater(package, target, LINK)
        self.assertEqual(self.started(), ["new", LINK])
        self.assertEqual(sorted(os.listdir(self.cache)), [])

    def test_ACleanUpThatFailsStillBringsTheOldProgramBack(self):
        # The folder beside the program folder turns read-only as the unpack begins (a tar that
        # remounts it first): the unpack fails, and so does the removal of the half-made folder.
        disk = os.path.join(self.tmp, "disk")
        self.small_disk(disk, "16m")
        target = os.path.join(disk, "kestrelvane")
        old = self.install_old(target)
        tools = os.path.join(self.tmp, "tools")
        os.mkdir(tools)
        with open(os.path.join(tools, "tar"), "w") as f:
            f.write(f'#!/bin/sh\ncase $1 in -x*) mount -o remount,ro {disk} || exit 99 ;; esac\nexec {shutil.which("tar")} "$@"\n')
        os.chmod(os.path.join(tools, "tar"), 0o755)
        package = os.path.join(self.tmp, "next.exe")
        make_package(package, self.record, "new")
        self.env["PATH"] = tools + ":" + self.env["PATH"]
        copy_dir, log = self.as_the_updater(package, target, LINK)
        self.assertEqual(self.started(), ["old", LINK])
        with open(log) as f:
            messages = f.read()
        self.assertIn("Read-only file system", messages)
        self.assertIn(f"starting {target}/kestrelvane-desktop again", messages)
        with open(os.path.join(self.cache, "install-failed")) as f:
            self.assertEqual(f.read(), "failed\n")
        self.assertEqual(sorted(os.listdir(self.cache)), ["install-failed"])  # the updater's copy gone
        self.assertEqual(tree(target), old)
        # What it could not remove goes at the next install, once the folder can be written again.
        self.assertEqual(len(os.listdir(disk)), 2)
        subprocess.run(["mount", "-o", "remount,rw", disk], check=True)
        self.env["PATH"] = os.environ["PATH"]
        self.as_the_updater(package, target)
        self.assertEqual(self.started(), ["new"])
        self.assertEqual(os.listdir(disk), ["kestrelvane"])

    def test_CopiesThatKilledUpdatesLeftGoAtTheNextUpdate(self):
        target = os.path.join(self.home, ".local", "lib", "kestrelvane")
        self.install_old(target)
        big = os.path.join(self.tmp, "big.exe")
        make_package(big, self.record, "new", bulk=48 << 20)
        # Update installs killed while they unpack: each leaves its copy, the next one removes it.
        for _ in range(3):
            copy_dir = self.copy_folder()
            copy = os.path.join(copy_dir, f"Kestrelvane_{VERSION}_installer")
            shutil.copy(big, copy)
            p = subprocess.Popen([copy, "--passive", "--update", "/HMRESTART", "/D=" + target], env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                 start_new_session=True)
            self.assertIn("unpacking into", p.stdout.readline().decode())
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            p.stdout.close()
            self.assertEqual(os.listdir(self.cache), [os.path.basename(copy_dir)])
        # Beside it the copy of an install that runs (it holds the lock on its folder).
        held = self.copy_folder()
        holder = subprocess.Popen(["flock", held, "sleep", "120"])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        wait_for("the lock", lambda: subprocess.run(["flock", "-n", held, "true"]).returncode == 1, timeout=30)

        package = os.path.join(self.tmp, "next.exe")
        make_package(package, self.record, "new")
        self.as_the_updater(package, target)
        self.assertEqual(self.started(), ["new"])
        self.assertEqual(os.listdir(self.cache), [os.path.basename(held)])

    def test_TheNewProgramStartsOnceTheOldOneHasWhollyEnded(self):
        target = os.path.join(self.home, ".local", "lib", "kestrelvane")
        self.install_old(target)
        package = os.path.join(self.tmp, "next.exe")
        make_package(package, self.record, "new")
        copy_dir = self.copy_folder()
        copy = os.path.join(copy_dir, f"Kestrelvane_{VERSION}_installer")
        shutil.copy(package, copy)
        log = os.path.join(self.tmp, "install.log")
        ended = os.path.join(self.tmp, "starter-ended")
        starter = subprocess.Popen([sys.executable, "-c", STARTER, log, ended, copy, "--passive", "--update",
                                    "/HMRESTART", "/D=" + target], env=self.env, stdin=subprocess.DEVNULL)
        self.addCleanup(starter.wait)
        # The starter is not reaped until the program has started: a zombie with no thread left
        # counts as ended, one whose first thread alone has ended does not.
        wait_for("the program to start", lambda: os.path.exists(self.record), timeout=60, step=0.02)
        self.assertTrue(os.path.exists(ended), "the new program started while the one that started the update ran")
        self.assertEqual(self.started(), ["new"])
        self.assertEqual(starter.wait(timeout=30), 0)
        with open(log) as f:
            self.assertIn(f"Kestrelvane {VERSION}: starting {target}/kestrelvane-desktop\n", f.read())

    def test_OnlyAProgramOrEmptyFoldersAreReplaced(self):
        # (what the folder holds, whether the install takes it)
        cases = [
            ({}, True),
            ({"binaries/": None, "lib/": None, "icons/32x32/": None}, True),  # what a removal leaves
            ({"icons/32x32/": None, "icons/32x32/mine.png": "x"}, False),
            ({"binaries/": None, "binaries/link": "->/nonexistent"}, False),
            ({"kestrelvane-desktop": "not a program of ours"}, False),
        ]
        package = os.path.join(self.tmp, "new.exe")
        make_package(package, self.record, "new")
        for holds, taken in cases:
            with self.subTest(holds=sorted(holds)):
                target = os.path.join(self.tmp, "target")
                shutil.rmtree(target, ignore_errors=True)
                os.makedirs(target)
                for rel, body in holds.items():
                    path = os.path.join(target, rel)
                    if body is None:
                        os.makedirs(path)
                    elif body.startswith("->"):
                        os.symlink(body[2:], path)
                    else:
                        with open(path, "w") as f:
                            f.write(body)
                before = sorted(os.path.relpath(os.path.join(b, n), target)
                                for b, dirs, files in os.walk(target) for n in dirs + files)
                r = self.install(package, "/D=" + target)
                if taken:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(os.path.isfile(os.path.join(target, "binaries", "kestrelvane-runtime")))
                else:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(f"{target} holds no Kestrelvane program; nothing was changed", r.stderr)
                    after = sorted(os.path.relpath(os.path.join(b, n), target)
                                   for b, dirs, files in os.walk(target) for n in dirs + files)
                    self.assertEqual(after, before)

    def test_TheReadmesRemovalLeavesNoProgramEntryLinkOrIcon(self):
        with open(os.path.join(ROOT, "README.md")) as f:
            section = f.read().split("\n## Removing\n", 1)[1].split("\n## ", 1)[0]
        removal = section.split("```sh\n")[2].split("```")[0]
        package = os.path.join(self.tmp, "new.exe")
        make_package(package, self.record, "new")
        r = self.install(package)
        self.assertEqual(r.returncode, 0, r.stderr)
        local = os.path.join(self.home, ".local")
        self.assertIn("bin/kestrelvane-desktop", installed_files(local))
        r = subprocess.run(["sh", "-c", removal], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(installed_files(local), [])
        self.assertFalse(os.path.exists(os.path.join(local, "lib", "kestrelvane")))

    def test_LeftoversOfKilledInstallsGo(self):
        parent = os.path.join(self.home, ".local", "lib")
        target = os.path.join(parent, "kestrelvane")
        package = os.path.join(self.tmp, "pkg.exe")
        make_package(package, self.record, "new", bulk=48 << 20)
        # Installs killed while they unpack: each leaves its folder, and the next one removes it.
        for _ in range(3):
            p = subprocess.Popen([package, "/D=" + target], env=self.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, start_new_session=True)
            self.assertIn("unpacking into", p.stdout.readline().decode())
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            p.stdout.close()
            # The install is over once every process of it has ended: its unpacking children (tar,
            # gzip) hold the folder's lock with it, and a child killed but still dying keeps the next
            # install from taking the folder.
            wait_for("the killed install's processes ended", lambda: not group_members(p.pid), timeout=30, step=0.02)
            left = [n for n in os.listdir(parent) if n.startswith(".kestrelvane-install.")]
            self.assertEqual(len(left), 1, left)

        # Beside them what is not theirs to remove.
        held = os.path.join(parent, ".kestrelvane-install.HeLd01")  # a running install holds it
        foreign = os.path.join(parent, ".kestrelvane-install.0ther1")  # another user's
        linked = os.path.join(parent, ".kestrelvane-install.L1nked")  # a link to a folder elsewhere
        named = os.path.join(parent, ".kestrelvane-install.longer-name")  # not a name we make
        elsewhere = os.path.join(self.tmp, "elsewhere")
        for d in (held, foreign, named, elsewhere):
            os.mkdir(d)
            with open(os.path.join(d, "keep"), "w") as f:
                f.write("keep")
        os.chown(foreign, 65534, 65534)
        os.symlink(elsewhere, linked)
        holder = subprocess.Popen(["flock", held, "sleep", "120"])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        wait_for("the lock", lambda: subprocess.run(["flock", "-n", held, "true"]).returncode == 1, timeout=30)

        r = self.install(package, "/D=" + target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(parent)), sorted(
            ["kestrelvane", os.path.basename(held), os.path.basename(foreign), os.path.basename(linked),
             os.path.basename(named)]))
        for d in (held, foreign, named, elsewhere):
            self.assertEqual(os.listdir(d), ["keep"], d)


if __name__ == "__main__":
    unittest.main()
