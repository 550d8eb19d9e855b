#!/usr/bin/env python3
"""The Windows 517utility.exe under Wine against the simulated device, driven
from outside with the keyboard as a technician would.

The simulator (the Linux 517sim) serves a pseudo-terminal that a private copy
of the test prefix maps as COM5. The program runs in a Wine virtual desktop on
the caller's X display; keys go in through xdotool, screenshots of each step
are kept, and window_probe.exe (a small Windows program on the same desktop)
reports which windows are open and what their controls say. Checked: Device >
Read shows the version and serial number; Device > Upload Firmware with the
sample archive reaches the device byte for byte with its CRC; File > Quit ends
the program and leaves SerialPort=COM5 in the registry.

The step times measured from outside include the driving itself: the keys
(xdotool's delay and the pauses after each key) and each look at the desktop
(a Wine program started by explorer). The program writes its own timing
trace (U517_TIMING_TRACE), and the figures taken from it are printed beside
them: how long the program took, from the command to the result.

Usage: e2e_windows.py --wrapper W --template PREFIX --sim 517SIM
                      --utility 517utility.exe --probe window_probe.exe
                      --sample SAMPLE.zip [--shots DIR]
Exit status 0: passed; 1: failed; 77: skipped (no display).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The firmware decoding and the simulator's runner are the Linux end-to-end
# test's own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_support import Failure, Simulator, stop, sample_image  # noqa: E402
from wine_ports import PrivatePrefix  # noqa: E402

SKIP = 77
DESKTOP = "u517e2e"
COM_NUMBER = 5
DEVICE_SERIAL = "E2E0000517"
SHOWN_SERIAL = DEVICE_SERIAL[:9]   # the program keeps nine characters
DEVICE_VERSION = "1.2.3"
SHOWN_VERSION = "01.02-03"
SETTINGS_KEY = "HKCU\\Software\\Ulvenor\\517Utility"


def windows_path(path):
    """The Windows name of a Linux path (Z: is the Linux root)."""
    return "Z:" + path.replace("/", "\\")


class Session:
    """The program on its virtual desktop, with keys, looks and pictures."""

    def __init__(self, prefix, probe, shots, tmp):
        self.prefix = prefix
        self.probe = probe
        self.shots = shots
        self.tmp = tmp
        self.shot_number = 0
        self.probe_number = 0
        self.clicked = False
        self.last_look = {}

    def windows(self):
        """{title: {"texts": [...], "focus": text or None}} of the desktop,
        or None when the probe wrote no report in time (a loaded machine):
        a look that did not happen must not pass for an empty desktop.
        The probe runs on the program's desktop (started there by explorer)
        and writes its report to a file."""
        self.probe_number += 1
        out = os.path.join(self.tmp, "probe-%d.txt" % self.probe_number)
        # Explorer hands the probe to the desktop and stays; it is not waited for.
        self.prefix.popen(["wine", "explorer", "/desktop=%s" % DESKTOP, windows_path(self.probe),
                           windows_path(out)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(out) and time.monotonic() < deadline:
            time.sleep(0.1)
        windows = {}
        current = None
        if not os.path.exists(out):
            return None
        with open(out, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        for line in lines:
            fields = line.split("\t")
            if fields[0] == "W":
                current = windows.setdefault(fields[1], {"texts": [], "focus": None,
                                                         "rect": [int(v) for v in fields[2:6]]})
            elif fields[0] == "C" and current is not None and len(fields) > 2:
                current["texts"].append(fields[2])
            elif fields[0] == "F" and current is not None and len(fields) > 2:
                current["focus"] = fields[2]
        return windows

    def wait(self, what, predicate, timeout):
        deadline = time.monotonic() + timeout
        last = {}
        while time.monotonic() < deadline:
            look = self.windows()
            if look is None:
                continue
            last = self.last_look = look
            found = predicate(last)
            if found:
                return found
            time.sleep(0.3)
        self.shot("timeout")
        raise Failure("waited %g s for %s; the desktop shows %r" % (timeout, what, last))

    def desktop_window(self):
        result = subprocess.run(["xdotool", "search", "--name", "%s - Wine desktop" % DESKTOP],
                                capture_output=True, text=True)
        ids = result.stdout.split()
        return ids[0] if ids else None

    def keys(self, *keys):
        window = self.desktop_window()
        if window is None:
            raise Failure("no Wine desktop window on the display")
        # No window manager: give the desktop the input focus directly, and
        # click into the program's window (centred on the desktop) so that
        # Wine makes it the foreground window.
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=False)
        if not self.clicked:
            subprocess.run(["xdotool", "mousemove", "--window", window, "512", "400", "click", "1"], check=False)
            self.clicked = True
            time.sleep(0.5)
        for key in keys:
            subprocess.run(["xdotool", "key", "--delay", "80", key], check=True)
            time.sleep(0.25)

    def click_right_edge(self, window):
        """Clicks the right border of a window: the part of a box that may lie
        behind the main window and still shows. Wine then brings it forward."""
        left, top, right, bottom = window["rect"]
        subprocess.run(["xdotool", "mousemove", "--window", self.desktop_window(), str(right - 3),
                        str((top + bottom) // 2), "click", "1"], check=False)
        time.sleep(0.5)

    def click_centre(self, window):
        """Clicks the middle of a window (the main window's empty panel), so
        that it has the keyboard again."""
        left, top, right, bottom = window["rect"]
        subprocess.run(["xdotool", "mousemove", "--window", self.desktop_window(), str((left + right) // 2),
                        str((top + bottom) // 2), "click", "1"], check=False)
        time.sleep(0.5)

    def shot(self, name):
        if not self.shots:
            return
        self.shot_number += 1
        path = os.path.join(self.shots, "%02d-%s.png" % (self.shot_number, name))
        subprocess.run(["import", "-window", "root", path], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def titled(title, text=None):
    def predicate(windows):
        window = windows.get(title)
        if window is None:
            return None
        if text is not None and not any(text in t for t in window["texts"]):
            return None
        return window
    return predicate


class ProgramTrace:
    """The program's timing trace: lines of "<ms> <wall s> t<thread> <text>"."""

    def __init__(self, path):
        self.path = path

    def lines(self, column=0):
        """(time, text) of each line; column 0 is the monotonic ms, 1 the
        wall clock in seconds."""
        entries = []
        try:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    fields = line.split(None, 3)
                    if len(fields) == 4:
                        entries.append((float(fields[column]), fields[3].rstrip("\n")))
        except (OSError, ValueError):
            pass
        return entries

    def wall(self, text, after):
        """Wall-clock time of the first line that starts with `text` at or
        after `after` (time.time() of this process: the same clock)."""
        return next((t for t, line in self.lines(1) if t >= after and line.startswith(text)), None)

    def driving(self, timings, keyed, seen, command, result, labels):
        """The test's own share of a step, on the wall clock: from the first
        key (keyed) until the program's `command` line, and from its
        `result` line until the look that saw the result (seen)."""
        begin, end = self.wall(command, keyed), self.wall(result, keyed)
        if begin is not None and end is not None:
            timings.append(("  " + labels[0], begin - keyed))
            timings.append(("  " + labels[1], seen - end))

    def span(self, first, last):
        """Milliseconds from the last line that starts with `first` before
        the first line that starts with `last`; None when either is missing."""
        lines = self.lines()
        end = next((ms for ms, text in lines if text.startswith(last)), None)
        if end is None:
            return None
        begin = [ms for ms, text in lines if ms <= end and text.startswith(first)]
        return end - begin[-1] if begin else None


def run(args, tmp, timings):
    expected_image, expected_crc = sample_image(args.sample)
    firmware_dir = os.path.join(tmp, "firmware")
    os.makedirs(firmware_dir)
    shutil.copy(args.sample, firmware_dir)
    received = os.path.join(tmp, "received.bin")

    started = time.monotonic()
    sim = Simulator(args.sim, ["--version", DEVICE_VERSION, "--serial", DEVICE_SERIAL,
                               "--image-out", received])
    prefix = None
    app = None
    try:
        device = sim.wait_line(lambda line: line.startswith("/dev/"), 10, "its device path")
        prefix = PrivatePrefix(args.wrapper, args.template, {COM_NUMBER: device})
        trace = ProgramTrace(os.path.join(tmp, "timing.txt"))
        prefix.env["U517_TIMING_TRACE"] = windows_path(trace.path)
        # The file dialog opens on the copy of the sample (Z: is the Linux root).
        for name, value in (("FirmwarePath", "Z:" + firmware_dir.replace("/", "\\")),
                            ("FirmwareName", os.path.basename(args.sample))):
            prefix.run(["wine", "reg", "add", SETTINGS_KEY, "/v", name, "/t", "REG_SZ",
                        "/d", value, "/f"], check=True, capture_output=True)
        session = Session(prefix, args.probe, args.shots, tmp)
        # Explorer starts the program by its Windows path (Z: is the Linux root).
        utility = windows_path(args.utility)
        app = prefix.popen(["wine", "explorer", "/desktop=%s,1024x768" % DESKTOP, utility],
                           cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        main = session.wait("the main window \"517 Utility\"", titled("517 Utility"), 90)
        if SHOWN_VERSION in main["texts"] or SHOWN_SERIAL in main["texts"]:
            raise Failure("the labels show device values before any Read: %r" % main["texts"])
        session.shot("started")
        timings.append(("start simulator and program", time.monotonic() - started))

        # Device > Read: Alt+D opens the menu on its first item.
        started = time.monotonic()
        keyed = time.time()
        session.keys("alt+d", "Return")
        session.wait("the version %s and serial number %s" % (SHOWN_VERSION, SHOWN_SERIAL),
                     lambda w: titled("517 Utility", SHOWN_VERSION)(w)
                     and titled("517 Utility", SHOWN_SERIAL)(w) and "Message" not in w, 30)
        timings.append(("Device > Read", time.monotonic() - started))
        trace.driving(timings, keyed, time.time(), "window: device command", "window: device information shown",
                      ("first key until the program had the command", "labels shown until a look saw them"))
        session.shot("read")
        # Inside the program: from the command and from the last byte of
        # the last reply to the labels. The completed operation's specified
        # half-second pause lies in both.
        for label, first in (("command", "window: device command"), ("last reply", "Receive:")):
            ms = trace.span(first, "window: device information shown")
            if ms is not None:
                timings.append(("  program: %s to labels shown" % label, ms / 1000))

        # Device > Upload Firmware, the sample is preselected in the file dialog.
        started = time.monotonic()
        session.keys("alt+d", "Down", "Return")
        session.wait("the file dialog", titled("Load 517 Firmware File"), 30)
        session.shot("file-dialog")
        session.keys("Return")
        crc_text = "CRC: %04X" % expected_crc
        confirm = session.wait("the confirmation with %s" % crc_text,
                               titled("Upload Firmware", crc_text), 30)
        wanted = ["Version: 01.02-03",
                  "Size: %d bytes (%d Blocks)" % (len(expected_image), len(expected_image) // 128)]
        for text in wanted:
            if not any(text in t for t in confirm["texts"]):
                raise Failure("the confirmation lacks %r; it shows %r" % (text, confirm["texts"]))
        session.shot("confirmation")
        # Cancel is the default button: move to " Upload to Device " first.
        session.keys("shift+Tab")
        focus = session.wait("the focus on \" Upload to Device \"",
                             lambda w: (w.get("Upload Firmware") or {}).get("focus") == " Upload to Device "
                             and w["Upload Firmware"], 10)
        del focus
        session.keys("space")
        done = session.wait("the message \"Successfully Uploaded Firmware Image.\"",
                            titled("Upload Firmware Image", "Successfully Uploaded Firmware Image."), 120)
        session.shot("uploaded")
        # Under Wine the box can open behind the main window: bring it forward.
        session.click_right_edge(done)
        timings.append(("Device > Upload Firmware (%d blocks)" % (len(expected_image) // 128),
                        time.monotonic() - started))
        session.keys("Return")
        main = session.wait("the message to close",
                            lambda w: "Upload Firmware Image" not in w and w.get("517 Utility"), 10)

        line = sim.wait_line(lambda l: l.startswith("upload complete:"), 10, "\"upload complete\"")
        if line != "upload complete: %d blocks, crc 0x%04x ok" % (len(expected_image) // 128, expected_crc):
            raise Failure("the simulator reported %r" % line)
        with open(received, "rb") as f:
            got = f.read()
        if got != expected_image:
            raise Failure("the device received %d bytes that differ from the sample's %d"
                          % (len(got), len(expected_image)))

        # File > Quit (its first item); the program ends and saves its port.
        started = time.monotonic()
        keyed = time.time()
        session.click_centre(main)
        session.keys("alt+f", "Return")
        session.wait("the main window to close", lambda w: "517 Utility" not in w, 20)
        timings.append(("File > Quit until the window closed", time.monotonic() - started))
        trace.driving(timings, keyed, time.time(), "window: File > Quit", "app: event loop ended",
                      ("click and keys until the program had the command",
                       "event loop ended until a look saw no window"))
        ms = trace.span("window: File > Quit", "app: event loop ended")
        if ms is not None:
            timings.append(("  program: File > Quit to its event loop's end", ms / 1000))
        query = prefix.run(["wine", "reg", "query", SETTINGS_KEY, "/v", "SerialPort"],
                           capture_output=True, text=True)
        if not any(line.split()[-1:] == ["COM%d" % COM_NUMBER] for line in query.stdout.splitlines()
                   if "SerialPort" in line):
            session.shot("after-quit")
            raise Failure("the registry does not hold SerialPort=COM%d:\n%s%s\nthe last look at the desktop: %r"
                          % (COM_NUMBER, query.stdout, query.stderr, session.last_look))
        return 0
    finally:
        if args.shots and prefix is not None and os.path.exists(trace.path):
            shutil.copy(trace.path, os.path.join(args.shots, "timing-trace.txt"))
        stop(app, "517utility.exe")
        if prefix is not None:
            prefix.close()
        stop(sim.proc, "517sim")


def run_windows_case(args, body, tmp_prefix="u517wine"):
    """The frame of every test that drives a Windows program under Wine:
    skipped without a display, a fresh screenshot folder, body(tmp) in a
    temporary folder (its status, or a Failure), then PASSED or FAILED."""
    args.wrapper = os.path.abspath(args.wrapper)
    if not os.environ.get("DISPLAY"):
        print("SKIP: no DISPLAY; run under xvfb-run")
        return SKIP
    if args.shots:
        shutil.rmtree(args.shots, ignore_errors=True)
        os.makedirs(args.shots)
    tmp = tempfile.mkdtemp(prefix=tmp_prefix)
    try:
        status = body(tmp)
    except Failure as failure:
        print("FAILED: %s" % failure)
        status = 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("PASSED" if status == 0 else "FAILED")
    return status


def main():
    parser = argparse.ArgumentParser()
    for name in ("wrapper", "template", "sim", "utility", "probe", "sample"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--shots")
    args = parser.parse_args()
    timings = []

    def body(tmp):
        try:
            return run(args, tmp, timings)
        finally:
            for step, seconds in timings:
                print("%-45s %6.2f s" % (step, seconds))

    return run_windows_case(args, body)


if __name__ == "__main__":
    sys.exit(main())
