#include "common/regular_path.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int NotRegular(const struct stat& st)
{
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

} // namespace

int OpenRegularPath(const std::string& strPath, int iFlags, mode_t mode, int& iErrno)
{
    iFlags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    struct stat before;
    bool bExists = stat(strPath.c_str(), &before) == 0;
    if (bExists && !S_ISREG(before.st_mode))
    {
        iErrno = NotRegular(before);
        return -1;
    }
    int fd;
    if (!bExists && (iFlags & O_CREAT))
    {
        // Only a file this call creates: a device put in the name's place
        // after the look fails the open rather than being opened.
        fd = open(strPath.c_str(), iFlags | O_EXCL, mode);
        if (fd < 0 && errno == EEXIST && stat(strPath.c_str(), &before) == 0)
        {
            if (!S_ISREG(before.st_mode))
            {
                iErrno = NotRegular(before);
                return -1;
            }
            bExists = true;
            fd = open(strPath.c_str(), iFlags & ~O_CREAT);
        }
    }
    else
        fd = open(strPath.c_str(), iFlags & ~O_CREAT);
    if (fd < 0)
    {
        iErrno = errno;
        return -1;
    }
    // The decision, on what was opened: the same regular file that was
    // looked at.
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        (bExists && (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino)))
    {
        iErrno = EINVAL;
        close(fd);
        return -1;
    }
    return fd;
}
