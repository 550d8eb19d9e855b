#!/usr/bin/env python3
"""The Windows 517cli.exe under Wine against the simulated device, as a
production script runs it: the Linux 517sim serves a pseudo-terminal that a
private copy of the test prefix maps as COM5 (wine_ports.PrivatePrefix; every
Wine call goes through the masking wrapper).

Checked, with the exit codes and the JSON lines a script reads:
  ports --json             COM5 is listed as available
  read --port COM5 --json  the simulator's model, version and serial number
  upload ZIP --port COM5 --yes --json
                           the device gets the sample byte for byte, the
                           result names the unit and both versions
  the service record       under the prefix's %LOCALAPPDATA%\\517Utility: the
                           Read's and the upload's lines, naming the unit
  a port that is not there exit 3 for read and upload, recorded as failed
  a missing file           exit 2, the reason as on Linux
  a file behind a link loop exit 2, the reason in Windows' words and code
  --log COM5 / --log NUL   refused (exit 1) without opening the device
  Ctrl+C during an upload  (SIGINT to the Windows process, which Wine hands
                           to the console control handler as CTRL_C_EVENT)
                           stops it at a block: exit 130, "interrupted" in
                           the JSON result and the record
Output has the same bytes as on Linux: lines end in "\\n" alone. With --zip,
the portable zip holds 517cli.exe beside 517utility.exe, and it runs from
there.

Usage: cli_windows.py --wrapper W --template PREFIX --sim 517SIM
                      --cli 517cli.exe --sample SAMPLE.zip [--zip PORTABLE.zip]
Exit status 0: passed; 1: failed.
"""
import argparse
import csv
import glob
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_support import Failure, Simulator, stop, sample_image  # noqa: E402
from wine_ports import PrivatePrefix  # noqa: E402

COM_NUMBER = 5
SLOW_COM = 6           # a paced line, so that an upload lasts long enough to interrupt
SLOW_BAUD = "19200"
MISSING_COM = 9
DEVICE_SERIAL = "WIN000517"   # nine characters: what the program keeps
DEVICE_VERSION = "1.2.4"
SHOWN_VERSION = "01.02-04"


def windows_path(path):
    """The Windows name of a Linux path (Z: is the Linux root)."""
    return "Z:" + path.replace("/", "\\")


class Cli:
    """517cli.exe in the private prefix; each run's status and output."""

    def __init__(self, prefix, exe):
        self.prefix = prefix
        self.exe = exe

    def run(self, *args, timeout=180):
        result = self.prefix.run([self.exe] + list(args), capture_output=True, timeout=timeout,
                                 stdin=subprocess.DEVNULL)
        out = result.stdout.decode("utf-8", "replace")
        err = result.stderr.decode("utf-8", "replace")
        # Wine's own complaints come on standard error too; the program's
        # lines start with its name.
        err = "\n".join(line for line in err.splitlines() if line.startswith("517cli"))
        shown = out.splitlines(True)
        if len(shown) > 6:   # the block events of an upload
            shown = shown[:3] + ["...\n"] + shown[-2:]
        print("$ 517cli %s -> %d\n%s%s" % (" ".join(args), result.returncode, "".join(shown),
                                            err + "\n" if err else ""), flush=True)
        if b"\r" in result.stdout:
            raise Failure("517cli %s: standard output holds \"\\r\": %r" % (" ".join(args), out))
        return result.returncode, out, err

    def json_lines(self, *args, expect):
        code, out, err = self.run(*args)
        if code != expect:
            raise Failure("517cli %s ended with %d, not %d: %s %s" % (" ".join(args), code, expect, out, err))
        try:
            return [json.loads(line) for line in out.splitlines()]
        except ValueError as error:
            raise Failure("517cli %s: not one JSON object a line (%s): %r" % (" ".join(args), error, out))


def expect_fields(what, obj, fields):
    wrong = {k: obj.get(k) for k, v in fields.items() if obj.get(k) != v}
    if wrong:
        raise Failure("%s: %r where %r was expected; the object: %r"
                      % (what, wrong, {k: fields[k] for k in wrong}, obj))


def record_rows(prefix):
    """The service record's rows under the prefix's LOCALAPPDATA, header first."""
    files = glob.glob(os.path.join(prefix.path, "drive_c", "users", "*", "AppData", "Local", "517Utility",
                                   "service-record.csv"))
    if len(files) != 1:
        raise Failure("expected one service record under the prefix's LOCALAPPDATA, found %r" % files)
    with open(files[0], "rb") as f:
        data = f.read()
    if b"\r" in data:
        raise Failure("the service record has \"\\r\" line ends, unlike Linux's")
    return list(csv.reader(io.StringIO(data.decode("utf-8"))))


def windows_process(root, name):
    """The pid of the Linux process that runs the Windows program `name`:
    `root` or one of its descendants; None while there is none."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    # The wrapper execs its way to Wine, so the root itself may be the program.
    todo = [root]
    while todo:
        pid = todo.pop()
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                cmdline = f.read()
            if name.encode() in cmdline and b"wine-masked" not in cmdline:
                return pid
        except OSError:
            pass
        todo += children.get(pid, [])
    return None


def interrupted_upload(cli, sample, sim):
    """Ctrl+C once the upload is under way: it stops at a block boundary."""
    com = "COM%d" % SLOW_COM
    proc = cli.prefix.popen([cli.exe, "upload", windows_path(sample), "--port", com, "--yes", "--json"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        lines = []
        while True:
            line = proc.stdout.readline().decode("utf-8", "replace")
            if not line:
                raise Failure("517cli ended (status %r) before its fifth block: %r" % (proc.wait(10), lines))
            lines.append(line)
            if line.startswith('{"event":"block","block":5,'):
                break
        pid = windows_process(proc.pid, "517cli.exe")
        if pid is None:
            raise Failure("no process of 517cli.exe under the wrapper")
        os.kill(pid, signal.SIGINT)
        rest, _ = proc.communicate(timeout=60)
        lines += rest.decode("utf-8", "replace").splitlines(True)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    print("$ 517cli upload ... --port %s --yes --json, Ctrl+C after block 5 -> %d\n%s"
          % (com, proc.returncode, lines[-1] if lines else ""), flush=True)
    result = json.loads(lines[-1])
    if proc.returncode != 130:
        raise Failure("Ctrl+C during the upload: status %d, not 130: %r" % (proc.returncode, result))
    expect_fields("the interrupted upload's result", result, {"result": "interrupted", "exit_code": 130})
    if "upload complete" in sim.output():
        raise Failure("the upload went on to its end after Ctrl+C")


def check_zip(path, tmp, cli):
    """517cli.exe beside 517utility.exe in the zip, and it runs unpacked."""
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        archive.extractall(os.path.join(tmp, "zip"))
    folders = {name.rsplit("/", 1)[0] for name in names if name.rsplit("/", 1)[-1] in ("517cli.exe", "517utility.exe")}
    found = [name for name in names if name.endswith(".exe")]
    if len(folders) != 1 or len(found) != 2:
        raise Failure("the zip should hold 517cli.exe beside 517utility.exe; it holds %r" % names)
    unpacked = os.path.join(tmp, "zip", folders.pop(), "517cli.exe")
    code, out, err = Cli(cli.prefix, unpacked).run("--version")
    if code != 0 or not out.startswith("517cli "):
        raise Failure("517cli.exe from the zip: status %d, %r %r" % (code, out, err))


def run(args, tmp):
    image, crc = sample_image(args.sample)
    sample = os.path.join(tmp, "fw sample.zip")   # a space, as under Program Files
    shutil.copy(args.sample, sample)
    received = os.path.join(tmp, "received.bin")
    sim = Simulator(args.sim, ["--version", DEVICE_VERSION, "--serial", DEVICE_SERIAL, "--image-out", received])
    slow = Simulator(args.sim, ["--baud", SLOW_BAUD])
    prefix = None
    try:
        device = sim.wait_line(lambda line: line.startswith("/dev/"), 10, "its device path")
        slow_device = slow.wait_line(lambda line: line.startswith("/dev/"), 10, "its device path")
        prefix = PrivatePrefix(args.wrapper, args.template, {COM_NUMBER: device, SLOW_COM: slow_device})
        cli = Cli(prefix, args.cli)
        com = "COM%d" % COM_NUMBER

        ports = cli.json_lines("ports", "--json", expect=0)
        listed = [p for p in ports if p.get("port") == com]
        if len(listed) != 1:
            raise Failure("ports --json does not list %s once: %r" % (com, ports))
        expect_fields("ports --json", listed[0], {"available": True, "reason": ""})
        if any(p.get("port") == "COM%d" % MISSING_COM for p in ports):
            raise Failure("ports --json lists COM%d, which the prefix does not map: %r" % (MISSING_COM, ports))

        read = cli.json_lines("read", "--port", com, "--json", expect=0)
        if len(read) != 1:
            raise Failure("read --json printed %d lines, not one: %r" % (len(read), read))
        expect_fields("read --json", read[0], {"port": com, "device": "\\\\.\\" + com, "model": "517",
                                               "version": SHOWN_VERSION,
                                               "serial": DEVICE_SERIAL, "result": "ok", "exit_code": 0})

        upload = cli.json_lines("upload", windows_path(sample), "--port", com, "--yes", "--json", expect=0)
        blocks = len(image) // 128
        events = [line for line in upload if line.get("event") == "block"]
        if [e.get("block") for e in events] != list(range(blocks + 1)):
            raise Failure("upload --json: block events %r, not 0..%d" % ([e.get("block") for e in events], blocks))
        expect_fields("upload --json", upload[-1],
                      {"port": com, "serial": DEVICE_SERIAL, "version_before": SHOWN_VERSION,
                       "version_after": "01.02-03", "image_version": "01.02-03", "blocks": blocks,
                       "image_crc": "%04X" % crc, "result": "ok", "exit_code": 0})
        sim.check_upload(image, crc, received)

        rows = record_rows(prefix)
        if len(rows) != 3:
            raise Failure("the record holds %d lines after a Read and an upload, not a header and 2: %r"
                          % (len(rows), rows))
        unit = {"tool": "cli", "port": com, "device path": "\\\\.\\" + com, "model": "517",
                "serial number": DEVICE_SERIAL, "version before": SHOWN_VERSION, "result": "ok"}
        expect_fields("the record's Read line", dict(zip(rows[0], rows[1])), dict(unit, **{"firmware file": ""}))
        expect_fields("the record's upload line", dict(zip(rows[0], rows[2])),
                      dict(unit, **{"firmware file": windows_path(sample), "image version": "01.02-03",
                                    "image crc": "%04X" % crc, "message": "Successfully Uploaded Firmware Image."}))

        # A port that the prefix does not map: exit 3, the port named, and
        # a "failed" line each in the record, as on Linux.
        for command in (["read", "--port", "COM%d" % MISSING_COM],
                        ["upload", windows_path(sample), "--port", "COM%d" % MISSING_COM, "--yes"]):
            code, out, err = cli.run(*command)
            if code != 3 or "COM%d" % MISSING_COM not in err:
                raise Failure("517cli %s: status %d, error %r; wanted 3 naming the port"
                              % (" ".join(command), code, err))
        # Without --port an upload takes the window's saved port only; there is none here.
        code, out, err = cli.run("upload", windows_path(sample), "--yes")
        if code != 3:
            raise Failure("upload without --port and no saved port: status %d, not 3 (%s)" % (code, err))

        missing = windows_path(os.path.join(tmp, "missing.zip"))
        code, out, err = cli.run("info", missing)
        if code != 2 or err != "517cli: %s: cannot be opened: No such file or directory" % missing:
            raise Failure("info on a missing file: status %d, %r" % (code, err))

        # An error that Linux has no word for (a link that leads to itself:
        # Windows cannot resolve the name) in Windows' own words, with its
        # code, not as "Input/output error".
        os.symlink("loop", os.path.join(tmp, "loop"))
        looped = windows_path(os.path.join(tmp, "loop", "fw.zip"))
        code, out, err = cli.run("info", looped)
        if code != 2 or not err.startswith("517cli: %s: cannot be opened: System error 1921: " % looped):
            raise Failure("info on a file behind a link loop: status %d, %r" % (code, err))

        # A log named like a device must never open it: COM5 is the unit.
        for name in (com, "NUL"):
            code, out, err = cli.run("read", "--port", com, "--log", name)
            if code != 1 or "not a regular file" not in err:
                raise Failure("--log %s: status %d, %r; wanted 1, \"not a regular file\"" % (name, code, err))
        log = os.path.join(tmp, "frames.log")
        cli.json_lines("read", "--port", com, "--json", "--log", windows_path(log), expect=0)
        with open(log, "rb") as f:
            trace = f.read().decode("utf-8").splitlines()
        if " # 517cli " not in trace[0] or not any(" > " in l for l in trace) \
                or not any(" < " in l for l in trace):
            raise Failure("the --log trace lacks its head or its frames: %r" % trace)

        # The two failed operations and the traced Read; refusals before
        # any port was opened record nothing.
        added = [dict(zip(rows[0], line)) for line in record_rows(prefix)[len(rows):]]
        if [(r.get("port"), r.get("result")) for r in added] != \
                [("COM%d" % MISSING_COM, "failed")] * 2 + [(com, "ok")]:
            raise Failure("the record's lines after the upload: %r" % added)
        interrupted_upload(cli, sample, slow)
        last = dict(zip(rows[0], record_rows(prefix)[-1]))
        expect_fields("the record's line of the interrupted upload", last,
                      {"port": "COM%d" % SLOW_COM, "result": "interrupted"})

        if args.zip:
            check_zip(args.zip, tmp, cli)
        return 0
    finally:
        if prefix is not None:
            prefix.close()
        stop(sim.proc, "517sim")
        stop(slow.proc, "517sim")


def main():
    parser = argparse.ArgumentParser()
    for name in ("wrapper", "template", "sim", "cli", "sample"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--zip")
    args = parser.parse_args()
    args.wrapper = os.path.abspath(args.wrapper)
    tmp = tempfile.mkdtemp(prefix="u517cli-wine")
    try:
        status = run(args, tmp)
    except (Failure, subprocess.TimeoutExpired) as failure:
        print("FAILED: %s" % failure)
        status = 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("PASSED" if status == 0 else "FAILED")
    return status


if __name__ == "__main__":
    sys.exit(main())
