// 517cli's own files on Windows. A name such as COM5, NUL or CON is a
// device in every folder, and \\.\pipe\... a pipe: such a name is refused
// by what the system makes of it before anything is opened (opening a COM
// port as a log would take the port), and an opened handle must be a file
// on a disk. The window's saved port is in the registry.
#include "cli/cli_files.h"

#include "common/config_store.h"
#include "app/product_info.h"
#include "common/system_error_windows.h"

#include <wx/config.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

std::wstring Wide(const std::string& strUtf8)
{
    const int iLength = MultiByteToWideChar(CP_UTF8, 0, strUtf8.data(), static_cast<int>(strUtf8.size()), nullptr, 0);
    std::wstring strWide(iLength > 0 ? static_cast<size_t>(iLength) : 0, L'\0');
    if (iLength > 0)
        MultiByteToWideChar(CP_UTF8, 0, strUtf8.data(), static_cast<int>(strUtf8.size()), &strWide[0], iLength);
    return strWide;
}

// Whether the system takes the name for a device or a pipe rather than a
// file: it makes such names into \\.\NAME.
bool NamesDevice(const std::wstring& strPath)
{
    if (strPath.compare(0, 4, L"\\\\.\\") == 0)
        return true;
    wchar_t szFull[MAX_PATH * 4];
    const DWORD dwLength = GetFullPathNameW(strPath.c_str(), MAX_PATH * 4, szFull, nullptr);
    return dwLength > 0 && dwLength < MAX_PATH * 4 && std::wcsncmp(szFull, L"\\\\.\\", 4) == 0;
}

// The errno value that says the same as a Windows error, for messages
// worded as on Linux; EIO for an error that has no such word, which is then
// said in the system's own words (Reason).
int ErrnoOf(DWORD dwError)
{
    switch (dwError)
    {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    default:
        return EIO;
    }
}

// Why a file cannot be used: the Linux wording where Windows' error has an
// errno of the same meaning, else what Windows itself says, with its code.
std::string Reason(int iErrno, const SystemError& system)
{
    if (iErrno == EINVAL)
        return "not a regular file";
    if (iErrno == EIO && system.ulCode != 0)
        return DescribeSystemError(system);
    return std::strerror(iErrno);
}

// A file on a disk opened with the access asked for, or
// INVALID_HANDLE_VALUE with iErrno set (EINVAL: not a regular file) and
// what Windows said.
HANDLE OpenRegular(const std::string& strPath, DWORD dwAccess, DWORD dwDisposition, int& iErrno,
                   SystemError& system)
{
    const std::wstring strWide = Wide(strPath);
    if (strWide.empty())
    {
        iErrno = ENOENT;
        return INVALID_HANDLE_VALUE;
    }
    if (NamesDevice(strWide))
    {
        iErrno = EINVAL;
        return INVALID_HANDLE_VALUE;
    }
    const DWORD dwAttributes = GetFileAttributesW(strWide.c_str());
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
    {
        iErrno = EISDIR;
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE hFile = CreateFileW(strWide.c_str(), dwAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, dwDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        system = SystemErrorOf(GetLastError());
        iErrno = ErrnoOf(system.ulCode);
        return INVALID_HANDLE_VALUE;
    }
    if (GetFileType(hFile) != FILE_TYPE_DISK)
    {
        CloseHandle(hFile);
        iErrno = EINVAL;
        return INVALID_HANDLE_VALUE;
    }
    return hFile;
}

} // namespace

std::FILE* OpenLogForAppend(const std::string& strPath, std::string& strError)
{
    int iErrno = 0;
    SystemError system;
    // Appending only: every line lands at the end, beside another run's.
    const HANDLE hFile = OpenRegular(strPath, FILE_APPEND_DATA, OPEN_ALWAYS, iErrno, system);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        strError = Reason(iErrno, system);
        return nullptr;
    }
    const int iFd = _open_osfhandle(reinterpret_cast<intptr_t>(hFile), _O_APPEND | _O_WRONLY | _O_BINARY);
    std::FILE* pFile = iFd >= 0 ? _fdopen(iFd, "ab") : nullptr;
    if (!pFile)
    {
        strError = std::strerror(errno);
        if (iFd >= 0)
            _close(iFd);
        else
            CloseHandle(hFile);
    }
    return pFile;
}

bool CanOpenRegularFile(const std::string& strPath, std::string& strReason)
{
    int iErrno = 0;
    SystemError system;
    const HANDLE hFile = OpenRegular(strPath, GENERIC_READ, OPEN_EXISTING, iErrno, system);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        strReason = Reason(iErrno, system);
        return false;
    }
    CloseHandle(hFile);
    return true;
}

bool ReadRegularFile(const std::string& strPath, std::string& strText, int& iErrno, std::string& strReason)
{
    SystemError system;
    const HANDLE hFile = OpenRegular(strPath, GENERIC_READ, OPEN_EXISTING, iErrno, system);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        strReason = Reason(iErrno, system);
        return false;
    }
    char szBuffer[65536];
    DWORD dwGot = 0;
    BOOL bRead;
    while ((bRead = ReadFile(hFile, szBuffer, sizeof szBuffer, &dwGot, nullptr)) && dwGot > 0)
        strText.append(szBuffer, dwGot);
    if (!bRead)
    {
        system = SystemErrorOf(GetLastError());
        iErrno = ErrnoOf(system.ulCode);
        strReason = Reason(iErrno, system);
    }
    else
        iErrno = 0;
    CloseHandle(hFile);
    return bRead != FALSE;
}

wxString WindowSavedPort()
{
    // The window's own store: HKCU\Software\Ulvenor\517Utility, read only.
    std::unique_ptr<wxConfigBase> config(CreateSettingsStore("517Utility", kVendorName));
    wxString strSaved;
    config->Read("SerialPort", &strSaved);
    return strSaved;
}
