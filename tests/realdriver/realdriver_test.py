"""The program against the kernel's own serial drivers, in a QEMU guest
(guest.py): an FTDI adapter (ftdi_sio), a CDC-ACM pair (cdc-acm with
dummy_hcd and g_serial) and 16550 UARTs (8250). One guest boot serves every
case. Skips (77) where the guest cannot run: no QEMU, or no kernel package
to be had.

Usage: realdriver_test.py BUILD_DIR [unittest arguments]
"""

import json
import os
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guest as guestlib  # noqa: E402

SKIP = 77
FTDI_SERIAL = "U517RD01"
FIRMWARE = os.path.join(guestlib.SOURCE, "examples", "517_sample_firmware.zip")
LINE_STATE = os.path.join(guestlib.HERE, "line_state.py")
UPLOADED = "upload complete: 192 blocks, crc 0xd151 ok"
# A write or a wait for a reply that only ended at its time-out (3 s for a
# reply) took at least this long; a pulled adapter must be reported sooner.
AT_ONCE_S = 2.5

BUILD = None
GUEST = None


def setUpModule():
    global GUEST
    GUEST = guestlib.Guest(BUILD, {"ftdi0": FTDI_SERIAL})
    try:
        GUEST.start()
    except BaseException:
        # tearDownModule does not run after a failed set-up.
        tearDownModule()
        raise
    print("guest booted in %.1f s" % GUEST.boot_seconds, file=sys.stderr)


def tearDownModule():
    if GUEST:
        GUEST.stop()
        if not os.environ.get("U517_KEEP_GUEST_DIR"):
            GUEST.remove()


def restart_guest():
    """A fresh guest after QEMU itself ended, so that one emulator crash
    does not fail every case after it."""
    Gadget.simulator = None
    tearDownModule()
    setUpModule()


def once_more_if_qemu_ends(body):
    """Runs body(); should QEMU itself end meanwhile (seen under load while
    it unplugs a USB device that is moving data: the emulator's fault, not
    the drivers'), says so with its last words, starts a fresh guest and
    runs body() once more. A second end fails the case."""
    try:
        return body()
    except guestlib.GuestEnded as ended:
        print("\n%s\n-- the case runs once more in a fresh guest" % ended, file=sys.stderr)
    restart_guest()
    return body()


def shell(case, command):
    """A command for the guest with 517cli and 517sim on the PATH and a
    configuration and service record of the case's own."""
    return ("export PATH={build}/cli:{build}/sim:$PATH XDG_CONFIG_HOME=/tmp/{case}/config "
            "XDG_DATA_HOME=/tmp/{case}/data; mkdir -p /tmp/{case}; cd /tmp/{case}; {command}").format(
                build=GUEST.build, case=case, command=command)


def json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


class GuestCase(unittest.TestCase):
    def setUp(self):
        if GUEST.qemu.poll() is not None:
            restart_guest()
        self.started = time.monotonic()

    def tearDown(self):
        print("%s: %.1f s" % (self.case, time.monotonic() - self.started), file=sys.stderr)

    def run_cli(self, command, timeout=120):
        return GUEST.run(shell(self.case, command), timeout)

    def spawn_cli(self, command):
        return GUEST.spawn(shell(self.case, command))

    @property
    def case(self):
        return self.id().rsplit(".", 1)[-1]

    def assertRan(self, result, status=0):
        self.assertEqual(result[0], status, result[1])
        return result[1]

    def wait_for_device(self, device, present=True, timeout=30):
        self.assertRan(GUEST.run("for i in $(seq %d); do [ %s -e %s ] && exit 0; sleep 0.1; done; exit 1" %
                                 (timeout * 10, "" if present else "!", device), timeout + 10))

    def wait_until_available(self, port, timeout=20):
        """Until 517cli lists the port as one it can open. Right after an
        adapter arrives, its device file may exist while the driver still
        refuses it."""
        deadline = time.monotonic() + timeout
        while True:
            ports = {p["port"]: p for p in json_lines(self.assertRan(self.run_cli("517cli ports --json")))}
            if ports.get(port, {}).get("available"):
                return
            if time.monotonic() > deadline:
                self.fail("%s is not available %g s after it was plugged in: %s" % (port, timeout, ports.get(port)))
            time.sleep(0.5)

    def last_record(self):
        records = json_lines(self.assertRan(self.run_cli("517cli record --json")))
        self.assertTrue(records, "nothing recorded")
        return records[-1]

    def usb_monitor(self, device):
        """Starts a capture of the control requests to the USB device behind
        a tty: what the adapter itself receives. Returns its stop function,
        which gives [(bmRequestType, bRequest, wValue)]."""
        name = os.path.basename(device)
        capture = "/tmp/%s/usbmon-%s" % (self.case, name)
        self.assertRan(self.run_cli(
            "d=$(readlink -f /sys/class/tty/%s/device); while [ ! -e $d/busnum ]; do d=${d%%/*}; done; "
            "(cat /sys/kernel/debug/usb/usbmon/$(cat $d/busnum)u > %s & echo $! > %s.pid); sleep 0.3"
            % (name, capture, capture)))

        def stop():
            text = self.assertRan(self.run_cli("sleep 0.3; kill $(cat %s.pid); cat %s" % (capture, capture)))
            requests = []
            for line in text.splitlines():
                fields = line.split()
                if len(fields) > 8 and fields[2] == "S" and fields[3].startswith("Co:") and fields[4] == "s":
                    requests.append((int(fields[5], 16), int(fields[6], 16), int(fields[7], 16)))
            return requests
        return stop


def modem_lines_after(requests):
    """DTR and RTS as the adapter was last told: FTDI's SET_MODEM_CTRL
    (0x40, 1: a mask in the high byte) or CDC's SET_CONTROL_LINE_STATE
    (0x21, 0x22). None when it was told nothing."""
    dtr = rts = None
    for kind, request, value in requests:
        if (kind, request) == (0x40, 0x01):
            if value & 0x0100:
                dtr = bool(value & 0x01)
            if value & 0x0200:
                rts = bool(value & 0x02)
        elif (kind, request) == (0x21, 0x22):
            dtr, rts = bool(value & 0x01), bool(value & 0x02)
    return None if dtr is None and rts is None else (dtr, rts)


class Gadget:
    """The CDC-ACM pair inside the guest: dummy_hcd with g_serial gives
    /dev/ttyACM0 (cdc-acm, the program's side) and /dev/ttyGS0 (the device
    side, where a 517sim in the guest plays the unit). The guest loads both
    at boot."""
    simulator = None

    @classmethod
    def start(cls, case):
        case.wait_for_device("/dev/ttyACM0")
        case.wait_for_device("/dev/ttyGS0")

    @classmethod
    def run_simulator(cls, case, *args):
        cls.stop_simulator()
        cls.simulator = GuestSimulator(case, "/dev/ttyGS0", args)
        return cls.simulator

    @classmethod
    def stop_simulator(cls):
        if cls.simulator:
            cls.simulator.stop()
            cls.simulator = None

    @staticmethod
    def connect(case, connected):
        # The port of dummy_hcd's root hub, switched off and on: cdc-acm sees
        # the device go and come as on a pulled cable. (The gadget's own
        # soft_connect does not enumerate again under dummy_hcd.)
        case.assertRan(GUEST.run("for f in /sys/devices/platform/dummy_hcd.0/usb*/*-0:1.0/usb*-port1/disable; "
                                 "do echo %d > $f; done" % (0 if connected else 1)))


class GuestSimulator:
    """517sim inside the guest, its output in the shared folder."""
    count = 0

    def __init__(self, case, tty, args):
        GuestSimulator.count += 1
        self.name = "gsim%d" % GuestSimulator.count
        self.file = GUEST.path(self.name + ".log")
        GUEST.spawn("echo $$ > %s.pid; exec %s/sim/517sim --tty %s --log %s > %s 2>&1" %
                    (self.file, GUEST.build, tty, " ".join(args), self.file))
        self.wait_for(lambda line: line == tty, 30)

    def output(self):
        try:
            with open(self.file, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_for(self, matches, timeout):
        deadline = time.monotonic() + timeout
        while True:
            for line in self.output().splitlines():
                if matches(line):
                    return line
            if time.monotonic() > deadline:
                raise guestlib.Failure("517sim in the guest did not say it within %g s:\n%s" %
                                       (timeout, self.output()[-2000:]))
            time.sleep(0.05)

    def stop(self):
        GUEST.run("kill $(cat %s.pid)" % self.file)


def wait_for_file(path, timeout=60):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise guestlib.Failure("%s did not appear within %g s" % (path, timeout))
        time.sleep(0.05)


def request(number):
    return lambda line: line.startswith("rx #%d:" % number)


# Each real driver, as the program names it: COM number, device, and how
# the device on its far end is started.
def ftdi_simulator(case, *args):
    return GUEST.simulator("c-ftdi0", *args)


def uart_simulator(case, *args):
    return GUEST.simulator("c-uart", *args)


def acm_simulator(case, *args):
    Gadget.start(case)
    return Gadget.run_simulator(case, *args)


DRIVERS = [
    ("ftdi_sio", "COM33", "/dev/ttyUSB0", ftdi_simulator),
    ("cdc-acm", "COM65", "/dev/ttyACM0", acm_simulator),
    ("8250", "COM1", "/dev/ttyS0", uart_simulator),
]


class ReadAndUpload(GuestCase):
    def test_read_and_upload_through_each_driver(self):
        for driver, port, device, start in DRIVERS:
            with self.subTest(driver=driver):
                serial = "RD%s" % port
                simulator = start(self, "--serial", serial)
                read = json_lines(self.assertRan(self.run_cli("517cli read --port %s --json" % port)))
                self.assertEqual(read[-1]["serial"], serial)
                self.assertEqual(read[-1]["result"], "ok")
                if driver == "8250":
                    continue   # a UART at 115200 adds its line time, not another driver path
                upload = json_lines(self.assertRan(self.run_cli(
                    "517cli upload %s --port %s --yes --json" % (FIRMWARE, port), timeout=180)))
                self.assertEqual(upload[-1]["result"], "ok", upload[-1])
                blocks = [line for line in upload if line.get("event") == "block"]
                self.assertEqual((blocks[-1]["block"], blocks[-1]["blocks"]), (192, 192))
                simulator.wait_for(lambda line: line == UPLOADED, 10)


class PortsAndIdentity(GuestCase):
    def test_default_table_and_usb_fields_from_sysfs(self):
        Gadget.start(self)
        ports = {p["port"]: p for p in json_lines(self.assertRan(self.run_cli("517cli ports --json")))}
        # The 8250 driver makes ttyS0 to ttyS3; only COM1 has a UART.
        self.assertTrue(ports["COM1"]["available"], ports["COM1"])
        for port in ("COM2", "COM3", "COM4"):
            self.assertFalse(ports[port]["available"], ports[port])
        ftdi = ports["COM33"]
        self.assertEqual((ftdi["device"], ftdi["usb_vendor"], ftdi["usb_product"], ftdi["usb_serial"],
                          ftdi["available"]), ("/dev/ttyUSB0", "0403", "6001", FTDI_SERIAL, True))
        acm = ports["COM65"]
        self.assertEqual((acm["device"], acm["usb_vendor"], acm["usb_product"], acm["available"]),
                         ("/dev/ttyACM0", "0525", "a4a7", True))

        ftdi_simulator(self, "--serial", "BYUSBSER")
        read = json_lines(self.assertRan(self.run_cli("517cli read --port usb:%s --json" % FTDI_SERIAL)))
        self.assertEqual((read[-1]["port"], read[-1]["serial"]), ("COM33", "BYUSBSER"))
        status, output = self.run_cli("517cli read --port usb:NOSUCHSERIAL")
        self.assertEqual(status, 3, output)
        self.assertIn("NOSUCHSERIAL", output)


class LineSettings(GuestCase):
    def test_open_sets_115200_8n1_and_drops_dtr_and_rts_on_each_driver(self):
        for driver, port, device, start in DRIVERS:
            with self.subTest(driver=driver):
                # The first reply comes late: the line is read back from the
                # driver while 517cli holds it, waiting.
                simulator = start(self, "--fault", "delay:2000@1")
                go = GUEST.path("go-" + driver)
                check = self.spawn_cli("python3 %s %s %s" % (LINE_STATE, device, go))
                wait_for_file(go + ".ready")
                read = self.spawn_cli("517cli read --port %s" % port)
                simulator.wait_for(request(1), 30)
                open(go, "w").close()
                state = json.loads(self.assertRan(GUEST.finish(check)))
                self.assertRan(GUEST.finish(read))
                self.assertEqual(state["modem"] & (termios.TIOCM_DTR | termios.TIOCM_RTS), 0, state)
                self.assertEqual((state["ispeed"], state["ospeed"]), (termios.B115200, termios.B115200))
                cflag = state["cflag"]
                self.assertEqual(cflag & termios.CSIZE, termios.CS8)
                self.assertFalse(cflag & (termios.PARENB | termios.CSTOPB | termios.CRTSCTS), hex(cflag))
                self.assertFalse(state["iflag"] & (termios.IXON | termios.IXOFF | termios.ICRNL), state)
                self.assertFalse(state["lflag"] & (termios.ICANON | termios.ECHO), state)
                if driver == "ftdi_sio":
                    # The low-latency flag reaches the adapter's timer.
                    self.assertEqual(state["latency_timer"], 1)

    def test_a_probe_leaves_dtr_and_rts_as_the_last_use_left_them(self):
        # What the adapter itself was told, in order: the last word on DTR and
        # RTS after a Read and then a listing must still be "inactive".
        for driver, port, device, start in DRIVERS[:2]:
            with self.subTest(driver=driver):
                start(self)
                stop = self.usb_monitor(device)
                self.assertRan(self.run_cli("517cli read --port %s -q" % port))
                after_read = modem_lines_after(stop())
                self.assertEqual(after_read, (False, False))
                stop = self.usb_monitor(device)
                self.assertRan(self.run_cli("517cli ports -q"))
                after_probe = modem_lines_after(stop())
                self.assertIn(after_probe, [None, (False, False)])

    def test_a_held_port_is_not_touched(self):
        # Another program has the adapter open: 517cli neither lists nor
        # opens it, so not one request reaches the adapter.
        holder = self.spawn_cli("echo $$ > holder.pid; exec python3 -c 'import os, time; "
                                "fd = os.open(\"/dev/ttyUSB0\", os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK); "
                                "open(\"held\", \"w\").close(); time.sleep(60)'")
        self.assertRan(self.run_cli("for i in $(seq 300); do [ -e held ] && exit 0; sleep 0.1; done; exit 1"))
        stop = self.usb_monitor("/dev/ttyUSB0")
        status, output = self.run_cli("517cli read --port COM33")
        ports = {p["port"]: p for p in json_lines(self.assertRan(self.run_cli("517cli ports --json")))}
        requests = stop()
        self.run_cli("kill $(cat holder.pid)")
        GUEST.finish(holder)
        self.assertEqual(status, 3, output)
        self.assertIn("in use by python3", output)
        self.assertFalse(ports["COM33"]["available"])
        self.assertEqual(requests, [], "the held adapter was configured")


class Unplugged(GuestCase):
    def pull_during(self, command, simulator, at_request, pull, plug):
        """Runs 517cli, pulls the adapter once the device has seen the
        given request, and returns 517cli's result and how long after the
        pull it ended."""
        ident = self.spawn_cli(command)
        simulator.wait_for(request(at_request), 60)
        pull()
        pulled = time.monotonic()
        try:
            status, output = GUEST.finish(ident, 60)
        finally:
            plug()
        return status, output, time.monotonic() - pulled

    def test_adapter_pulled_mid_read_and_mid_upload_then_plugged_again(self):
        adapters = [
            ("ftdi_sio", "COM33", "/dev/ttyUSB0", ftdi_simulator,
             lambda: GUEST.pull("ftdi0"), lambda: GUEST.plug("ftdi0")),
            ("cdc-acm", "COM65", "/dev/ttyACM0", acm_simulator,
             lambda: Gadget.connect(self, False), lambda: Gadget.connect(self, True)),
        ]
        for driver, port, device, start, pull, plug in adapters:
            for operation, command, at_request, fault in [
                    # The version's reply would come only after the time-out.
                    ("read", "517cli read --port %s" % port, 2, ["--fault", "delay:8000@2"]),
                    # The sample's 192 blocks go in well under a second on
                    # a USB line; slowed from the 60th request on, the pull a
                    # busy host takes a while to make still lands mid-upload.
                    ("upload", "517cli upload %s --port %s --yes -q" % (FIRMWARE, port), 60,
                     ["--fault", "delay:40@60+"])]:
                with self.subTest(driver=driver, operation=operation):
                    def pulled():
                        simulator = start(self, *fault)
                        return self.pull_during(command, simulator, at_request, pull, plug)
                    status, output, seconds = once_more_if_qemu_ends(pulled)
                    self.assertEqual(status, 3, output)
                    self.assertIn("stopped working", output)
                    print("%s pulled mid-%s: 517cli ended %.2f s later" % (driver, operation, seconds),
                          file=sys.stderr)
                    self.assertLess(seconds, AT_ONCE_S, "not reported at once")
                    record = self.last_record()
                    self.assertEqual((record["result"], record["port"]), ("failed", port), record)
                    # Plugged in again, the same port works once the driver
                    # has taken the adapter up.
                    self.wait_until_available(port)
                    start(self, "--serial", "REPLUGGED")
                    read = json_lines(self.assertRan(self.run_cli("517cli read --port %s --json" % port)))
                    self.assertEqual(read[-1]["serial"], "REPLUGGED")

    def test_station_follows_the_adapter(self):
        # --ports: the unit flashed, the adapter pulled, another unit on the
        # adapter plugged in again is flashed on the same worker.
        simulator = ftdi_simulator(self, "--serial", "UNIT1")
        station = self.spawn_cli("517cli upload %s --ports COM33 --repeat --yes --json --count 2" % FIRMWARE)
        simulator.wait_for(lambda line: line == UPLOADED, 90)
        time.sleep(1)   # the unit is verified and recorded
        GUEST.pull("ftdi0")
        self.wait_for_device("/dev/ttyUSB0", present=False)
        simulator = ftdi_simulator(self, "--serial", "UNIT2")
        GUEST.plug("ftdi0")
        simulator.wait_for(lambda line: line == UPLOADED, 90)
        events = json_lines(self.assertRan(GUEST.finish(station, 90)))
        results = [(e["serial"], e["result"]) for e in events if e.get("event") == "result"]
        self.assertEqual(results, [("UNIT1", "ok"), ("UNIT2", "ok")], events)

        # --all-ports: an adapter plugged in during the run is taken up. No
        # other port has a unit on it.
        GUEST.stop_simulator("c-uart")
        Gadget.stop_simulator()
        GUEST.pull("ftdi0")
        self.wait_for_device("/dev/ttyUSB0", present=False)
        simulator = ftdi_simulator(self, "--serial", "UNIT3")
        station = self.spawn_cli("517cli upload %s --all-ports --repeat --yes --json --count 1" % FIRMWARE)
        time.sleep(2)
        GUEST.plug("ftdi0")
        simulator.wait_for(lambda line: line == UPLOADED, 90)
        events = json_lines(self.assertRan(GUEST.finish(station, 90)))
        results = [(e["port"], e["serial"], e["result"]) for e in events if e.get("event") == "result"]
        self.assertEqual(results, [("COM33", "UNIT3", "ok")], events)


def main(argv):
    global BUILD
    if len(argv) < 2:
        print(__doc__)
        return 2
    BUILD = os.path.abspath(argv[1])
    try:
        guestlib.prepare()
    except guestlib.Unavailable as error:
        print("SKIP: the real-driver guest cannot run here: %s" % error)
        return SKIP
    # A guest that cannot boot skips every case; unittest reports it as an
    # error of the module set-up, which is told apart here.
    program = unittest.main(argv=[argv[0]] + argv[2:], exit=False, verbosity=2)
    result = program.result
    for _, trace in result.errors:
        if "guest.Unavailable" in trace or "Unavailable:" in trace:
            print("SKIP: the real-driver guest did not boot:\n" + trace)
            return SKIP
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
