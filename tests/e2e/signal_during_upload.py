#!/usr/bin/python3
"""The real 517utility told to end by a signal, in the middle of an upload or idle.

The simulator paces the line slowly, so the upload takes about a minute; a
few blocks in, the program gets SIGTERM or SIGHUP. It must end soon after,
by that signal, having stopped the upload between two blocks: the device
never got the upload end, the service record's last line says
"interrupted", the settings are saved, the lock file is gone and the line
is no longer held exclusively. Idle, the program ends by SIGINT as after
File > Quit: settings saved, nothing recorded.

Usage: signal_during_upload.py 517UTILITY 517SIM SAMPLE_ZIP
Exit status 0: passed; 1: failed; 77: skipped (no display, or no
accessibility bus to drive the program through).
"""

import csv
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (COM_NUMBER, Failure, Session, Setup, find, press,  # noqa: E402
                         sample_image, script_main, wait_for)

TIOCGEXCL = 0x80045440
# 4800 bits per second: a block of 128 bytes takes about 0.3 s on the line.
BAUD = "4800"
# (signal, whether an upload runs when it comes)
CASES = [(signal.SIGTERM, True), (signal.SIGHUP, True), (signal.SIGINT, False)]


def start_upload(program):
    """Device > Upload Firmware with the remembered sample, confirmed."""
    chooser = program.open_upload_chooser()
    press(wait_for("its Open button", lambda: find(chooser, "push button", "Open"), 5))
    confirm = wait_for("the confirmation \"Upload Firmware\"",
                       lambda: program.window_named("frame", "Upload Firmware")
                       or program.window_named("dialog", "Upload Firmware"),
                       10, watch=program.no_alert)
    button = find(confirm, "push button", " Upload to Device ")
    if button is None:
        raise Failure("no button \" Upload to Device \" in the confirmation")
    press(button)


def records(setup):
    """The service record's lines (the runs of one script share it)."""
    path = os.path.join(setup.env["XDG_DATA_HOME"], "517Utility", "service-record.csv")
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def check_stopped_upload(session, earlier, lock, device_path, name, blocks):
    """After the program ended: the upload is recorded (after the `earlier`
    lines) as interrupted by the signal `name`, the port is let go, the
    device never got the upload end."""
    rows = records(session.setup)
    if len(rows) != len(earlier) + 1:
        raise Failure("the service record got %d lines, not 1" % (len(rows) - len(earlier)))
    record = rows[-1]
    if record["tool"] != "window" or record["result"] != "interrupted":
        raise Failure("the record's last line is %r" % record)
    if name not in record["message"]:
        raise Failure("the record's message does not name %s: %r" % (name, record["message"]))
    if os.path.exists(lock):
        raise Failure("the lock file %s outlived the program" % lock)
    fd = os.open(device_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        exclusive = fcntl.ioctl(fd, TIOCGEXCL, b"\0\0\0\0")
    finally:
        os.close(fd)
    if exclusive != b"\0\0\0\0":
        raise Failure("the line %s is still held exclusively" % device_path)

    # A block sent as the signal came is still answered; nothing follows it.
    time.sleep(1)
    output = session.sim.output()
    # Requests: model, version, serial number, start, the blocks, the end.
    end = blocks + 5
    requests = [int(l.split(":")[0][4:]) for l in output.splitlines() if l.startswith("rx #")]
    if max(requests) >= end or "upload complete" in output or "upload refused" in output:
        raise Failure("the device got the upload end (%d requests of %d)" % (max(requests), end))


def run_signal(utility, simulator, sample, tmp, timings, signum, upload):
    name = signal.Signals(signum).name
    setup = Setup(tmp, "config-" + name, lock="lock-" + name)
    firmware_dir = os.path.join(tmp, "firmware-" + name)
    os.makedirs(firmware_dir)
    shutil.copy(sample, firmware_dir)
    blocks = len(sample_image(sample)[0]) // 128

    with Session(setup, "517utility-%s.log" % name) as session:
        started = time.monotonic()
        device_path = session.start_simulator(simulator, ["--baud", BAUD, "--log"])
        lock = os.path.join(setup.lock_dir, "LCK.." + os.path.basename(os.path.realpath(device_path)))
        setup.write_settings("FirmwarePath=%s\nFirmwareName=%s\n"
                             % (firmware_dir, os.path.basename(sample)))
        program = session.start_program(utility)
        proc = session.proc
        if upload:
            start_upload(program)
            # Request 6 is the fourth block (1 model, 2 upload start, 3.. blocks).
            session.sim.wait_line(lambda l: l.startswith("rx #6:"), 60, "the fourth block")
            with open(lock) as f:
                if f.read() != "%10d\n" % proc.pid:
                    raise Failure("the lock file %s is not the program's" % lock)

        earlier = records(setup)
        signalled = time.monotonic()
        proc.send_signal(signum)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            raise Failure("517utility did not end within 20 s of %s" % name)
        timings.append(("%s %s until the process ended" % (name, "during an upload" if upload else "idle"),
                        time.monotonic() - signalled))
        if proc.returncode != -signum:
            raise Failure("517utility ended with status %d, not by %s" % (proc.returncode, name))
        setup.check_settings(["SerialPort=COM%d" % COM_NUMBER])
        if upload:
            check_stopped_upload(session, earlier, lock, device_path, name, blocks)
        elif records(setup) != earlier:
            raise Failure("the program wrote a service record without an operation")
        timings.append(("%s: the whole run" % name, time.monotonic() - started))
    return session.status


def main(argv):
    # A run under nohup or as a background job of a shell without job control
    # would hand the program these signals ignored, and it keeps them so.
    for signum in (signal.SIGHUP, signal.SIGINT):
        if signal.getsignal(signum) == signal.SIG_IGN:
            signal.signal(signum, signal.SIG_DFL)
    return script_main(argv, __doc__, 3, "u517sig",
                       [lambda paths, tmp, timings, s=s, u=u: run_signal(*paths, tmp, timings, s, u)
                        for s, u in CASES])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
