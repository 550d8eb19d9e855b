#!/usr/bin/env python3
"""COM ports for Windows programs under Wine, made of Linux pseudo-terminals.

As a command it runs a program with null-modem cables between COM ports:

  wine_ports.py --wrapper scripts/wine-masked.sh --template PREFIX \
                --cable 5:6 --cable 3:12 --deaf 7 -- PROGRAM.exe [ARG]...

Each cable is two pseudo-terminals whose master sides this process joins, so
that what a program writes to COM5 arrives at COM6 and back. A deaf port is a
pseudo-terminal whose far end is held open and never read: a device that has
stopped taking data, so that a write to it fills the buffers and stalls. An
unplugging port goes away (its far end is closed) as soon as the program
writes to it, the way a USB adapter is pulled mid-operation. A late port
takes the program's next write late, as a USB adapter or a UART driver
completes a write after its last byte has left: when the program writes "F"
and a byte D, the port fills its own buffer until it takes nothing more,
answers "K", and D milliseconds later empties the buffer and sends back
whatever the program wrote meanwhile (see LatePort). A looping port names a
symbolic link that leads to itself, which no open gets through. The program runs
in a private copy of the template Wine prefix in which exactly these COM
numbers are mapped (HKLM\\Software\\Wine\\Ports) and COM1-COM4 are mapped to
nothing; all Wine calls go through the masking wrapper. The exit status is the
program's.

As a module it gives the end-to-end test the same prefix handling
(PrivatePrefix) for a port served by the simulated device.
"""
import argparse
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import tty


class PrivatePrefix:
    """A copy of the template prefix with its own COM mapping and wineserver."""

    def __init__(self, wrapper, template, ports):
        self.wrapper = wrapper
        self.dir = tempfile.mkdtemp(prefix="u517-wine-")
        self.path = os.path.join(self.dir, "prefix")
        subprocess.run(["cp", "-a", template, self.path], check=True)
        self.env = dict(os.environ, WINEPREFIX=self.path)
        args = []
        for number in range(1, 5):
            if number not in ports:
                args.append(("COM%d" % number, ""))
        for number, device in sorted(ports.items()):
            args.append(("COM%d" % number, device))
        script = "".join(
            "wine reg add 'HKLM\\Software\\Wine\\Ports' /v %s /t REG_SZ /d '%s' /f >/dev/null && "
            % (name, value) for name, value in args)
        # The port devices are made when Wine's services start: end the
        # server so that the next program starts them with this mapping.
        script += "wineserver -k; wineserver -w"
        self.run(["bash", "-c", script], check=True)

    def run(self, command, **kwargs):
        return subprocess.run([self.wrapper] + command, env=self.env, **kwargs)

    def popen(self, command, **kwargs):
        return subprocess.Popen([self.wrapper] + command, env=self.env, **kwargs)

    def close(self):
        self.run(["bash", "-c", "wineserver -k; wineserver -w"], check=False,
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


def open_pty():
    """A raw pseudo-terminal: (master fd, slave fd kept open, slave path)."""
    master, slave = os.openpty()
    tty.setraw(slave)
    os.set_blocking(master, False)
    return master, slave, os.ttyname(slave)


class LatePort:
    """A pseudo-terminal whose far end holds the program's writes back on
    request. The program writes "F" and a byte D (milliseconds); this fills
    the line's buffer towards the far end (by writing into the program's own
    side, which the far end does not read meanwhile) until it takes nothing
    more, answers "K", waits D ms, reads everything, and sends back what came
    after its own filling: the program's write, once it has gone out."""

    def __init__(self):
        self.master, self.slave, self.path = open_pty()
        os.set_blocking(self.slave, False)
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def wait_readable(self, timeout):
        ready, _, _ = select.select([self.master, self.stop_r], [], [], timeout)
        if self.stop_r in ready:
            raise EOFError
        return self.master in ready

    def read_some(self):
        try:
            return os.read(self.master, 65536)
        except (BlockingIOError, OSError):
            return b""

    def send(self, data):
        view = memoryview(data)
        while view:
            try:
                view = view[os.write(self.master, view):]
            except BlockingIOError:
                select.select([], [self.master], [], 0.1)

    def fill(self):
        """Bytes written until the buffer took nothing more, down to a single
        byte (it is kept in pieces: a large write can find no room where a
        small one does), twice over: the kernel moves some of them on a
        moment later and makes room again."""
        filled = 0
        quiet_rounds = 0
        while quiet_rounds < 2:
            took = 0
            for size in (4096, 256, 16, 1):
                while True:
                    try:
                        n = os.write(self.slave, b"\0" * size)
                    except BlockingIOError:
                        break
                    took += n
            filled += took
            quiet_rounds = quiet_rounds + 1 if took == 0 else 0
            time.sleep(0.02)
        return filled

    def serve(self):
        pending = b""
        try:
            while True:
                if not self.wait_readable(None):
                    continue
                pending += self.read_some()
                while len(pending) >= 2:
                    start = pending.find(b"F")
                    if start < 0:
                        pending = b""
                        break
                    if len(pending) < start + 2:
                        pending = pending[start:]
                        break
                    delay_ms = pending[start + 1]
                    pending = pending[start + 2:]
                    self.hold_one_write(delay_ms)
        except EOFError:
            return

    def hold_one_write(self, delay_ms):
        filled = self.fill()
        self.send(b"K")
        time.sleep(delay_ms / 1000.0)
        got = b""
        # Everything that comes until the line has been quiet for a while.
        while self.wait_readable(0.3 if len(got) >= filled else 5):
            data = self.read_some()
            if not data:
                break
            got += data
        self.send(got[filled:])

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join(5)
        for fd in (self.master, self.slave, self.stop_r, self.stop_w):
            os.close(fd)


class Cables:
    """Joins pairs of pseudo-terminal masters until stopped."""

    def __init__(self, pairs, deaf=(), unplug=(), late=(), loop=()):
        self.ports = {}
        self.fds = []
        self.peer = {}
        self.unplug = []
        self.late = [LatePort() for _ in late]
        for number, port in zip(late, self.late):
            self.ports[number] = port.path
        self.loop_dir = tempfile.mkdtemp(prefix="u517-loop-")
        for number in loop:
            path = os.path.join(self.loop_dir, "com%d" % number)
            os.symlink(os.path.basename(path), path)
            self.ports[number] = path
        for number in deaf:
            master, slave, path = open_pty()
            self.fds += [master, slave]
            self.ports[number] = path
        for number in unplug:
            master, slave, path = open_pty()
            self.unplug.append((master, slave))
            self.ports[number] = path
        for a, b in pairs:
            ma, sa, pa = open_pty()
            mb, sb, pb = open_pty()
            self.fds += [ma, sa, mb, sb]
            self.ports[a] = pa
            self.ports[b] = pb
            self.peer[ma] = mb
            self.peer[mb] = ma
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self.pump, daemon=True)
        self.thread.start()

    def pump(self):
        masters = list(self.peer)
        while True:
            unplug = dict(self.unplug)
            ready, _, _ = select.select(masters + list(unplug) + [self.stop_r], [], [])
            if self.stop_r in ready:
                return
            for fd in ready:
                if fd in unplug:
                    os.close(fd)
                    os.close(unplug[fd])
                    self.unplug.remove((fd, unplug[fd]))
                    continue
                try:
                    data = os.read(fd, 4096)
                except (BlockingIOError, OSError):
                    continue
                view = memoryview(data)
                while view:
                    try:
                        view = view[os.write(self.peer[fd], view):]
                    except BlockingIOError:
                        select.select([], [self.peer[fd]], [], 0.1)

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join(5)
        for port in self.late:
            port.close()
        shutil.rmtree(self.loop_dir, ignore_errors=True)
        for fd in self.fds + [fd for pair in self.unplug for fd in pair] + [self.stop_r, self.stop_w]:
            os.close(fd)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wrapper", required=True)
    parser.add_argument("--template", required=True)
    parser.add_argument("--cable", action="append", default=[], metavar="A:B")
    parser.add_argument("--deaf", action="append", default=[], type=int, metavar="N")
    parser.add_argument("--unplug", action="append", default=[], type=int, metavar="N")
    parser.add_argument("--late", action="append", default=[], type=int, metavar="N")
    parser.add_argument("--loop", action="append", default=[], type=int, metavar="N")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no program to run")
    pairs = [tuple(int(n) for n in c.split(":")) for c in args.cable]

    cables = Cables(pairs, args.deaf, args.unplug, args.late, args.loop)
    prefix = None
    try:
        prefix = PrivatePrefix(os.path.abspath(args.wrapper), args.template, cables.ports)
        for number, device in sorted(cables.ports.items()):
            print("COM%d = %s" % (number, device), flush=True)
        return prefix.run(command).returncode
    finally:
        if prefix:
            prefix.close()
        cables.close()


if __name__ == "__main__":
    sys.exit(main())
