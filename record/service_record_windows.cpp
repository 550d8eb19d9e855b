// The service record's file on Windows: %LOCALAPPDATA%\517Utility. A handle
// opened for appending only makes every write land whole at the end of the
// file, even with another program appending at once; the file is created
// with its header while no one else may open it.
#include "record/service_record.h"
#include "record/service_record_platform.h"

#include <windows.h>

#include <cstdlib>

namespace {

std::wstring Wide(const std::string& strUtf8)
{
    const int iLength = MultiByteToWideChar(CP_UTF8, 0, strUtf8.data(), static_cast<int>(strUtf8.size()), nullptr, 0);
    std::wstring strWide(static_cast<size_t>(iLength), L'\0');
    if (iLength > 0)
        MultiByteToWideChar(CP_UTF8, 0, strUtf8.data(), static_cast<int>(strUtf8.size()), &strWide[0], iLength);
    return strWide;
}

std::string Utf8(const std::wstring& strWide)
{
    const int iLength = WideCharToMultiByte(CP_UTF8, 0, strWide.data(), static_cast<int>(strWide.size()), nullptr, 0,
                                            nullptr, nullptr);
    std::string strUtf8(static_cast<size_t>(iLength), '\0');
    if (iLength > 0)
        WideCharToMultiByte(CP_UTF8, 0, strWide.data(), static_cast<int>(strWide.size()), &strUtf8[0], iLength,
                            nullptr, nullptr);
    return strUtf8;
}

std::string Failure(const std::string& strFile, DWORD dwError)
{
    char szText[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError, 0, szText,
                   sizeof szText, nullptr);
    std::string strText = szText;
    while (!strText.empty() && (strText.back() == '\n' || strText.back() == '\r' || strText.back() == ' '))
        strText.pop_back();
    return strFile + ": " + strText;
}

// One WriteFile of all of it; a short write is a failure (the disk is full).
bool WriteOnce(HANDLE hFile, const std::string& strText, const std::string& strFile, std::string& strError)
{
    DWORD dwWritten = 0;
    if (WriteFile(hFile, strText.data(), static_cast<DWORD>(strText.size()), &dwWritten, nullptr) &&
        dwWritten == strText.size())
        return true;
    strError = Failure(strFile, GetLastError());
    return false;
}

} // namespace

std::string ServiceRecordPath()
{
    const wchar_t* pszBase = _wgetenv(L"LOCALAPPDATA");
    if (!pszBase || pszBase[0] == L'\0')
        return std::string();
    return Utf8(pszBase) + "\\517Utility\\service-record.csv";
}

void LocalTimeOf(std::time_t tTime, std::tm& local, long& lOffsetSeconds)
{
    std::tm utc{};
    localtime_s(&local, &tTime);
    gmtime_s(&utc, &tTime);
    // The offset is the local clock's reading minus the UTC one.
    lOffsetSeconds = static_cast<long>(_mkgmtime(&local) - _mkgmtime(&utc));
}

std::time_t UtcTimeOf(std::tm& parts)
{
    return _mkgmtime(&parts);
}

bool AppendServiceRecordText(const std::string& strFile, const std::string& strText, std::string& strError)
{
    const std::wstring strWide = Wide(strFile);
    const size_t uiSlash = strWide.find_last_of(L"\\/");
    if (uiSlash != std::wstring::npos && uiSlash > 0)
        CreateDirectoryW(strWide.substr(0, uiSlash).c_str(), nullptr);

    // A new file gets its header before anyone can append: it is created
    // with no sharing, and another writer that finds it locked tries again.
    HANDLE hFile = INVALID_HANDLE_VALUE;
    for (int iAttempt = 0; iAttempt < 50 && hFile == INVALID_HANDLE_VALUE; ++iAttempt)
    {
        hFile = CreateFileW(strWide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (hFile != INVALID_HANDLE_VALUE)
            break;
        const DWORD dwError = GetLastError();
        if (dwError == ERROR_FILE_NOT_FOUND)
        {
            HANDLE hNew = CreateFileW(strWide.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            if (hNew != INVALID_HANDLE_VALUE)
            {
                const bool bHeader =
                    WriteOnce(hNew, FormatServiceRecordLine(ServiceRecordColumns()), strFile, strError);
                // A file without its header would take every later line
                // without one: it goes away with this handle, before anyone
                // else can open it, and the next write makes it again.
                if (!bHeader)
                {
                    FILE_DISPOSITION_INFO disposition = {TRUE};
                    SetFileInformationByHandle(hNew, FileDispositionInfo, &disposition, sizeof disposition);
                }
                CloseHandle(hNew);
                if (!bHeader)
                    return false;
            }
            else if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_SHARING_VIOLATION)
            {
                strError = Failure(strFile, GetLastError());
                return false;
            }
            continue;
        }
        if (dwError != ERROR_SHARING_VIOLATION)
        {
            strError = Failure(strFile, dwError);
            return false;
        }
        Sleep(1);
    }
    if (hFile == INVALID_HANDLE_VALUE)
    {
        strError = Failure(strFile, GetLastError());
        return false;
    }
    // Only a file on a disk: a pipe or a device behind the name would take
    // the line for itself, or block the write.
    if (GetFileType(hFile) != FILE_TYPE_DISK)
    {
        CloseHandle(hFile);
        strError = strFile + ": not a regular file";
        return false;
    }
    const bool bResult = WriteOnce(hFile, strText, strFile, strError);
    CloseHandle(hFile);
    return bResult;
}
