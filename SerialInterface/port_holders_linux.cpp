// Holder detection and UUCP locking on Linux (port_holders_linux.h).
#include "SerialInterface/port_holders_linux.h"
#include "common/user_dirs.h"

#include "common/com_number.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <limits.h>
#include <mutex>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace serial_platform {

namespace {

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
        directories.push_back(DirectoryOf(device.strGiven));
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
// allocating or locking. It has room for every COM number at once (a
// station may drive them all) and for the probes of a port list beside
// them; the lock paths are apart from the small fields, so that the handler
// touches the long ones only for the locks it removes.

constexpr size_t kPortSlots = kHighestComNumber + 8;

struct PortSlot
{
    std::atomic<int> iFd{-1};           // the open port; -1 once it is being closed
    std::atomic<bool> bLocked{false};   // the slot's lock path is our lock file
    bool bTaken = false;                // in use by a port (under g_OpenPortsMutex)
};

PortSlot g_aPortSlots[kPortSlots];
char g_aszSlotLocks[kPortSlots][PATH_MAX];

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
    for (size_t i = 0; i < kPortSlots; ++i)
    {
        const int fd = g_aPortSlots[i].iFd.load();
        if (fd >= 0)
            ioctl(fd, TIOCNXCL);
        if (g_aPortSlots[i].bLocked.load() && LockCarriesPid(g_aszSlotLocks[i], lSelf))
            unlink(g_aszSlotLocks[i]);
    }
    signal(iSignal, SIG_DFL);
    raise(iSignal);
}

// Called with g_OpenPortsMutex held.
bool IsOurLockFile(const std::string& strPath)
{
    for (size_t i = 0; i < kPortSlots; ++i)
    {
        if (g_aPortSlots[i].bLocked.load() && strPath == g_aszSlotLocks[i])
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

} // namespace

std::string ReadLink(const std::string& strPath)
{
    char szTarget[PATH_MAX];
    const ssize_t iLength = readlink(strPath.c_str(), szTarget, sizeof szTarget - 1);
    return iLength > 0 ? std::string(szTarget, static_cast<size_t>(iLength)) : std::string();
}

bool IsCertainlyNotATerminal(const struct stat& st)
{
    if (IsPtySlave(st.st_rdev))
        return false;
    const std::string strClass = ReadLink(SysfsPath(st) + "/subsystem");
    return !strClass.empty() && BaseName(strClass) != "tty";
}

Device DescribeDevice(const struct stat& st, const std::string& strNode, const std::string& strGiven)
{
    const std::string strSysfs = ReadLink(SysfsPath(st));
    return Device{st, BaseName(strSysfs.empty() ? strNode : strSysfs), strGiven};
}

bool IsAliasNumber(dev_t device)
{
    return device == makedev(4, 0) || (major(device) == 5 && minor(device) <= 2);
}

namespace {

int AskTerminalDevice(int fd, unsigned int* puiEncoded)
{
    return ioctl(fd, TIOCGDEV, puiEncoded);
}

} // namespace

int (*g_pfnAskTerminalDevice)(int fd, unsigned int* puiEncoded) = AskTerminalDevice;

bool IsAliasNode(int fd, const struct stat& opened)
{
    unsigned int uiEncoded = 0;
    // Where the question is not answered (a kernel or a sandbox without
    // it), the node's own number is what can be told: the known aliases
    // are refused by it, any other node is taken for the terminal itself.
    if (g_pfnAskTerminalDevice(fd, &uiEncoded) != 0)
        return IsAliasNumber(opened.st_rdev);
    // The kernel's 32-bit encoding: 12 bits of major, 20 of minor.
    const dev_t real = makedev((uiEncoded >> 8) & 0xfffu, (uiEncoded & 0xffu) | ((uiEncoded >> 12) & 0xfff00u));
    return real != opened.st_rdev;
}

bool FindHolder(const Device& device, int iOwnFd, PortHolder& holder)
{
    return FindLockHolder(device, holder) || FindProcessHolder(device.st, iOwnFd, holder);
}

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
            std::memcpy(g_aszSlotLocks[iSlot], strLock.c_str(), strLock.size() + 1);
            g_aPortSlots[iSlot].bLocked.store(true);
        }
        return eResult;
    }
    NameLockAsHolder(strLock, "which keeps changing", holder);
    return LockResult::Held;
}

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
        std::memcpy(szLock, g_aszSlotLocks[iSlot], sizeof szLock);
        slot.bLocked.store(false);
        if (LockCarriesPid(szLock, static_cast<long>(getpid())))
            unlink(szLock);
    }
    slot.bTaken = false;
}

} // namespace serial_platform
