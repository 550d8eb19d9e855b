// The serial port on Linux: a terminal device opened non-blocking and
// exclusively, in raw mode, polled for input.
#include "SerialInterface/serial_platform.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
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

// Milliseconds from now to the deadline, rounded up so that a wait never ends
// just before it; 0 when the deadline has passed.
int MillisecondsUntil(int64_t llDeadlineUs)
{
    const int64_t llLeftUs = llDeadlineUs - MonotonicMicroseconds();
    if (llLeftUs <= 0)
        return 0;
    const int64_t llLeftMs = (llLeftUs + 999) / 1000;
    return llLeftMs > 1000000 ? 1000000 : static_cast<int>(llLeftMs);
}

// Waits until the driver can take output again, no later than the deadline.
bool WaitWritable(Handle hPort, int64_t llDeadlineUs)
{
    for (;;)
    {
        const int iLeftMs = MillisecondsUntil(llDeadlineUs);
        if (iLeftMs == 0)
            return false;
        pollfd pfd{hPort, POLLOUT, 0};
        const int iReady = poll(&pfd, 1, iLeftMs);
        if (iReady > 0)
            return true;   // writable, or an error the next write reports
        if (iReady < 0 && errno != EINTR)
            return false;
    }
}

// The driver's output queue drains at line speed. Waiting for it keeps a
// following purge or close from cutting a message short; the wait is bounded
// by the write's own deadline because a plain tcdrain can block indefinitely
// on a device that stopped taking data.
void WaitUntilSent(Handle hPort, int64_t llDeadlineUs)
{
    for (;;)
    {
        int iQueued = 0;
        if (ioctl(hPort, TIOCOUTQ, &iQueued) != 0)
            return;
        if (iQueued <= 0)
            break;
        if (MonotonicMicroseconds() >= llDeadlineUs)
            return;
        SleepMilliseconds(1);
    }
    // Only the transmitter's own few bytes are left: this wait is short.
    tcdrain(hPort);
}

} // namespace

Handle OpenDevice(const wxString& strDevice, int& iErrno)
{
    iErrno = 0;
    const wxCharBuffer path = strDevice.fn_str();
    if (!path.data() || path.data()[0] == '\0')
    {
        iErrno = ENOENT;
        return kInvalidHandle;
    }
    // Anything but a character device (a regular file, a directory, a pipe)
    // is refused before it is opened.
    struct stat st;
    if (stat(path.data(), &st) != 0)
    {
        iErrno = errno;
        return kInvalidHandle;
    }
    if (!S_ISCHR(st.st_mode))
    {
        iErrno = ENOTTY;
        return kInvalidHandle;
    }

    // O_NONBLOCK: never wait for carrier on open, and reads return at once.
    const int fd = open(path.data(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        iErrno = errno;
        return kInvalidHandle;
    }
    if (!isatty(fd))
    {
        iErrno = errno != 0 ? errno : ENOTTY;
        close(fd);
        return kInvalidHandle;
    }
    // Exclusive: flock keeps out every cooperating program (and a second open
    // in this process, which gets its own lock), TIOCEXCL any other open.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        iErrno = errno;
        close(fd);
        return kInvalidHandle;
    }
    if (ioctl(fd, TIOCEXCL) != 0)
    {
        iErrno = errno;
        flock(fd, LOCK_UN);
        close(fd);
        return kInvalidHandle;
    }
    return fd;
}

bool ApplyLineSettings(Handle hPort, const LineSettings& settings, int& iErrno)
{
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

    if (tcsetattr(hPort, TCSANOW, &tio) != 0)
    {
        iErrno = errno;
        return false;
    }
    termios actual;
    if (tcgetattr(hPort, &actual) != 0)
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
    if (ioctl(hPort, TIOCMBIC, &iLines) != 0 && errno != ENOTTY && errno != EINVAL)
    {
        iErrno = errno;
        return false;
    }

    // USB serial adapters otherwise hold received bytes back for several
    // milliseconds; a driver that does not know the flag is left alone.
    serial_struct serial;
    std::memset(&serial, 0, sizeof serial);
    if (ioctl(hPort, TIOCGSERIAL, &serial) == 0 && (serial.flags & ASYNC_LOW_LATENCY) == 0)
    {
        serial.flags |= ASYNC_LOW_LATENCY;
        (void)ioctl(hPort, TIOCSSERIAL, &serial);
    }
    return true;
}

bool CreateCompletionEvent(Handle, int& iErrno)
{
    iErrno = 0;
    return true;
}

bool SetImmediateTimeouts(Handle hPort, int& iErrno)
{
    iErrno = 0;
    termios tio;
    if (tcgetattr(hPort, &tio) != 0)
    {
        iErrno = errno;
        return false;
    }
    if (tio.c_cc[VMIN] != 0 || tio.c_cc[VTIME] != 0)
    {
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (tcsetattr(hPort, TCSANOW, &tio) != 0)
        {
            iErrno = errno;
            return false;
        }
    }
    const int iFlags = fcntl(hPort, F_GETFL);
    if (iFlags < 0 || ((iFlags & O_NONBLOCK) == 0 && fcntl(hPort, F_SETFL, iFlags | O_NONBLOCK) != 0))
    {
        iErrno = errno;
        return false;
    }
    return true;
}

bool SetBufferSizes(Handle, unsigned, unsigned, int& iErrno)
{
    // Linux sizes the tty buffers itself.
    iErrno = 0;
    return true;
}

void Purge(Handle hPort)
{
    if (hPort != kInvalidHandle)
        tcflush(hPort, TCIOFLUSH);
}

void CloseDevice(Handle hPort)
{
    if (hPort == kInvalidHandle)
        return;
    ioctl(hPort, TIOCNXCL);
    flock(hPort, LOCK_UN);
    close(hPort);
}

bool WriteBytes(Handle hPort, const unsigned char* pData, size_t uiCount,
                int64_t llDeadlineUs, size_t& uiWritten)
{
    uiWritten = 0;
    ssize_t iDone = write(hPort, pData, uiCount);
    if (iDone < 0)
    {
        if (errno == EINTR)
            return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // The driver's buffer is full: the write is pending until there is room.
        if (!WaitWritable(hPort, llDeadlineUs))
            return true;
        iDone = write(hPort, pData, uiCount);
        if (iDone < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    uiWritten = static_cast<size_t>(iDone);
    if (uiWritten > 0)
        WaitUntilSent(hPort, llDeadlineUs);
    return true;
}

bool ReadBytes(Handle hPort, unsigned char* pBuffer, size_t uiCount, size_t& uiGot)
{
    uiGot = 0;
    const ssize_t iGot = read(hPort, pBuffer, uiCount);
    if (iGot > 0)
    {
        uiGot = static_cast<size_t>(iGot);
        return true;
    }
    // 0 with VMIN = VTIME = 0, or EAGAIN, both mean: nothing has arrived yet.
    return iGot == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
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
