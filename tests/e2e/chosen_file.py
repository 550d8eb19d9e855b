#!/usr/bin/python3
"""The file the user chooses in the real GTK file chooser is the file that is
loaded, uploaded and remembered.

Two firmware archives of the same name lie in two folders: A/fw.zip (one
version, 64 blocks) and B/fw.zip (another version, 1024 blocks). The program
remembers A/fw.zip, so the chooser opens showing folder A. There the test
first checks the filter: every case of ".zip" is listed (fw.zip, FIRMWARE.ZIP,
Fw.Zip), other files are not, and the filter is named "Firmware Zip Files
(*.zip)". Then it types the full path of B/fw.zip into the chooser's location
field (Ctrl+L) and confirms: the confirmation must show B's version and size,
B's image must reach the simulated device, and after File > Quit the
settings must hold B's folder. The chooser keeps showing folder A the whole
time, which is what tells a program that joins the shown folder with the
chosen name apart from one that takes the chosen path.

Usage: chosen_file.py 517UTILITY 517SIM
Exit status 0: passed; 1: failed; 77: skipped (no display, or no
accessibility bus to drive the program through).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import read_and_upload as e2e  # noqa: E402  (the shared driving helpers)
from read_and_upload import (Failure, Program, Simulator, children, collect_labels,  # noqa: E402
                             crc16_xmodem, describe, find, press, stop, text_of, wait_for)

SKIP = 77
COM_NUMBER = 5
pyatspi = None


def tagged_image(size, version):
    """A raw image of `size` bytes whose tag names product 517, processor
    Xmega and the given (first, second, revision) version bytes."""
    image = bytearray((i * 7 + 3) & 0xFF for i in range(size))
    for i, b in enumerate(image):
        if b == ord("*"):
            image[i] = ord("+")
    tag = bytearray(31)
    tag[0:10] = b"*FiLeTaG*\0"
    tag[10:14] = b"517\0"
    tag[18:24] = b"Xmega\0"
    tag[28:31] = bytes(version)
    image[256:256 + 31] = tag
    return bytes(image)


def write_zip(path, entry, image):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr(entry, image)


def shown_version(version):
    text = "%02d.%02d" % (version[0], version[1])
    return text + ("-%02d" % version[2] if version[2] else "")


def file_list_names(chooser):
    """Names in the chooser's file list (the cells of its table)."""
    names = set()

    def walk(acc, depth):
        if acc is None or depth > 25:
            return
        try:
            role = acc.getRoleName()
        except Exception:
            return
        if role in ("table", "tree table"):
            # The name column's cells hold an icon and a text cell each.
            for cell in children(acc):
                for part in [cell] + children(cell):
                    try:
                        if part.name:
                            names.add(part.name)
                    except Exception:
                        continue
            return
        for child in children(acc):
            walk(child, depth + 1)

    walk(chooser, 0)
    return names


def filter_names(chooser):
    """Names the chooser's combo boxes show (the filter is one of them)."""
    found = []

    def walk(acc, depth):
        if acc is None or depth > 25:
            return
        try:
            role = acc.getRoleName()
            if role == "combo box":
                found.append(acc.name)
                for item in children(acc):
                    for entry in children(item) or [item]:
                        found.append(entry.name)
            if role in ("table", "tree table"):
                return
        except Exception:
            return
        for child in children(acc):
            walk(child, depth + 1)

    walk(chooser, 0)
    return [name for name in found if name]


def location_entry(chooser):
    """The chooser's location field, once Ctrl+L has shown it."""
    def walk(acc, depth):
        if acc is None or depth > 25:
            return None
        try:
            role = acc.getRoleName()
            if role == "text" and acc.getState().contains(pyatspi.STATE_EDITABLE) \
                    and acc.getState().contains(pyatspi.STATE_SHOWING):
                return acc
            if role in ("table", "tree table"):
                return None
        except Exception:
            return None
        for child in children(acc):
            found = walk(child, depth + 1)
            if found is not None:
                return found
        return None
    return walk(chooser, 0)


def keycode(keysym_name):
    """The X server's key code for a key symbol name (its keyboard map,
    whatever it is)."""
    import ctypes
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise Failure("cannot open the X display to look up key codes")
    try:
        code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(keysym_name.encode()))
    finally:
        x11.XCloseDisplay(display)
    if not code:
        raise Failure("the keyboard map has no key for %s" % keysym_name)
    return code


def key_combo(keysym_names):
    """Presses the keys in order and releases them in reverse, through the X
    server, as a keyboard would."""
    codes = [keycode(name) for name in keysym_names]
    for code in codes:
        pyatspi.Registry.generateKeyboardEvent(code, None, pyatspi.KEY_PRESS)
    for code in reversed(codes):
        pyatspi.Registry.generateKeyboardEvent(code, None, pyatspi.KEY_RELEASE)


def run(utility, simulator, tmp, timings):
    received = os.path.join(tmp, "received.bin")
    config_dir = os.path.join(tmp, "config", "517Utility")
    folder_a = os.path.join(tmp, "A")
    folder_b = os.path.join(tmp, "B")
    for d in (config_dir, folder_a, folder_b):
        os.makedirs(d)

    # A: the decoy the chooser shows, B: the file the user types.
    version_a, version_b = (9, 8, 0), (5, 6, 7)
    image_a = tagged_image(64 * 128, version_a)
    image_b = tagged_image(1024 * 128, version_b)
    write_zip(os.path.join(folder_a, "fw.zip"), "fw.bin", image_a)
    write_zip(os.path.join(folder_b, "fw.zip"), "fw.bin", image_b)
    for other in ("FIRMWARE.ZIP", "Fw.Zip"):
        write_zip(os.path.join(folder_a, other), "fw.bin", image_a)
    with open(os.path.join(folder_a, "notes.txt"), "w") as f:
        f.write("not firmware\n")
    with open(os.path.join(folder_a, "fw.zip.bak"), "w") as f:
        f.write("not firmware either\n")
    crc_b = crc16_xmodem(image_b + b"\xff" * (131072 - len(image_b)))

    env = dict(os.environ)
    env["XDG_CONFIG_HOME"] = os.path.join(tmp, "config")
    ports_file = os.path.join(config_dir, "ports.conf")
    with open(ports_file, "w") as f:
        f.write("AutoDetect=0\n")
    with open(os.path.join(config_dir, "517Utility.conf"), "w") as f:
        f.write("FirmwarePath=%s\nFirmwareName=fw.zip\n" % folder_a)

    state = {"sim": None, "app": None, "program": None}
    try:
        started = time.monotonic()
        sim = Simulator(simulator, ["--com", str(COM_NUMBER), "--image-out", received], env)
        state["sim"] = sim
        device_path = sim.wait_line(lambda l: True, 10, "its device path")
        with open(ports_file) as f:
            if "COM%d=%s" % (COM_NUMBER, device_path) not in f.read().splitlines():
                raise Failure("the simulator did not pin COM%d to %s" % (COM_NUMBER, device_path))

        app_env = dict(env)
        for key in ("GTK_A11Y", "NO_AT_BRIDGE"):
            app_env.pop(key, None)
        app_env["GNOME_ACCESSIBILITY"] = "1"
        app_env["LC_ALL"] = "C.UTF-8"
        app_env.pop("LANGUAGE", None)
        # Nothing of the machine's own recent files or bookmarks in the chooser.
        app_env["HOME"] = tmp
        app_env["XDG_DATA_HOME"] = os.path.join(tmp, "data")
        app_log = open(os.path.join(tmp, "517utility.log"), "w")
        proc = subprocess.Popen([utility], env=app_env, cwd=tmp, stdout=app_log,
                                stderr=subprocess.STDOUT)
        state["app"] = proc
        program = Program(proc)
        state["program"] = program
        program.attach(30)
        timings.append(("start simulator and program", time.monotonic() - started))

        # Device > Upload Firmware: the chooser opens showing folder A.
        started = time.monotonic()
        device_menu, upload_item = program.menu_item("Device", "Upload Firmware")
        press(device_menu)
        e2e.click_with_pointer(upload_item)
        chooser = wait_for("the file dialog \"Load 517 Firmware File\"",
                           lambda: program.window_named("file chooser", "Load 517 Firmware File"),
                           10, watch=program.no_alert)

        # The filter: any case of .zip is listed, nothing else.
        wanted = {"fw.zip", "FIRMWARE.ZIP", "Fw.Zip"}
        try:
            wait_for("the chooser to list %s" % sorted(wanted),
                     lambda: wanted <= file_list_names(chooser), 10, watch=program.no_alert)
        except Failure as failure:
            raise Failure("%s; it lists %s" % (failure, sorted(file_list_names(chooser))))
        time.sleep(0.5)   # the list fills in batches: look once more when it has settled
        listed = file_list_names(chooser)
        for unwanted in ("notes.txt", "fw.zip.bak"):
            if unwanted in listed:
                raise Failure("the filter lets %r through; the chooser lists %s" % (unwanted, sorted(listed)))
        filters = filter_names(chooser)
        if "Firmware Zip Files (*.zip)" not in filters:
            raise Failure("no filter named \"Firmware Zip Files (*.zip)\"; combo boxes show %r" % filters)
        timings.append(("open the chooser and check its list", time.monotonic() - started))

        # The user types the full path of B/fw.zip (Ctrl+L, the path, Enter).
        started = time.monotonic()
        chosen = os.path.join(folder_b, "fw.zip")
        extents = chooser.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        # Keyboard input goes where the pointer is when no window manager runs.
        pyatspi.Registry.generateMouseEvent(extents.x + extents.width // 2, extents.y + 10, "abs")
        time.sleep(0.2)
        key_combo(["Control_L", "l"])
        entry = wait_for("the location field", lambda: location_entry(chooser), 5)
        pyatspi.Registry.generateKeyboardEvent(0, chosen, pyatspi.KEY_STRING)
        wait_for("the location field to hold %r" % chosen, lambda: text_of(entry) == chosen, 5)
        key_combo(["Return"])

        confirm = wait_for("the confirmation \"Upload Firmware\"",
                           lambda: program.window_named("frame", "Upload Firmware")
                           or program.window_named("dialog", "Upload Firmware"),
                           10, watch=program.no_alert)
        labels = []
        collect_labels(confirm, labels)
        shown = [text_of(l) for l in labels]
        expected = ["Version: %s" % shown_version(version_b),
                    "Size: %d bytes (%d Blocks)" % (len(image_b), len(image_b) // 128),
                    "CRC: %04X" % crc_b]
        for text in expected:
            if text not in shown:
                raise Failure("the confirmation lacks %r; it shows %r" % (text, shown))
        upload_button = find(confirm, "push button", " Upload to Device ")
        if upload_button is None:
            raise Failure("no button \" Upload to Device \":\n" + describe(confirm))
        press(upload_button)

        def success():
            found = program.alert_with("Successfully Uploaded Firmware Image.")
            if found:
                return found
            others = [t for t in program.alerts() if "Successfully Uploaded Firmware Image." not in t]
            if others:
                raise Failure("unexpected message box: %s" % others)
            return None

        done = wait_for("the message \"Successfully Uploaded Firmware Image.\"", success, 90)
        timings.append(("type B's path, confirm and upload 1024 blocks", time.monotonic() - started))
        press(find(done, "push button", "OK"))
        wait_for("the success message to close", lambda: not program.alerts(), 5)

        # B's image, not A's, reached the device.
        sim.wait_line(lambda l: l.startswith("upload complete:"), 5, "\"upload complete\"")
        complete = [l for l in sim.lines if l.startswith("upload complete:")]
        if complete != ["upload complete: 1024 blocks, crc 0x%04x ok" % crc_b]:
            raise Failure("the simulator reported %r" % complete)
        with open(received, "rb") as f:
            if f.read() != image_b:
                raise Failure("the device did not receive B's image")

        # The settings remember B's folder and name.
        _, quit_item = program.menu_item("File", "Quit")
        press(quit_item)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            raise Failure("517utility did not end within 5 s of File > Quit")
        if proc.returncode != 0:
            raise Failure("517utility ended with status %d" % proc.returncode)
        with open(os.path.join(config_dir, "517Utility.conf")) as f:
            settings = f.read().splitlines()
        for line in ("FirmwarePath=" + folder_b, "FirmwareName=fw.zip"):
            if line not in settings:
                raise Failure("the saved settings lack %r; they are:\n%s" % (line, "\n".join(settings)))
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
    if len(argv) != 3:
        print(__doc__)
        return 2
    utility, simulator = (os.path.abspath(a) for a in argv[1:3])
    if not os.environ.get("DISPLAY"):
        print("SKIP: no DISPLAY; run under xvfb-run -a dbus-run-session -- ...")
        return SKIP
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("SKIP: no D-Bus session bus for the accessibility bus; run under dbus-run-session")
        return SKIP
    try:
        import pyatspi as module
        pyatspi = module
        e2e.pyatspi = module
        pyatspi.Registry.getDesktop(0).childCount
    except Exception as error:
        print("SKIP: the accessibility bus cannot be reached through pyatspi: %s" % error)
        return SKIP

    tmp = tempfile.mkdtemp(prefix="u517chosen")
    timings = []
    try:
        status = run(utility, simulator, tmp, timings)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for step, seconds in timings:
        print("%-50s %6.2f s" % (step, seconds))
    print("PASSED" if status == 0 else "FAILED")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
