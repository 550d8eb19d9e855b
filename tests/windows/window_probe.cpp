// Prints the visible top-level windows of a desktop with the texts of their
// controls, and which control has the keyboard focus, for the end-to-end test
// that drives the program with the keyboard from outside:
//
//   window_probe.exe OUTPUT      (started on the program's desktop)
//
// One line a window or control, tab-separated:
//   W  <title>  <left>  <top>  <right>  <bottom>   (desktop coordinates)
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

FILE* g_pOut = nullptr;

BOOL CALLBACK PrintChild(HWND hWnd, LPARAM)
{
    if (IsWindowVisible(hWnd))
        std::fprintf(g_pOut, "C\t%s\t%s\n", ClassOf(hWnd).c_str(), TextOf(hWnd).c_str());
    return TRUE;
}

BOOL CALLBACK PrintTopLevel(HWND hWnd, LPARAM)
{
    if (!IsWindowVisible(hWnd))
        return TRUE;
    RECT rect{};
    GetWindowRect(hWnd, &rect);
    std::fprintf(g_pOut, "W\t%s\t%ld\t%ld\t%ld\t%ld\n", TextOf(hWnd).c_str(), rect.left, rect.top,
                 rect.right, rect.bottom);
    EnumChildWindows(hWnd, PrintChild, 0);
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    if (GetGUIThreadInfo(GetWindowThreadProcessId(hWnd, nullptr), &info) && info.hwndFocus &&
        (info.hwndFocus == hWnd || IsChild(hWnd, info.hwndFocus)))
        std::fprintf(g_pOut, "F\t%s\t%s\n", ClassOf(info.hwndFocus).c_str(), TextOf(info.hwndFocus).c_str());
    return TRUE;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: window_probe OUTPUT\n");
        return 2;
    }
    // Written to a file and renamed into place when complete: the probe runs
    // on the program's desktop, started there by explorer, without a console.
    const std::wstring strPart = std::wstring(argv[1]) + L".part";
    g_pOut = _wfopen(strPart.c_str(), L"w");
    if (!g_pOut)
        return 1;
    EnumWindows(PrintTopLevel, 0);
    std::fclose(g_pOut);
    return MoveFileExW(strPart.c_str(), argv[1], MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
