"""What a test of the real windowed program sets up: a virtual X display of its own or a headless
Wayland compositor, and update settings that keep the program from checking the build's update
feed on its own."""

import os
import re
import select
import subprocess
import tempfile
import time


def start_xvfb():
    """Starts Xvfb on a display number it picks itself; returns (process, ":N").

    The server takes the first number whose sockets it can make and writes it to a pipe once it
    listens (-displayfd), so tests starting displays at once never pick the same one, and the
    display answers as soon as its number is known. Waits at most 20 s.

    -noreset: by default the server resets when its last client leaves and drops every connection
    it has accepted but not yet set up, so a client starting while another one ends (openbox while
    the test's first xprop asks whether it manages the screen) failed to open the display; a reset
    also drops the keymap a test bound."""
    r, w = os.pipe2(os.O_CLOEXEC)
    err = tempfile.TemporaryFile()
    try:
        p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-screen", "0", "1600x1000x24",
                              "-nolisten", "tcp"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                             pass_fds=(w,))
    finally:
        os.close(w)
    text = b""
    deadline = time.monotonic() + 20
    try:
        while not text.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([r], [], [], left)[0]:
                break
            chunk = os.read(r, 64)
            if not chunk:
                break
            text += chunk
    finally:
        os.close(r)
    number = text.strip()
    problem = "gave no display"
    if number.isdigit() and p.poll() is None:
        display = f":{int(number)}"
        # The number is written once the server listens; a client that gets the root window shows
        # that it serves too, and a server that has ended meanwhile says why here, not in the next
        # client's failure.
        env = dict(os.environ, DISPLAY=display)
        while p.poll() is None and time.monotonic() < deadline:
            try:
                r = subprocess.run(["xprop", "-root", "-len", "0", "_NET_SUPPORTING_WM_CHECK"], env=env,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
            except subprocess.TimeoutExpired:
                break
            if r.returncode == 0:
                err.close()
                return p, display
            time.sleep(0.1)
        problem = f"gave {display}, which did not answer" if p.poll() is None else \
            f"gave {display} and ended ({p.returncode})"
    if p.poll() is None:
        p.kill()
    p.wait()
    err.seek(0)
    said = err.read().decode(errors="replace")[-2000:]
    err.close()
    raise AssertionError(f"Xvfb {problem}: {said}")


def bind_keysyms(env, text):
    """Gives the letters of `text` that the display's keymap lacks keys of their own, on keycodes that
    have no symbols. xdotool types a letter without a key by binding it to a spare keycode for that
    one key press and binding it back at once; a page slow to read the press then takes it as no
    letter at all."""
    listing = subprocess.run(["xmodmap", "-pke"], env=env, capture_output=True, text=True, check=True, timeout=20).stdout
    have = {int(c, 16) for c in re.findall(r"\bU([0-9A-F]{4,})\b", listing)}
    free = [int(code) for code in re.findall(r"^keycode\s+(\d+) =\s*$", listing, re.M)]
    letters = sorted({c.lower() for c in text if ord(c) > 127 and ord(c.lower()) not in have})
    if len(letters) > len(free):
        raise AssertionError(f"the keymap has {len(free)} free keycodes for {len(letters)} letters")
    lines = [f"keycode {code} = U{ord(c):04X} U{ord(c.upper()):04X}" for code, c in zip(free, letters)]
    if lines:
        subprocess.run(["xmodmap", *[a for line in lines for a in ("-e", line)]], env=env, check=True, timeout=20)


def start_openbox(spawn, env, log_path):
    """Starts openbox through `spawn` on env's display and waits until it manages the root
    window; on a timeout the failure carries what openbox said."""
    # openbox's messages go to its standard output, its warnings to its standard error: both to the log.
    with open(log_path, "wb") as log:
        wm = spawn(["openbox", "--sm-disable"], env=env, stdout=log, stderr=log)

    def managing():
        r = subprocess.run(["xprop", "-root"], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=20)
        if "_NET_SUPPORTING_WM_CHECK(WINDOW)" in r.stdout:
            return True
        if wm.poll() is not None:
            raise AssertionError(f"openbox ended ({wm.returncode}); xprop -root then said: "
                                 f"{r.returncode} {r.stderr.strip()[-500:]}")
        return False

    try:
        wait_for("openbox", managing)
    except AssertionError as e:
        with open(log_path, errors="replace") as f:
            raise AssertionError(f"{e} on {env.get('DISPLAY')}; openbox said: {f.read()[-2000:]}") from None


def start_sway(spawn, width=1600, height=1000):
    """Starts sway through `spawn` on its headless backend (software rendering, no Xwayland), its
    sockets, configuration and log in a new folder of TMPDIR; returns (what its clients need:
    {"WAYLAND_DISPLAY": the socket's absolute path, "SWAYSOCK": its IPC socket}, the folder). Sway
    refuses to run as root: under root it runs as nobody (65534), whose sockets root's clients
    still reach. Waits at most 20 s; on a timeout the failure carries what sway said."""
    folder = tempfile.mkdtemp(prefix="kv-sway-")
    config = os.path.join(folder, "config")
    with open(config, "w") as f:
        f.write(f"output HEADLESS-1 resolution {width}x{height}\nxwayland disable\n")
    log_path = os.path.join(folder, "sway.log")
    as_user = []
    if os.geteuid() == 0:
        for path in (folder, config):
            os.chown(path, 65534, 65534)
        as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "XDG_RUNTIME_DIR": folder,
           "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1"}
    with open(log_path, "wb") as log:
        spawn([*as_user, "sway", "--config", config], env=env, stdout=log, stderr=subprocess.STDOUT)

    def sockets():
        names = os.listdir(folder)
        display = [n for n in names if n.startswith("wayland-") and not n.endswith(".lock")]
        ipc = [n for n in names if n.startswith("sway-ipc.")]
        if not display or not ipc:
            return None
        found = {"WAYLAND_DISPLAY": os.path.join(folder, display[0]), "SWAYSOCK": os.path.join(folder, ipc[0])}
        r = subprocess.run(["swaymsg", "-t", "get_version"], env=dict(env, **found), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=20)
        return found if r.returncode == 0 else None

    try:
        return wait_for("sway", sockets, timeout=20), folder
    except AssertionError as e:
        with open(log_path, errors="replace") as f:
            raise AssertionError(f"{e}; sway said: {f.read()[-2000:]}") from None


def write_no_automatic_updates(data_dir):
    """Writes the desktop's update settings with automatic checks off into the data folder."""
    os.makedirs(data_dir, mode=0o700, exist_ok=True)
    fd = os.open(os.path.join(data_dir, "desktop-updates.json"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write('{"automatic":false}')


def wait_for(what, condition, timeout=15, step=0.1):
    """Polls `condition` until it gives a true value, which is returned; fails after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


def socket_path(suffix=""):
    """The user's default runtime socket, as the programs choose it from the uid alone."""
    uid = os.getuid()
    run = f"/run/user/{uid}"
    base = f"/tmp/kestrelvane-{uid}"
    try:
        st = os.lstat(run)
        if os.path.isdir(run) and not os.path.islink(run) and st.st_uid == uid and st.st_mode & 0o77 == 0:
            base = run
    except FileNotFoundError:
        pass
    return f"{base}/Kestrelvane-{uid}{suffix}"
