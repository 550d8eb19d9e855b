// The console on Windows: its control handler for Ctrl+C, Ctrl+Break and a
// closed window; its input handle, waited on for the answer; its buffer's
// width.
#include "cli/cli_terminal.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {

std::string Utf8(const wchar_t* pszWide, int iLength)
{
    const int iBytes = WideCharToMultiByte(CP_UTF8, 0, pszWide, iLength, nullptr, 0, nullptr, nullptr);
    std::string strUtf8(iBytes > 0 ? static_cast<size_t>(iBytes) : 0, '\0');
    if (iBytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, pszWide, iLength, &strUtf8[0], iBytes, nullptr, nullptr);
    return strUtf8;
}

HANDLE HandleOf(int iFd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(iFd));
}

BOOL WINAPI OnConsoleControl(DWORD dwType)
{
    g_iCliInterrupted = 1;
    if (dwType == CTRL_C_EVENT || dwType == CTRL_BREAK_EVENT)
        return TRUE;
    // A closed window, a logoff or a shutdown ends the process as soon as
    // this handler returns: it waits (the system allows a few seconds) so
    // that the main thread can stop at the block, close the port and record
    // the interruption, and the process ends with it.
    Sleep(10000);
    return TRUE;
}

// Whether the console behind iFd takes the terminal's escape sequences;
// asked for them once.
bool TakesEscapes(int iFd)
{
    static int s_iAnswer[3] = {-1, -1, -1};
    if (iFd < 0 || iFd > 2)
        return false;
    if (s_iAnswer[iFd] < 0)
    {
        const HANDLE hConsole = HandleOf(iFd);
        DWORD dwMode = 0;
        s_iAnswer[iFd] = GetConsoleMode(hConsole, &dwMode) &&
                         ((dwMode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
                          SetConsoleMode(hConsole, dwMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING));
    }
    return s_iAnswer[iFd] == 1;
}

} // namespace

void RouteInterrupts()
{
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    // The same bytes as on Linux, for scripts that compare or parse them:
    // lines end in "\n" alone, the C library adds no "\r".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

int InterruptedExitStatus()
{
    // Every kind of stop (Ctrl+C, Ctrl+Break, a closed console) ends as
    // Ctrl+C does: Windows has no signal numbers to tell them apart by.
    return 130;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv)
{
    int iCount = 0;
    wchar_t** ppszWide = CommandLineToArgvW(GetCommandLineW(), &iCount);
    if (!ppszWide)
        return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    std::vector<std::string> arguments;
    for (int i = 1; i < iCount; ++i)
        arguments.push_back(Utf8(ppszWide[i], -1).c_str());
    LocalFree(ppszWide);
    return arguments;
}

bool IsTerminal(int iFd)
{
    // _isatty() alone is true for any character device, NUL among them: a
    // console is what answers GetConsoleMode().
    DWORD dwMode = 0;
    return _isatty(iFd) && GetConsoleMode(HandleOf(iFd), &dwMode);
}

unsigned TerminalColumns(int iFd)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(HandleOf(iFd), &info))
    {
        const int iWidth = info.srWindow.Right - info.srWindow.Left + 1;
        if (iWidth > 0)
            return static_cast<unsigned>(iWidth);
    }
    const char* pszColumns = std::getenv("COLUMNS");
    const long lColumns = pszColumns ? std::strtol(pszColumns, nullptr, 10) : 0;
    return lColumns > 0 && lColumns < 10000 ? static_cast<unsigned>(lColumns) : 80;
}

std::string RedrawTail(int iFd, size_t uiTextLength, unsigned uiColumns)
{
    if (TakesEscapes(iFd))
        return "\x1b[K";
    // Consoles before Windows 10 print the sequence as text: blanks cover
    // the old line instead, short of the last column (which would wrap).
    return uiTextLength + 1 < uiColumns ? std::string(uiColumns - 1 - uiTextLength, ' ') : std::string();
}

bool ReadTerminalLine(std::string& strLine)
{
    const HANDLE hInput = GetStdHandle(STD_INPUT_HANDLE);
    // The handle is signalled by any input: mouse moves, focus changes and
    // released keys too. Those are taken out of the way until a key that
    // types something is there; then the line is read. Ctrl+C never reaches
    // the input: the control handler sets the flag that ends the wait.
    for (;;)
    {
        if (g_iCliInterrupted)
            return false;
        const DWORD dwWait = WaitForSingleObject(hInput, 250);
        if (dwWait == WAIT_TIMEOUT)
            continue;
        if (dwWait != WAIT_OBJECT_0)
            return false;
        INPUT_RECORD record;
        DWORD dwCount = 0;
        if (!PeekConsoleInputW(hInput, &record, 1, &dwCount))
            return false;
        if (dwCount == 0)
            continue;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
            record.Event.KeyEvent.uChar.UnicodeChar != 0)
            break;
        ReadConsoleInputW(hInput, &record, 1, &dwCount);
    }
    wchar_t szAnswer[64];
    DWORD dwRead = 0;
    const BOOL bRead = ReadConsoleW(hInput, szAnswer, 63, &dwRead, nullptr);
    // Ctrl+C during the read ends it without a line; the handler runs on a
    // thread of its own and may set the flag a moment later.
    if (!bRead || dwRead == 0)
    {
        for (int i = 0; i < 20 && !g_iCliInterrupted; ++i)
            Sleep(10);
        return false;
    }
    strLine = Utf8(szAnswer, static_cast<int>(dwRead));
    if (strLine.size() < 2 || strLine.compare(strLine.size() - 2, 2, "\r\n") != 0)
        return false;
    strLine.resize(strLine.size() - 2);
    return !g_iCliInterrupted;
}
