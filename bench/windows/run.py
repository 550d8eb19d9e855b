#!/usr/bin/env python3
"""The Windows program's paced upload under Wine, for bench/run.sh.

517sim paces its line at 115200 bits per second and is mapped as the only COM
port of a private copy of the Windows build's Wine prefix; the Windows
upload_bench_windows.exe sends a full 128 KiB image through the real device
worker. The received image must equal the sent one. Prints the runs and a
"TABLE|" row against the line's limit, as the Linux upload benchmark does;
then the same with 517sim holding each reply as a USB adapter whose latency
timer is 1 ms, and 16 ms.

Usage: run.py BUILD_WINDOWS_DIR LINUX_517SIM [runs]
"""
import os
import subprocess
import sys
import tempfile
import shutil

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(root, "tests", "windows"))
from wine_ports import PrivatePrefix  # noqa: E402

BAUD = 115200
# Wire bytes of a full upload in both directions, 10 bits a byte: model
# number request and reply, upload start and acknowledgement, 1024 blocks of
# 141 bytes each acknowledged with 9, upload end and acknowledgement.
WIRE_BYTES = (9 + 11) + (13 + 9) + 1024 * (141 + 9) + (9 + 9)


def upload(build, sim_program, runs, reply_delay_ms):
    """The median upload time in seconds with 517sim holding each reply
    reply_delay_ms (a USB adapter's latency timer; 0: none), or None."""
    exe = os.path.join(build, "bench", "windows", "upload_bench_windows.exe")
    template = os.path.join(build, "wine", "prefix")
    wrapper = os.path.join(root, "scripts", "wine-masked.sh")
    tmp = tempfile.mkdtemp(prefix="u517winebench")
    received, sent = os.path.join(tmp, "received.bin"), os.path.join(tmp, "sent.bin")
    sim = subprocess.Popen([sim_program, "--baud", str(BAUD), "--image-out", received,
                            "--reply-delay", str(reply_delay_ms)],
                           stdout=subprocess.PIPE, text=True)
    prefix = None
    try:
        device = sim.stdout.readline().strip()
        prefix = PrivatePrefix(wrapper, template, {5: device})
        result = prefix.run([exe, "Z:" + sent.replace("/", "\\"), runs], capture_output=True, text=True)
        sys.stdout.write(result.stdout)
        if result.returncode != 0:
            sys.stdout.write(result.stderr)
            print("the Windows upload failed (status %d)" % result.returncode)
            return None
        with open(sent, "rb") as a, open(received, "rb") as b:
            if a.read() != b.read():
                print("the device received other bytes than the program sent")
                return None
        return float(result.stdout.split("median:")[1].split()[0])
    finally:
        if prefix is not None:
            prefix.close()
        sim.terminate()
        sim.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    build, sim_program = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    runs = argv[3] if len(argv) > 3 else "3"
    limit = WIRE_BYTES * 10.0 / BAUD
    median = upload(build, sim_program, runs, 0)
    if median is None:
        return 1
    print("TABLE|1 upload 128 KiB @115200, Windows program under Wine|worker %.3f s|limit %.3f s|%.4f|"
          % (median, limit, median / limit))
    # A USB adapter's latency timer at 1 ms (the advice) and at 16 ms (an
    # FTDI adapter's default on Windows).
    for timer in (1, 16):
        median = upload(build, sim_program, runs, timer)
        if median is None:
            return 1
        print("TABLE|1 upload, USB adapter timer %d ms, Windows program under Wine|worker %.3f s|limit %.3f s|%.4f|"
              % (timer, median, limit, median / limit))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
