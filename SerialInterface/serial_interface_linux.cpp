// The serial port on Linux: a terminal device opened non-blocking and
// exclusively, in raw mode, polled for input.
//
// Unlike Windows, Linux lets any number of programs open the same terminal,
// so "in use" has to be found out before anything is changed: a device is
// held when another process has it open (its /proc/<pid>/fd), when a UUCP
// lock file names it (what minicom, cu and the like write) and its owner
// lives or cannot be told, or when its exclusive flag is set. The judgement
// that counts is made on the opened descriptor, before anything is set on
// the line; a held device is closed again untouched. While this program has
// a port open it writes its own UUCP lock, so that those programs keep out
// in turn (port_holders_linux.cpp).
#include "SerialInterface/port_holders_linux.h"
#include "common/user_dirs.h"

#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace serial_platform {

namespace {

speed_t SpeedOf(long lBaudRate)
{
    switch (lBaudRate)
    {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
    }
}

// The fields the line depends on. A driver may accept tcsetattr and still
// substitute some of them (a pseudo-terminal forces 8 bits without parity, a
// UART may not reach the speed), so the result is read back and compared.
bool SameLine(const termios& wanted, const termios& actual)
{
    const tcflag_t cflagMask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CLOCAL | CREAD;
    const tcflag_t iflagMask = IGNPAR | INPCK | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY;
    const tcflag_t lflagMask = ICANON | ECHO | ECHONL | ISIG | IEXTEN;
    return (wanted.c_cflag & cflagMask) == (actual.c_cflag & cflagMask)
        && (wanted.c_iflag & iflagMask) == (actual.c_iflag & iflagMask)
        && (wanted.c_oflag & OPOST) == (actual.c_oflag & OPOST)
        && (wanted.c_lflag & lflagMask) == (actual.c_lflag & lflagMask)
        && wanted.c_cc[VMIN] == actual.c_cc[VMIN] && wanted.c_cc[VTIME] == actual.c_cc[VTIME]
        && cfgetispeed(&wanted) == cfgetispeed(&actual)
        && cfgetospeed(&wanted) == cfgetospeed(&actual);
}

// Waits until the driver can take output again, no later than the deadline.
bool WaitWritable(int fd, int64_t llDeadlineUs)
{
    for (;;)
    {
        const int iLeftMs = MillisecondsUntil(llDeadlineUs);
        if (iLeftMs == 0)
            return false;
        pollfd pfd{fd, POLLOUT, 0};
        const int iReady = poll(&pfd, 1, iLeftMs);
        if (iReady > 0)
            return true;   // writable, or an error the next write reports
        if (iReady < 0 && errno != EINTR)
            return false;
    }
}

// What the driver (or a test playing a slow line) still holds for output;
// negative when it cannot say.
long QueuedOutput(int fd, size_t uiWritten, int64_t llWrittenUs)
{
    if (g_pfnQueuedOutput)
        return g_pfnQueuedOutput(uiWritten, MonotonicMicroseconds() - llWrittenUs);
    int iQueued = 0;
    return ioctl(fd, TIOCOUTQ, &iQueued) == 0 ? iQueued : -1;
}

// The driver's output queue drains at line speed. Waiting for it keeps a
// following purge or close from cutting a message short; the wait is bounded
// by the write's own deadline because a plain tcdrain can block indefinitely
// on a device that stopped taking data. On the way it notes the input that
// was waiting while output was still queued (see InputBeforeSent).
void WaitUntilSent(int fd, size_t uiWritten, int64_t llWrittenUs, int64_t llDeadlineUs,
                   size_t& uiInputBeforeSent)
{
    for (;;)
    {
        // Input first: counted before the output is seen still queued, it
        // all came before the output had gone.
        int iWaiting = 0;
        const bool bWaiting = ioctl(fd, FIONREAD, &iWaiting) == 0;
        const long lQueued = QueuedOutput(fd, uiWritten, llWrittenUs);
        if (lQueued < 0)
            return;
        if (lQueued == 0)
            break;
        if (bWaiting && iWaiting > 0)
            uiInputBeforeSent = std::max(uiInputBeforeSent, static_cast<size_t>(iWaiting));
        if (MonotonicMicroseconds() >= llDeadlineUs)
            return;
        SleepMilliseconds(1);
    }
    // Only the transmitter's own few bytes are left: this wait is short.
    tcdrain(fd);
}

} // namespace

struct Port
{
    int fd = -1;
    int iSlot = -1;   // in the signal handler's table
    bool bProbe = false;
    size_t uiInputBeforeSent = 0;   // of the last WriteBytes
    // For a probe: what CloseDevice puts back.
    bool bHaveTermios = false;
    termios savedTermios{};
    bool bHaveModemLines = false;   // and they were found as the last user left them
    int iSavedModemLines = 0;
    bool bHaveSerial = false;
    serial_struct savedSerial{};
};

void (*g_pfnBetweenCheckAndOpen)() = nullptr;
long (*g_pfnQueuedOutput)(size_t, int64_t) = nullptr;

wxString OpenFailureReason(int iErrno, const PortHolder& holder, bool bDeviceSet)
{
    switch (iErrno)
    {
    case EACCES:
    case EPERM:
        return "permission denied. Add your user to the dialout group and log in again.";
    case EBUSY:
    case EAGAIN:
        if (holder.lPid > 0 && !holder.strProgram.empty())
            return wxString::Format("in use by %s (pid %ld).", holder.strProgram, holder.lPid);
        if (holder.lPid > 0)
            return wxString::Format("in use by another program (pid %ld).", holder.lPid);
        if (!holder.strProgram.empty())
            return "held by " + holder.strProgram + ".";
        return "in use by another program (ModemManager or brltty may hold it).";
    case ENOTTY:
        return "not a serial port.";
    case EXDEV:
        return "stands for whichever terminal it is an alias of (like /dev/tty or /dev/console), "
               "not for a line of its own; set the device itself.";
    case EIO:
    case ENXIO:
    case ENODEV:
    case ENOENT:
        return bDeviceSet ? wxString("the device is gone (unplugged or switched off?).")
                          : wxString("no device is set for this number.");
    case 0:
        // Opened, but the driver refused the line configuration.
        return "does not accept 115200 bits per second, 8 data bits, no parity, 1 stop bit.";
    default:
        break;
    }
    wxString strText = wxSysErrorMsgStr(iErrno);
    if (!strText.empty() && strText[0] >= 'A' && strText[0] <= 'Z' &&
        !(strText.length() > 1 && strText[1] >= 'A' && strText[1] <= 'Z'))
        strText[0] = wxTolower(strText[0]);
    if (!strText.EndsWith("."))
        strText += ".";
    return strText;
}

Port* OpenDevice(const wxString& strDevice, OpenPurpose ePurpose, int& iErrno, PortHolder& holder)
{
    iErrno = 0;
    holder = PortHolder();
    const wxCharBuffer path = strDevice.fn_str();
    if (!path.data() || path.data()[0] == '\0')
    {
        iErrno = ENOENT;
        return nullptr;
    }
    // Anything but a character device (a regular file, a directory, a pipe)
    // is refused before it is opened.
    struct stat st;
    if (stat(path.data(), &st) != 0)
    {
        iErrno = errno;
        return nullptr;
    }
    if (!S_ISCHR(st.st_mode) || IsCertainlyNotATerminal(st))
    {
        iErrno = ENOTTY;
        return nullptr;
    }
    if (IsAliasNumber(st.st_rdev))
    {
        iErrno = EXDEV;
        return nullptr;
    }
    // A first look before the open: opening a serial port raises its DTR and
    // RTS, which is already too much for a modem or a board another program
    // talks to. It is not the decision; the path may name another device by
    // the time it is opened.
    const std::string strReal = RealPath(path.data());
    if (FindHolder(DescribeDevice(st, strReal.empty() ? std::string(path.data()) : strReal, path.data()), -1,
                   holder))
    {
        iErrno = EBUSY;
        return nullptr;
    }
    if (g_pfnBetweenCheckAndOpen)
        g_pfnBetweenCheckAndOpen();

    // O_NONBLOCK: never wait for carrier on open, and reads return at once.
    // Nothing is set on the line until the descriptor has been judged.
    const int fd = open(path.data(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        iErrno = errno;
        return nullptr;
    }
    auto refuse = [&](int iRefuseErrno) {
        iErrno = iRefuseErrno;
        close(fd);
        return nullptr;
    };
    // The decision, on what was opened: a link may have been re-pointed
    // since the look above (udev does so when devices come and go).
    struct stat opened;
    if (fstat(fd, &opened) != 0)
        return refuse(errno);
    if (!S_ISCHR(opened.st_mode) || !isatty(fd))
        return refuse(ENOTTY);
    if (IsAliasNode(fd, opened))
        return refuse(EXDEV);
    const Device device = DescribeDevice(opened, ReadLink("/proc/self/fd/" + std::to_string(fd)), path.data());
    if (FindHolder(device, fd, holder))
        return refuse(EBUSY);
    // Someone set the exclusive flag: as root the open gets through anyway,
    // but the port is theirs (and clearing the flag on close would hand it
    // to everybody).
    int iExclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &iExclusive) == 0 && iExclusive != 0)
        return refuse(EBUSY);

    Port port;
    port.fd = fd;
    port.bProbe = ePurpose == OpenPurpose::Probe;
    // More ports open at once than anyone uses: refused rather than left
    // where a termination signal could not clean up after it.
    port.iSlot = TakeSlot(fd);
    if (port.iSlot < 0)
        return refuse(EMFILE);
    InstallSignalCleanup();
    auto fail = [&](int iFailErrno) {
        iErrno = iFailErrno;
        CloseInSlot(fd, port.iSlot);
        return nullptr;
    };
    if (AcquireLock(device, port.iSlot, holder) == LockResult::Held)
        return fail(EBUSY);
    // Exclusive: flock keeps out every cooperating program (and a second open
    // in this process, which gets its own lock), TIOCEXCL any other open.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail(errno);
    if (ioctl(fd, TIOCEXCL) != 0)
    {
        const int iFailErrno = errno;
        flock(fd, LOCK_UN);
        return fail(iFailErrno);
    }

    // A probe must leave the port as it found it: keep what ApplyLineSettings
    // changes (a pseudo-terminal has no modem lines and no serial flags).
    // The kernel raises DTR and RTS on every open of a line whose speed is
    // not 0, so the modem lines read now are the open's, not what the last
    // user left (the program leaves them inactive): put back, they would
    // stay raised after the probe wherever hang-up on close is off.
    if (port.bProbe)
    {
        port.bHaveTermios = tcgetattr(fd, &port.savedTermios) == 0;
        port.bHaveModemLines = port.bHaveTermios && cfgetospeed(&port.savedTermios) == B0 &&
                               ioctl(fd, TIOCMGET, &port.iSavedModemLines) == 0;
        port.bHaveSerial = ioctl(fd, TIOCGSERIAL, &port.savedSerial) == 0;
    }
    Port* pPort = new (std::nothrow) Port(port);
    if (!pPort)
    {
        ioctl(fd, TIOCNXCL);
        flock(fd, LOCK_UN);
        return fail(ENOMEM);
    }
    return pPort;
}

bool ApplyLineSettings(Port& port, const LineSettings& settings, int& iErrno)
{
    const int fd = port.fd;
    iErrno = 0;
    const speed_t speed = SpeedOf(settings.lBaudRate);
    if (speed == B0)
    {
        iErrno = EINVAL;
        return false;
    }

    // Built from nothing, so that no earlier user of the port leaves a flag
    // behind: raw bytes, no echo, no canonical input, no XON/XOFF, no CR/LF
    // mapping, no hardware flow control, no modem-status dependence.
    termios tio;
    std::memset(&tio, 0, sizeof tio);
    tio.c_iflag = IGNPAR;   // no input parity check; bytes with errors are not marked
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag = CLOCAL | CREAD | (settings.uiDataBits == 7 ? CS7 : CS8);
    if (settings.eParity == Parity::Even)
        tio.c_cflag |= PARENB;
    else if (settings.eParity == Parity::Odd)
        tio.c_cflag |= PARENB | PARODD;
    if (settings.uiStopBits == 2)
        tio.c_cflag |= CSTOPB;
    tio.c_cc[VSTART] = 0x11;
    tio.c_cc[VSTOP] = 0x13;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);

    if (tcsetattr(fd, TCSANOW, &tio) != 0)
    {
        iErrno = errno;
        return false;
    }
    termios actual;
    if (tcgetattr(fd, &actual) != 0)
    {
        iErrno = errno;
        return false;
    }
    if (!SameLine(tio, actual))
    {
        iErrno = EINVAL;
        return false;
    }

    // DTR and RTS inactive. A pseudo-terminal has no modem lines at all and
    // says so with ENOTTY or EINVAL.
    int iLines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(fd, TIOCMBIC, &iLines) != 0 && errno != ENOTTY && errno != EINVAL)
    {
        iErrno = errno;
        return false;
    }

    // USB serial adapters otherwise hold received bytes back for several
    // milliseconds; a driver that does not know the flag is left alone.
    serial_struct serial;
    std::memset(&serial, 0, sizeof serial);
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0 && (serial.flags & ASYNC_LOW_LATENCY) == 0)
    {
        serial.flags |= ASYNC_LOW_LATENCY;
        (void)ioctl(fd, TIOCSSERIAL, &serial);
    }
    return true;
}

bool CreateCompletionEvent(Port&, int& iErrno)
{
    iErrno = 0;
    return true;
}

bool SetImmediateTimeouts(Port& port, int& iErrno)
{
    const int fd = port.fd;
    iErrno = 0;
    termios tio;
    if (tcgetattr(fd, &tio) != 0)
    {
        iErrno = errno;
        return false;
    }
    if (tio.c_cc[VMIN] != 0 || tio.c_cc[VTIME] != 0)
    {
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (tcsetattr(fd, TCSANOW, &tio) != 0)
        {
            iErrno = errno;
            return false;
        }
    }
    const int iFlags = fcntl(fd, F_GETFL);
    if (iFlags < 0 || ((iFlags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, iFlags | O_NONBLOCK) != 0))
    {
        iErrno = errno;
        return false;
    }
    return true;
}

bool SetBufferSizes(Port&, unsigned, unsigned, int& iErrno)
{
    // Linux sizes the tty buffers itself.
    iErrno = 0;
    return true;
}

void Purge(Port& port)
{
    tcflush(port.fd, TCIOFLUSH);
}

void CloseDevice(Port* pPort)
{
    if (!pPort)
        return;
    const Port port = *pPort;
    delete pPort;
    const int fd = port.fd;
    if (port.bProbe)
    {
        if (port.bHaveSerial)
        {
            serial_struct now;
            if (ioctl(fd, TIOCGSERIAL, &now) == 0 && now.flags != port.savedSerial.flags)
                (void)ioctl(fd, TIOCSSERIAL, &port.savedSerial);
        }
        if (port.bHaveModemLines)
        {
            int iRaise = port.iSavedModemLines & (TIOCM_DTR | TIOCM_RTS);
            int iLower = ~port.iSavedModemLines & (TIOCM_DTR | TIOCM_RTS);
            if (iRaise != 0)
                (void)ioctl(fd, TIOCMBIS, &iRaise);
            if (iLower != 0)
                (void)ioctl(fd, TIOCMBIC, &iLower);
        }
        if (port.bHaveTermios)
            (void)tcsetattr(fd, TCSANOW, &port.savedTermios);
    }
    // The exclusive flag was clear when the port was opened (a port with it
    // set is refused), so clearing it gives back the state found.
    ioctl(fd, TIOCNXCL);
    flock(fd, LOCK_UN);
    CloseInSlot(fd, port.iSlot);
}

bool WriteBytes(Port& port, const unsigned char* pData, size_t uiCount,
                int64_t llDeadlineUs, size_t& uiWritten, int& iErrno)
{
    uiWritten = 0;
    iErrno = 0;
    port.uiInputBeforeSent = 0;
    const int fd = port.fd;
    ssize_t iDone = write(fd, pData, uiCount);
    if (iDone < 0)
    {
        if (errno == EINTR)
            return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
        {
            iErrno = errno;
            return false;
        }
        // The driver's buffer is full: the write is pending until there is room.
        if (!WaitWritable(fd, llDeadlineUs))
            return true;
        iDone = write(fd, pData, uiCount);
        if (iDone < 0)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return true;
            iErrno = errno;
            return false;
        }
    }
    uiWritten = static_cast<size_t>(iDone);
    if (uiWritten > 0)
        WaitUntilSent(fd, uiWritten, MonotonicMicroseconds(), llDeadlineUs, port.uiInputBeforeSent);
    return true;
}

size_t InputBeforeSent(const Port& port)
{
    return port.uiInputBeforeSent;
}

// read() with VMIN = VTIME = 0 returns at once: nothing here waits, so the
// deadline has nothing to bound.
bool ReadBytes(Port& port, unsigned char* pBuffer, size_t uiCount, int64_t, size_t& uiGot, int& iErrno)
{
    uiGot = 0;
    iErrno = 0;
    const ssize_t iGot = read(port.fd, pBuffer, uiCount);
    if (iGot > 0)
    {
        uiGot = static_cast<size_t>(iGot);
        return true;
    }
    if (iGot < 0)
    {
        // EAGAIN: nothing has arrived yet. EIO (the other end of a
        // pseudo-terminal closed), ENXIO or ENODEV: the line has gone.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return true;
        iErrno = errno;
        return false;
    }
    // 0 with VMIN = VTIME = 0 normally means nothing has arrived yet, but a
    // line that was hung up (a USB adapter unplugged) reads 0 for ever too;
    // only poll tells the two apart.
    pollfd pfd{port.fd, POLLIN, 0};
    if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
    {
        iErrno = (pfd.revents & POLLNVAL) != 0 ? EBADF : ENODEV;
        return false;
    }
    return true;
}

std::string DeviceIdentity(const wxString& strDevice)
{
    const wxCharBuffer path = strDevice.fn_str();
    struct stat st;
    if (!path.data() || path.data()[0] == '\0')
        return std::string();
    if (stat(path.data(), &st) != 0)
    {
        // Only a path that leads nowhere is no device; any other failure
        // is for the probe to find out and report.
        return errno == ENOENT || errno == ENOTDIR ? std::string() : "?" + std::to_string(errno);
    }
    // A link made again (the adapter pulled and plugged back) is a new
    // link, even where it leads to the same node.
    struct stat link;
    if (lstat(path.data(), &link) != 0)
        link = st;
    // The change time covers the owner and mode that udev sets on a node
    // after creating it: a port that was not open to us may be now. The
    // modification time is left out, as a terminal's moves with its traffic.
    std::string strIdentity = RealPath(path.data());
    strIdentity += "|" + std::to_string(static_cast<unsigned long long>(st.st_rdev)) + "|" +
                   std::to_string(static_cast<unsigned long long>(st.st_ino)) + "|" +
                   std::to_string(static_cast<long long>(st.st_ctim.tv_sec)) + "." +
                   std::to_string(st.st_ctim.tv_nsec) + "|" + std::to_string(st.st_mode) + "|" +
                   std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + "|" +
                   std::to_string(static_cast<unsigned long long>(link.st_ino)) + "|" +
                   std::to_string(static_cast<long long>(link.st_ctim.tv_sec)) + "." +
                   std::to_string(link.st_ctim.tv_nsec);
    return strIdentity;
}

void SleepMilliseconds(unsigned uiMilliseconds)
{
    timespec interval{static_cast<time_t>(uiMilliseconds / 1000),
                      static_cast<long>(uiMilliseconds % 1000) * 1000000L};
    while (nanosleep(&interval, &interval) != 0 && errno == EINTR)
    {
    }
}

int64_t MonotonicMicroseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

} // namespace serial_platform
