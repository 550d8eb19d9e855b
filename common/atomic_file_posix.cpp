#include "common/atomic_file.h"
#include "common/user_dirs.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file a path finally names, following symbolic links (also one that
// leads to a file not yet created). The path itself when it is no link.
bool ResolveTarget(const std::string& strPath, std::string& strTarget, int& iErrno)
{
    strTarget = strPath;
    for (int iHops = 0; iHops < 40; ++iHops)
    {
        struct stat st;
        if (lstat(strTarget.c_str(), &st) != 0)
        {
            if (errno == ENOENT)
                return true;   // a new file (or the end of a dangling link)
            iErrno = errno;
            return false;
        }
        if (!S_ISLNK(st.st_mode))
            return true;
        char szLink[PATH_MAX];
        const ssize_t iLength = readlink(strTarget.c_str(), szLink, sizeof szLink - 1);
        if (iLength < 0)
        {
            iErrno = errno;
            return false;
        }
        const std::string strLink(szLink, static_cast<size_t>(iLength));
        if (!strLink.empty() && strLink[0] == '/')
            strTarget = strLink;
        else
        {
            const size_t uiSlash = strTarget.rfind('/');
            strTarget = (uiSlash == std::string::npos ? std::string() : strTarget.substr(0, uiSlash + 1)) + strLink;
        }
    }
    iErrno = ELOOP;
    return false;
}

// Creates an empty file under a fresh name strPrefix + a number. With mode
// 0666 it gets what an ordinary create gives (0666 less the umask, or what a
// default ACL of the directory says) without the umask being read: reading
// it means setting it, for every thread of the process at once.
int CreateTemporary(const std::string& strPrefix, mode_t mode, std::string& strTemporary)
{
    static std::atomic<unsigned> uiNext{0};
    for (int iAttempt = 0; iAttempt < 100; ++iAttempt)
    {
        strTemporary = strPrefix + std::to_string(getpid()) + "-" + std::to_string(uiNext++);
        // O_EXCL: never a file that is there already, nor a planted link.
        const int fd = open(strTemporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

bool WriteAll(int fd, const std::string& strContents)
{
    size_t uiDone = 0;
    while (uiDone < strContents.size())
    {
        const ssize_t iWritten = write(fd, strContents.data() + uiDone, strContents.size() - uiDone);
        if (iWritten < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        uiDone += static_cast<size_t>(iWritten);
    }
    return true;
}

} // namespace

bool WriteFileAtomically(const std::string& strPath, const std::string& strContents, int& iErrno,
                         AtomicWriteHook pHook, void* pContext)
{
    iErrno = 0;
    std::string strTarget;
    if (!ResolveTarget(strPath, strTarget, iErrno))
        return false;

    struct stat st;
    const bool bExisting = stat(strTarget.c_str(), &st) == 0;
    // Only a file is replaced: a settings file linked to /dev/null or to a
    // FIFO must not turn that into a file (with root's rights, for everyone).
    if (bExisting && !S_ISREG(st.st_mode))
    {
        iErrno = EINVAL;
        return false;
    }

    // Beside the target, so that the rename stays within one file system.
    const std::string strDirectory = DirectoryOf(strTarget);
    const size_t uiSlash = strTarget.rfind('/');
    const std::string strName = uiSlash == std::string::npos ? strTarget : strTarget.substr(uiSlash + 1);
    std::string strTemporary;
    const int fd = CreateTemporary(strDirectory + "/." + strName + ".", bExisting ? 0600 : 0666, strTemporary);
    if (fd < 0)
    {
        iErrno = errno;
        return false;
    }

    auto fail = [&](int iError) {
        iErrno = iError != 0 ? iError : EIO;
        close(fd);
        unlink(strTemporary.c_str());
        return false;
    };
    auto step = [&](AtomicWriteStep s) { return pHook == nullptr || pHook(s, pContext); };

    if (!step(AtomicWriteStep::TemporaryCreated))
        return fail(EIO);
    if (bExisting && fchmod(fd, st.st_mode & 07777) != 0)
        return fail(errno);
    if (!WriteAll(fd, strContents))
        return fail(errno);
    if (!step(AtomicWriteStep::ContentsWritten))
        return fail(EIO);
    if (fsync(fd) != 0)
        return fail(errno);
    if (!step(AtomicWriteStep::ContentsSynced))
        return fail(EIO);
    if (close(fd) != 0)
    {
        iErrno = errno;
        unlink(strTemporary.c_str());
        return false;
    }
    if (rename(strTemporary.c_str(), strTarget.c_str()) != 0)
    {
        iErrno = errno;
        unlink(strTemporary.c_str());
        return false;
    }
    if (!step(AtomicWriteStep::Renamed))
    {
        iErrno = EIO;
        return false;
    }
    // Without this the rename itself may be lost in a power cut.
    const int dirFd = open(strDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0)
    {
        fsync(dirFd);
        close(dirFd);
    }
    if (!step(AtomicWriteStep::DirectorySynced))
    {
        iErrno = EIO;
        return false;
    }
    return true;
}
