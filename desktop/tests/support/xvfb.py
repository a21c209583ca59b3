"""A virtual X display of its own for a test: Xvfb on a free display number."""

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
            if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                return p, f":{n}"
            time.sleep(0.05)
        if p.poll() is None:
            p.kill()
        p.wait()
    raise AssertionError("no free display for Xvfb")
