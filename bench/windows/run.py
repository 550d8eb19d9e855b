#!/usr/bin/env python3
"""The Windows program's paced upload under Wine, for bench/run.sh.

517sim paces its line at 115200 bits per second and is mapped as the only COM
port of a private copy of the Windows build's Wine prefix; the Windows
upload_bench_windows.exe reads the device nine times and sends a full 128 KiB
image through the real device worker. The received image must equal the sent
one. Prints the runs and "TABLE|" rows against the line's limit, as the Linux
upload benchmark does; then the upload with 517sim holding each reply as a USB
adapter whose latency timer is 1 ms, and 16 ms. Last, serial_calls_windows.exe
times the Win32 communications calls alone on a null-modem cable
(tests/windows/wine_ports.py): what each of them costs under Wine, without any
of the program's code.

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
# A Read: three requests of 9 bytes, replies of 11, 12 and 19.
READ_BYTES = (9 + 11) + (9 + 12) + (9 + 19)


def upload(build, sim_program, runs, reply_delay_ms):
    """(median Read in ms, median upload in s) with 517sim holding each reply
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
        return (float(result.stdout.split("read median:")[1].split()[0]),
                float(result.stdout.split("\nmedian:")[1].split()[0]))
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
    wrapper = os.path.join(root, "scripts", "wine-masked.sh")
    result = upload(build, sim_program, runs, 0)
    if result is None:
        return 1
    read_ms, median = result
    read_limit_ms = READ_BYTES * 1e4 / BAUD
    print("TABLE|1 Read, Windows program under Wine|%.1f ms|line %.2f ms|%.2f|"
          % (read_ms, read_limit_ms, read_ms / read_limit_ms))
    print("TABLE|1 upload 128 KiB @115200, Windows program under Wine|worker %.3f s|limit %.3f s|%.4f|<= 1.15"
          % (median, limit, median / limit))
    # A USB adapter's latency timer at 1 ms (the advice) and at 16 ms (an
    # FTDI adapter's default on Windows).
    for timer in (1, 16):
        result = upload(build, sim_program, runs, timer)
        if result is None:
            return 1
        median = result[1]
        print("TABLE|1 upload, USB adapter timer %d ms, Windows program under Wine|worker %.3f s|limit %.3f s|%.4f|"
              % (timer, median, limit, median / limit))
    calls = os.path.join(build, "bench", "windows", "serial_calls_windows.exe")
    if os.path.exists(calls):
        print("Win32 calls alone under Wine (COM5-COM6 cable):", flush=True)
        subprocess.run([sys.executable, os.path.join(root, "tests", "windows", "wine_ports.py"),
                        "--wrapper", wrapper, "--template", os.path.join(build, "wine", "prefix"),
                        "--cable", "5:6", "--", calls, "300"], check=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
