// The serial port on Linux: a terminal device opened non-blocking and
// exclusively, in raw mode, polled for input.
//
// Unlike Windows, Linux lets any number of programs open the same terminal,
// so "in use" has to be found out before anything is changed: a device is
// held when another process has it open (its /proc/<pid>/fd), when a live
// process owns its UUCP lock file (what minicom, cu and the like write), or
// when its exclusive flag is set. A held device is refused before it is
// configured, flushed or unlocked. While this program has a port open it
// writes its own UUCP lock, so that those programs keep out in turn.
#include "SerialInterface/serial_platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/sysmacros.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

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

// ---------------------------------------------------------------------------
// Who holds a device

// The lock directory of the UUCP convention; U517_LOCK_DIR replaces it (the
// tests use a directory of their own, and so can a system that keeps its
// locks elsewhere).
std::string LockDirectory()
{
    const char* pszDir = std::getenv("U517_LOCK_DIR");
    return pszDir && pszDir[0] != '\0' ? std::string(pszDir) : std::string("/var/lock");
}

std::string BaseName(const std::string& strPath)
{
    const size_t uiSlash = strPath.rfind('/');
    return uiSlash == std::string::npos ? strPath : strPath.substr(uiSlash + 1);
}

std::string RealPath(const std::string& strPath)
{
    char* pszReal = realpath(strPath.c_str(), nullptr);
    if (!pszReal)
        return strPath;
    std::string strReal(pszReal);
    std::free(pszReal);
    return strReal;
}

// The lock file names a device may be locked under: the name it was given
// by (minicom locks the name the user typed, a link in /dev/serial/by-id
// included) and the name of the device itself, which this program writes.
std::vector<std::string> LockFileNames(const std::string& strDevice)
{
    const std::string strDir = LockDirectory() + "/LCK..";
    std::vector<std::string> names{strDir + BaseName(RealPath(strDevice))};
    const std::string strGiven = strDir + BaseName(strDevice);
    if (strGiven != names[0])
        names.push_back(strGiven);
    return names;
}

// The PID in a lock file: ten ASCII digits right-aligned and a line end, or,
// from old tools, a binary int of four bytes. 0 when there is none.
long ReadLockPid(const std::string& strLockFile)
{
    const int fd = open(strLockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char szText[32];
    const ssize_t iGot = read(fd, szText, sizeof szText - 1);
    close(fd);
    if (iGot <= 0)
        return 0;
    if (iGot == 4 && !(szText[0] >= '0' && szText[0] <= '9') && szText[0] != ' ')
    {
        int32_t lBinary = 0;
        std::memcpy(&lBinary, szText, sizeof lBinary);
        return lBinary > 0 ? lBinary : 0;
    }
    szText[iGot] = '\0';
    char* pszEnd = nullptr;
    const long lPid = std::strtol(szText, &pszEnd, 10);
    return lPid > 0 && lPid <= INT_MAX ? lPid : 0;
}

bool IsAlive(long lPid)
{
    return lPid > 0 && (kill(static_cast<pid_t>(lPid), 0) == 0 || errno == EPERM);
}

wxString ProgramName(long lPid)
{
    std::FILE* pFile = std::fopen(("/proc/" + std::to_string(lPid) + "/comm").c_str(), "re");
    if (!pFile)
        return wxString();
    char szName[64] = "";
    const bool bRead = std::fgets(szName, sizeof szName, pFile) != nullptr;
    std::fclose(pFile);
    if (!bRead)
        return wxString();
    szName[std::strcspn(szName, "\n")] = '\0';
    return wxString::FromUTF8(szName);
}

// UNIX98 pseudo-terminal slaves: the same major and minor number stands for
// a different terminal in each devpts instance, so these also have to match
// in the file system they live in.
bool IsPtySlave(dev_t device)
{
    return major(device) >= 136 && major(device) <= 143;
}

bool SameDevice(const struct stat& a, const struct stat& b)
{
    return S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev &&
           (!IsPtySlave(a.st_rdev) || a.st_dev == b.st_dev);
}

// A character device that is certainly no terminal (/dev/null, /dev/zero):
// the kernel files it under another class. Pseudo-terminals have no entry
// there; whatever cannot be told is opened and asked.
bool IsCertainlyNotATerminal(const struct stat& st)
{
    if (IsPtySlave(st.st_rdev))
        return false;
    char szLink[PATH_MAX];
    const std::string strClass = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                                 std::to_string(minor(st.st_rdev)) + "/subsystem";
    const ssize_t iLength = readlink(strClass.c_str(), szLink, sizeof szLink - 1);
    if (iLength <= 0)
        return false;
    szLink[iLength] = '\0';
    return BaseName(szLink) != "tty";
}

// A process with the device open, found the way fuser finds it: every
// process's open files in /proc. An unprivileged user sees only the own
// processes' files, root sees all. Our own process counts like any other:
// a second port object on the same device is refused just as Windows refuses
// a second open. The test fixtures' pseudo-terminal masters are another
// device (/dev/ptmx) and do not count.
bool FindProcessHolder(const struct stat& device, PortHolder& holder)
{
    DIR* pProc = opendir("/proc");
    if (!pProc)
        return false;
    bool bFound = false;
    while (!bFound)
    {
        const dirent* pEntry = readdir(pProc);
        if (!pEntry)
            break;
        char* pszEnd = nullptr;
        const long lPid = std::strtol(pEntry->d_name, &pszEnd, 10);
        if (lPid <= 0 || *pszEnd != '\0')
            continue;
        const std::string strFds = std::string("/proc/") + pEntry->d_name + "/fd";
        DIR* pFds = opendir(strFds.c_str());
        if (!pFds)
            continue;   // another user's process, or one that just ended
        const int iFds = dirfd(pFds);
        while (const dirent* pFd = readdir(pFds))
        {
            if (pFd->d_name[0] == '.')
                continue;
            // Only a link to a character device can be the port: skip the
            // rest without the cost of following them.
            char szTarget[PATH_MAX];
            const ssize_t iLength = readlinkat(iFds, pFd->d_name, szTarget, sizeof szTarget - 1);
            if (iLength <= 0 || szTarget[0] != '/')
                continue;
            struct stat st;
            if (fstatat(iFds, pFd->d_name, &st, 0) == 0 && SameDevice(st, device))
            {
                holder.lPid = lPid;
                holder.strProgram = ProgramName(lPid);
                bFound = true;
                break;
            }
        }
        closedir(pFds);
    }
    closedir(pProc);
    return bFound;
}

// ---------------------------------------------------------------------------
// What this program holds: its lock files and, for a probe, the settings to
// put back. The lock file paths also live in a fixed table that a
// termination signal handler can reach without allocating or locking.

constexpr size_t kLockSlots = 16;
struct LockSlot
{
    std::atomic<bool> bUsed{false};
    char szPath[PATH_MAX] = "";
};
LockSlot g_aLockSlots[kLockSlots];

struct OpenPort
{
    int iLockSlot = -1;
    bool bProbe = false;
    bool bHaveTermios = false;
    termios savedTermios{};
    bool bHaveModemLines = false;
    int iSavedModemLines = 0;
    bool bHaveSerial = false;
    serial_struct savedSerial{};
};

std::mutex g_OpenPortsMutex;
std::map<int, OpenPort> g_OpenPorts;

// A termination signal (the session ends, the user kills the program) would
// otherwise leave the lock files behind, and other programs would take the
// port for held until they notice the PID is gone.
extern "C" void RemoveLocksAndDie(int iSignal)
{
    for (LockSlot& slot : g_aLockSlots)
    {
        if (slot.bUsed.load())
            unlink(slot.szPath);
    }
    signal(iSignal, SIG_DFL);
    raise(iSignal);
}

// Installed with the first lock, for the signals whose default action ends
// the process; a handler the program has set itself is left alone.
void InstallSignalCleanup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int iSignal : {SIGTERM, SIGINT, SIGHUP})
        {
            struct sigaction current;
            if (sigaction(iSignal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
                continue;
            struct sigaction action;
            std::memset(&action, 0, sizeof action);
            action.sa_handler = RemoveLocksAndDie;
            sigemptyset(&action.sa_mask);
            sigaction(iSignal, &action, nullptr);
        }
    });
}

bool IsOurLockFile(const std::string& strPath)
{
    for (const LockSlot& slot : g_aLockSlots)
    {
        if (slot.bUsed.load() && strPath == slot.szPath)
            return true;
    }
    return false;
}

// The holder named by a device's lock files: a live PID other than a lock
// this process has left behind. A stale lock (its PID is gone) holds nothing.
bool FindLockHolder(const std::string& strDevice, PortHolder& holder)
{
    for (const std::string& strLock : LockFileNames(strDevice))
    {
        const long lPid = ReadLockPid(strLock);
        if (!IsAlive(lPid))
            continue;
        if (lPid == static_cast<long>(getpid()))
        {
            std::lock_guard<std::mutex> guard(g_OpenPortsMutex);
            if (!IsOurLockFile(strLock))
                continue;   // left behind by a port object that is gone
        }
        holder.lPid = lPid;
        holder.strProgram = ProgramName(lPid);
        return true;
    }
    return false;
}

enum class LockResult { Taken, NotPossible, Held };

// Creates LCK..<device> with this process's PID, removing a stale one first
// (once: whoever wins a race for it keeps it). Where the directory is missing
// or not writable the port is used without a lock, as the other programs do.
LockResult AcquireLock(const std::string& strDevice, int& iSlot, PortHolder& holder)
{
    iSlot = -1;
    const std::string strLock = LockFileNames(strDevice)[0];
    if (strLock.size() >= PATH_MAX)
        return LockResult::NotPossible;
    for (int iAttempt = 0; iAttempt < 2; ++iAttempt)
    {
        const int fd = open(strLock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0)
        {
            char szPid[16];
            const int iLength = std::snprintf(szPid, sizeof szPid, "%10d\n", static_cast<int>(getpid()));
            const bool bWritten = write(fd, szPid, static_cast<size_t>(iLength)) == iLength;
            close(fd);
            if (!bWritten)
            {
                unlink(strLock.c_str());
                return LockResult::NotPossible;
            }
            {
                std::lock_guard<std::mutex> guard(g_OpenPortsMutex);
                for (size_t i = 0; i < kLockSlots && iSlot < 0; ++i)
                {
                    if (!g_aLockSlots[i].bUsed.load())
                    {
                        std::memcpy(g_aLockSlots[i].szPath, strLock.c_str(), strLock.size() + 1);
                        g_aLockSlots[i].bUsed.store(true);
                        iSlot = static_cast<int>(i);
                    }
                }
            }
            if (iSlot < 0)
            {
                // More ports open at once than anyone uses: go on unlocked
                // rather than leave a lock that nothing would remove.
                unlink(strLock.c_str());
                return LockResult::NotPossible;
            }
            InstallSignalCleanup();
            return LockResult::Taken;
        }
        if (errno != EEXIST)
            return LockResult::NotPossible;
        const long lPid = ReadLockPid(strLock);
        bool bOurs = false;
        {
            std::lock_guard<std::mutex> guard(g_OpenPortsMutex);
            bOurs = lPid == static_cast<long>(getpid()) && IsOurLockFile(strLock);
        }
        if (bOurs || (IsAlive(lPid) && lPid != static_cast<long>(getpid())))
        {
            holder.lPid = lPid;
            holder.strProgram = ProgramName(lPid);
            return LockResult::Held;
        }
        unlink(strLock.c_str());   // stale, or left behind by this process
    }
    return LockResult::NotPossible;
}

// Called with g_OpenPortsMutex held.
void ReleaseLock(int iSlot)
{
    if (iSlot < 0)
        return;
    LockSlot& slot = g_aLockSlots[iSlot];
    // Only while the file still carries our PID: someone may have broken the
    // lock and taken the port in the meantime.
    if (ReadLockPid(slot.szPath) == static_cast<long>(getpid()))
        unlink(slot.szPath);
    slot.bUsed.store(false);
}

} // namespace

Handle OpenDevice(const wxString& strDevice, OpenPurpose ePurpose, int& iErrno, PortHolder& holder)
{
    iErrno = 0;
    holder = PortHolder();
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
    if (!S_ISCHR(st.st_mode) || IsCertainlyNotATerminal(st))
    {
        iErrno = ENOTTY;
        return kInvalidHandle;
    }
    // Before the open: opening a serial port raises its DTR and RTS, which is
    // already too much for a modem or a board another program talks to.
    if (FindLockHolder(path.data(), holder) || FindProcessHolder(st, holder))
    {
        iErrno = EBUSY;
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
    // Someone set the exclusive flag: as root the open gets through anyway,
    // but the port is theirs (and clearing the flag on close would hand it
    // to everybody).
    int iExclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &iExclusive) == 0 && iExclusive != 0)
    {
        iErrno = EBUSY;
        close(fd);
        return kInvalidHandle;
    }

    OpenPort port;
    port.bProbe = ePurpose == OpenPurpose::Probe;
    if (AcquireLock(path.data(), port.iLockSlot, holder) == LockResult::Held)
    {
        iErrno = EBUSY;
        close(fd);
        return kInvalidHandle;
    }
    auto fail = [&](int iFailErrno) {
        iErrno = iFailErrno;
        close(fd);
        std::lock_guard<std::mutex> guard(g_OpenPortsMutex);
        ReleaseLock(port.iLockSlot);
        return kInvalidHandle;
    };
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
    if (port.bProbe)
    {
        port.bHaveTermios = tcgetattr(fd, &port.savedTermios) == 0;
        port.bHaveModemLines = ioctl(fd, TIOCMGET, &port.iSavedModemLines) == 0;
        port.bHaveSerial = ioctl(fd, TIOCGSERIAL, &port.savedSerial) == 0;
    }
    std::lock_guard<std::mutex> guard(g_OpenPortsMutex);
    g_OpenPorts[fd] = port;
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
    OpenPort port;
    {
        std::lock_guard<std::mutex> guard(g_OpenPortsMutex);
        const auto it = g_OpenPorts.find(hPort);
        if (it != g_OpenPorts.end())
        {
            port = it->second;
            g_OpenPorts.erase(it);
        }
    }
    if (port.bProbe)
    {
        if (port.bHaveSerial)
        {
            serial_struct now;
            if (ioctl(hPort, TIOCGSERIAL, &now) == 0 && now.flags != port.savedSerial.flags)
                (void)ioctl(hPort, TIOCSSERIAL, &port.savedSerial);
        }
        if (port.bHaveModemLines)
        {
            int iRaise = port.iSavedModemLines & (TIOCM_DTR | TIOCM_RTS);
            int iLower = ~port.iSavedModemLines & (TIOCM_DTR | TIOCM_RTS);
            if (iRaise != 0)
                (void)ioctl(hPort, TIOCMBIS, &iRaise);
            if (iLower != 0)
                (void)ioctl(hPort, TIOCMBIC, &iLower);
        }
        if (port.bHaveTermios)
            (void)tcsetattr(hPort, TCSANOW, &port.savedTermios);
    }
    // The exclusive flag was clear when the port was opened (a port with it
    // set is refused), so clearing it gives back the state found.
    ioctl(hPort, TIOCNXCL);
    flock(hPort, LOCK_UN);
    close(hPort);
    std::lock_guard<std::mutex> guard(g_OpenPortsMutex);
    ReleaseLock(port.iLockSlot);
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
