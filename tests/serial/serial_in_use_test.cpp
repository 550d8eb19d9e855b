// A serial line that another program uses is never touched: such a port is
// neither listed nor opened, whatever holds it (an open file in another
// process, a UUCP lock of a live process, the exclusive flag); the program's
// own UUCP lock exists exactly while it has a port open; a probe leaves the
// line it opened as it found it.
#include "SerialInterface/port_holders_linux.h"
#include "SerialInterface/serial_interface.h"
#include "SerialInterface/serial_platform.h"
#include "common/com_number.h"

#include <gtest/gtest.h>

#include "serial_test_util.h"
#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::PortHolderProcess;

std::vector<unsigned char> Bytes(const std::string& s)
{
    return std::vector<unsigned char>(s.begin(), s.end());
}

std::vector<std::string> Listed(const SerialInterface& serial)
{
    std::vector<std::string> names;
    for (unsigned index = 0; index < serial.GetNumberOfAvailableSerialPorts(); ++index)
        names.push_back(serial.GetSerialPortName(index).utf8_string());
    return names;
}

std::string BaseName(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

using testsupport::ReadWholeFile;

std::string LockText(long pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

// The same PID as a binary int of four bytes, as old tools write it.
std::string LockBinary(long pid)
{
    const int32_t value = static_cast<int32_t>(pid);
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// A live process that holds no port, ended with the test. Its PID's lowest
// byte is an ASCII digit, so that a binary lock of it begins like text.
class LiveProcess
{
public:
    LiveProcess()
    {
        for (int attempt = 0; attempt < 2000 && m_pid < 0; ++attempt)
        {
            const pid_t pid = fork();
            if (pid == 0)
            {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;)
                    pause();
            }
            if ((pid & 0xff) >= '0' && (pid & 0xff) <= '9')
                m_pid = pid;
            else if (pid > 0)
                End(pid);
        }
    }
    ~LiveProcess()
    {
        if (m_pid > 0)
            End(m_pid);
    }
    pid_t pid() const { return m_pid; }

private:
    static void End(pid_t pid)
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid_t m_pid = -1;
};

// Whether a terminal has its exclusive flag set: root opens through the
// flag and asks for it, anyone else is refused by it.
bool IsExclusive(const std::string& device)
{
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY;
    int exclusive = 0;
    ioctl(fd, TIOCGEXCL, &exclusive);
    close(fd);
    return exclusive != 0;
}

// A PID that no process has: a child that has been reaped.
// A PID that is certainly gone. Its lowest byte is no ASCII digit: the four
// bytes of a binary lock of it could otherwise also read as a short text PID
// ("1\n" for 2609), which may be a live process and make the lock rightly
// count as held.
pid_t DeadPid()
{
    for (;;)
    {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        waitpid(pid, nullptr, 0);
        if (pid < 0 || (pid & 0xff) < '0' || (pid & 0xff) > '9')
            return pid;
    }
}

// Every field of a terminal's settings that a program could change.
void ExpectSameSettings(const termios& before, const termios& after)
{
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_oflag, after.c_oflag);
    EXPECT_EQ(before.c_cflag, after.c_cflag);
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(cfgetispeed(&before), cfgetispeed(&after));
    EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after));
    for (size_t i = 0; i < NCCS; ++i)
        EXPECT_EQ(before.c_cc[i], after.c_cc[i]) << "c_cc[" << i << "]";
}

termios SettingsOf(const testsupport::PtyPair& pty)
{
    // The master side reports the slave's line settings.
    termios tio{};
    EXPECT_EQ(tcgetattr(pty.master(), &tio), 0);
    return tio;
}

// COM2 is held by another program (or locked), COM3 is free.
class SerialInUse : public ::testing::Test
{
protected:
    void SetUp() override { home.pin({{2, held.slavePath()}, {3, freePort.slavePath()}}); }

    std::string LockFileOf(const std::string& device) const
    {
        return home.lockDir() + "/LCK.." + BaseName(device);
    }
    void WriteLock(const std::string& device, const std::string& text) const
    {
        std::ofstream(LockFileOf(device), std::ios::binary) << text;
    }

    testsupport::TempConfigHome home;
    testsupport::PtyPair held, freePort;
    SerialInterface serial;
};

// The report of the issue: a terminal program at 9600 in canonical mode with
// 29 unread bytes, and a second case where it also set the exclusive flag
// (which root could open through).
TEST_F(SerialInUse, AHolderIsNotListedNotOpenedAndKeepsItsLineAndInput)
{
    for (const bool exclusive : {false, true})
    {
        SCOPED_TRACE(exclusive ? "holder set TIOCEXCL" : "plain holder");
        PortHolderProcess::Options options;
        options.exclusive = exclusive;
        PortHolderProcess holder(held.slavePath(), options);
        const std::string input = "28 bytes typed, not yet read\n";
        ASSERT_EQ(input.size(), 29u);
        held.write(Bytes(input));
        held.read(64, 200);   // the holder's echo
        const termios before = SettingsOf(held);
        ASSERT_EQ(cfgetospeed(&before), static_cast<speed_t>(B9600));
        ASSERT_NE(before.c_lflag & ICANON, 0u);

        // Start-up and Refresh.
        EXPECT_EQ(serial.EnumerateSerialPorts(true), 1u);
        EXPECT_EQ(serial.EnumerateSerialPorts(false), 1u);
        EXPECT_EQ(Listed(serial), std::vector<std::string>{"COM3"});
        ASSERT_EQ(serial.GetProbeFailures().size(), 1u);
        const SerialPortProbeFailure& failure = serial.GetProbeFailures()[0];
        EXPECT_EQ(failure.uiNumber, 2u);
        EXPECT_EQ(failure.iResult, SERIAL_ERROR_OPEN_FAILED);
        EXPECT_EQ(failure.iErrno, EBUSY);
        EXPECT_EQ(failure.lHolderPid, holder.pid());
        EXPECT_EQ(failure.strHolder, "minicom");

        // An operation on the other port.
        ASSERT_TRUE(serial.OpenSelectedSerialPort());
        serial.Purge();
        EXPECT_EQ(serial.Write("on COM3!!", 0), 9);
        serial.Close(true);

        // An operation on the held port itself: refused like a port that
        // does not open, with the holder named beside the code.
        EXPECT_EQ(serial.Open("com2", 7, 1, 0, 0), SERIAL_ERROR_OPEN_FAILED);
        EXPECT_FALSE(serial.IsOpen());
        EXPECT_EQ(DescribeSerialOpenFailure(serial.GetLastOpenFailure()).utf8_string(),
                  "COM2 (" + held.slavePath() + "): in use by minicom (pid " + std::to_string(holder.pid()) + ").");
        EXPECT_FALSE(Exists(LockFileOf(held.slavePath()))) << "no lock of ours on a port we did not get";

        ExpectSameSettings(before, SettingsOf(held));
        const PortHolderProcess::Report report = holder.report();
        EXPECT_EQ(report.input, input);
        EXPECT_EQ(report.exclusive, exclusive);
    }
}

// The probe of a free port leaves it as it was: line settings and unread input.
TEST_F(SerialInUse, AProbeLeavesTheLineAsItFoundIt)
{
    termios tio = SettingsOf(freePort);
    tio.c_lflag |= ICANON | ISIG;
    tio.c_iflag |= ICRNL | IXON;
    tio.c_cflag = (tio.c_cflag & ~CSIZE) | CS7 | PARENB;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    ASSERT_EQ(tcsetattr(freePort.master(), TCSANOW, &tio), 0);
    const termios before = SettingsOf(freePort);
    freePort.write(Bytes("pending\n"));

    home.pin({{3, freePort.slavePath()}});
    ASSERT_EQ(serial.EnumerateSerialPorts(true), 1u);
    ExpectSameSettings(before, SettingsOf(freePort));

    const int fd = open(freePort.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buffer[64];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), "pending\n")
        << "the probe flushed the input";
    close(fd);

    // An operation, on the other hand, configures the line for the device.
    ASSERT_TRUE(serial.OpenSelectedSerialPort());
    const termios during = SettingsOf(freePort);
    EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B115200));
    EXPECT_EQ(during.c_lflag & ICANON, 0u);
    serial.Close(true);
}

// Lock files as other programs write them, found by the device they name. A
// lock whose owner cannot be told holds the port as firmly as a live one:
// it may be a lock its owner is still writing.
TEST_F(SerialInUse, LockFilesOfOtherProgramsAreHonouredUnlessTheirOwnerIsCertainlyGone)
{
    const LiveProcess live;
    ASSERT_GT(live.pid(), 0);
    const pid_t dead = DeadPid();

    // The pinned name may be a link (as in /dev/serial/by-id): minicom locks
    // the name it was given, other programs the kernel's name or another
    // link's (by-path beside by-id), some the device number.
    const std::string link = home.path() + "/usb-FTDI-port0";
    const std::string otherLink = home.path() + "/pci-0000:00:14.0-usb-0:2:1.0-port0";
    ASSERT_EQ(symlink(held.slavePath().c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(held.slavePath().c_str(), otherLink.c_str()), 0);
    struct stat device{};
    ASSERT_EQ(stat(held.slavePath().c_str(), &device), 0);
    char byNumber[32];
    std::snprintf(byNumber, sizeof byNumber, "LCK.%03u.%03u", major(device.st_rdev), minor(device.st_rdev));
    const std::string byKernelName = "LCK.." + BaseName(held.slavePath());

    enum Holder { None, Live, Unknown };
    struct Case
    {
        const char* what;
        std::string device;     // pinned as COM2
        std::string lockFile;   // its name in the lock directory
        std::string content;
        Holder holder;
    };
    const Case cases[] = {
        {"live PID", held.slavePath(), byKernelName, LockText(live.pid()), Live},
        {"live PID without padding", held.slavePath(), byKernelName, std::to_string(live.pid()) + "\n", Live},
        {"live PID, minicom's form with its name and user", held.slavePath(), byKernelName,
         LockText(live.pid()).substr(0, 10) + " minicom tester\n", Live},
        {"live PID in binary, beginning with a digit", held.slavePath(), byKernelName, LockBinary(live.pid()), Live},
        {"live PID, lock of the link's name", link, "LCK..usb-FTDI-port0", LockText(live.pid()), Live},
        {"live PID, lock of the device behind the link", link, byKernelName, LockText(live.pid()), Live},
        {"live PID, lock of another link to the device", link, "LCK.." + BaseName(otherLink), LockText(live.pid()), Live},
        {"live PID, lock by device number", held.slavePath(), byNumber, LockText(live.pid()), Live},
        {"stale PID", held.slavePath(), byKernelName, LockText(dead), None},
        {"stale PID in binary", held.slavePath(), byKernelName, LockBinary(dead), None},
        {"empty, as while its owner writes it", held.slavePath(), byKernelName, "", Unknown},
        {"no PID", held.slavePath(), byKernelName, "minicom\n", Unknown},
        {"PID beyond any PID", held.slavePath(), byKernelName, "99999999999\n", Unknown},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        home.pin({{2, c.device}, {3, freePort.slavePath()}});
        const std::string lock = home.lockDir() + "/" + c.lockFile;
        std::ofstream(lock, std::ios::binary) << c.content;
        const termios before = SettingsOf(held);

        serial.EnumerateSerialPorts(false);
        const std::vector<std::string> expected =
            c.holder == None ? std::vector<std::string>{"COM2", "COM3"} : std::vector<std::string>{"COM3"};
        EXPECT_EQ(Listed(serial), expected);
        if (c.holder == None)
        {
            // The stale lock was taken over when the probe took the port, and
            // the probe's own lock is gone again.
            EXPECT_FALSE(Exists(lock));
        }
        else
        {
            ExpectSameSettings(before, SettingsOf(held));
            EXPECT_EQ(ReadWholeFile(lock), c.content) << "someone else's lock is theirs";
            EXPECT_EQ(serial.Open("com2", 7, 1, 0, 0), SERIAL_ERROR_OPEN_FAILED);
            const SerialPortProbeFailure& failure = serial.GetLastOpenFailure();
            EXPECT_EQ(failure.iErrno, EBUSY);
            if (c.holder == Live)
                EXPECT_EQ(failure.lHolderPid, live.pid());
            else
                EXPECT_NE(DescribeSerialOpenFailure(failure).utf8_string().find("held by the lock file " + lock),
                          std::string::npos)
                    << DescribeSerialOpenFailure(failure);
            serial.Close(false);
        }
        unlink(lock.c_str());
    }
}

// Two programs breaking the same stale lock: the one that is at it keeps it,
// the other neither deletes nor overwrites it. (Another 517 Utility holds
// the lock file's flock while it rewrites a stale lock.)
TEST_F(SerialInUse, AStaleLockIsTakenOverByOneProgramOnly)
{
    const std::string lock = LockFileOf(freePort.slavePath());
    WriteLock(freePort.slavePath(), LockText(DeadPid()));
    const std::string stale = ReadWholeFile(lock);
    {
        const int other = open(lock.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(serial.Open("com3", 7, 1, 0, 0), SERIAL_ERROR_OPEN_FAILED);
        EXPECT_EQ(serial.GetLastOpenFailure().iErrno, EBUSY);
        EXPECT_EQ(ReadWholeFile(lock), stale);
        close(other);
    }
    ASSERT_EQ(serial.Open("com3", 7, 1, 0, 0), SERIAL_OK);
    EXPECT_EQ(ReadWholeFile(lock), LockText(getpid()));
    serial.Close(true);
    EXPECT_FALSE(Exists(lock));
}

// A /dev/serial/by-id link that udev re-points between the first look at the
// path and the open: the line it now names is held, or is an alias node, and
// is neither set, flushed nor written.
TEST_F(SerialInUse, ALinkRepointedBeforeTheOpenReachesNoHeldLine)
{
    PortHolderProcess holder(held.slavePath());
    const std::string input = "typed, not yet read\n";
    held.write(Bytes(input));
    held.read(64, 200);   // the holder's echo
    const termios before = SettingsOf(held);

    static std::string link, repointed;
    link = home.path() + "/usb-FTDI-port0";
    repointed = link + ".new";
    home.pin({{2, link}});
    serial_platform::g_pfnBetweenCheckAndOpen = [] { rename(repointed.c_str(), link.c_str()); };
    for (const std::string& target : {held.slavePath(), std::string("/dev/ptmx")})
    {
        SCOPED_TRACE(target);
        unlink(link.c_str());
        ASSERT_EQ(symlink(freePort.slavePath().c_str(), link.c_str()), 0);
        ASSERT_EQ(symlink(target.c_str(), repointed.c_str()), 0);

        EXPECT_EQ(serial.Open("com2", 7, 1, 0, 0), SERIAL_ERROR_OPEN_FAILED);
        if (target == held.slavePath())
        {
            EXPECT_EQ(serial.GetLastOpenFailure().iErrno, EBUSY);
            EXPECT_EQ(serial.GetLastOpenFailure().lHolderPid, holder.pid());
        }
        else
            EXPECT_EQ(serial.GetLastOpenFailure().iErrno, EXDEV);
        if (serial.IsOpen())
        {
            serial.Purge();
            serial.Write("intruder", 0);
            serial.Close(false);
        }
    }
    serial_platform::g_pfnBetweenCheckAndOpen = nullptr;
    ExpectSameSettings(before, SettingsOf(held));
    EXPECT_EQ(holder.report().input, input);
    EXPECT_TRUE(held.read(64, 100).empty()) << "nothing may reach the holder's line";
}

// Alias nodes stand for another terminal under a device number of their own:
// /dev/tty for the controlling terminal, /dev/ptmx for a new pseudo-terminal
// (/dev/console, the system's console, is not tried here). The terminal a
// shell works on is left as it is.
TEST_F(SerialInUse, AnAliasNodeIsRefusedAndTheTerminalBehindItLeftAlone)
{
    termios tio = SettingsOf(freePort);
    tio.c_lflag |= ICANON | ECHO;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    ASSERT_EQ(tcsetattr(freePort.master(), TCSANOW, &tio), 0);
    const termios before = SettingsOf(freePort);
    home.pin({{2, "/dev/tty"}, {4, "/dev/ptmx"}});

    // A session whose controlling terminal is the free pty, as a shell's.
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    const pid_t child = fork();
    if (child == 0)
    {
        close(answer[0]);
        setsid();
        if (open(freePort.slavePath().c_str(), O_RDWR) < 0)
            _exit(2);
        int results[4];
        for (int i = 0; i < 2; ++i)
        {
            SerialInterface port;
            results[2 * i] = port.Open(i == 0 ? "com2" : "com4", 7, 1, 0, 0);
            results[2 * i + 1] = port.GetLastOpenFailure().iErrno;
        }
        _exit(write(answer[1], results, sizeof results) == sizeof results ? 0 : 3);
    }
    close(answer[1]);
    int results[4] = {};
    const bool answered = read(answer[0], results, sizeof results) == sizeof results;
    close(answer[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(answered) << "child status " << status;
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i == 0 ? "/dev/tty" : "/dev/ptmx");
        EXPECT_EQ(results[2 * i], SERIAL_ERROR_OPEN_FAILED);
        EXPECT_EQ(results[2 * i + 1], EXDEV);
    }
    ExpectSameSettings(before, SettingsOf(freePort));
}

// Where the kernel does not say which terminal a node stands for (TIOCGDEV
// fails), the ports are still listed and opened by their own number, and a
// well-known alias, even one a link leads to only by the time of the open,
// is still refused.
TEST_F(SerialInUse, WithoutTheTerminalsOwnNumberPortsOpenAndAliasesAreRefused)
{
    struct Restore
    {
        decltype(serial_platform::g_pfnAskTerminalDevice) previous = serial_platform::g_pfnAskTerminalDevice;
        ~Restore()
        {
            serial_platform::g_pfnAskTerminalDevice = previous;
            serial_platform::g_pfnBetweenCheckAndOpen = nullptr;
        }
    } restore;
    serial_platform::g_pfnAskTerminalDevice = [](int, unsigned int*) {
        errno = ENOTTY;
        return -1;
    };
    // COM2 through a link that is re-pointed to /dev/ptmx below.
    static std::string link, repointed;
    link = home.path() + "/usb-FTDI-port0";
    repointed = link + ".new";
    ASSERT_EQ(symlink(freePort.slavePath().c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink("/dev/ptmx", repointed.c_str()), 0);
    home.pin({{2, link}, {3, freePort.slavePath()}});

    EXPECT_EQ(serial.EnumerateSerialPorts(true), 2u);
    EXPECT_EQ(Listed(serial), (std::vector<std::string>{"COM2", "COM3"}));
    ASSERT_EQ(serial.Open("com3", 7, 1, 0, 0), SERIAL_OK) << serial.GetLastOpenFailure().iErrno;
    EXPECT_EQ(serial.Write("ping", 100), 4);
    EXPECT_EQ(freePort.read(4, 1000), Bytes("ping"));
    serial.Close(true);

    serial_platform::g_pfnBetweenCheckAndOpen = [] { rename(repointed.c_str(), link.c_str()); };
    EXPECT_EQ(serial.Open("com2", 7, 1, 0, 0), SERIAL_ERROR_OPEN_FAILED);
    EXPECT_EQ(serial.GetLastOpenFailure().iErrno, EXDEV);
    EXPECT_FALSE(serial.IsOpen());
}

TEST_F(SerialInUse, OwnLockExistsExactlyWhileThePortIsOpen)
{
    const std::string lock = LockFileOf(freePort.slavePath());

    ASSERT_EQ(serial.Open("com3", 7, 1, 0, 0), SERIAL_OK);
    EXPECT_EQ(ReadWholeFile(lock), LockText(getpid())) << "UUCP format: ten columns and a line end";

    // A second port object of the same program is kept out like any other.
    SerialInterface other;
    EXPECT_EQ(other.Open("com3", 7, 1, 0, 0), SERIAL_ERROR_OPEN_FAILED);
    EXPECT_EQ(other.GetLastOpenFailure().iErrno, EBUSY);
    EXPECT_EQ(other.GetLastOpenFailure().lHolderPid, getpid());
    EXPECT_TRUE(Exists(lock)) << "the refused object must not remove the holder's lock";

    serial.Close(true);
    EXPECT_FALSE(Exists(lock));

    // A failed open (here: the parity index) leaves no lock behind either.
    EXPECT_EQ(serial.Open("com3", 7, 1, 3, 0), SERIAL_ERROR_PARITY);
    EXPECT_FALSE(serial.IsOpen());
    EXPECT_FALSE(Exists(lock));

    // A lock with our own PID but no open port behind it is a leftover.
    WriteLock(freePort.slavePath(), LockText(getpid()));
    EXPECT_EQ(serial.Open("com3", 7, 1, 0, 0), SERIAL_OK);
    serial.Close(false);
    EXPECT_FALSE(Exists(lock));
}

TEST_F(SerialInUse, WithoutAWritableLockDirectoryPortsStillOpen)
{
    for (const std::string& dir : {home.path() + "/no-such-dir", std::string("/proc")})
    {
        SCOPED_TRACE(dir);
        setenv("U517_LOCK_DIR", dir.c_str(), 1);
        EXPECT_EQ(serial.EnumerateSerialPorts(true), 2u);
        ASSERT_TRUE(serial.OpenSelectedSerialPort());
        serial.Close(true);
    }
}

// The program ended by a termination signal while it holds a port leaves
// neither its lock nor the exclusive flag behind (a pseudo-terminal keeps
// the flag while its master lives, and nobody could open it again). A lock
// file that carries another PID by then (the port was let go and taken) is
// not ours to remove.
TEST_F(SerialInUse, TerminationSignalClearsTheLineAndRemovesOnlyOurLock)
{
    struct Case
    {
        int signal;
        bool lockTakenByAnother;
    };
    for (const Case c : {Case{SIGTERM, true}, Case{SIGTERM, false}, Case{SIGHUP, false}})
    {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.lockTakenByAnother ? ", lock taken by another" : ""));
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        if (child == 0)
        {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            SerialInterface port;
            const char ok = port.Open("com3", 7, 1, 0, 0) == SERIAL_OK ? 'Y' : 'N';
            if (write(ready[1], &ok, 1) != 1 || ok != 'Y')
                _exit(3);
            for (;;)
                pause();
        }
        close(ready[1]);
        char ok = 0;
        ASSERT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        ASSERT_EQ(ok, 'Y');
        const std::string lock = LockFileOf(freePort.slavePath());
        EXPECT_EQ(ReadWholeFile(lock), LockText(child));
        EXPECT_TRUE(IsExclusive(freePort.slavePath()));
        if (c.lockTakenByAnother)
            WriteLock(freePort.slavePath(), LockText(getpid()));

        ASSERT_EQ(kill(child, c.signal), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "the signal still ends the program";
        EXPECT_FALSE(IsExclusive(freePort.slavePath()));
        if (c.lockTakenByAnother)
            EXPECT_EQ(ReadWholeFile(lock), LockText(getpid()));
        else
            EXPECT_FALSE(Exists(lock));
        unlink(lock.c_str());
    }
}

// Every COM number the ports file can name may be open at once (a station
// drives that many), and a termination signal still takes back the
// exclusive flag and the lock of each.
TEST_F(SerialInUse, EveryComNumberCanBeOpenAtOnceAndASignalCleansUpEach)
{
    std::vector<std::unique_ptr<testsupport::PtyPair>> ptys;
    std::vector<std::pair<unsigned, std::string>> pins;
    for (unsigned number = 1; number <= kHighestComNumber; ++number)
    {
        ptys.push_back(std::make_unique<testsupport::PtyPair>());
        pins.push_back({number, ptys.back()->slavePath()});
    }
    home.pin(pins);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0)
    {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready[0]);
        std::vector<std::unique_ptr<SerialInterface>> ports;
        unsigned opened = 0;
        for (unsigned number = 1; number <= kHighestComNumber; ++number)
        {
            ports.push_back(std::make_unique<SerialInterface>());
            opened += ports.back()->Open(SerialPortNumberToPath(number), 7, 1, 0, 0) == SERIAL_OK;
        }
        if (write(ready[1], &opened, sizeof opened) != sizeof opened)
            _exit(3);
        for (;;)
            pause();
    }
    close(ready[1]);
    unsigned opened = 0;
    ASSERT_EQ(read(ready[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
    close(ready[0]);
    EXPECT_EQ(opened, kHighestComNumber);
    EXPECT_EQ(testsupport::DirectoryEntries(home.lockDir()).size(), opened);

    ASSERT_EQ(kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(testsupport::DirectoryEntries(home.lockDir()), std::vector<std::string>());
    for (const auto& pty : ptys)
        EXPECT_FALSE(IsExclusive(pty->slavePath())) << pty->slavePath();
}

} // namespace
