"""What a test of the real windowed program sets up: a virtual X display of its own, and update
settings that keep the program from checking the build's update feed on its own."""

import os
import random
import subprocess
import time


def start_xvfb(first, last):
    """Starts Xvfb on a free display number in [first, last]; returns (process, ":N").

    Tests running at once pick from ranges of their own, and a number whose socket or lock file
    exists is skipped. Waits at most 10 s for each try's socket."""
    for _ in range(20):
        n = random.randint(first, last)
        if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        p = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while p.poll() is None and time.monotonic() < deadline:
            # The socket can be another server's that started on the same number a moment
            # earlier: the display counts only once a client is served while ours still runs.
            if os.path.exists(f"/tmp/.X11-unix/X{n}") and answers(n) and p.poll() is None:
                return p, f":{n}"
            time.sleep(0.05)
        if p.poll() is None:
            p.kill()
        p.wait()
    raise AssertionError("no free display for Xvfb")


def answers(n):
    try:
        return subprocess.run(["xprop", "-display", f":{n}", "-root"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=5).returncode == 0
    except subprocess.TimeoutExpired:
        return False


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
