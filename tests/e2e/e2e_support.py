"""What the end-to-end tests share: the simulated device and the real program
started in a private configuration, the program driven through the
accessibility bus (AT-SPI), and the firmware image the device should receive.

Not a test of its own; the test scripts beside it import it.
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
COM_NUMBER = 5

pyatspi = None   # set by reach_bus(), once the display and the session bus are known


class Failure(Exception):
    pass


def reach_bus():
    """None when the program can be driven here, else why the test skips.
    pyatspi is imported only after the display and bus checks, so that where
    they are missing the test says so plainly."""
    global pyatspi
    if not os.environ.get("DISPLAY"):
        return "no DISPLAY; run under xvfb-run -a dbus-run-session -- ..."
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        return "no D-Bus session bus for the accessibility bus; run under dbus-run-session"
    try:
        import pyatspi as module
        module.Registry.getDesktop(0).childCount
    except Exception as error:
        return "the accessibility bus cannot be reached through pyatspi: %s" % error
    pyatspi = module
    return None


def script_main(argv, usage, count, prefix, runs):
    """The frame of a test script: `count` program paths on the command
    line, a skip without a display or an accessibility bus, and each of
    `runs` called as run(paths, tmp, timings) in a temporary directory until
    one fails. Returns the exit status."""
    if len(argv) != count + 1:
        print(usage)
        return 2
    paths = [os.path.abspath(a) for a in argv[1:]]
    why_not = reach_bus()
    if why_not:
        print("SKIP: " + why_not)
        return SKIP
    tmp = tempfile.mkdtemp(prefix=prefix)
    timings = []
    status = 0
    try:
        for run in runs:
            status = run(paths, tmp, timings)
            if status != 0:
                break
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    width = max((len(step) for step, _ in timings), default=0)
    for step, seconds in timings:
        print("%-*s %6.2f s" % (width, step, seconds))
    print("PASSED" if status == 0 else "FAILED")
    return status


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


def device_crc(image):
    """The CRC the device checks an upload against: over the image padded
    with 0xFF to the 128 KiB limit."""
    return crc16_xmodem(image + b"\xff" * (131072 - len(image)))


def sample_image(zip_path):
    """The buffer the program sends for a HEX archive: the decoded image
    padded with 0xFF to a multiple of 512 bytes, and the CRC the device
    checks it against."""
    with zipfile.ZipFile(zip_path) as archive:
        names = archive.namelist()
        if len(names) != 1 or not names[0].lower().endswith(".hex"):
            raise Failure("the sample archive should hold one HEX file, holds %r" % names)
        image = decode_hex(archive.read(names[0]).decode("ascii"))
    buffer = image + b"\xff" * (-len(image) % 512)
    return buffer, device_crc(image)


# ---------------------------------------------------------------- processes

class Simulator:
    def __init__(self, program, args, env=None):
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

    def check_upload(self, image, crc, received):
        """The device took `image` whole, in 128-byte blocks, and found the
        announced CRC right; `received` is where it wrote what it got."""
        self.wait_line(lambda l: l.startswith("upload complete:"), 5, "\"upload complete\"")
        complete = [l for l in self.lines if l.startswith("upload complete:")]
        if complete != ["upload complete: %d blocks, crc 0x%04x ok" % (len(image) // 128, crc)]:
            raise Failure("the simulator reported %r" % complete)
        with open(received, "rb") as f:
            got = f.read()
        if got != image:
            first = next((i for i in range(min(len(got), len(image))) if got[i] != image[i]), None)
            raise Failure("the device received %d bytes, the image has %d; first difference at %s"
                          % (len(got), len(image), first))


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


class Setup:
    """A private configuration for one run: its own XDG config home whose
    ports file switches auto-detection off, so no real device is ever probed
    (the file exists before the simulator adds its pin and before the program
    enumerates), and optionally a lock directory of its own."""

    def __init__(self, tmp, config="config", lock=None):
        self.tmp = tmp
        self.config_home = os.path.join(tmp, config)
        self.config_dir = os.path.join(self.config_home, "517Utility")
        os.makedirs(self.config_dir)
        self.ports_file = os.path.join(self.config_dir, "ports.conf")
        self.settings_file = os.path.join(self.config_dir, "517Utility.conf")
        with open(self.ports_file, "w") as f:
            f.write("AutoDetect=0\n")
        self.env = dict(os.environ)
        self.env["XDG_CONFIG_HOME"] = self.config_home
        # The service record of the run stays in the scratch directory too.
        self.env["XDG_DATA_HOME"] = os.path.join(tmp, "data")
        self.lock_dir = None
        if lock is not None:
            self.lock_dir = os.path.join(tmp, lock)
            os.makedirs(self.lock_dir)
            self.env["U517_LOCK_DIR"] = self.lock_dir

    def write_settings(self, text):
        with open(self.settings_file, "w") as f:
            f.write(text)

    def check_settings(self, lines):
        with open(self.settings_file) as f:
            settings = f.read().splitlines()
        for line in lines:
            if line not in settings:
                raise Failure("the saved settings lack %r; they are:\n%s" % (line, "\n".join(settings)))


class Session:
    """The simulator and the program of one run, started in a Setup. Used
    as `with Session(setup) as session:`, after which session.status is the
    run's exit status (0 passed, 1 failed)."""

    def __init__(self, setup, log_name="517utility.log"):
        self.setup = setup
        self.log_path = os.path.join(setup.tmp, log_name)
        self.sim = None
        self.proc = None
        self.program = None
        self._log = None
        self.status = 0

    def start_simulator(self, simulator, args):
        """Starts the simulator on COM_NUMBER and returns its device path
        once it has pinned that path in the ports file."""
        self.sim = Simulator(simulator, ["--com", str(COM_NUMBER)] + args, self.setup.env)
        device_path = self.sim.wait_line(lambda l: True, 10, "its device path")
        with open(self.setup.ports_file) as f:
            ports = f.read()
        if "COM%d=%s" % (COM_NUMBER, device_path) not in ports.splitlines():
            raise Failure("the simulator did not pin COM%d to %s; ports file:\n%s"
                          % (COM_NUMBER, device_path, ports))
        return device_path

    def start_program(self, utility, private_home=False):
        """Starts 517utility and waits for its window on the accessibility
        bus. private_home: HOME and XDG_DATA_HOME in the test's directory, so
        that no recent files or bookmarks of the machine show in a chooser."""
        env = dict(self.setup.env)
        for key in ("GTK_A11Y", "NO_AT_BRIDGE"):
            env.pop(key, None)
        env["GNOME_ACCESSIBILITY"] = "1"
        # Stock button labels ("Open", "OK") in English whatever the caller's locale.
        env["LC_ALL"] = "C.UTF-8"
        env.pop("LANGUAGE", None)
        if private_home:
            env["HOME"] = self.setup.tmp
            env["XDG_DATA_HOME"] = os.path.join(self.setup.tmp, "data")
        self._log = open(self.log_path, "w")
        self.proc = subprocess.Popen([utility], env=env, cwd=self.setup.tmp, stdout=self._log,
                                     stderr=subprocess.STDOUT)
        self.program = Program(self.proc)
        self.program.attach(30)
        return self.program

    def __enter__(self):
        return self

    def __exit__(self, kind, failure, trace):
        """Ends both processes and shows the program's output whatever came
        of the run; a failure is shown with what the bus and the simulator
        showed, and leaves `status` 1 instead of propagating."""
        if isinstance(failure, Exception):
            self.status = 1
            if isinstance(failure, Failure):
                print("FAILED: %s" % failure)
            else:
                print("FAILED with an error of the test itself:")
                traceback.print_exception(kind, failure, trace, file=sys.stdout)
            if self.program is not None and self.program.app is not None:
                print("--- what the accessibility bus showed of 517utility:")
                for window in self.program.windows():
                    print(describe(window), end="")
            if self.sim is not None:
                print("--- simulator output:\n" + self.sim.output())
        stop(self.proc, "517utility")
        if self.sim is not None:
            stop(self.sim.proc, "517sim")
        if self._log is not None:
            self._log.close()
        if os.path.exists(self.log_path):
            with open(self.log_path) as f:
                text = f.read().strip()
            if text:
                print("--- 517utility output:\n" + text)
        return isinstance(failure, Exception)

    def quit_program(self):
        """File > Quit: the program ends within 5 s, with status 0."""
        _, quit_item = self.program.menu_item("File", "Quit")
        press(quit_item)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            raise Failure("517utility did not end within 5 s of File > Quit")
        if self.proc.returncode != 0:
            raise Failure("517utility ended with status %d" % self.proc.returncode)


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


SUCCESS = "Successfully Uploaded Firmware Image."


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
                                        probe, timeout)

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

    def open_upload_chooser(self):
        """Device > Upload Firmware, up to its file dialog. The menu is opened
        through its action, the item clicked with the pointer: the file dialog
        runs a modal loop, and a loop entered from inside an accessibility
        call would leave the bus unanswered until it ends."""
        device_menu, upload_item = self.menu_item("Device", "Upload Firmware")
        press(device_menu)
        click_with_pointer(upload_item)
        return wait_for("the file dialog \"Load 517 Firmware File\"",
                        lambda: self.window_named("file chooser", "Load 517 Firmware File"),
                        10, watch=self.no_alert)

    def confirm_upload(self, wanted, timeout):
        """Waits for the confirmation "Upload Firmware", checks that it shows
        every text of `wanted`, presses " Upload to Device " and waits up to
        `timeout` s for the success message, then closes that with OK."""
        confirm = wait_for("the confirmation \"Upload Firmware\"",
                           lambda: self.window_named("frame", "Upload Firmware")
                           or self.window_named("dialog", "Upload Firmware"),
                           10, watch=self.no_alert)
        labels = []
        collect_labels(confirm, labels)
        shown = [text_of(l) for l in labels]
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
            found = self.alert_with(SUCCESS)
            if found:
                return found
            others = [t for t in self.alerts() if SUCCESS not in t]
            if others:
                raise Failure("unexpected message box: %s" % others)
            return None

        done = wait_for("the message \"%s\"" % SUCCESS, success_or_other_message, timeout)
        ok_button = find(done, "push button", "OK")
        if ok_button is None:
            raise Failure("no OK button in the success message:\n" + describe(done))
        press(ok_button)
        wait_for("the success message to close", lambda: not self.alerts(), 5)
