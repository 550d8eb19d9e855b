#!/usr/bin/python3
"""The real 517utility against the simulated device, driven as a user drives it.

The simulator is pinned as COM5 in a private configuration directory; the
program is started beside it and operated through the accessibility bus
(AT-SPI): Device > Read, then Device > Upload Firmware with the sample
archive, the confirmation and the success message, then File > Quit. The
test checks what the window shows, what the device received and what the
program saved.

Usage: read_and_upload.py 517UTILITY 517SIM SAMPLE_ZIP
Exit status 0: passed; 1: failed; 77: skipped (no display, or no
accessibility bus to drive the program through).
"""

import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import zipfile

SKIP = 77

# The serial number the device reports has ten characters; the program keeps
# nine of them (its record holds nine and a NUL).
DEVICE_SERIAL = "E2E0000517"
SHOWN_SERIAL = DEVICE_SERIAL[:9]
DEVICE_VERSION = "1.2.3"
SHOWN_VERSION = "01.02-03"
COM_NUMBER = 5

pyatspi = None   # imported in main(), after the display check


class Failure(Exception):
    pass


# ---------------------------------------------------------------- firmware

def decode_hex(text):
    """Image bytes of an Intel HEX text: data records at their addresses
    (extended segment and linear addresses honoured), gaps 0xFF."""
    memory = {}
    upper = 0
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line:
            continue
        if not line.startswith(":"):
            raise Failure("sample HEX line %d does not start with ':'" % number)
        record = bytes.fromhex(line[1:])
        if sum(record) & 0xFF:
            raise Failure("sample HEX line %d has a bad checksum" % number)
        count, address, kind = record[0], (record[1] << 8) | record[2], record[3]
        data = record[4:4 + count]
        if kind == 0:
            for i, b in enumerate(data):
                memory[upper + address + i] = b
        elif kind == 1:
            break
        elif kind == 2:
            upper = ((data[0] << 8) | data[1]) << 4
        elif kind == 4:
            upper = ((data[0] << 8) | data[1]) << 16
    if not memory:
        raise Failure("sample HEX holds no data")
    image = bytearray(b"\xff" * (max(memory) + 1))
    for address, b in memory.items():
        image[address] = b
    return bytes(image)


def crc16_xmodem(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def sample_image(zip_path):
    """The buffer the program sends: the decoded image padded with 0xFF to a
    multiple of 512 bytes, and the CRC the device checks it against (over the
    image padded with 0xFF to the 128 KiB limit)."""
    with zipfile.ZipFile(zip_path) as archive:
        names = archive.namelist()
        if len(names) != 1 or not names[0].lower().endswith(".hex"):
            raise Failure("the sample archive should hold one HEX file, holds %r" % names)
        image = decode_hex(archive.read(names[0]).decode("ascii"))
    buffer = image + b"\xff" * (-len(image) % 512)
    crc = crc16_xmodem(image + b"\xff" * (131072 - len(image)))
    return buffer, crc


# ---------------------------------------------------------------- processes

class Simulator:
    def __init__(self, program, args, env):
        self.lines = []
        self._queue = queue.Queue()
        self.proc = subprocess.Popen([program] + args, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def _drain(self):
        while True:
            try:
                line = self._queue.get_nowait()
            except queue.Empty:
                return
            if line is not None:
                self.lines.append(line)

    def wait_line(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            self._drain()
            for line in self.lines:
                if predicate(line):
                    return line
            if time.monotonic() > deadline:
                raise Failure("the simulator did not print %s within %g s" % (what, timeout))
            time.sleep(0.05)

    def output(self):
        self._drain()
        return "\n".join(self.lines)


def stop(proc, name):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        print("%s did not end on SIGTERM; killing it" % name)
        proc.kill()
        proc.wait(5)


# ---------------------------------------------------------------- accessibility

def wait_for(what, probe, timeout, watch=None):
    """Polls probe() until it returns something true; accessibility objects
    can vanish between two calls, so errors count as 'not yet'."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        if watch:
            watch()
        try:
            result = probe()
            if result:
                return result
        except Failure:
            raise
        except Exception as error:   # stale object, bus hiccup
            last_error = error
        if time.monotonic() > deadline:
            raise Failure("waited %g s for %s%s" % (timeout, what,
                          "" if last_error is None else " (last error: %s)" % last_error))
        time.sleep(0.1)


def children(acc):
    try:
        return [acc.getChildAtIndex(i) for i in range(acc.childCount)]
    except Exception:
        return []


def find(acc, role, name=None, depth=0):
    """Depth-first search for an object of the role (and name, when given).
    File lists and tables are not entered: they are large and hold nothing
    we press."""
    if acc is None or depth > 25:
        return None
    try:
        if acc.getRoleName() == role and (name is None or acc.name == name):
            return acc
        if acc.getRoleName() in ("table", "tree table", "list box"):
            return None
    except Exception:
        return None
    for child in children(acc):
        found = find(child, role, name, depth + 1)
        if found is not None:
            return found
    return None


def text_of(acc):
    try:
        return acc.queryText().getText(0, -1)
    except Exception:
        return acc.name


def press(acc):
    """Runs the object's first action (click, press) through the bus."""
    action = acc.queryAction()
    if action.nActions < 1:
        raise Failure("%s %r has no action" % (acc.getRoleName(), acc.name))
    action.doAction(0)


def click_with_pointer(acc):
    """A real pointer click in the middle of the object, through the X server."""
    def showing():
        states = acc.getState()
        extents = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if states.contains(pyatspi.STATE_SHOWING) and extents.width > 0 and extents.height > 0:
            return extents
        return None
    extents = wait_for("%r to show" % acc.name, showing, 5)
    pyatspi.Registry.generateMouseEvent(extents.x + extents.width // 2,
                                        extents.y + extents.height // 2, "b1c")


def describe(acc, depth=0, limit=8):
    """A short outline of an accessibility subtree, for failure reports."""
    if acc is None:
        return ""
    try:
        role, name = acc.getRoleName(), acc.name
        text = text_of(acc) if role == "label" else ""
    except Exception as error:
        return "  " * depth + "(gone: %s)\n" % error
    line = "  " * depth + "%s %r%s\n" % (role, name, " text=%r" % text if text and text != name else "")
    if depth >= limit or role in ("table", "tree table", "list box", "menu bar"):
        return line
    return line + "".join(describe(c, depth + 1, limit) for c in children(acc))


class Program:
    """The running 517utility as the accessibility bus shows it."""

    def __init__(self, proc):
        self.proc = proc
        self.app = None
        self.frame = None

    def attach(self, timeout):
        def probe():
            if self.proc.poll() is not None:
                raise Failure("517utility ended at start-up with status %s" % self.proc.returncode)
            desktop = pyatspi.Registry.getDesktop(0)
            for app in children(desktop):
                try:
                    if app is not None and app.get_process_id() == self.proc.pid:
                        frame = find(app, "frame", "517 Utility", depth=24)
                        if frame is not None:
                            return app, frame
                except Exception:
                    continue
            return None
        self.app, self.frame = wait_for("the window \"517 Utility\" on the accessibility bus",
                                        probe, 30)

    def windows(self):
        return children(self.app)

    def alerts(self):
        """Texts of the message boxes open now."""
        result = []
        for window in self.windows():
            try:
                if window.getRoleName() == "alert":
                    labels = []
                    collect_labels(window, labels)
                    text = " / ".join(t for t in (text_of(l) for l in labels) if t)
                    if text:   # a box still being filled is not judged yet
                        result.append(text)
            except Exception:
                continue
        return result

    def no_alert(self):
        """Fails at once when a message box shows up that the step did not expect."""
        alerts = self.alerts()
        if alerts:
            raise Failure("unexpected message box: %s" % alerts)

    def value_labels(self):
        """The version and serial-number labels: they carry no accessible name
        of their own, so they are found as the labels that follow the captions
        "Version" and "Serial Number" in the window's panel."""
        labels = []
        collect_labels(self.frame, labels)
        texts = [text_of(l) for l in labels]
        values = {}
        for caption in ("Version", "Serial Number"):
            if caption not in texts or texts.index(caption) + 1 >= len(texts):
                raise Failure("no value label after %r; labels: %r" % (caption, texts))
            values[caption] = texts[texts.index(caption) + 1]
        return values["Version"], values["Serial Number"]

    def menu_item(self, menu, item):
        menu_acc = find(self.frame, "menu", menu)
        if menu_acc is None:
            raise Failure("no menu %r" % menu)
        item_acc = find(menu_acc, "menu item", item)
        if item_acc is None:
            raise Failure("no item %r in menu %r" % (item, menu))
        return menu_acc, item_acc

    def window_named(self, role, name):
        for window in self.windows():
            try:
                if window.getRoleName() == role and window.name == name:
                    return window
            except Exception:
                continue
        return None

    def alert_with(self, text):
        for window in self.windows():
            try:
                if window.getRoleName() != "alert":
                    continue
                labels = []
                collect_labels(window, labels)
                if any(text_of(l) == text for l in labels):
                    return window
            except Exception:
                continue
        return None


def collect_labels(acc, out, depth=0):
    if depth > 12:
        return
    for child in children(acc):
        try:
            if child.getRoleName() == "label":
                out.append(child)
            collect_labels(child, out, depth + 1)
        except Exception:
            continue


# ---------------------------------------------------------------- the test

def run(utility, simulator, sample, tmp, timings):
    received = os.path.join(tmp, "received.bin")
    config_dir = os.path.join(tmp, "config", "517Utility")
    firmware_dir = os.path.join(tmp, "firmware")
    os.makedirs(config_dir)
    os.makedirs(firmware_dir)
    shutil.copy(sample, firmware_dir)
    expected_image, expected_crc = sample_image(sample)

    env = dict(os.environ)
    env["XDG_CONFIG_HOME"] = os.path.join(tmp, "config")
    # The service record of the run stays in the scratch directory too.
    env["XDG_DATA_HOME"] = os.path.join(tmp, "data")
    # No real device is ever probed: the ports file exists before the
    # simulator adds its pin and before the program enumerates.
    ports_file = os.path.join(config_dir, "ports.conf")
    with open(ports_file, "w") as f:
        f.write("AutoDetect=0\n")

    state = {"sim": None, "app": None, "program": None}
    try:
        started = time.monotonic()
        sim = Simulator(simulator, ["--com", str(COM_NUMBER), "--version", DEVICE_VERSION,
                                    "--serial", DEVICE_SERIAL, "--image-out", received], env)
        state["sim"] = sim
        device_path = sim.wait_line(lambda l: True, 10, "its device path")
        with open(ports_file) as f:
            ports = f.read()
        if "COM%d=%s" % (COM_NUMBER, device_path) not in ports.splitlines():
            raise Failure("the simulator did not pin COM%d to %s; ports file:\n%s"
                          % (COM_NUMBER, device_path, ports))

        # The file dialog opens on the copy of the sample.
        with open(os.path.join(config_dir, "517Utility.conf"), "w") as f:
            f.write("FirmwarePath=%s\nFirmwareName=%s\n" % (firmware_dir, os.path.basename(sample)))

        app_env = dict(env)
        for key in ("GTK_A11Y", "NO_AT_BRIDGE"):
            app_env.pop(key, None)
        app_env["GNOME_ACCESSIBILITY"] = "1"
        # Stock button labels ("Open", "OK") in English whatever the caller's locale.
        app_env["LC_ALL"] = "C.UTF-8"
        app_env.pop("LANGUAGE", None)
        app_log = open(os.path.join(tmp, "517utility.log"), "w")
        proc = subprocess.Popen([utility], env=app_env, cwd=tmp, stdout=app_log,
                                stderr=subprocess.STDOUT)
        state["app"] = proc
        program = Program(proc)
        state["program"] = program
        program.attach(30)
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

        # Device > Upload Firmware. The menu is opened through its action, the
        # item clicked with the pointer: the file dialog runs a modal loop, and
        # a loop entered from inside an accessibility call would leave the bus
        # unanswered until it ends.
        started = time.monotonic()
        device_menu, upload_item = program.menu_item("Device", "Upload Firmware")
        press(device_menu)
        click_with_pointer(upload_item)
        chooser = wait_for("the file dialog \"Load 517 Firmware File\"",
                           lambda: program.window_named("file chooser", "Load 517 Firmware File"),
                           10, watch=program.no_alert)
        open_button = wait_for("its Open button", lambda: find(chooser, "push button", "Open"), 5)
        press(open_button)

        confirm = wait_for("the confirmation \"Upload Firmware\"",
                           lambda: program.window_named("frame", "Upload Firmware")
                           or program.window_named("dialog", "Upload Firmware"),
                           10, watch=program.no_alert)
        labels = []
        collect_labels(confirm, labels)
        shown = [text_of(l) for l in labels]
        wanted = ["Successfully loaded firmware image:", "Version: 01.02-03",
                  "Size: %d bytes (%d Blocks)" % (len(expected_image), len(expected_image) // 128),
                  "CRC: %04X" % expected_crc]
        for text in wanted:
            if text not in shown:
                raise Failure("the confirmation lacks %r; it shows %r" % (text, shown))
        upload_button = find(confirm, "push button", " Upload to Device ")
        if upload_button is None:
            raise Failure("no button \" Upload to Device \" in the confirmation:\n" + describe(confirm))
        press(upload_button)

        def success_or_other_message():
            # One look at the message boxes: the box may get its text between
            # two looks, so judging it twice could call the awaited one unexpected.
            found = program.alert_with("Successfully Uploaded Firmware Image.")
            if found:
                return found
            others = [t for t in program.alerts() if "Successfully Uploaded Firmware Image." not in t]
            if others:
                raise Failure("unexpected message box: %s" % others)
            return None

        done = wait_for("the message \"Successfully Uploaded Firmware Image.\"",
                        success_or_other_message, 60)
        timings.append(("Device > Upload Firmware (%d blocks)" % (len(expected_image) // 128),
                        time.monotonic() - started))
        ok_button = find(done, "push button", "OK")
        if ok_button is None:
            raise Failure("no OK button in the success message:\n" + describe(done))
        press(ok_button)
        wait_for("the success message to close", lambda: not program.alerts(), 5)

        # The device checked the announced CRC against what it received.
        sim.wait_line(lambda l: l.startswith("upload complete:"), 5, "\"upload complete\"")
        complete = [l for l in sim.lines if l.startswith("upload complete:")]
        if complete != ["upload complete: %d blocks, crc 0x%04x ok"
                        % (len(expected_image) // 128, expected_crc)]:
            raise Failure("the simulator reported %r" % complete)
        with open(received, "rb") as f:
            got = f.read()
        if got != expected_image:
            first = next((i for i in range(min(len(got), len(expected_image)))
                          if got[i] != expected_image[i]), None)
            raise Failure("the device received %d bytes, the sample has %d; first difference at %s"
                          % (len(got), len(expected_image), first))

        # File > Quit: the program ends and saves the port it used.
        started = time.monotonic()
        _, quit_item = program.menu_item("File", "Quit")
        press(quit_item)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            raise Failure("517utility did not end within 5 s of File > Quit")
        timings.append(("File > Quit until the process ended", time.monotonic() - started))
        if proc.returncode != 0:
            raise Failure("517utility ended with status %d" % proc.returncode)
        with open(os.path.join(config_dir, "517Utility.conf")) as f:
            settings = f.read().splitlines()
        for line in ("SerialPort=COM%d" % COM_NUMBER, "FirmwarePath=" + firmware_dir,
                     "FirmwareName=" + os.path.basename(sample)):
            if line not in settings:
                raise Failure("the saved settings lack %r; they are:\n%s" % (line, "\n".join(settings)))

        stop(sim.proc, "517sim")
        if sim.proc.returncode != 0:
            raise Failure("517sim ended with status %d" % sim.proc.returncode)
        return 0
    except Exception as failure:
        if isinstance(failure, Failure):
            print("FAILED: %s" % failure)
        else:
            print("FAILED with an error of the test itself:")
            traceback.print_exc(file=sys.stdout)
        program = state["program"]
        if program is not None and program.app is not None:
            print("--- what the accessibility bus showed of 517utility:")
            for window in program.windows():
                print(describe(window), end="")
        if state["sim"] is not None:
            print("--- simulator output:\n" + state["sim"].output())
        return 1
    finally:
        stop(state["app"], "517utility")
        if state["sim"] is not None:
            stop(state["sim"].proc, "517sim")
        log = os.path.join(tmp, "517utility.log")
        if os.path.exists(log):
            with open(log) as f:
                text = f.read().strip()
            if text:
                print("--- 517utility output:\n" + text)


def main(argv):
    global pyatspi
    if len(argv) != 4:
        print(__doc__)
        return 2
    utility, simulator, sample = (os.path.abspath(a) for a in argv[1:4])

    if not os.environ.get("DISPLAY"):
        print("SKIP: no DISPLAY; run under xvfb-run -a dbus-run-session -- ...")
        return SKIP
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("SKIP: no D-Bus session bus for the accessibility bus; run under dbus-run-session")
        return SKIP
    try:
        import pyatspi as module
        pyatspi = module
        pyatspi.Registry.getDesktop(0).childCount
    except Exception as error:
        print("SKIP: the accessibility bus cannot be reached through pyatspi: %s" % error)
        return SKIP

    tmp = tempfile.mkdtemp(prefix="u517e2e")
    timings = []
    try:
        status = run(utility, simulator, sample, tmp, timings)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for step, seconds in timings:
        print("%-45s %6.2f s" % (step, seconds))
    print("PASSED" if status == 0 else "FAILED")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
