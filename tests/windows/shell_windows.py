#!/usr/bin/env python3
"""The Windows 517utility.exe under Wine as a technician starts it: from the
Start-menu shortcut that the installer made, or from the unpacked zip.

  shell_windows.py settings ...   Registry values of the wrong type (DWORDs
      where text belongs): the program starts without any error box, takes
      the defaults (the first port) and, on File > Quit, writes the port as
      text and leaves the unreadable firmware values alone.
  shell_windows.py manual ...     Help > Manual opens the manual through the
      program that the shell associates with PDF documents: a recorder (a
      command script) registered in the test's prefix notes what it was asked
      to open. Without an association the program says that no viewer could
      be started.

Each case runs in a private copy of the test prefix on a Wine virtual
desktop, keyed with xdotool and looked at with window_probe.exe (see
e2e_windows.py). Exit status 0: passed; 1: failed; 77: skipped (no display).
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_windows import DESKTOP, SETTINGS_KEY, Session, run_windows_case, titled, windows_path  # noqa: E402
from e2e_support import Failure  # noqa: E402
from wine_ports import PrivatePrefix, open_pty  # noqa: E402

MAIN = "517 Utility"
NO_VIEWER = "No program could be started to show the 517 User Manual."


def probes(tmp, name):
    """A directory of its own for a session's probe reports."""
    path = os.path.join(tmp, "probes-" + name)
    os.makedirs(path)
    return path


def start_program(prefix, utility, cwd):
    return prefix.popen(["wine", "explorer", "/desktop=%s,1024x768" % DESKTOP, utility],
                        cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def only_main_window(session, what):
    """The main window, once it is up, and no other window beside it."""
    shown = session.wait("the main window \"%s\"" % MAIN, titled(MAIN), 90)
    # The toolkit shows its error box when the program first goes idle, a
    # moment after the main window: look once more after the probe's own start.
    windows = session.windows()
    if windows is None:
        raise Failure("%s: the window probe wrote no report" % what)
    others = sorted(t for t in windows if t != MAIN)
    if others:
        session.shot("unexpected-window")
        raise Failure("%s: besides the main window the desktop shows %r: %r"
                      % (what, others, {t: windows[t]["texts"] for t in others}))
    return shown


def registry_values(prefix):
    """{name: (type, data)} of the settings key."""
    query = prefix.run(["wine", "reg", "query", SETTINGS_KEY], capture_output=True, text=True)
    values = {}
    for line in query.stdout.splitlines():
        fields = line.split(None, 2)
        if len(fields) >= 2 and fields[1].startswith("REG_"):
            values[fields[0]] = (fields[1], fields[2] if len(fields) > 2 else "")
    return values


def case_settings(args, tmp):
    master, slave, device = open_pty()
    prefix = PrivatePrefix(args.wrapper, args.template, {5: device})
    try:
        for name in ("SerialPort", "FirmwarePath", "FirmwareName", "Version"):
            prefix.run(["wine", "reg", "add", SETTINGS_KEY, "/v", name, "/t", "REG_DWORD", "/d", "7", "/f"],
                       check=True, capture_output=True)
        session = Session(prefix, args.probe, args.shots, tmp)
        start_program(prefix, windows_path(args.utility), tmp)
        main = only_main_window(session, "values of the wrong type")
        session.click_centre(main)
        session.keys("alt+f", "Return")
        # The window goes once the settings are written.
        session.wait("the main window to close", lambda w: MAIN not in w, 20)
        got = registry_values(prefix)
        wanted = {"SerialPort": ("REG_SZ", "COM5"), "Version": ("REG_SZ", "1.0"),
                  "FirmwarePath": ("REG_DWORD", "0x7"), "FirmwareName": ("REG_DWORD", "0x7")}
        if got != wanted:
            raise Failure("after File > Quit the settings key holds %r, not %r" % (got, wanted))
    finally:
        prefix.close()
        os.close(master)
        os.close(slave)


# What the shell runs for a PDF document once the test has registered it.
RECORDER = ("@echo off\r\n"
            "echo %~1>\"C:\\u517opened.part\"\r\n"
            "move /y \"C:\\u517opened.part\" \"C:\\u517opened.txt\" >nul\r\n")


def associate_pdf(prefix):
    """PDF documents open with the recorder. (A new prefix hands them to the
    Linux desktop through winebrowser: never in a test.)"""
    with open(os.path.join(prefix.path, "drive_c", "u517record.cmd"), "w", newline="") as f:
        f.write(RECORDER)
    command = 'C:\\windows\\system32\\cmd.exe /c C:\\u517record.cmd "%1"'
    for key, value in (("HKCR\\.pdf", "u517test.pdf"),
                       ("HKCR\\u517test.pdf\\shell\\open\\command", command)):
        prefix.run(["wine", "reg", "add", key, "/ve", "/d", value, "/f"], check=True, capture_output=True)


def open_manual(session, main):
    """Help > Manual: the Help menu (no mnemonic) is the one right of
    Settings, the Manual its first item."""
    session.click_centre(main)
    session.keys("alt+s", "Right", "Return")


def opened(prefix, timeout):
    record = os.path.join(prefix.path, "drive_c", "u517opened.txt")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(record):
            with open(record, encoding="utf-8", errors="replace") as f:
                return f.read().strip()
        time.sleep(0.3)
    return None


def check_opened(session, prefix, manual, where):
    got = opened(prefix, 30)
    if got is None:
        session.shot("not-opened")
        raise Failure("%s: the PDF program was not started; the desktop shows %r" % (where, session.windows()))
    if got.lower() != manual.lower():
        raise Failure("%s: the PDF program was asked to open %r, not %r" % (where, got, manual))


def case_manual(args, tmp):
    # From the zip, unpacked and started in its folder as Explorer does.
    prefix = PrivatePrefix(args.wrapper, args.template, {})
    try:
        with zipfile.ZipFile(args.zip) as archive:
            archive.extractall(os.path.join(tmp, "zip"))
        found = glob.glob(os.path.join(tmp, "zip", "**", "517utility.exe"), recursive=True)
        if len(found) != 1:
            raise Failure("the zip holds %d copies of 517utility.exe" % len(found))
        folder = os.path.dirname(found[0])
        prefix.run(["wine", "reg", "delete", "HKCR\\.pdf", "/f"], check=True, capture_output=True)
        session = Session(prefix, args.probe, args.shots, probes(tmp, "zip"))
        start_program(prefix, windows_path(found[0]), folder)
        main = only_main_window(session, "started from the zip")

        # Nothing is associated with PDF documents yet.
        open_manual(session, main)
        box = session.wait("the message that no viewer could be started", titled("Message", NO_VIEWER), 30)
        session.click_right_edge(box)
        session.keys("Return")
        session.wait("the message to close", lambda w: "Message" not in w and w.get(MAIN), 10)

        associate_pdf(prefix)
        open_manual(session, main)
        check_opened(session, prefix, windows_path(os.path.join(folder, "517_manual.pdf")), "from the zip")
    finally:
        prefix.close()

    # Installed, and started by the installer's Start-menu shortcut.
    prefix = PrivatePrefix(args.wrapper, args.template, {})
    try:
        shutil.copy(args.installer, os.path.join(prefix.path, "drive_c", "setup.exe"))
        prefix.run(["bash", "-c", "wine 'C:\\setup.exe' /S && wineserver -w"], check=True)
        associate_pdf(prefix)
        links = glob.glob(os.path.join(prefix.path, "drive_c", "ProgramData", "Microsoft", "Windows",
                                       "Start Menu", "Programs", "*", "517 Utility.lnk"))
        if len(links) != 1:
            raise Failure("the installer made %d shortcuts \"517 Utility\"" % len(links))
        session = Session(prefix, args.probe, args.shots, probes(tmp, "installed"))
        prefix.popen(["wine", "explorer", "/desktop=%s,1024x768" % DESKTOP, "start", "/unix", links[0]],
                     cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        main = only_main_window(session, "started from the Start menu")
        open_manual(session, main)
        check_opened(session, prefix, "C:\\Program Files\\Ulvenor\\517 Utility\\517_manual.pdf", "installed")
    finally:
        prefix.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=("settings", "manual"))
    for name in ("wrapper", "template", "utility", "probe"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--installer")
    parser.add_argument("--zip")
    parser.add_argument("--shots")
    args = parser.parse_args()
    if args.case == "manual" and not (args.installer and args.zip):
        parser.error("the manual case needs --installer and --zip (cpack -G \"NSIS;ZIP\" makes them)")
    case = {"settings": case_settings, "manual": case_manual}[args.case]

    def body(tmp):
        case(args, tmp)
        return 0

    return run_windows_case(args, body, "u517shell")


if __name__ == "__main__":
    sys.exit(main())
