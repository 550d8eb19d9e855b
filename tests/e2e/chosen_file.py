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
import sys
import time
import zipfile

# ctest runs this script by its path, from the build tree: the shared module
# lies beside it in the source tree.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support  # noqa: E402
from e2e_support import (Failure, Session, Setup, children, device_crc,  # noqa: E402
                         script_main, text_of, wait_for)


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
    pyatspi = e2e_support.pyatspi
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
    pyatspi = e2e_support.pyatspi
    codes = [keycode(name) for name in keysym_names]
    for code in codes:
        pyatspi.Registry.generateKeyboardEvent(code, None, pyatspi.KEY_PRESS)
    for code in reversed(codes):
        pyatspi.Registry.generateKeyboardEvent(code, None, pyatspi.KEY_RELEASE)


def run(utility, simulator, tmp, timings):
    received = os.path.join(tmp, "received.bin")
    setup = Setup(tmp)
    folder_a = os.path.join(tmp, "A")
    folder_b = os.path.join(tmp, "B")
    for d in (folder_a, folder_b):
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
    crc_b = device_crc(image_b)
    setup.write_settings("FirmwarePath=%s\nFirmwareName=fw.zip\n" % folder_a)

    with Session(setup) as session:
        started = time.monotonic()
        session.start_simulator(simulator, ["--image-out", received])
        # Nothing of the machine's own recent files or bookmarks in the chooser.
        program = session.start_program(utility, private_home=True)
        timings.append(("start simulator and program", time.monotonic() - started))

        # Device > Upload Firmware: the chooser opens showing folder A.
        started = time.monotonic()
        chooser = program.open_upload_chooser()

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
        pyatspi = e2e_support.pyatspi
        extents = chooser.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        # Keyboard input goes where the pointer is when no window manager runs.
        pyatspi.Registry.generateMouseEvent(extents.x + extents.width // 2, extents.y + 10, "abs")
        time.sleep(0.2)
        key_combo(["Control_L", "l"])
        entry = wait_for("the location field", lambda: location_entry(chooser), 5)
        pyatspi.Registry.generateKeyboardEvent(0, chosen, pyatspi.KEY_STRING)
        wait_for("the location field to hold %r" % chosen, lambda: text_of(entry) == chosen, 5)
        key_combo(["Return"])

        # B's version and size in the confirmation, then the upload.
        program.confirm_upload(["Version: %s" % shown_version(version_b),
                                "Size: %d bytes (%d Blocks)" % (len(image_b), len(image_b) // 128),
                                "CRC: %04X" % crc_b], 90)
        timings.append(("type B's path, confirm and upload 1024 blocks", time.monotonic() - started))

        # B's image, not A's, reached the device.
        session.sim.check_upload(image_b, crc_b, received)

        # The settings remember B's folder and name.
        session.quit_program()
        setup.check_settings(["FirmwarePath=" + folder_b, "FirmwareName=fw.zip"])
    return session.status


def main(argv):
    return script_main(argv, __doc__, 2, "u517chosen",
                     [lambda paths, tmp, timings: run(*paths, tmp, timings)])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
