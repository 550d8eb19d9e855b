// Opening a file that a user named, when only a regular file will do (a log,
// the service record read back, the ports file). The name may lead to
// anything: a FIFO would block the open, and a device would be opened, which
// for a serial line already raises its modem lines before any check of the
// descriptor could refuse it. So the path is looked at first and nothing but
// a regular file (or, when creating, nothing at all) is opened; the
// descriptor is then checked again. POSIX only.
#ifndef U517_COMMON_REGULAR_PATH_H
#define U517_COMMON_REGULAR_PATH_H

#include <string>
#include <sys/types.h>

// Opens strPath with iFlags (O_RDONLY, O_WRONLY | O_APPEND, ...; O_CREAT
// creates a missing file with mode) when it is a regular file or a link to
// one. Never waits (O_NONBLOCK, which makes no difference to a regular file)
// and never takes a controlling terminal. The descriptor, or -1 with iErrno:
// the open's errno, EISDIR for a directory, EINVAL for anything else that is
// not a regular file (also when the path was changed into one between the
// look and the open).
int OpenRegularPath(const std::string& strPath, int iFlags, mode_t mode, int& iErrno);

#endif
