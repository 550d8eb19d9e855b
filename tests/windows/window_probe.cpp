// Prints the visible top-level windows of a desktop with the texts of their
// controls, and which control has the keyboard focus, for the end-to-end test
// that drives the program with the keyboard from outside:
//
//   window_probe.exe DESKTOP
//
// One line a window or control, tab-separated:
//   W  <title>
//   C  <class>  <text>        (each child control, depth first)
//   F  <class>  <text>        (the control with the focus in that window's thread)
// The texts are read from the window manager's own copies
// (InternalGetWindowText), so a busy program is never sent a message.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string Utf8(const wchar_t* pText)
{
    const int iBytes = WideCharToMultiByte(CP_UTF8, 0, pText, -1, nullptr, 0, nullptr, nullptr);
    std::string str(iBytes > 0 ? static_cast<size_t>(iBytes) : 1, '\0');
    if (iBytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, pText, -1, &str[0], iBytes, nullptr, nullptr);
    str.resize(std::strlen(str.c_str()));
    for (char& c : str)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return str;
}

std::string TextOf(HWND hWnd)
{
    wchar_t szText[1024];
    szText[0] = 0;
    InternalGetWindowText(hWnd, szText, 1024);
    return Utf8(szText);
}

std::string ClassOf(HWND hWnd)
{
    wchar_t szClass[256];
    szClass[0] = 0;
    GetClassNameW(hWnd, szClass, 256);
    return Utf8(szClass);
}

BOOL CALLBACK PrintChild(HWND hWnd, LPARAM)
{
    if (IsWindowVisible(hWnd))
        std::printf("C\t%s\t%s\n", ClassOf(hWnd).c_str(), TextOf(hWnd).c_str());
    return TRUE;
}

BOOL CALLBACK PrintTopLevel(HWND hWnd, LPARAM)
{
    if (!IsWindowVisible(hWnd))
        return TRUE;
    std::printf("W\t%s\n", TextOf(hWnd).c_str());
    EnumChildWindows(hWnd, PrintChild, 0);
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    if (GetGUIThreadInfo(GetWindowThreadProcessId(hWnd, nullptr), &info) && info.hwndFocus &&
        (info.hwndFocus == hWnd || IsChild(hWnd, info.hwndFocus)))
        std::printf("F\t%s\t%s\n", ClassOf(info.hwndFocus).c_str(), TextOf(info.hwndFocus).c_str());
    return TRUE;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: window_probe DESKTOP\n");
        return 2;
    }
    HDESK hDesktop = OpenDesktopW(argv[1], 0, FALSE, DESKTOP_READOBJECTS | DESKTOP_ENUMERATE);
    if (!hDesktop)
    {
        std::fprintf(stderr, "window_probe: no desktop %ls (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    EnumDesktopWindows(hDesktop, PrintTopLevel, 0);
    CloseDesktop(hDesktop);
    std::fflush(stdout);
    return 0;
}
