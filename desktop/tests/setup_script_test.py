#!/usr/bin/python3
"""scripts/setup.sh with the package tools stood in for (dpkg-query, apt-get, systemctl, npm and the
commands the build calls), on a PATH of those and the machine's other commands: what the run
command's step installs, that installing the test peers leaves no server unit enabled, that npm is
installed only where the command is missing, that a build command still missing is named, that
root and a user with sudo take the same install lock, and that scripts/test.sh run by such a user
runs the tests as root and leaves the checkout the user's.

The script's root paths (/usr/sbin for policy-rc.d, /etc/systemd/system, /var/lib, /run/lock) are
fresh file systems of a private mount namespace; needs root:
    python3 setup_script_test.py [SetupScriptTest.test_<case>]"""
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

if __name__ == "__main__" and not os.environ.get("KV_SETUP_TEST_NS"):
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "env", "KV_SETUP_TEST_NS=1",
                          sys.executable, *sys.argv])

SERVERS = ["openssh-server", "nginx-light", "dropbear-bin"]
TEST_ONLY = SERVERS + ["python3-asyncssh", "chromium", "xvfb", "openbox", "gnome-keyring", "argon2", "shellcheck"]
UNITS = {"openssh-server": ["ssh.service"], "nginx-light": ["nginx.service"], "dropbear-bin": ["dropbear.service"]}
WANTS = "/etc/systemd/system/multi-user.target.wants"
# The developer with sudo of the lock's case, known only inside the test's mount namespace.
SUDO_USER, SUDO_UID = "kvsetupdev", 61876
# The commands the build calls: stood in for, so that what the machine has counts for nothing.
BUILD_COMMANDS = ["cmake", "ninja", "gcc", "g++", "pkg-config", "rsvg-convert", "node", "npm"]

# The stand-ins, reading and writing the JSON state file named by KV_FAKE_STATE:
# {"installed": [...], "calls": [[tool, args...]], "policy": [the policy's answer during installs],
# "npm": [folders], "units": {package: units its packaging enables}, "commands": {package: commands
# it brings, made as stand-ins in KV_FAKE_BIN}}; dpkg-query reads the list of installed packages
# kept beside it, one a line.
DPKG_QUERY = r'''#!/bin/sh
for last; do :; done
grep -qxF -- "$last" "$KV_FAKE_STATE.installed" || exit 1
printf 'install ok installed'
'''
FAKE = r'''#!/usr/bin/python3
import json, os, subprocess, sys
tool = os.path.basename(sys.argv[0])
path = os.environ["KV_FAKE_STATE"]
with open(path) as f:
    st = json.load(f)
st["calls"].append([tool] + sys.argv[1:])
status = 0
if tool == "apt-get" and sys.argv[1] != "update":
    pkgs = [a for a in sys.argv[2:] if not a.startswith("-")]
    policy = "/usr/sbin/policy-rc.d"
    st["policy"].append(subprocess.run([policy, "ssh.service", "start"]).returncode if os.access(policy, os.X_OK) else None)
    for p in pkgs:
        st["installed"].append(p)
        for command in st["commands"].get(p, []):
            made = os.path.join(os.environ["KV_FAKE_BIN"], command)
            with open(sys.argv[0]) as src, open(made, "w") as dst:
                dst.write(src.read())
            os.chmod(made, 0o755)
        # As the packaging's postinst does: the unit enabled for boot.
        for unit in st["units"].get(p, []):
            os.makedirs("/etc/systemd/system/multi-user.target.wants", exist_ok=True)
            link = "/etc/systemd/system/multi-user.target.wants/" + unit
            if not os.path.lexists(link):
                os.symlink("/lib/systemd/system/" + unit, link)
elif tool == "systemctl" and sys.argv[1] == "disable":
    unit = sys.argv[-1]
    for d in os.listdir("/etc/systemd/system"):
        link = os.path.join("/etc/systemd/system", d, unit)
        if d.endswith(".wants") and os.path.lexists(link):
            os.unlink(link)
elif tool == "npm":
    st["npm"].append(os.getcwd())
    os.makedirs("node_modules", exist_ok=True)
with open(path + ".tmp", "w") as f:
    json.dump(st, f)
os.replace(path + ".tmp", path)
with open(path + ".installed.tmp", "w") as f:
    f.write("".join(p + "\n" for p in st["installed"]))
os.replace(path + ".installed.tmp", path + ".installed")
sys.exit(status)
'''


def script_packages(*lists):
    """The packages of the script's lists named."""
    script = "".join(f'/^{name}=(/,/^)/p; ' for name in lists)
    echo = " ".join(f'"${{{name}[@]}}"' for name in lists)
    return [line.split()[0] for line in subprocess.run(
        ["bash", "-c", f'source <(sed -n "{script}" "$0"); printf "%s\\n" {echo}', os.path.join(ROOT, "scripts", "setup.sh")],
        capture_output=True, text=True, check=True).stdout.splitlines()]


class SetupScriptTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kv-setup-")
        for folder in ("/usr/sbin", "/etc/systemd/system", "/var/lib", "/run/lock"):
            subprocess.run(["mount", "-t", "tmpfs", "kv-setup-test", folder], check=True)
            self.addCleanup(subprocess.run, ["umount", "-l", folder], check=False)
        os.makedirs(WANTS)
        # A checkout of the script alone, with the two npm folders it installs.
        self.checkout = os.path.join(self.tmp, "checkout")
        os.makedirs(os.path.join(self.checkout, "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "setup.sh"), os.path.join(self.checkout, "scripts"))
        for d in ("desktop/ui", "tests/mcp"):
            os.makedirs(os.path.join(self.checkout, d))
            with open(os.path.join(self.checkout, d, "package-lock.json"), "w") as f:
                f.write("{}\n")
        # PATH: the stand-ins, then the machine's other commands (links in a folder of their own).
        self.bin = os.path.join(self.tmp, "bin")
        self.system = os.path.join(self.tmp, "system")
        os.mkdir(self.bin)
        os.mkdir(self.system)
        for tool in ["dpkg-query", "apt-get", "systemctl"] + BUILD_COMMANDS:
            self.stand_in(tool)
        for folder in ("/usr/local/bin", "/usr/bin", "/usr/sbin", "/bin", "/sbin"):
            for name in os.listdir(folder) if os.path.isdir(folder) else []:
                link = os.path.join(self.system, name)
                if name in BUILD_COMMANDS or os.path.lexists(os.path.join(self.bin, name)) or os.path.lexists(link):
                    continue
                os.symlink(os.path.join(folder, name), link)
        self.state = os.path.join(self.tmp, "state.json")

    def stand_in(self, tool):
        with open(os.path.join(self.bin, tool), "w") as f:
            f.write(DPKG_QUERY if tool == "dpkg-query" else FAKE)
        os.chmod(os.path.join(self.bin, tool), 0o755)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_setup(self, installed, *args, commands=None, user=False):
        """setup.sh started with the packages `installed` on the machine; `commands` maps a package to
        the commands its install brings. With `user` it runs as the test's user with sudo."""
        with open(self.state, "w") as f:
            json.dump({"installed": installed, "calls": [], "policy": [], "npm": [], "units": UNITS,
                       "commands": commands or {}}, f)
        with open(self.state + ".installed", "w") as f:
            f.write("".join(p + "\n" for p in installed))
        for d in ("desktop/ui", "tests/mcp"):
            shutil.rmtree(os.path.join(self.checkout, d, "node_modules"), ignore_errors=True)
        env = dict(os.environ, PATH=self.bin + ":" + self.system, KV_FAKE_STATE=self.state, KV_FAKE_BIN=self.bin)
        command = [os.path.join(self.checkout, "scripts", "setup.sh"), *args]
        if user:
            env.update(HOME=self.tmp, USER=SUDO_USER, LOGNAME=SUDO_USER)
            command = ["setpriv", f"--reuid={SUDO_UID}", f"--regid={SUDO_UID}", "--clear-groups", *command]
        return subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                stdin=subprocess.DEVNULL)

    def run_setup(self, installed, *args, commands=None, status=0, user=False):
        """setup.sh run to its end (see start_setup). Returns the stand-ins' state and the script's
        error output."""
        r = self.start_setup(installed, *args, commands=commands, user=user)
        return self.finish_setup(r, status)

    def finish_setup(self, r, status=0):
        _, stderr = r.communicate(timeout=120)
        self.assertEqual(r.returncode, status, stderr)
        with open(self.state) as f:
            st = json.load(f)
        st["stderr"] = stderr
        return st

    def add_user_with_sudo(self):
        """A user of this namespace alone, allowed everything through the real sudo without a
        password (the stand-ins stay on its PATH), owning the checkout as a developer would."""
        for name, line in (("passwd", f"{SUDO_USER}:x:{SUDO_UID}:{SUDO_UID}::{self.tmp}:/bin/sh\n"),
                           ("group", f"{SUDO_USER}:x:{SUDO_UID}:\n"),
                           ("shadow", f"{SUDO_USER}:*:19000:0:99999:7:::\n")):
            copy = os.path.join(self.tmp, name)
            shutil.copy2("/etc/" + name, copy)
            with open(copy, "a") as f:
                f.write(line)
            subprocess.run(["mount", "--bind", copy, "/etc/" + name], check=True)
            self.addCleanup(subprocess.run, ["umount", "-l", "/etc/" + name], check=False)
        sudoers = os.path.join(self.tmp, "sudoers")
        with open(sudoers, "w") as f:
            f.write("Defaults env_reset\nDefaults !secure_path\nDefaults !lecture\n"
                    'Defaults env_keep += "KV_FAKE_STATE KV_FAKE_BIN"\n'
                    f"root ALL=(ALL:ALL) ALL\n{SUDO_USER} ALL=(ALL:ALL) NOPASSWD: ALL\n")
        os.chmod(sudoers, 0o440)
        subprocess.run(["mount", "--bind", sudoers, "/etc/sudoers"], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", "/etc/sudoers"], check=False)
        # The user writes the stand-ins' state and its checkout's npm folders.
        os.chmod(self.tmp, 0o777)
        for top, dirs, files in os.walk(self.checkout):
            for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                os.chown(name, SUDO_UID, SUDO_UID)

    @staticmethod
    def installs(st):
        return [p for c in st["calls"] if c[:2] == ["apt-get", "install"] for p in c[2:] if not p.startswith("-")]

    def links(self):
        return sorted(n for d in os.listdir("/etc/systemd/system") if d.endswith(".wants")
                      for n in os.listdir(os.path.join("/etc/systemd/system", d)))

    def test_RunStepInstallsNoServers(self):
        st = self.run_setup([])
        wanted = self.installs(st)
        print("\nthe run command's step installs: " + " ".join(wanted), file=sys.stderr)
        for p in TEST_ONLY:
            self.assertNotIn(p, wanted)
        for p in ("g++", "cmake", "ninja-build", "libwebkit2gtk-4.1-dev", "nodejs", "minisign", "librsvg2-bin"):
            self.assertIn(p, wanted)
        self.assertEqual(st["npm"], [os.path.join(self.checkout, "desktop/ui")])
        self.assertEqual((self.links(), os.listdir("/usr/sbin")), ([], []))

    def test_TestPeersLeaveNoServerEnabled(self):
        os.symlink("/lib/systemd/system/cron.service", os.path.join(WANTS, "cron.service"))
        own_policy = "#!/bin/sh\nexit 0\n"
        # (the server packages on the machine before, a policy file of the machine's own, links after)
        cases = [
            ([], None, ["cron.service"]),
            (["openssh-server"], None, ["cron.service", "ssh.service"]),  # the user's own sshd stays
            ([], own_policy, ["cron.service"]),
        ]
        for before, policy, after in cases:
            for p in before:
                for unit in UNITS[p]:
                    os.symlink("/lib/systemd/system/" + unit, os.path.join(WANTS, unit))
            if policy:
                with open("/usr/sbin/policy-rc.d", "w") as f:
                    f.write(policy)
                os.chmod("/usr/sbin/policy-rc.d", 0o755)
            st = self.run_setup(before, "--test-peers")
            wanted = self.installs(st)
            for p in SERVERS + ["python3-asyncssh"]:
                self.assertEqual(p in wanted, p not in before, p)
            # Every start refused while they were installed (or the machine's own policy kept).
            self.assertEqual(st["policy"], [0 if policy else 101])
            self.assertEqual(self.links(), after, before)
            if policy:
                with open("/usr/sbin/policy-rc.d") as f:
                    self.assertEqual(f.read(), policy)
                os.unlink("/usr/sbin/policy-rc.d")
            self.assertEqual(os.listdir("/usr/sbin"), [])
            with open("/var/lib/kestrelvane-setup/pending-units") as f:
                self.assertEqual(f.read(), "")
            self.assertEqual(sorted(st["npm"]), [os.path.join(self.checkout, d) for d in ("desktop/ui", "tests/mcp")])
            for link in set(self.links()) - {"cron.service"}:
                os.unlink(os.path.join(WANTS, link))

    def test_RootAndAUserWithSudoShareTheLock(self):
        # Either may run first; the second finds the lock the first left and takes it again.
        self.add_user_with_sudo()
        lock_dir = "/var/lib/kestrelvane-setup"
        for order in ((False, True), (True, False)):
            with self.subTest(user_first=order[0]):
                for name in os.listdir("/run/lock"):  # each order starts on a machine just booted
                    os.unlink(os.path.join("/run/lock", name))
                for user in order:
                    st = self.run_setup([], "--test-peers", user=user)
                    self.assertIn("openssh-server", self.installs(st))
                    for link in self.links():
                        os.unlink(os.path.join(WANTS, link))
                # The lock is root's in a folder only root writes, where no protected_regular rule
                # of a shared sticky folder (/run/lock) applies to either of them.
                for path, mode in ((lock_dir, 0o755), (lock_dir + "/lock", None)):
                    info = os.stat(path)
                    self.assertEqual(info.st_uid, 0, path)
                    if mode:
                        self.assertEqual(info.st_mode & 0o7777, mode)
                self.assertEqual(os.listdir("/run/lock"), [])
                shutil.rmtree(lock_dir)
        # The user's run waits while root holds the lock, and installs nothing meanwhile.
        os.makedirs(lock_dir)
        with open(lock_dir + "/lock", "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            r = self.start_setup([], "--test-peers", user=True)
            deadline = time.monotonic() + 60
            while not self.lock_waiters() and r.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(self.lock_waiters(), "the user's run never waited on the lock")
            with open(self.state) as f:
                self.assertEqual(self.installs(json.load(f)), [])
        st = self.finish_setup(r)
        self.assertIn("openssh-server", self.installs(st))

    def test_TheTestCommandRunsTheTestsAsRootAndLeavesTheCheckoutTheUsers(self):
        # scripts/test.sh as a user with sudo, the set-up, the builds and ctest stood in for: every
        # ctest run is root's, with the sanitizers' options, and what those runs wrote in the
        # checkout and the compiler cache is the user's afterwards.
        self.add_user_with_sudo()
        shutil.copy(os.path.join(ROOT, "scripts", "test.sh"), os.path.join(self.checkout, "scripts"))
        stubs = {"setup.sh": "exit 0\n", "build.sh": 'mkdir -p "$1"\n'}
        for name, body in stubs.items():
            with open(os.path.join(self.checkout, "scripts", name), "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(os.path.join(self.checkout, "scripts", name), 0o755)
        ccache = os.path.join(self.tmp, ".cache", "kestrelvane-ccache")
        os.makedirs(ccache)
        runs = os.path.join(self.tmp, "ctest-runs")
        with open(os.path.join(self.bin, "ctest"), "w") as f:
            f.write(f"""#!/bin/sh
echo "$(id -u) $ASAN_OPTIONS $UBSAN_OPTIONS $*" >> {runs}
mkdir -p "$2/Testing/Temporary" && echo log > "$2/Testing/Temporary/LastTest.log"
echo cached > {ccache}/made-by-a-test
""")
        os.chmod(os.path.join(self.bin, "ctest"), 0o755)
        for top, dirs, files in os.walk(self.tmp):
            for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                if name.startswith(self.checkout) or name.startswith(os.path.join(self.tmp, ".cache")) or name == self.tmp:
                    os.chown(name, SUDO_UID, SUDO_UID)
        env = dict(os.environ, PATH=self.bin + ":" + self.system, HOME=self.tmp, USER=SUDO_USER, LOGNAME=SUDO_USER)
        env.pop("CCACHE_DIR", None)
        r = subprocess.run(["setpriv", f"--reuid={SUDO_UID}", f"--regid={SUDO_UID}", "--clear-groups",
                            os.path.join(self.checkout, "scripts", "test.sh")], env=env, capture_output=True,
                           text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(runs) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 3, lines)
        for line in lines:
            self.assertTrue(line.startswith("0 detect_leaks=1:abort_on_error=1 print_stacktrace=1:halt_on_error=1 --test-dir "), line)
        others = [os.path.join(b, n) for place in (self.checkout, ccache) for b, dirs, files in os.walk(place)
                  for n in dirs + files if os.lstat(os.path.join(b, n)).st_uid != SUDO_UID]
        self.assertEqual(others, [])
        self.assertTrue(os.path.exists(os.path.join(self.checkout, "build", "Testing", "Temporary", "LastTest.log")))

    @staticmethod
    def lock_waiters():
        with open("/proc/locks") as f:
            return [line for line in f if "->" in line and "FLOCK" in line]

    def test_AKilledRunIsFinishedByTheNext(self):
        # The install went through, the disable did not: the units it had noted are disabled now,
        # and a policy file it left is gone.
        os.makedirs("/var/lib/kestrelvane-setup")
        with open("/var/lib/kestrelvane-setup/pending-units", "w") as f:
            f.write("nginx.service\n")
        os.symlink("/lib/systemd/system/nginx.service", os.path.join(WANTS, "nginx.service"))
        with open("/usr/sbin/policy-rc.d", "w") as f:
            f.write("#!/bin/sh\n# kestrelvane-setup: refuses service starts while test peers are installed\nexit 101\n")
        st = self.run_setup(script_packages("build_packages", "test_packages") + ["curl"], "--test-peers")
        self.assertEqual(self.installs(st), [])
        self.assertEqual(self.links(), [])
        self.assertEqual(os.listdir("/usr/sbin"), [])

    def test_NpmOnlyWhereTheCommandIsMissing(self):
        everything = script_packages("build_packages")
        ui = [os.path.join(self.checkout, "desktop/ui")]
        # (packages missing, the commands their installs bring, an npm command before, Debian's npm wanted)
        cases = [
            # Debian's nodejs, on the machine or installed now: Debian's npm after the package step.
            ([], {"npm": ["npm"]}, False, True),
            (["nodejs"], {"nodejs": ["node"], "npm": ["npm"]}, False, True),
            # A nodejs that bundles npm, on the machine or installed now: never Debian's npm.
            ([], {"npm": ["npm"]}, True, False),
            (["nodejs"], {"nodejs": ["node", "npm"], "npm": ["npm"]}, False, False),
        ]
        for missing, commands, npm_before, wants_npm in cases:
            with self.subTest(missing=missing, npm_before=npm_before):
                self.stand_in("node")
                self.stand_in("npm")
                if not npm_before:
                    os.unlink(os.path.join(self.bin, "npm"))
                if "nodejs" in missing:
                    os.unlink(os.path.join(self.bin, "node"))
                st = self.run_setup([p for p in everything if p not in missing], commands=commands)
                self.assertEqual(self.installs(st), missing + (["npm"] if wants_npm else []))
                self.assertLessEqual(st["calls"].count(["apt-get", "update", "-qq"]), 1)
                self.assertEqual(st["npm"], ui)

    def test_ABuildCommandStillMissingIsNamed(self):
        everything = script_packages("build_packages")
        # (the command gone, the commands Debian's npm brings, what is installed)
        cases = [
            ("rsvg-convert", {"npm": ["npm"]}, []),
            ("npm", {}, ["npm"]),  # a package npm that brings no npm command
        ]
        for gone, commands, installs in cases:
            with self.subTest(gone=gone):
                for tool in BUILD_COMMANDS:
                    self.stand_in(tool)
                os.unlink(os.path.join(self.bin, gone))
                st = self.run_setup(everything, commands=commands, status=1)
                self.assertIn(f"setup: the build needs the command(s) {gone}, still missing", st["stderr"])
                self.assertEqual(self.installs(st), installs)
                self.assertEqual(st["npm"], [])


if __name__ == "__main__":
    unittest.main()
