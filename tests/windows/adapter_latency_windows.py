#!/usr/bin/env python3
"""The Windows 517utility.exe under Wine on a COM port that the registry says
is an FTDI adapter: with the driver's latency timer at 16 ms the first Read
brings one message on how to set it to 1 ms, the second Read none; with the
timer at 1 ms no Read brings it.

The simulator (the Linux 517sim, logging each request) serves a
pseudo-terminal that a private copy of the test prefix maps as COM5. The
adapter's keys are written into that prefix as the FTDI driver writes them,
beside a second adapter on COM9 whose timer stays at 16 ms, so that a message
about COM5 can come only from COM5's own key. The message is shown before
the Read starts, so a Read that reaches the device without it had none.

Usage: adapter_latency_windows.py --wrapper W --template PREFIX --sim 517SIM
                                  --utility 517utility.exe --probe window_probe.exe
                                  [--shots DIR]
Exit status 0: passed; 1: failed; 77: skipped (no display).
"""
import argparse
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_support import Failure, Simulator, stop as stop_process  # noqa: E402
from e2e_windows import DESKTOP, Session, run_windows_case, titled, windows_path  # noqa: E402
from wine_ports import PrivatePrefix  # noqa: E402

COM_NUMBER = 5
BUS = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS"
ADAPTER = BUS + "\\VID_0403+PID_6001+FT517TSTA\\0000\\Device Parameters"
OTHER_ADAPTER = BUS + "\\VID_0403+PID_6015+FT517TSTB\\0000\\Device Parameters"
CAPTION = "USB Serial Adapter"
READ_REQUESTS = 3   # model number, firmware version, serial number


def write_adapter(prefix, key, port, timer_ms):
    for name, kind, value in (("PortName", "REG_SZ", port), ("LatencyTimer", "REG_DWORD", str(timer_ms))):
        prefix.run(["wine", "reg", "add", key, "/v", name, "/t", kind, "/d", value, "/f"],
                   check=True, capture_output=True)


def requests(sim):
    return sum(1 for line in sim.output().splitlines() if line.startswith("rx #"))


def wait_requests(sim, count, timeout, what):
    deadline = time.monotonic() + timeout
    while requests(sim) < count:
        if time.monotonic() > deadline:
            raise Failure("%s: the device got %d requests, not %d" % (what, requests(sim), count))
        time.sleep(0.2)


def start(prefix, args, tmp, name):
    session = Session(prefix, args.probe, args.shots, os.path.join(tmp, name))
    os.makedirs(session.tmp)
    app = prefix.popen(["wine", "explorer", "/desktop=%s,1024x768" % DESKTOP, windows_path(args.utility)],
                       cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    main = session.wait("the main window \"517 Utility\"", titled("517 Utility"), 90)
    return session, app, main


def stop(prefix, app):
    if app.poll() is None:
        app.send_signal(signal.SIGTERM)
    prefix.run(["bash", "-c", "wineserver -k; wineserver -w"], check=False,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stop_process(app, "517utility.exe")


def read_without_message(session, sim, what):
    """Device > Read reaches the device, and no adapter message comes."""
    before = requests(sim)
    session.keys("alt+d", "Return")
    wait_requests(sim, before + READ_REQUESTS, 30, what)
    if CAPTION in session.windows():
        raise Failure("%s: the adapter message came" % what)


def run(args, tmp):
    sim = Simulator(args.sim, ["--log"])
    prefix = None
    app = None
    try:
        device = sim.wait_line(lambda line: line.startswith("/dev/"), 10, "its device path")
        prefix = PrivatePrefix(args.wrapper, args.template, {COM_NUMBER: device})
        write_adapter(prefix, OTHER_ADAPTER, "COM9", 16)

        # 16 ms: one message, at the first Read only.
        write_adapter(prefix, ADAPTER, "COM%d" % COM_NUMBER, 16)
        session, app, main = start(prefix, args, tmp, "slow")
        before = requests(sim)
        session.keys("alt+d", "Return")
        box = session.wait("the adapter message", titled(CAPTION, "Latency Timer (msec) = 1"), 30)
        text = " ".join(box["texts"])
        for part in ("COM%d" % COM_NUMBER, "16 ms", "Device Manager"):
            if part not in text:
                raise Failure("the message lacks %r: %r" % (part, box["texts"]))
        if requests(sim) != before:
            raise Failure("the Read started before the message was closed")
        session.shot("adapter-message")
        session.click_right_edge(box)
        session.keys("Return")
        wait_requests(sim, before + READ_REQUESTS, 30, "the Read after the message")
        session.wait("the Read to end", lambda w: "Reading Device Information" not in w
                     and CAPTION not in w and w.get("517 Utility"), 30)
        session.click_centre(main)
        read_without_message(session, sim, "the second Read at 16 ms")
        stop(prefix, app)
        app = None

        # 1 ms: none.
        write_adapter(prefix, ADAPTER, "COM%d" % COM_NUMBER, 1)
        session, app, main = start(prefix, args, tmp, "fast")
        read_without_message(session, sim, "the Read at 1 ms")
        return 0
    finally:
        if app is not None:
            stop(prefix, app)
        if prefix is not None:
            prefix.close()
        stop_process(sim.proc, "517sim")


def main():
    parser = argparse.ArgumentParser()
    for name in ("wrapper", "template", "sim", "utility", "probe"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--shots")
    args = parser.parse_args()
    return run_windows_case(args, lambda tmp: run(args, tmp))


if __name__ == "__main__":
    sys.exit(main())
