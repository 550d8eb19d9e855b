#!/usr/bin/env python3
"""The Windows 517utility.exe under Wine: logging off or shutting down while
an upload runs. Wine's own session end (wineboot --end-session, inside the
masked namespace of the test's private prefix) sends the program's windows
WM_QUERYENDSESSION and WM_ENDSESSION, as Windows does when the user logs off.

The simulator (the Linux 517sim, paced at 19200 bits per second so that the
upload lasts about 20 s) serves a pseudo-terminal that the prefix maps as
COM5. Once the device has taken a few blocks the session ends. Checked: the
program has ended within a few seconds; the service record under the
prefix's %LOCALAPPDATA% has the upload's line with the result "interrupted"
and the block it stopped after; the device never got the upload's end; the
selected port was saved in the registry.

Usage: session_end_windows.py --wrapper W --template PREFIX --sim 517SIM
                              --utility 517utility.exe --probe window_probe.exe
                              --sample SAMPLE.zip [--shots DIR]
Exit status 0: passed; 1: failed; 77: skipped (no display).
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from cli_windows import record_rows  # noqa: E402
from e2e_support import Failure, Simulator, stop  # noqa: E402
from e2e_windows import DESKTOP, SETTINGS_KEY, Session, run_windows_case, titled, windows_path  # noqa: E402
from wine_ports import PrivatePrefix  # noqa: E402

COM_NUMBER = 5
BAUD = "19200"
BLOCKS_BEFORE_THE_END = 5
# Model number, version, serial number and the upload start come before the
# first block.
REQUESTS_BEFORE_THE_BLOCKS = 4


def running(prefix, name):
    """Whether a process runs the Windows program `name` in this prefix (its
    own prefix: no other test's program is taken for it)."""
    wanted = ("WINEPREFIX=%s" % prefix.path).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read()
            if name.encode() not in cmdline or b"wine-masked" in cmdline:
                continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if wanted in f.read().split(b"\0"):
                    return True
        except OSError:
            continue
    return False


def requests(sim):
    return sum(1 for line in sim.output().splitlines() if line.startswith("rx #"))


def run(args, tmp):
    firmware_dir = os.path.join(tmp, "firmware")
    os.makedirs(firmware_dir)
    shutil.copy(args.sample, firmware_dir)
    sim = Simulator(args.sim, ["--baud", BAUD, "--log"])
    prefix = None
    app = None
    try:
        device = sim.wait_line(lambda line: line.startswith("/dev/"), 10, "its device path")
        prefix = PrivatePrefix(args.wrapper, args.template, {COM_NUMBER: device})
        for name, value in (("FirmwarePath", windows_path(firmware_dir)),
                            ("FirmwareName", os.path.basename(args.sample))):
            prefix.run(["wine", "reg", "add", SETTINGS_KEY, "/v", name, "/t", "REG_SZ", "/d", value, "/f"],
                       check=True, capture_output=True)
        session = Session(prefix, args.probe, args.shots, tmp)
        app = prefix.popen(["wine", "explorer", "/desktop=%s,1024x768" % DESKTOP, windows_path(args.utility)],
                           cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        session.wait("the main window \"517 Utility\"", titled("517 Utility"), 90)

        # Device > Upload Firmware with the sample, confirmed.
        session.keys("alt+d", "Down", "Return")
        session.wait("the file dialog", titled("Load 517 Firmware File"), 30)
        session.keys("Return")
        session.wait("the confirmation", titled("Upload Firmware", "CRC: "), 30)
        session.keys("shift+Tab")
        session.wait("the focus on \" Upload to Device \"",
                     lambda w: (w.get("Upload Firmware") or {}).get("focus") == " Upload to Device ", 10)
        session.keys("space")
        deadline = time.monotonic() + 60
        while requests(sim) < REQUESTS_BEFORE_THE_BLOCKS + BLOCKS_BEFORE_THE_END:
            if time.monotonic() > deadline:
                raise Failure("the upload did not start; the device got %d requests" % requests(sim))
            time.sleep(0.1)
        session.shot("uploading")

        # The user logs off.
        ended = time.monotonic()
        if not running(prefix, "517utility.exe"):
            raise Failure("no 517utility.exe process to be seen in the prefix")
        # On the program's desktop: wineboot ends the session of the
        # windows it can see.
        prefix.popen(["wine", "explorer", "/desktop=%s" % DESKTOP, "wineboot", "--end-session"],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while running(prefix, "517utility.exe"):
            if time.monotonic() - ended > 30:
                session.shot("after-the-session-end")
                raise Failure("the program was still running 30 s after the session ended")
            time.sleep(0.1)
        print("the program ended %.1f s after the session end began" % (time.monotonic() - ended))

        rows = record_rows(prefix)
        upload = [dict(zip(rows[0], row)) for row in rows[1:]]
        if len(upload) != 1 or upload[0].get("result") != "interrupted":
            raise Failure("the record after the session end: %r" % upload)
        message = upload[0].get("message", "")
        if not message.startswith("stopped by ") or " after block " not in message \
                or not message.endswith(" of 192; the port is closed"):
            raise Failure("the record's message: %r" % message)
        print("the record: %s" % message)
        if any(line.startswith("upload complete") for line in sim.output().splitlines()):
            raise Failure("the device got the whole upload: the session end did not stop it")
        query = prefix.run(["wine", "reg", "query", SETTINGS_KEY, "/v", "SerialPort"],
                           capture_output=True, text=True)
        if not any(line.split()[-1:] == ["COM%d" % COM_NUMBER] for line in query.stdout.splitlines()
                   if "SerialPort" in line):
            raise Failure("the registry does not hold SerialPort=COM%d:\n%s" % (COM_NUMBER, query.stdout))
        return 0
    finally:
        stop(app, "517utility.exe")
        if prefix is not None:
            prefix.close()
        stop(sim.proc, "517sim")


def main():
    parser = argparse.ArgumentParser()
    for name in ("wrapper", "template", "sim", "utility", "probe", "sample"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--shots")
    args = parser.parse_args()
    return run_windows_case(args, lambda tmp: run(args, tmp))


if __name__ == "__main__":
    sys.exit(main())
