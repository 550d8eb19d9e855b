#include "firmware/regular_file.h"

#include "common/regular_path.h"

#include <fcntl.h>

int OpenRegularFile(const wxString& strPath)
{
    // The path is looked at before anything is opened: a serial device
    // chosen by mistake is never opened (which would raise its modem lines).
    int iErrno = 0;
    const int fd = OpenRegularPath(std::string(strPath.fn_str()), O_RDONLY, 0, iErrno);
    if (fd < 0)
        return -1;
    // Regular files never block; reads go on as usual from here.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
