#include "common/system_error_windows.h"

#include <windows.h>

SystemError SystemErrorOf(unsigned long ulCode)
{
    SystemError error;
    error.ulCode = ulCode;
    // In the user's language; the inserts are left alone, as a message
    // with %1 in it has nothing to fill in here.
    wchar_t awText[1024];
    const DWORD dwLength = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                          static_cast<DWORD>(ulCode), 0, awText,
                                          static_cast<DWORD>(sizeof awText / sizeof awText[0]), nullptr);
    // Windows ends its messages with a line end.
    int iLength = static_cast<int>(dwLength);
    while (iLength > 0 && (awText[iLength - 1] == L'\r' || awText[iLength - 1] == L'\n' || awText[iLength - 1] == L' '))
        --iLength;
    const int iBytes = iLength > 0 ? WideCharToMultiByte(CP_UTF8, 0, awText, iLength, nullptr, 0, nullptr, nullptr) : 0;
    if (iBytes > 0)
    {
        error.strText.resize(static_cast<size_t>(iBytes));
        WideCharToMultiByte(CP_UTF8, 0, awText, iLength, &error.strText[0], iBytes, nullptr, nullptr);
    }
    return error;
}
