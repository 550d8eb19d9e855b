#!/usr/bin/python3
"""The real 517utility against the simulated device, driven as a user drives it.

The simulator is pinned as COM5 in a private configuration directory; the
program is started beside it and operated through the accessibility bus
(AT-SPI): Device > Read, then Device > Upload Firmware with the sample
archive, the confirmation and the success message, then File > Quit. The
test checks what the window shows, what the device received and what the
program saved. A second run ends the program by SIGTERM during a Read and
checks that its lock file on the port is gone.

Usage: read_and_upload.py 517UTILITY 517SIM SAMPLE_ZIP
Exit status 0: passed; 1: failed; 77: skipped (no display, or no
accessibility bus to drive the program through).
"""

import os
import shutil
import signal
import subprocess
import sys
import time

# ctest runs this script by its path, from the build tree: the shared module
# lies beside it in the source tree.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (COM_NUMBER, Failure, Session, Setup, find, press,  # noqa: E402
                         sample_image, stop, script_main, wait_for)

# The serial number the device reports has ten characters; the program keeps
# nine of them (its record holds nine and a NUL).
DEVICE_SERIAL = "E2E0000517"
SHOWN_SERIAL = DEVICE_SERIAL[:9]
DEVICE_VERSION = "1.2.3"
SHOWN_VERSION = "01.02-03"


def run(utility, simulator, sample, tmp, timings):
    received = os.path.join(tmp, "received.bin")
    # The program's lock files go to a directory of the test's own.
    setup = Setup(tmp, "config", lock="lock")
    firmware_dir = os.path.join(tmp, "firmware")
    os.makedirs(firmware_dir)
    shutil.copy(sample, firmware_dir)
    expected_image, expected_crc = sample_image(sample)
    blocks = len(expected_image) // 128

    with Session(setup) as session:
        started = time.monotonic()
        session.start_simulator(simulator, ["--version", DEVICE_VERSION, "--serial", DEVICE_SERIAL,
                                            "--image-out", received])
        # The file dialog opens on the copy of the sample.
        setup.write_settings("FirmwarePath=%s\nFirmwareName=%s\n"
                             % (firmware_dir, os.path.basename(sample)))
        program = session.start_program(utility)
        version, serial = program.value_labels()
        if version or serial:
            raise Failure("labels should be empty at start, show %r and %r" % (version, serial))
        timings.append(("start simulator and program", time.monotonic() - started))

        # Device > Read: the labels show what the device reported.
        started = time.monotonic()
        _, read_item = program.menu_item("Device", "Read")
        press(read_item)
        wait_for("the labels to show %s and %s" % (SHOWN_VERSION, SHOWN_SERIAL),
                 lambda: program.value_labels() == (SHOWN_VERSION, SHOWN_SERIAL), 10,
                 watch=program.no_alert)
        timings.append(("Device > Read", time.monotonic() - started))

        # Device > Upload Firmware: the dialog opens on the sample; Open takes it.
        started = time.monotonic()
        chooser = program.open_upload_chooser()
        open_button = wait_for("its Open button", lambda: find(chooser, "push button", "Open"), 5)
        press(open_button)
        program.confirm_upload(["Successfully loaded firmware image:", "Version: " + SHOWN_VERSION,
                                "Size: %d bytes (%d Blocks)" % (len(expected_image), blocks),
                                "CRC: %04X" % expected_crc], 60)
        timings.append(("Device > Upload Firmware (%d blocks)" % blocks, time.monotonic() - started))

        # The device checked the announced CRC against what it received.
        session.sim.check_upload(expected_image, expected_crc, received)

        # File > Quit: the program ends and saves the port it used.
        started = time.monotonic()
        session.quit_program()
        timings.append(("File > Quit until the process ended", time.monotonic() - started))
        setup.check_settings(["SerialPort=COM%d" % COM_NUMBER, "FirmwarePath=" + firmware_dir,
                              "FirmwareName=" + os.path.basename(sample)])

        sim = session.sim
        stop(sim.proc, "517sim")
        if sim.proc.returncode != 0:
            raise Failure("517sim ended with status %d" % sim.proc.returncode)
    return session.status


def run_terminated(utility, simulator, tmp, timings):
    """The program ended by SIGTERM while a Read holds the port: the signal
    still ends it, and its lock file on the port goes with it."""
    setup = Setup(tmp, "config-term", lock="lock-term")
    lock_dir = setup.lock_dir
    with Session(setup, "517utility-term.log") as session:
        started = time.monotonic()
        # Every reply comes after 3 s: the Read holds the port meanwhile.
        device_path = session.start_simulator(simulator, ["--delay", "3000"])
        lock = os.path.join(lock_dir, "LCK.." + os.path.basename(os.path.realpath(device_path)))
        program = session.start_program(utility)
        proc = session.proc
        if os.listdir(lock_dir):
            raise Failure("lock files left by the start-up probe: %s" % os.listdir(lock_dir))

        _, read_item = program.menu_item("Device", "Read")
        press(read_item)

        def own_lock():
            with open(lock) as f:
                return f.read() == "%10d\n" % proc.pid
        wait_for("the program's lock file %s" % lock, own_lock, 5)

        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            raise Failure("517utility did not end within 5 s of SIGTERM")
        if proc.returncode != -signal.SIGTERM:
            raise Failure("517utility ended with status %d, not by SIGTERM" % proc.returncode)
        if os.path.exists(lock):
            raise Failure("the lock file %s outlived the program" % lock)
        timings.append(("SIGTERM during a Read, lock removed", time.monotonic() - started))
    return session.status


def main(argv):
    return script_main(argv, __doc__, 3, "u517e2e",
                     [lambda paths, tmp, timings: run(*paths, tmp, timings),
                      lambda paths, tmp, timings: run_terminated(*paths[:2], tmp, timings)])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
