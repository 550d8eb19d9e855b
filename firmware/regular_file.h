// Opening a firmware file chosen by hand. The path can name anything: a FIFO
// would block a plain open until a writer came along (with the window frozen
// meanwhile), a directory or a device is no file at all. The open itself must
// therefore not wait, and the type is asked of what was opened, so that
// nothing can be swapped in between a look at the path and the open. One
// implementation file per operating system.
#ifndef U517_FIRMWARE_REGULAR_FILE_H
#define U517_FIRMWARE_REGULAR_FILE_H

#include <wx/string.h>

// A C run-time file descriptor open for reading (the caller owns it), or -1
// when the path is no regular file that can be read.
int OpenRegularFile(const wxString& strPath);

#endif
