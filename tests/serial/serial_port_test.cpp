// The open port against pseudo-terminals pinned to COM numbers: open codes,
// exclusive use, line configuration, raw and text transfers, time-outs,
// purge, close and transmit attempts. The test plays the device on the
// master side.
#include "SerialInterface/serial_interface.h"

// gtest first: event_recorder.h relies on <ostream> being included already.
#include <gtest/gtest.h>

#include "event_recorder.h"
#include "serial_test_util.h"
#include "test_support.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <chrono>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace serialtest;
using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::vector<unsigned char> Text(const std::string& s)
{
    return std::vector<unsigned char>(s.begin(), s.end());
}

// One pseudo-terminal on COM5, a regular file on COM6, a missing device on
// COM8; COM7 has no device at all.
class SerialPort : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_regularFile = home.path() + "/not-a-tty";
        home.writeFile("not-a-tty", "plain file\n");
        home.pin({{5, pty.slavePath()}, {6, m_regularFile}, {8, home.path() + "/missing"}});
    }

    int OpenDefault(SerialInterface& port) { return port.Open("com5", 7, 1, 0, 0); }

    testsupport::TempConfigHome home;
    testsupport::PtyPair pty;
    std::string m_regularFile;
    SerialInterface serial;
};

TEST_F(SerialPort, OpenResultCodes)
{
    struct Case
    {
        const char* what;
        wxString path;
        int baud, dataBits, parity, stopBits;
        int expected;
        SerialFault fault;   // the kind of the failure, whatever the system's number
    };
    const Case cases[] = {
        {"empty path", "", 7, 1, 0, 0, SERIAL_ERROR_EMPTY_PATH, SerialFault::Gone},
        {"number without a device", "com7", 7, 1, 0, 0, SERIAL_ERROR_OPEN_FAILED, SerialFault::Gone},
        {"pinned device missing", "com8", 7, 1, 0, 0, SERIAL_ERROR_OPEN_FAILED, SerialFault::Gone},
        {"regular file pinned", "com6", 7, 1, 0, 0, SERIAL_ERROR_OPEN_FAILED, SerialFault::NotSerial},
        {"device path instead of a port path", wxString(pty.slavePath()), 7, 1, 0, 0, SERIAL_ERROR_OPEN_FAILED, SerialFault::Gone},
        {"missing number beats bad indices", "com7", 11, 2, 3, 0, SERIAL_ERROR_OPEN_FAILED, SerialFault::Gone},
        {"baud index 11", "com5", 11, 1, 0, 0, SERIAL_ERROR_BAUD_RATE, SerialFault::Refused},
        {"baud index -1", "com5", -1, 1, 0, 0, SERIAL_ERROR_BAUD_RATE, SerialFault::Refused},
        {"baud checked first", "com5", 11, 2, 3, 0, SERIAL_ERROR_BAUD_RATE, SerialFault::Refused},
        {"parity index 3", "com5", 7, 1, 3, 0, SERIAL_ERROR_PARITY, SerialFault::Refused},
        {"parity checked before data bits", "com5", 7, 2, 3, 0, SERIAL_ERROR_PARITY, SerialFault::Refused},
        {"data bits index 2", "com5", 7, 2, 0, 0, SERIAL_ERROR_DATA_BITS, SerialFault::Refused},
        {"data bits index -1", "com5", 7, -1, 0, 0, SERIAL_ERROR_DATA_BITS, SerialFault::Refused},
        // A pseudo-terminal always carries 8 bits without parity: the driver
        // does not take 7 bits or a parity bit, and that must not pass unseen.
        {"7 bits refused by the driver", "com5", 7, 0, 0, 0, SERIAL_ERROR_LINE_SETTINGS, SerialFault::Refused},
        {"parity refused by the driver", "com5", 7, 1, 1, 0, SERIAL_ERROR_LINE_SETTINGS, SerialFault::Refused},
        {"stop-bits index 5 means one stop bit", "com5", 7, 1, 0, 5, SERIAL_OK, SerialFault::None},
        {"two stop bits", "com5", 7, 1, 0, 1, SERIAL_OK, SerialFault::None},
        {"921600", "com5", 10, 1, 0, 0, SERIAL_OK, SerialFault::None},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(serial.Open(c.path, c.baud, c.dataBits, c.parity, c.stopBits), c.expected);
        EXPECT_EQ(serial.IsOpen(), c.expected == SERIAL_OK);
        EXPECT_EQ(serial.GetLastOpenFailure().eFault, c.fault);
        // Whatever happened, the port is free again once the object let go.
        serial.Close(false);
        SerialInterface other;
        EXPECT_EQ(OpenDefault(other), SERIAL_OK);
    }
}

// A device node with nothing behind it (a built-in port without a UART
// answers EIO) is an absent device for every part: the open's failure
// record and the probe's list both say Gone, never an I/O fault.
TEST_F(SerialPort, ADeviceNodeWithoutALineIsAbsent)
{
    // A pseudo-terminal never unlocked: its node exists, its open fails with EIO.
    const int locked = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(locked, 0);
    ASSERT_EQ(grantpt(locked), 0);
    home.pin({{5, pty.slavePath()}, {9, ptsname(locked)}});

    EXPECT_EQ(serial.Open("com9", 7, 1, 0, 0), SERIAL_ERROR_OPEN_FAILED);
    EXPECT_EQ(serial.GetLastOpenFailure().iErrno, EIO);
    EXPECT_EQ(serial.GetLastOpenFailure().eFault, SerialFault::Gone);

    EXPECT_EQ(serial.EnumerateSerialPorts(false), 1u);
    const auto failures = serial.GetProbeFailures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].uiNumber, 9u);
    EXPECT_EQ(failures[0].eFault, SerialFault::Gone);
    close(locked);
}

TEST_F(SerialPort, OpenSetsARawLineFromNothing)
{
    // Leave the line cooked, with flow control and mappings, as another
    // program might have: nothing of it may survive the open.
    termios cooked;
    ASSERT_EQ(tcgetattr(pty.master(), &cooked), 0);
    cooked.c_iflag |= IXON | IXOFF | ICRNL | INLCR | ISTRIP | INPCK;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_cflag |= CRTSCTS | HUPCL;
    cooked.c_cc[VMIN] = 1;
    cooked.c_cc[VTIME] = 5;
    ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &cooked), 0);

    ASSERT_EQ(serial.Open("com5", 7, 1, 0, 1), SERIAL_OK);

    // Terminal attributes asked through the master are the slave's.
    termios tio;
    ASSERT_EQ(tcgetattr(pty.master(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(tio.c_cflag & (PARENB | CRTSCTS | HUPCL), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_NE(tio.c_iflag & IGNPAR, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    serial.Close(true);

    // Every baud rate of the table reaches the line.
    const speed_t speeds[] = {B1200, B2400, B4800, B9600, B19200, B38400,
                              B57600, B115200, B230400, B460800, B921600};
    for (int index = 0; index < 11; ++index)
    {
        ASSERT_EQ(serial.Open("com5", index, 1, 0, 5), SERIAL_OK) << index;
        ASSERT_EQ(tcgetattr(pty.master(), &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), speeds[index]) << index;
        EXPECT_EQ(tio.c_cflag & CSTOPB, 0u) << "stop-bits index 5 gives one stop bit";
        serial.Close(true);
    }
}

TEST_F(SerialPort, OpenOnAnOpenObjectChangesNothing)
{
    ASSERT_EQ(OpenDefault(serial), SERIAL_OK);
    EXPECT_EQ(serial.Open("com7", 11, 2, 3, 0), SERIAL_OK);
    EXPECT_EQ(serial.Open("", 7, 1, 0, 0), SERIAL_ERROR_EMPTY_PATH);
    ASSERT_TRUE(serial.IsOpen());
    // Still the same port, still 115200.
    EXPECT_EQ(serial.Write("ping!!!!!", 0), 9);
    EXPECT_EQ(pty.read(9, 1000), Text("ping!!!!!"));
    termios tio;
    ASSERT_EQ(tcgetattr(pty.master(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
}

TEST_F(SerialPort, OverlongPathIsRefused)
{
    AssertCatcher asserts;
    EXPECT_EQ(serial.Open(wxString('c', 256), 7, 1, 0, 0), SERIAL_ERROR_OPEN_FAILED);
    EXPECT_FALSE(serial.IsOpen());
    EXPECT_EQ(asserts.Conditions(), std::vector<std::string>{"sizeof(wPath) > strPath.Length()"});
    EXPECT_EQ(asserts.Files(), std::vector<std::string>{"SerialInterface/serial_interface"});
}

TEST_F(SerialPort, SecondOpenIsRefusedWhileHeldAndSoNotListed)
{
    ASSERT_EQ(OpenDefault(serial), SERIAL_OK);

    SerialInterface other;
    EXPECT_EQ(OpenDefault(other), SERIAL_ERROR_OPEN_FAILED);
    EXPECT_FALSE(other.IsOpen());

    EXPECT_EQ(other.EnumerateSerialPorts(true), 0u);
    EXPECT_EQ(other.GetSerialPortName(0), "");
    // The held port and the regular file exist but failed; the missing pin and
    // the numbers without a device are not reported.
    const auto& failures = other.GetProbeFailures();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].uiNumber, 5u);
    EXPECT_EQ(failures[0].strDevice.utf8_string(), pty.slavePath());
    EXPECT_EQ(failures[0].iResult, SERIAL_ERROR_OPEN_FAILED);
    EXPECT_TRUE(failures[0].iErrno == EWOULDBLOCK || failures[0].iErrno == EBUSY) << failures[0].iErrno;
    EXPECT_EQ(failures[0].eFault, SerialFault::Busy);
    EXPECT_EQ(failures[1].uiNumber, 6u);
    EXPECT_EQ(failures[1].iErrno, ENOTTY);

    // The holder still owns a working port.
    EXPECT_EQ(serial.Write("0123456789", 0), 10);
    EXPECT_EQ(pty.read(10, 1000), Text("0123456789"));

    serial.Close(true);
    EXPECT_EQ(other.EnumerateSerialPorts(true), 1u);
    EXPECT_EQ(other.GetSerialPortName(0), "COM5");
    EXPECT_EQ(other.GetProbeFailures().size(), 1u);
}

// A held port outlives the close at the end of each operation (which still
// purges it), so no one else gets the line in between, until it is let go.
TEST_F(SerialPort, AHeldPortStaysOpenAcrossOperationsUntilLetGo)
{
    serial.SelectSerialPortPath("com5");
    serial.HoldOpen(true);
    ASSERT_TRUE(serial.OpenSelectedSerialPort());
    pty.write(Text("late"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    serial.Close(true);
    ASSERT_TRUE(serial.IsOpen());
    SerialInterface other;
    EXPECT_EQ(OpenDefault(other), SERIAL_ERROR_OPEN_FAILED);
    wxString received;
    EXPECT_EQ(serial.Receive(received, true, 4, 50), SERIAL_ERROR_NO_DATA) << "purged at the close";
    EXPECT_TRUE(serial.OpenSelectedSerialPort());
    EXPECT_EQ(serial.Write("next one!", 0), 9);
    EXPECT_EQ(pty.read(9, 1000), Text("next one!"));

    serial.HoldOpen(false);
    EXPECT_FALSE(serial.IsOpen());
    EXPECT_EQ(OpenDefault(other), SERIAL_OK);
}

TEST_F(SerialPort, EveryByteValuePassesUntouchedBothWays)
{
    // NUL, XON/XOFF, the EKOMP start byte, CR, LF, the terminal's special
    // characters and 0xFF among them.
    const std::vector<unsigned char> all = AllByteValues();
    ASSERT_EQ(OpenDefault(serial), SERIAL_OK);

    EXPECT_EQ(serial.Write(FromBytes(all), 0), 256);
    EXPECT_EQ(pty.read(256, 2000), all);

    pty.write(all);
    wxString received = "xy";   // received bytes are appended
    EXPECT_EQ(serial.Receive(received, true, 258, 2000), 256);
    EXPECT_EQ(ToBytes(received.Mid(2)), all);
    EXPECT_EQ(received.Left(2), "xy");
}

TEST_F(SerialPort, ReceiveTakesNoMoreThanWasAsked)
{
    ASSERT_EQ(OpenDefault(serial), SERIAL_OK);
    pty.write(Text("ABCDE"));
    wxString first;
    EXPECT_EQ(serial.Receive(first, true, 2, 1000), 2);
    EXPECT_EQ(first, "AB");
    wxString rest;
    EXPECT_EQ(serial.Receive(rest, true, 3, 1000), 3);
    EXPECT_EQ(rest, "CDE");
}

TEST_F(SerialPort, WriteWithComputedTimeout)
{
    ASSERT_EQ(OpenDefault(serial), SERIAL_OK);
    // 4 bytes at 115200 get 0 ms: nothing is sent.
    EXPECT_EQ(serial.Write("ABCD", 0), 0);
    EXPECT_TRUE(pty.read(1, 100).empty());
    // 9 bytes get 1 ms, enough for the driver to take them at once.
    EXPECT_EQ(serial.Write("ABCDEFGHI", 0), 9);
    EXPECT_EQ(pty.read(9, 1000), Text("ABCDEFGHI"));
    // An empty string writes nothing and returns 0.
    EXPECT_EQ(serial.Write("", 100), 0);
}

TEST_F(SerialPort, WriteToAPeerThatReadsNothingEndsAtItsTimeout)
{
    ASSERT_EQ(OpenDefault(serial), SERIAL_OK);
    const std::vector<unsigned char> data(256 * 1024, 0x55);

    const auto start = Clock::now();
    const int written = serial.Write(FromBytes(data), 300);
    const long long elapsed = MillisecondsSince(start);

    EXPECT_GE(written, 0);
    EXPECT_LT(written, static_cast<int>(data.size())) << "the peer's buffer cannot hold it all";
    EXPECT_GE(elapsed, 300);
    EXPECT_LT(elapsed, 3000);
    // The count is what the peer really got.
    EXPECT_EQ(pty.read(data.size(), 500).size(), static_cast<size_t>(written));
}

TEST_F(SerialPort, ReceiveTimeouts)
{
    ASSERT_EQ(OpenDefault(serial), SERIAL_OK);

    // The exchange's wait for one byte on a silent line.
    wxString received;
    auto start = Clock::now();
    EXPECT_EQ(serial.Receive(received, true, 1, 125), SERIAL_ERROR_NO_DATA);
    long long elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 125);
    EXPECT_LT(elapsed, 1000);
    EXPECT_TRUE(received.empty());

    // Computed: never less than 25 ms.
    start = Clock::now();
    EXPECT_EQ(serial.Receive(received, true, 1, 0), SERIAL_ERROR_NO_DATA);
    elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 25);
    EXPECT_LT(elapsed, 1000);

    // A short reply is delivered when the time is up.
    pty.write(Text("A"));
    start = Clock::now();
    EXPECT_EQ(serial.Receive(received, true, 3, 150), 1);
    elapsed = MillisecondsSince(start);
    EXPECT_EQ(received, "A");
    EXPECT_GE(elapsed, 150);
    EXPECT_LT(elapsed, 1000);
}

TEST_F(SerialPort, ReceiveWithNothingMissingAsserts)
{
    ASSERT_EQ(OpenDefault(serial), SERIAL_OK);
    pty.write(Text("Z"));
    AssertCatcher asserts;
    wxString received = "AB";
    const auto start = Clock::now();
    EXPECT_EQ(serial.Receive(received, true, 2, 1000), SERIAL_ERROR_NO_DATA);
    EXPECT_EQ(serial.Receive(received, true, 1, 1000), SERIAL_ERROR_NO_DATA);
    EXPECT_LT(MillisecondsSince(start), 500) << "nothing to wait for";
    EXPECT_EQ(received, "AB");
    EXPECT_EQ(asserts.Conditions(),
              (std::vector<std::string>{"strRxData.Length() < ulExpectedResponseLength",
                                        "strRxData.Length() < ulExpectedResponseLength"}));
    // The byte is still there for the next reader.
    wxString next;
    EXPECT_EQ(serial.Receive(next, true, 1, 1000), 1);
    EXPECT_EQ(next, "Z");
}

TEST_F(SerialPort, TextModeReception)
{
    struct Case
    {
        std::string bytes;
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {"  OK\r\n", "", "OK"},
        {std::string("\0AB", 3), "x", "x"},        // first byte NUL: nothing appended
        {std::string("AB\0CD", 5), "", "AB"},      // text ends at the first NUL
        {" \t\r\n", "x", "x"},                     // only white space
        {"\r\nV1.2 ", "ver: ", "ver: V1.2"},
    };
    ASSERT_EQ(OpenDefault(serial), SERIAL_OK);
    for (const Case& c : cases)
    {
        pty.write(Text(c.bytes));
        wxString received = c.before;
        EXPECT_EQ(serial.Receive(received, false, received.length() + c.bytes.size(), 1000),
                  static_cast<int>(c.bytes.size()))
            << "the count is of bytes read, not of characters appended";
        EXPECT_EQ(received, c.after);
    }
}

TEST_F(SerialPort, PurgeDiscardsPendingInput)
{
    ASSERT_EQ(OpenDefault(serial), SERIAL_OK);
    pty.write(Text("stale reply"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    serial.Purge();

    wxString received;
    EXPECT_EQ(serial.Receive(received, true, 1, 50), SERIAL_ERROR_NO_DATA);
    pty.write(Text("Z"));
    EXPECT_EQ(serial.Receive(received, true, 1, 1000), 1);
    EXPECT_EQ(received, "Z");
}

TEST_F(SerialPort, CloseReleasesThePortAndTransfersThenFailAtOnce)
{
    serial.Close(true);   // closed: nothing happens
    ASSERT_EQ(OpenDefault(serial), SERIAL_OK);
    serial.Close(false);
    EXPECT_FALSE(serial.IsOpen());
    serial.Close(false);

    SerialInterface other;
    EXPECT_EQ(OpenDefault(other), SERIAL_OK);
    other.Close(true);

    // On a closed port the calls fail and the loops end at once.
    const auto start = Clock::now();
    EXPECT_EQ(serial.Write("ABCDEFGHIJ", 1000), 0);
    wxString received;
    EXPECT_EQ(serial.Receive(received, true, 1, 1000), SERIAL_ERROR_NO_DATA);
    EXPECT_LT(MillisecondsSince(start), 500);
    serial.Purge();
    EXPECT_TRUE(pty.read(1, 50).empty());
}

// The line goes away mid-receive (an adapter unplugged; here the far end of
// the pseudo-terminal closes): the wait ends at once instead of running out
// its time-out, what had arrived is delivered, and the driver error is told
// apart from a silent line.
TEST_F(SerialPort, ReceiveEndsAtOnceWhenTheLineGoes)
{
    struct Case
    {
        const char* what;
        std::string before;   // bytes the far end sends before it goes
        int expected;
    };
    const Case cases[] = {
        {"nothing had arrived", "", SERIAL_ERROR_NO_DATA},
        {"part of a reply had arrived", "AB", 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        testsupport::PtyPair line;
        home.pin({{5, line.slavePath()}});
        SerialInterface port;
        ASSERT_EQ(OpenDefault(port), SERIAL_OK);
        // A silent line first: that is no fault.
        wxString received;
        EXPECT_EQ(port.Receive(received, true, 1, 30), SERIAL_ERROR_NO_DATA);
        EXPECT_EQ(port.GetTransferFault(), SerialFault::None);

        std::thread unplug([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!c.before.empty())
                line.write(Text(c.before));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            line.closeMaster();
        });
        const auto start = Clock::now();
        EXPECT_EQ(port.Receive(received, true, 10, 8000), c.expected);
        const long long elapsed = MillisecondsSince(start);
        unplug.join();
        EXPECT_LT(elapsed, 4000) << "waited for the time-out on a dead line";
        EXPECT_EQ(received, wxString(c.before));
        EXPECT_NE(port.GetTransferFault(), SerialFault::None);

        // Every later transfer fails at once, and so does a write.
        const auto again = Clock::now();
        EXPECT_EQ(port.Receive(received, true, received.length() + 1, 8000), SERIAL_ERROR_NO_DATA);
        EXPECT_NE(port.GetTransferFault(), SerialFault::None);
        EXPECT_EQ(port.Write("0123456789", 8000), 0);
        EXPECT_NE(port.GetTransferFault(), SerialFault::None);
        EXPECT_LT(MillisecondsSince(again), 4000);
        port.Close(true);
    }
}

TEST_F(SerialPort, WriteRefusesCharactersThatAreNotBytes)
{
    ASSERT_EQ(OpenDefault(serial), SERIAL_OK);
    AssertCatcher asserts;
    wxString text = "AB";
    text.append(1, wxUniChar(0x20AC));
    text += "CDEFGHIJ";
    EXPECT_EQ(serial.Write(text, 1000), 0);
    EXPECT_TRUE(pty.read(1, 100).empty()) << "nothing altered goes out";
    EXPECT_EQ(asserts.Conditions().size(), 1u);
}

// Answers true from its n-th question on.
class StopAfter : public SerialStopRequest
{
public:
    explicit StopAfter(int questions) : m_left(questions) {}
    bool IsStopRequested() const override { return --m_left <= 0; }

private:
    mutable int m_left;
};

TEST_F(SerialPort, TransmitAttempts)
{
    EventRecorder recorder;
    wxThreadEvent progress(wxEVT_THREAD, 42);
    progress.SetString("Sending...");
    const wxString message = "ABCDEFGHIJ";   // 1 ms computed time-out

    // Closed port: every attempt writes 0 bytes.
    EXPECT_EQ(serial.Transmit(message, nullptr, &progress, &recorder, 0, 3), 0);
    EXPECT_EQ(recorder.Events().size(), 3u) << "one event before each attempt";
    recorder.Clear();

    StopAfter stopOnThird(3);
    EXPECT_EQ(serial.Transmit(message, &stopOnThird, &progress, &recorder, 0, 5), SERIAL_ERROR_STOPPED);
    EXPECT_EQ(recorder.Events().size(), 2u);
    recorder.Clear();

    ASSERT_EQ(OpenDefault(serial), SERIAL_OK);
    StopAfter stopAtOnce(1);
    EXPECT_EQ(serial.Transmit(message, &stopAtOnce, &progress, &recorder, 0, 5), SERIAL_ERROR_STOPPED);
    EXPECT_EQ(serial.Transmit(message, nullptr, &progress, &recorder, 0, 0), -1) << "no attempt allowed";
    EXPECT_EQ(serial.Transmit(message, nullptr, &progress, &recorder, 0, -2), -1);
    EXPECT_TRUE(recorder.Events().empty());
    EXPECT_TRUE(pty.read(1, 50).empty());

    // The first full attempt ends it.
    EXPECT_EQ(serial.Transmit(message, nullptr, &progress, &recorder, 0, 3), 10);
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, 42);
    EXPECT_EQ(events[0].text, "Sending...");
    EXPECT_EQ(pty.read(20, 200), Text("ABCDEFGHIJ"));
    recorder.Clear();

    // An empty message counts as sent; an event without a handler is not posted.
    EXPECT_EQ(serial.Transmit("", nullptr, &progress, nullptr, 0, 1), 0);
    EXPECT_EQ(serial.Transmit("", nullptr, nullptr, &recorder, 0, 1), 0);
    EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(SerialPort, OpenSelectedReadsThePortsFileAfresh)
{
    EXPECT_FALSE(serial.OpenSelectedSerialPort()) << "no port selected";

    ASSERT_EQ(serial.EnumerateSerialPorts(true), 1u);
    ASSERT_EQ(serial.GetSelectedSerialPortName(), "COM5");

    // Another tool moves COM5 to a different device.
    testsupport::PtyPair second;
    home.pin({{5, second.slavePath()}});

    // A plain Open keeps using the map of the last enumeration...
    ASSERT_EQ(OpenDefault(serial), SERIAL_OK);
    EXPECT_EQ(serial.Write("first!!!!", 0), 9);
    EXPECT_EQ(pty.read(9, 1000), Text("first!!!!"));
    serial.Close(true);

    // ...while a device operation sees the file as it is now.
    ASSERT_TRUE(serial.OpenSelectedSerialPort());
    EXPECT_TRUE(serial.OpenSelectedSerialPort()) << "already open";
    EXPECT_EQ(serial.Write("second!!!", 0), 9);
    EXPECT_EQ(second.read(9, 1000), Text("second!!!"));
    EXPECT_TRUE(pty.read(1, 50).empty());
    serial.Close(true);
}

} // namespace
