"""A small Linux guest in QEMU whose serial ports are the kernel's own
drivers: FTDI adapters (QEMU's usb-serial, bound by ftdi_sio), 16550 UARTs
(8250) and, inside the guest, a CDC-ACM pair (dummy_hcd + g_serial). The
far end of each FTDI adapter and of the second UART is a pseudo-terminal on
the host, where a 517sim plays the device. The guest runs the host's build
unchanged (the host's root, read-only over 9p) and a command channel runs
commands in it; the QEMU monitor (QMP) plugs and pulls the adapters.

No host serial device is touched: the guest's /dev is its own, and on the
host only pseudo-terminals and Unix sockets are used.

By hand (a shell command in a guest with one FTDI adapter):
    python3 tests/realdriver/guest.py BUILD_DIR '517cli ports --json'
"""

import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
QEMU = "qemu-system-x86_64"


def _end_with_parent():
    """In the child before exec: a test runner that is killed (CTest's
    time-out) takes QEMU and the simulators with it."""
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)   # PR_SET_PDEATHSIG


class Unavailable(Exception):
    """The guest cannot run on this machine (the test skips)."""


class Failure(Exception):
    pass


def prepare():
    """The directory with the guest's kernel and initramfs, prepared once
    per machine by scripts/guest-prepare.sh."""
    if not shutil.which(QEMU):
        raise Unavailable("%s is missing (Debian package qemu-system-x86; scripts/setup.sh --test)" % QEMU)
    run = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "guest-prepare.sh")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        raise Unavailable("the guest cannot be prepared: " + run.stderr.strip())
    return run.stdout.strip().splitlines()[-1]


class Simulator:
    """517sim on a host pseudo-terminal that QEMU's chardev offers. Its
    output lines are collected as they come."""

    def __init__(self, program, tty, args):
        self.lines = []
        self._cond = threading.Condition()
        self.process = subprocess.Popen([program, "--tty", tty, "--log"] + list(args),
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        preexec_fn=_end_with_parent)
        threading.Thread(target=self._collect, daemon=True).start()
        self.wait_for(lambda line: line == tty, 10)

    def _collect(self):
        for line in self.process.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self.lines.append(None)   # ended
            self._cond.notify_all()

    def wait_for(self, matches, timeout):
        """The first output line for which matches(line) holds."""
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                for line in self.lines[seen:]:
                    if line is None:
                        raise Failure("517sim ended: " + "\n".join(l for l in self.lines if l))
                    if matches(line):
                        return line
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("517sim did not say it within %g s; it said:\n%s" %
                                  (timeout, "\n".join(self.lines[-20:])))
                self._cond.wait(left)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Guest:
    """One running guest. ftdi: {device id: USB serial number}, each an FTDI
    adapter plugged at boot whose chardev is "c-<id>"; the UART (COM1,
    ttyS0) has the chardev "c-uart"."""

    def __init__(self, build, ftdi, memory_mb=512):
        self.build = os.path.abspath(build)
        self.ftdi = dict(ftdi)
        self.dir = tempfile.mkdtemp(prefix="realdriver-", dir=os.path.join(self.build, "tests"))
        self.results = os.path.join(self.dir, "results")
        os.mkdir(self.results)
        self.qemu = None
        self.ttys = {}          # chardev id -> host pty path
        self._keepers = {}      # chardev id -> fd that keeps QEMU's pty connected
        self._simulators = {}
        self._next_id = 0
        self._done = {}
        self._cond = threading.Condition()
        self._memory = memory_mb

    # ------------------------------------------------------------ start/stop

    def start(self, boot_timeout=180):
        images = prepare()
        accel = "kvm" if os.access("/dev/kvm", os.R_OK | os.W_OK) else "tcg"
        args = [QEMU, "-machine", "pc,accel=" + accel, "-m", str(self._memory), "-smp", "1",
                "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
                "-kernel", os.path.join(images, "vmlinuz"), "-initrd", os.path.join(images, "initramfs.gz"),
                "-append", "console=hvc0 panic=-1 loglevel=4 rd_results=" + self.results,
                # COM1 is a UART whose far end is a host pseudo-terminal;
                # COM2 to COM4 have no UART behind them. The guest's console
                # is a virtio one, which is no serial port.
                "-chardev", "pty,id=c-uart", "-serial", "chardev:c-uart",
                "-device", "qemu-xhci,id=xhci",
                "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on",
                "-virtfs", "local,path=%s,mount_tag=results,security_model=none" % self.results,
                "-device", "virtio-serial-pci",
                "-chardev", "file,id=console,path=" + os.path.join(self.dir, "console.log"),
                "-device", "virtconsole,chardev=console",
                "-chardev", "socket,id=agent,path=%s,server=on,wait=off" % self._socket("agent"),
                "-device", "virtserialport,chardev=agent,name=agent",
                "-qmp", "unix:%s,server=on,wait=off" % self._socket("qmp")]
        for device, serial in self.ftdi.items():
            args += ["-chardev", "pty,id=c-" + device,
                     "-device", "usb-serial,bus=xhci.0,id=%s,chardev=c-%s,serial=%s" % (device, device, serial)]
        log = open(os.path.join(self.dir, "qemu.log"), "w")
        self.qemu = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                     preexec_fn=_end_with_parent)
        log.close()
        self.boot_started = time.monotonic()
        self._qmp = self._connect("qmp")
        self._qmp_file = self._qmp.makefile("r")
        self._qmp_file.readline()   # greeting
        self.monitor("qmp_capabilities")
        for chardev in self.monitor("query-chardev"):
            if chardev["filename"].startswith("pty:"):
                tty = chardev["filename"][4:]
                self.ttys[chardev["label"]] = tty
                # Held open for the whole run: QEMU drops what the guest
                # sends while nobody has its pseudo-terminal open, and looks
                # again only once a second.
                self._keepers[chardev["label"]] = os.open(tty, os.O_RDWR | os.O_NOCTTY)
        self._agent = self._connect("agent")
        threading.Thread(target=self._listen, daemon=True).start()
        self._wait_done("ready", boot_timeout)
        self.boot_seconds = time.monotonic() - self.boot_started

    def _socket(self, name):
        return os.path.join(self.dir, name + ".sock")

    def _connect(self, name):
        deadline = time.monotonic() + 30
        while True:
            if self.qemu.poll() is not None:
                raise Unavailable("QEMU ended at once:\n" + self.log("qemu.log"))
            try:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(self._socket(name))
                return sock
            except OSError:
                sock.close()
                if time.monotonic() > deadline:
                    raise Unavailable("QEMU's %s socket did not appear:\n%s" % (name, self.log("qemu.log")))
                time.sleep(0.05)

    def log(self, name):
        try:
            with open(os.path.join(self.dir, name), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def stop(self):
        for simulator in self._simulators.values():
            simulator.stop()
        self._simulators.clear()
        if self.qemu and self.qemu.poll() is None:
            try:
                self._agent.sendall(b"poweroff\n")
                self.qemu.wait(20)
            except (OSError, AttributeError, subprocess.TimeoutExpired):   # AttributeError: no channel yet
                self.qemu.kill()
                self.qemu.wait()
        for fd in self._keepers.values():
            os.close(fd)
        self._keepers.clear()

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    # ------------------------------------------------------------ QMP

    def monitor(self, command, **arguments):
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        self._qmp.sendall(json.dumps(request).encode() + b"\n")
        while True:
            line = self._qmp_file.readline()
            if not line:
                raise Failure("QEMU's monitor closed:\n" + self.log("qemu.log"))
            reply = json.loads(line)
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise Failure("%s: %s" % (command, reply["error"].get("desc")))

    def pull(self, device):
        """Pulls an FTDI adapter out: a USB disconnect the guest's kernel sees."""
        self.monitor("device_del", id=device)

    def plug(self, device):
        """Plugs the adapter in again, with the same USB serial number."""
        self.monitor("device_add", driver="usb-serial", bus="xhci.0", id=device,
                     chardev="c-" + device, serial=self.ftdi[device])

    # ------------------------------------------------------------ simulators

    def simulator(self, chardev, *args):
        """Starts 517sim as the device behind a chardev (replacing the one
        there); what the guest sent meanwhile is dropped."""
        old = self._simulators.pop(chardev, None)
        if old:
            old.stop()
        termios.tcflush(self._keepers[chardev], termios.TCIOFLUSH)
        simulator = Simulator(os.path.join(self.build, "sim", "517sim"), self.ttys[chardev], args)
        self._simulators[chardev] = simulator
        return simulator

    def stop_simulator(self, chardev):
        simulator = self._simulators.pop(chardev, None)
        if simulator:
            simulator.stop()

    # ------------------------------------------------------------ commands

    def _listen(self):
        buffered = b""
        while True:
            try:
                data = self._agent.recv(4096)
            except OSError:
                data = b""
            if not data:
                with self._cond:
                    self._done["closed"] = True
                    self._cond.notify_all()
                return
            buffered += data
            while b"\n" in buffered:
                line, buffered = buffered.split(b"\n", 1)
                parts = line.decode(errors="replace").split()
                if not parts:
                    continue
                with self._cond:
                    self._done[parts[0]] = int(parts[1]) if len(parts) > 1 else 0
                    self._cond.notify_all()

    def _wait_done(self, key, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while key not in self._done:
                if "closed" in self._done or self.qemu.poll() is not None:
                    raise Unavailable("the guest stopped:\n" + self.log("console.log"))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("no answer from the guest within %g s for %s; console:\n%s" %
                                  (timeout, key, self.log("console.log")))
                self._cond.wait(min(left, 1.0))
            return self._done.pop(key)

    def spawn(self, command):
        """Starts a shell command in the guest; returns its id for finish()."""
        self._next_id += 1
        ident = "c%d" % self._next_id
        self._agent.sendall(("%s %s\n" % (ident, command.replace("\n", " "))).encode())
        return ident

    def finish(self, ident, timeout=120):
        """Waits for a command: (exit status, its output)."""
        status = self._wait_done(ident, timeout)
        with open(os.path.join(self.results, ident + ".out"), errors="replace") as f:
            return status, f.read()

    def run(self, command, timeout=120):
        return self.finish(self.spawn(command), timeout)

    def path(self, name):
        """A file in the folder that the guest and the host share."""
        return os.path.join(self.results, name)


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    guest = Guest(argv[1], {"ftdi0": "U517RD01"})
    try:
        guest.start()
        print("booted in %.1f s" % guest.boot_seconds, file=sys.stderr)
        guest.simulator("c-ftdi0")
        status, output = guest.run("export PATH=%s/cli:$PATH; %s" % (guest.build, argv[2]))
        print(output, end="")
        return status
    except Unavailable as error:
        print("guest unavailable: %s" % error, file=sys.stderr)
        return 77
    finally:
        guest.stop()
        guest.remove()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
