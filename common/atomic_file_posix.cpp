#include "common/atomic_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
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

std::string DirectoryOf(const std::string& strPath)
{
    const size_t uiSlash = strPath.rfind('/');
    if (uiSlash == std::string::npos)
        return ".";
    return uiSlash == 0 ? "/" : strPath.substr(0, uiSlash);
}

mode_t NewFileMode()
{
    // umask can only be read by setting it; set it straight back.
    const mode_t mask = umask(022);
    umask(mask);
    return 0666 & ~mask;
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
    const mode_t mode = bExisting ? (st.st_mode & 07777) : NewFileMode();

    // Beside the target, so that the rename stays within one file system.
    const std::string strDirectory = DirectoryOf(strTarget);
    const size_t uiSlash = strTarget.rfind('/');
    std::string strTemporary = strDirectory + "/." +
        (uiSlash == std::string::npos ? strTarget : strTarget.substr(uiSlash + 1)) + ".XXXXXX";
    const int fd = mkostemp(&strTemporary[0], O_CLOEXEC);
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
    if (fchmod(fd, mode) != 0)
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
