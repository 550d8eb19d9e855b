#!/usr/bin/env python3
"""How soon the Windows program shows a Read's result under Wine, measured
on the screen.

517sim serves a pseudo-terminal that a private copy of the Windows build's
Wine prefix maps as COM5; 517utility.exe runs on a Wine virtual desktop of
the X display (run under xvfb-run) and writes its timing trace. Each round
keys Device > Read and grabs the desktop (xwd) over and over until the
result has settled. The time of the device's last reply is the program's
own (its trace: the last Receive before the labels were set, on the wall
clock); the result is on the screen from the first grab that looks like the
settled screen and after which no grab differs from it. Printed per round:
that time, and the program's own time to the labels, both from the last
reply; then a "TABLE|" row of the median against the 500 ms pause that a
completed operation makes before it ends (the goal: at most 300 ms beyond
it). The grabs 0.7 s and 2.0 s after the last reply of the first round are
kept as PNG files in the output folder (default: the build's
read-screenshots).

Usage: read_screens.py BUILD_WINDOWS_DIR LINUX_517SIM [rounds] [--shots DIR]
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zlib

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(root, "tests", "windows"))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
from e2e_support import Simulator, stop  # noqa: E402
from e2e_windows import DESKTOP, ProgramTrace, Session, titled, windows_path  # noqa: E402
from wine_ports import PrivatePrefix  # noqa: E402

PAUSE_MS = 500          # a completed operation's pause before it ends
GOAL_MS = PAUSE_MS + 300
GRAB_SECONDS = 8        # grabbing from the keys on; a Read ends well within
SETTLE_SECONDS = 1.5    # a result that stays this long has settled
SERIAL = "SCREEN517"


class Grabber:
    """Grabs the Wine desktop window with xwd as fast as it can, keeping
    (time, digest, compressed picture) of each grab."""

    def __init__(self, window):
        self.window = window
        self.frames = []
        self.thread = None

    def start(self, seconds):
        self.frames = []
        self.thread = threading.Thread(target=self.run, args=(seconds,), daemon=True)
        self.thread.start()

    def run(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            before = time.time()
            data = subprocess.run(["xwd", "-id", self.window, "-silent"], capture_output=True).stdout
            after = time.time()
            if data:
                self.frames.append(((before + after) / 2, hashlib.sha1(data).digest(), zlib.compress(data, 1)))

    def wait(self):
        self.thread.join()


def settled_from(frames, after):
    """The time of the first grab at or after `after` from which every grab
    equals the last one; None when the last grabs still changed."""
    last = frames[-1][1]
    first = None
    for when, digest, _ in frames:
        if when < after:
            continue
        if digest != last:
            first = None
        elif first is None:
            first = when
    if first is None or frames[-1][0] - first < SETTLE_SECONDS:
        return None
    return first


def save_png(frames, when, path):
    """The grab nearest to `when` as a PNG file (ImageMagick)."""
    nearest = min(frames, key=lambda f: abs(f[0] - when))
    subprocess.run(["convert", "xwd:-", path], input=zlib.decompress(nearest[2]), check=False)
    return nearest[0]


def one_round(session, grabber, trace, shots, number):
    started = time.time()
    grabber.start(GRAB_SECONDS)
    session.keys("alt+d", "Return")
    grabber.wait()
    look = session.windows() or {}
    if "Reading Device Information" in look or not titled("517 Utility", SERIAL)(look):
        print("round %d: the Read had not ended after %d s: %r" % (number, GRAB_SECONDS, look))
        return None
    # The program's own times, on the wall clock (the trace's second column).
    lines = [(t, text) for t, text in trace.lines(1) if t >= started]
    shown = next((t for t, text in lines if text.startswith("window: device information shown")), None)
    replies = [t for t, text in lines if text.startswith("Receive:") and shown is not None and t <= shown]
    if shown is None or not replies:
        print("round %d: no Read in the program's trace" % number)
        return None
    last_reply = replies[-1]
    on_screen = settled_from(grabber.frames, last_reply)
    if on_screen is None:
        print("round %d: the screen had not settled" % number)
        return None
    grabs = len(grabber.frames)
    print("round %d: result on the screen %.0f ms after the last reply, in the program %.0f ms"
          " (%d grabs, one every %.0f ms)"
          % (number, (on_screen - last_reply) * 1000, (shown - last_reply) * 1000, grabs,
             GRAB_SECONDS * 1000.0 / max(grabs, 1)), flush=True)
    if shots and number == 1:
        for offset in (0.7, 2.0):
            path = os.path.join(shots, "read-%.1fs-after-the-last-reply.png" % offset)
            when = save_png(grabber.frames, last_reply + offset, path)
            print("  grab %.2f s after the last reply: %s" % (when - last_reply, path))
    return (on_screen - last_reply) * 1000, (shown - last_reply) * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("sim")
    parser.add_argument("rounds", nargs="?", type=int, default=5)
    parser.add_argument("--shots")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("no DISPLAY: run under xvfb-run")
        return 2
    build = os.path.abspath(args.build)
    shots = os.path.abspath(args.shots or os.path.join(build, "read-screenshots"))
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    wrapper = os.path.join(root, "scripts", "wine-masked.sh")
    tmp = tempfile.mkdtemp(prefix="u517readscreens")
    sim = Simulator(os.path.abspath(args.sim), ["--serial", SERIAL])
    prefix = None
    app = None
    results = []
    try:
        device = sim.wait_line(lambda line: line.startswith("/dev/"), 10, "its device path")
        prefix = PrivatePrefix(wrapper, os.path.join(build, "wine", "prefix"), {5: device})
        trace = ProgramTrace(os.path.join(tmp, "timing.txt"))
        prefix.env["U517_TIMING_TRACE"] = windows_path(trace.path)
        session = Session(prefix, os.path.join(build, "tests", "windows", "window_probe.exe"), None, tmp)
        app = prefix.popen(["wine", "explorer", "/desktop=%s,1024x768" % DESKTOP,
                            windows_path(os.path.join(build, "app", "517utility.exe"))],
                           cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        session.wait("the main window", titled("517 Utility"), 90)
        grabber = Grabber(session.desktop_window())
        for number in range(1, args.rounds + 1):
            result = one_round(session, grabber, trace, shots, number)
            if result is not None:
                results.append(result)
    finally:
        stop(app, "517utility.exe")
        if prefix is not None:
            prefix.close()
        stop(sim.proc, "517sim")
        shutil.rmtree(tmp, ignore_errors=True)
    if not results:
        print("no round measured")
        return 1
    screen = sorted(r[0] for r in results)[len(results) // 2]
    program = sorted(r[1] for r in results)[len(results) // 2]
    print("median of %d rounds: on the screen %.0f ms, in the program %.0f ms after the last reply"
          % (len(results), screen, program))
    print("TABLE|13 Read shown after the last reply, Windows program under Wine|%.0f ms|pause %d ms|%.2f|<= %.2f"
          % (screen, PAUSE_MS, screen / PAUSE_MS, GOAL_MS / PAUSE_MS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
