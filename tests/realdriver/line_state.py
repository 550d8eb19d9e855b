"""Runs in the guest: prints, as one JSON object, the line of a serial
device as its driver holds it while 517cli has the device open. The
descriptor is copied out of 517cli (pidfd_getfd), not opened again: a
second open of a terminal would raise DTR and RTS itself.

Usage: line_state.py DEVICE GO
It makes GO.ready at once and looks once the file GO exists: when 517cli
has set the line up (the host knows when the device has got the first
request).
"""

import ctypes
import fcntl
import json
import os
import struct
import sys
import termios
import time

SYS_PIDFD_GETFD = 438   # x86-64


def holder_descriptor(device):
    target = os.path.realpath(device)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() != "517cli":
                    continue
            for fd in os.listdir("/proc/%s/fd" % pid):
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) == target:
                    return int(pid), int(fd)
        except OSError:
            continue
    raise SystemExit("no 517cli holds " + target)


def main(device, go):
    open(go + ".ready", "w").close()
    for _ in range(600):
        if os.path.exists(go):
            break
        time.sleep(0.05)
    pid, fd = holder_descriptor(device)
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    copy = libc.syscall(SYS_PIDFD_GETFD, pidfd, fd, 0)
    if copy < 0:
        raise SystemExit("pidfd_getfd: " + os.strerror(ctypes.get_errno()))
    lines = struct.unpack("i", fcntl.ioctl(copy, termios.TIOCMGET, b"\0" * 4))[0]
    iflag, oflag, cflag, lflag, ispeed, ospeed, _ = termios.tcgetattr(copy)
    state = {"modem": lines, "iflag": iflag, "oflag": oflag, "cflag": cflag, "lflag": lflag,
             "ispeed": ispeed, "ospeed": ospeed}
    name = os.path.basename(os.path.realpath(device))
    try:
        with open("/sys/class/tty/%s/device/latency_timer" % name) as f:
            state["latency_timer"] = int(f.read())
    except OSError:
        pass
    print(json.dumps(state))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
