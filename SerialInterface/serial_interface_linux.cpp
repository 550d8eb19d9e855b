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
// in turn.
#include "SerialInterface/serial_platform.h"

#include <wx/log.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <limits.h>
#include <mutex>
#include <new>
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

// The driver's output queue drains at line speed. Waiting for it keeps a
// following purge or close from cutting a message short; the wait is bounded
// by the write's own deadline because a plain tcdrain can block indefinitely
// on a device that stopped taking data.
void WaitUntilSent(int fd, int64_t llDeadlineUs)
{
    for (;;)
    {
        int iQueued = 0;
        if (ioctl(fd, TIOCOUTQ, &iQueued) != 0)
            return;
        if (iQueued <= 0)
            break;
        if (MonotonicMicroseconds() >= llDeadlineUs)
            return;
        SleepMilliseconds(1);
    }
    // Only the transmitter's own few bytes are left: this wait is short.
    tcdrain(fd);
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

std::string DirName(const std::string& strPath)
{
    const size_t uiSlash = strPath.rfind('/');
    if (uiSlash == std::string::npos)
        return ".";
    return uiSlash == 0 ? std::string("/") : strPath.substr(0, uiSlash);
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

std::string ReadLink(const std::string& strPath)
{
    char szTarget[PATH_MAX];
    const ssize_t iLength = readlink(strPath.c_str(), szTarget, sizeof szTarget - 1);
    return iLength > 0 ? std::string(szTarget, static_cast<size_t>(iLength)) : std::string();
}

std::string SysfsPath(const struct stat& st)
{
    return "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// The highest PID a Linux system can hand out.
constexpr long kPidLimit = 4194304;

// The PIDs a lock file's content can stand for; returns how many (0 to 2).
// The PID is text, right-aligned in ten columns with a line end (minicom
// adds its name and the user after it), or, from old tools, a binary int of
// four bytes in the machine's order. Four bytes that read both ways give
// both PIDs. Allocation-free: the signal handler uses it.
int PidsInLock(const char* pData, size_t uiSize, long alPids[2])
{
    int iCount = 0;
    size_t i = 0;
    while (i < uiSize && pData[i] == ' ')
        ++i;
    long lText = 0;
    size_t uiDigits = 0;
    while (i < uiSize && pData[i] >= '0' && pData[i] <= '9' && uiDigits < 10)
    {
        lText = lText * 10 + (pData[i] - '0');
        ++i;
        ++uiDigits;
    }
    const bool bTextEnds = i == uiSize || pData[i] == '\n' || pData[i] == '\r' || pData[i] == ' ' || pData[i] == '\t';
    if (uiDigits > 0 && bTextEnds && lText >= 1 && lText <= kPidLimit)
        alPids[iCount++] = lText;
    if (uiSize == 4)
    {
        int32_t lBinary = 0;
        std::memcpy(&lBinary, pData, sizeof lBinary);
        if (lBinary >= 1 && lBinary <= kPidLimit && (iCount == 0 || lBinary != alPids[0]))
            alPids[iCount++] = lBinary;
    }
    return iCount;
}

// Whether the lock file carries the given PID. Allocation-free, for the
// signal handler.
bool LockCarriesPid(const char* pszLock, long lPid)
{
    const int fd = open(pszLock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    char acContent[64];
    const ssize_t iGot = read(fd, acContent, sizeof acContent);
    close(fd);
    long alPids[2];
    const int iCount = iGot > 0 ? PidsInLock(acContent, static_cast<size_t>(iGot), alPids) : 0;
    for (int i = 0; i < iCount; ++i)
    {
        if (alPids[i] == lPid)
            return true;
    }
    return false;
}

// Only a process that is certainly gone makes a lock stale: EPERM means it
// lives under another user.
bool IsAlive(long lPid)
{
    return kill(static_cast<pid_t>(lPid), 0) == 0 || errno != ESRCH;
}

enum class LockState { Stale, Live, Unknown };
struct LockOwner
{
    LockState eState;
    long lPid;   // for Live
};

// A lock whose owner cannot be established for certain (empty, as while its
// owner is still writing it, unreadable, or no PID in it) holds the port:
// only a lock whose every reading names a process that is gone is stale.
LockOwner JudgeLockContent(const char* pData, ssize_t iSize)
{
    long alPids[2];
    const int iCount = iSize > 0 ? PidsInLock(pData, static_cast<size_t>(iSize), alPids) : 0;
    if (iCount == 0)
        return {LockState::Unknown, 0};
    for (int i = 0; i < iCount; ++i)
    {
        if (IsAlive(alPids[i]))
            return {LockState::Live, alPids[i]};
    }
    return {LockState::Stale, 0};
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

void NameHolder(long lPid, PortHolder& holder)
{
    holder.lPid = lPid;
    holder.strProgram = ProgramName(lPid);
}

// A lock file stands in for a holder that cannot be named.
void NameLockAsHolder(const std::string& strLock, const char* pszWhy, PortHolder& holder)
{
    holder.lPid = 0;
    holder.strProgram = "the lock file " + wxString::FromUTF8(strLock.c_str()) + ", " + pszWhy;
}

const char kOwnerUnknown[] = "whose owner cannot be told (remove it if no program uses the port)";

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
    const std::string strClass = ReadLink(SysfsPath(st) + "/subsystem");
    return !strClass.empty() && BaseName(strClass) != "tty";
}

// A terminal as the holder checks see it: its node, the kernel's name for it
// and the path it was reached by.
struct Device
{
    struct stat st;
    std::string strKernelName;   // ttyUSB0: the name this program locks
    std::string strGiven;        // the path from the ports file, a link perhaps
};

// The kernel's own name (ttyUSB0, also when the node was reached through a
// /dev/serial/by-id link), which is what other programs lock. A
// pseudo-terminal has no entry in sysfs and goes by its node's name.
Device DescribeDevice(const struct stat& st, const std::string& strNode, const std::string& strGiven)
{
    const std::string strSysfs = ReadLink(SysfsPath(st));
    return Device{st, BaseName(strSysfs.empty() ? strNode : strSysfs), strGiven};
}

// An alias node (/dev/tty, /dev/console, /dev/ptmx) has a device number of
// its own and stands for some other terminal, so no holder of that terminal
// would match it. The well-known ones are refused by their number before
// anything is opened (the console may be a live serial line):
// /dev/tty0 4:0, /dev/tty 5:0, /dev/console 5:1, /dev/ptmx 5:2.
bool IsAliasNumber(dev_t device)
{
    return device == makedev(4, 0) || (major(device) == 5 && minor(device) <= 2);
}

// Any other alias is told by the descriptor: the kernel reports the
// terminal's own number (TIOCGDEV); a node whose number differs, or that
// cannot be asked, is an alias.
bool IsAliasNode(int fd, const struct stat& opened)
{
    unsigned int uiEncoded = 0;
    if (ioctl(fd, TIOCGDEV, &uiEncoded) != 0)
        return true;
    // The kernel's 32-bit encoding: 12 bits of major, 20 of minor.
    const dev_t real = makedev((uiEncoded >> 8) & 0xfffu, (uiEncoded & 0xffu) | ((uiEncoded >> 12) & 0xfff00u));
    return real != opened.st_rdev;
}

// Where the device names in other programs' lock files are found: the
// kernel's names and udev's links. The directory of the configured path is
// searched too, for links made elsewhere.
const char* const kDeviceDirectories[] = {"/dev", "/dev/serial/by-id", "/dev/serial/by-path"};

// Whether a lock file stands for the device. Lock files are compared by the
// device they name, not by the string: LCK..<name> may carry the kernel's
// name, or the name the user typed (minicom locks that, a by-id link
// included); LCK.<major>.<minor> names the device by its number.
bool LockNamesDevice(const char* pszEntry, const Device& device)
{
    if (std::strncmp(pszEntry, "LCK..", 5) == 0)
    {
        const std::string strName = pszEntry + 5;
        if (strName.empty())
            return false;
        if (strName == device.strKernelName)
            return true;
        std::vector<std::string> directories(std::begin(kDeviceDirectories), std::end(kDeviceDirectories));
        directories.push_back(DirName(device.strGiven));
        for (const std::string& strDirectory : directories)
        {
            struct stat st;
            if (stat((strDirectory + "/" + strName).c_str(), &st) == 0 && SameDevice(st, device.st))
                return true;
        }
        return false;
    }
    unsigned uiMajor = 0, uiMinor = 0;
    char cRest = 0;
    return std::sscanf(pszEntry, "LCK.%u.%u%c", &uiMajor, &uiMinor, &cRest) == 2 &&
           makedev(uiMajor, uiMinor) == device.st.st_rdev;
}

// A process with the device open, found the way fuser finds it: every
// process's open files in /proc. An unprivileged user sees only the own
// processes' files, root sees all. Our own process counts like any other:
// a second port object on the same device is refused just as Windows refuses
// a second open; only the descriptor being judged (iOwnFd) is left out. The
// test fixtures' pseudo-terminal masters are another device (/dev/ptmx) and
// do not count.
bool FindProcessHolder(const struct stat& device, int iOwnFd, PortHolder& holder)
{
    DIR* pProc = opendir("/proc");
    if (!pProc)
        return false;
    const long lSelf = static_cast<long>(getpid());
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
            if (lPid == lSelf && std::atoi(pFd->d_name) == iOwnFd)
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
                NameHolder(lPid, holder);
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
// What this program holds: its open ports and their lock files (each port
// object keeps the rest). The descriptors and lock file paths live in a
// fixed table that a termination signal handler can reach without
// allocating or locking.

constexpr size_t kPortSlots = 16;
struct PortSlot
{
    std::atomic<int> iFd{-1};           // the open port; -1 once it is being closed
    std::atomic<bool> bLocked{false};   // szLock is our lock file
    bool bTaken = false;                // in use by a port (under g_OpenPortsMutex)
    char szLock[PATH_MAX] = "";
};
PortSlot g_aPortSlots[kPortSlots];

std::mutex g_OpenPortsMutex;

// A termination signal (the session ends, the user kills the program) would
// otherwise leave the exclusive flag on the line (a pseudo-terminal keeps it
// while its master lives, and nobody could open the port again) and the lock
// files behind (other programs would take the port for held until they
// notice the PID is gone). A lock file is removed only while it still
// carries our PID: the port may just have been let go and locked by another.
extern "C" void RemoveLocksAndDie(int iSignal)
{
    const long lSelf = static_cast<long>(getpid());
    for (PortSlot& slot : g_aPortSlots)
    {
        const int fd = slot.iFd.load();
        if (fd >= 0)
            ioctl(fd, TIOCNXCL);
        if (slot.bLocked.load() && LockCarriesPid(slot.szLock, lSelf))
            unlink(slot.szLock);
    }
    signal(iSignal, SIG_DFL);
    raise(iSignal);
}

// Installed with the first open port, for the signals whose default action
// ends the process; a handler the program has set itself is left alone.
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

// Called with g_OpenPortsMutex held.
bool IsOurLockFile(const std::string& strPath)
{
    for (const PortSlot& slot : g_aPortSlots)
    {
        if (slot.bLocked.load() && strPath == slot.szLock)
            return true;
    }
    return false;
}

// The holder named by the lock files of a device: a live PID other than a
// lock this process has left behind, or a lock that cannot be read. A stale
// lock (every PID it can stand for is gone) holds nothing.
bool FindLockHolder(const Device& device, PortHolder& holder)
{
    const std::string strDirectory = LockDirectory();
    DIR* pDir = opendir(strDirectory.c_str());
    if (!pDir)
        return false;
    bool bHeld = false;
    while (!bHeld)
    {
        const dirent* pEntry = readdir(pDir);
        if (!pEntry)
            break;
        if (!LockNamesDevice(pEntry->d_name, device))
            continue;
        const std::string strLock = strDirectory + "/" + pEntry->d_name;
        const int fd = open(strLock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT)
            continue;   // removed in the meantime
        char acContent[64];
        const ssize_t iGot = fd >= 0 ? read(fd, acContent, sizeof acContent) : -1;
        if (fd >= 0)
            close(fd);
        const LockOwner owner = JudgeLockContent(acContent, iGot);
        if (owner.eState == LockState::Stale)
            continue;
        if (owner.eState == LockState::Unknown)
        {
            NameLockAsHolder(strLock, kOwnerUnknown, holder);
            bHeld = true;
            break;
        }
        if (owner.lPid == static_cast<long>(getpid()))
        {
            std::lock_guard<std::mutex> guard(g_OpenPortsMutex);
            if (!IsOurLockFile(strLock))
                continue;   // left behind by a port object that is gone
        }
        NameHolder(owner.lPid, holder);
        bHeld = true;
    }
    closedir(pDir);
    return bHeld;
}

bool FindHolder(const Device& device, int iOwnFd, PortHolder& holder)
{
    return FindLockHolder(device, holder) || FindProcessHolder(device.st, iOwnFd, holder);
}

enum class LockResult { Taken, NotPossible, Held, Gone };

// Takes over a lock file that exists already, when its owner is certainly
// gone. The file is rewritten in place while this program holds its flock,
// rather than deleted and created anew: two programs that break the same
// stale lock cannot both win, and neither deletes the lock the other has
// just written (the loser reads the winner's live PID). Called with
// g_OpenPortsMutex held.
LockResult TakeOverLock(const std::string& strLock, const std::string& strOurs, PortHolder& holder)
{
    bool bWritable = true;
    int fd = open(strLock.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM))
    {
        bWritable = false;
        fd = open(strLock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0)
    {
        if (errno == ENOENT)
            return LockResult::Gone;
        NameLockAsHolder(strLock, kOwnerUnknown, holder);
        return LockResult::Held;
    }
    auto finish = [fd](LockResult eResult) {
        close(fd);   // also ends the flock
        return eResult;
    };
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        NameLockAsHolder(strLock, "which another program is taking over", holder);
        return finish(LockResult::Held);
    }
    char acContent[64];
    const LockOwner owner = JudgeLockContent(acContent, pread(fd, acContent, sizeof acContent, 0));
    const bool bOurLeftover = owner.eState == LockState::Live &&
                              owner.lPid == static_cast<long>(getpid()) && !IsOurLockFile(strLock);
    if (owner.eState == LockState::Unknown)
    {
        NameLockAsHolder(strLock, kOwnerUnknown, holder);
        return finish(LockResult::Held);
    }
    if (owner.eState == LockState::Live && !bOurLeftover)
    {
        NameHolder(owner.lPid, holder);
        return finish(LockResult::Held);
    }
    // Stale. Still the file the name stands for? It may have been replaced
    // between the open and the flock.
    struct stat opened, named;
    if (fstat(fd, &opened) != 0 || lstat(strLock.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return finish(LockResult::Gone);
    // A stale lock of another user that cannot be rewritten: the port is
    // free all the same, and is used without a lock.
    if (!bWritable)
        return finish(LockResult::NotPossible);
    // Our text over the old content, then the rest cut off: a reader sees
    // the old PID or ours, never an empty file.
    const bool bWritten = pwrite(fd, strOurs.data(), strOurs.size(), 0) == static_cast<ssize_t>(strOurs.size()) &&
                          ftruncate(fd, static_cast<off_t>(strOurs.size())) == 0;
    return finish(bWritten ? LockResult::Taken : LockResult::NotPossible);
}

// Creates LCK..<kernel name> with this process's PID, or takes over a stale
// one. Where the directory is missing or not writable the port is used
// without a lock, as the other programs do.
LockResult AcquireLock(const Device& device, int iSlot, PortHolder& holder)
{
    const std::string strLock = LockDirectory() + "/LCK.." + device.strKernelName;
    if (strLock.size() >= PATH_MAX)
        return LockResult::NotPossible;
    char szOurs[16];
    std::snprintf(szOurs, sizeof szOurs, "%10d\n", static_cast<int>(getpid()));
    const std::string strOurs(szOurs);

    std::lock_guard<std::mutex> guard(g_OpenPortsMutex);
    // A lock that keeps vanishing and reappearing is left to whoever is at it.
    for (int iAttempt = 0; iAttempt < 3; ++iAttempt)
    {
        LockResult eResult = LockResult::Taken;
        const int fd = open(strLock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0)
        {
            const bool bWritten = write(fd, strOurs.data(), strOurs.size()) == static_cast<ssize_t>(strOurs.size());
            close(fd);
            if (!bWritten)
            {
                unlink(strLock.c_str());
                return LockResult::NotPossible;
            }
        }
        else if (errno == EEXIST)
            eResult = TakeOverLock(strLock, strOurs, holder);
        else
            return LockResult::NotPossible;
        if (eResult == LockResult::Gone)
            continue;
        if (eResult == LockResult::Taken)
        {
            PortSlot& slot = g_aPortSlots[iSlot];
            std::memcpy(slot.szLock, strLock.c_str(), strLock.size() + 1);
            slot.bLocked.store(true);
        }
        return eResult;
    }
    NameLockAsHolder(strLock, "which keeps changing", holder);
    return LockResult::Held;
}

// A free slot for a port being opened, -1 when there is none.
int TakeSlot(int fd)
{
    std::lock_guard<std::mutex> guard(g_OpenPortsMutex);
    for (size_t i = 0; i < kPortSlots; ++i)
    {
        PortSlot& slot = g_aPortSlots[i];
        if (!slot.bTaken)
        {
            slot.bTaken = true;
            slot.iFd.store(fd);
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Closes a port and then removes its lock. The signal handler forgets the
// descriptor before it is closed (its number may be handed out again at
// once), and the lock before it is removed, so that a signal in between
// cannot remove a lock that another process has taken in the meantime; the
// file is removed only while it still carries our PID.
void CloseInSlot(int fd, int iSlot)
{
    if (iSlot < 0)
    {
        close(fd);
        return;
    }
    PortSlot& slot = g_aPortSlots[iSlot];
    slot.iFd.store(-1);
    close(fd);
    std::lock_guard<std::mutex> guard(g_OpenPortsMutex);
    if (slot.bLocked.load())
    {
        char szLock[PATH_MAX];
        std::memcpy(szLock, slot.szLock, sizeof szLock);
        slot.bLocked.store(false);
        if (LockCarriesPid(szLock, static_cast<long>(getpid())))
            unlink(szLock);
    }
    slot.bTaken = false;
}

} // namespace

struct Port
{
    int fd = -1;
    int iSlot = -1;   // in the signal handler's table
    bool bProbe = false;
    // For a probe: what CloseDevice puts back.
    bool bHaveTermios = false;
    termios savedTermios{};
    bool bHaveModemLines = false;
    int iSavedModemLines = 0;
    bool bHaveSerial = false;
    serial_struct savedSerial{};
};

void (*g_pfnBetweenCheckAndOpen)() = nullptr;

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
    if (FindHolder(DescribeDevice(st, RealPath(path.data()), path.data()), -1, holder))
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
    if (port.bProbe)
    {
        port.bHaveTermios = tcgetattr(fd, &port.savedTermios) == 0;
        port.bHaveModemLines = ioctl(fd, TIOCMGET, &port.iSavedModemLines) == 0;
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
        WaitUntilSent(fd, llDeadlineUs);
    return true;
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
