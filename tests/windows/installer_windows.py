#!/usr/bin/env python3
"""The Windows installer under Wine: a silent install puts the program, the
manual, 517cli and the sample firmware under Program Files with Start-menu
shortcuts (one a command prompt in that folder, for 517cli); the silent
uninstall takes them away again.

Usage: installer_windows.py --wrapper W --template PREFIX --installer SETUP.exe
"""
import argparse
import glob
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_ports import PrivatePrefix  # noqa: E402

FILES = ["517utility.exe", "517cli.exe", "517_manual.pdf", "517_sample_firmware.zip", "Uninstall.exe"]
SHORTCUTS = ["517 Utility.lnk", "517 User Manual.lnk", "517cli Command Prompt.lnk", "Uninstall.lnk"]


def main():
    parser = argparse.ArgumentParser()
    for name in ("wrapper", "template", "installer"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    if not os.path.exists(args.installer):
        print("FAILED: no installer at %s (cpack -G NSIS makes it)" % args.installer)
        return 1
    prefix = PrivatePrefix(os.path.abspath(args.wrapper), args.template, {})
    try:
        drive = os.path.join(prefix.path, "drive_c")
        shutil.copy(args.installer, os.path.join(drive, "setup.exe"))
        install = prefix.run(["bash", "-c", "wine 'C:\\setup.exe' /S && wineserver -w"])
        target = os.path.join(drive, "Program Files", "Ulvenor", "517 Utility")
        installed = sorted(os.listdir(target)) if os.path.isdir(target) else []
        menu = glob.glob(os.path.join(drive, "ProgramData", "Microsoft", "Windows", "Start Menu",
                                      "Programs", "*", "*.lnk"))
        shortcuts = sorted(os.path.basename(m) for m in menu)
        print("installed: %s\nshortcuts: %s" % (installed, shortcuts))
        failures = []
        if install.returncode != 0:
            failures.append("the installer ended with status %d" % install.returncode)
        if installed != sorted(FILES):
            failures.append("Program Files\\Ulvenor\\517 Utility holds %r, not %r" % (installed, sorted(FILES)))
        if shortcuts != sorted(SHORTCUTS):
            failures.append("the Start menu holds %r, not %r" % (shortcuts, sorted(SHORTCUTS)))
        uninstall = prefix.run(["bash", "-c", "wine 'C:\\Program Files\\Ulvenor\\517 Utility\\Uninstall.exe' /S"
                                " && wineserver -w"])
        left = [f for f in FILES if os.path.exists(os.path.join(target, f))]
        if uninstall.returncode != 0 or left:
            failures.append("the uninstaller (status %d) left %r" % (uninstall.returncode, left))
        for failure in failures:
            print("FAILED: " + failure)
        print("PASSED" if not failures else "FAILED")
        return 1 if failures else 0
    finally:
        prefix.close()


if __name__ == "__main__":
    sys.exit(main())
