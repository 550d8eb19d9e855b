#include "firmware/regular_file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

int OpenRegularFile(const wxString& strPath)
{
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open; a pipe
    // or a device opens without waiting and is refused by its type.
    const HANDLE hFile = CreateFileW(strPath.wc_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return -1;
    if (GetFileType(hFile) != FILE_TYPE_DISK)
    {
        CloseHandle(hFile);
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(hFile), _O_RDONLY | _O_BINARY);
    if (fd < 0)
        CloseHandle(hFile);
    return fd;
}
