// The port watcher on Windows: a thread with a hidden top-level window that
// receives the system's device-change messages. A top-level window gets the
// broadcast for COM ports (DBT_DEVTYP_PORT) that every serial driver sends;
// the registration for the COM port device interface adds the arrivals and
// removals of USB and Bluetooth adapters that announce themselves that way.
// A timer turns a burst of messages into one report.
#include "SerialInterface/port_watch.h"

#include <future>
#include <mutex>
#include <thread>

#include <windows.h>
#include <dbt.h>

namespace {

// The COM port device interface class (GUID_DEVINTERFACE_COMPORT).
const GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

const wchar_t kWindowClass[] = L"U517PortWatch";
constexpr UINT_PTR kQuietTimer = 1;
constexpr UINT_PTR kLatestTimer = 2;

} // namespace

struct PortWatcher::Impl
{
    Callback onChange;
    std::thread thread;
    HWND hWindow = nullptr;
    HDEVNOTIFY hNotify = nullptr;
    bool bPending = false;   // window thread only
    mutable std::mutex mutex;
    bool bRunning = false;

    void Run(std::promise<bool>* pStarted);
    void Report();
    static LRESULT CALLBACK WindowProc(HWND hWindow, UINT uMessage, WPARAM wParam, LPARAM lParam);
};

LRESULT CALLBACK PortWatcher::Impl::WindowProc(HWND hWindow, UINT uMessage, WPARAM wParam, LPARAM lParam)
{
    auto* pImpl = reinterpret_cast<Impl*>(GetWindowLongPtrW(hWindow, GWLP_USERDATA));
    switch (uMessage)
    {
    case WM_DEVICECHANGE:
        if (pImpl && (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE ||
                      wParam == DBT_DEVNODES_CHANGED))
        {
            // Each message restarts the quiet time; the first of a burst
            // also sets the latest time for the report.
            if (!pImpl->bPending)
                SetTimer(hWindow, kLatestTimer, PortWatcher::kLatestReportMs, nullptr);
            pImpl->bPending = true;
            SetTimer(hWindow, kQuietTimer, PortWatcher::kQuietMs, nullptr);
        }
        return TRUE;
    case WM_TIMER:
        if (pImpl && (wParam == kQuietTimer || wParam == kLatestTimer))
            pImpl->Report();
        return 0;
    case WM_CLOSE:
        DestroyWindow(hWindow);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hWindow, uMessage, wParam, lParam);
    }
}

void PortWatcher::Impl::Report()
{
    KillTimer(hWindow, kQuietTimer);
    KillTimer(hWindow, kLatestTimer);
    if (!bPending)
        return;
    bPending = false;
    onChange();
}

void PortWatcher::Impl::Run(std::promise<bool>* pStarted)
{
    HINSTANCE hInstance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &Impl::WindowProc;
    windowClass.hInstance = hInstance;
    windowClass.lpszClassName = kWindowClass;
    // A second watcher finds the class registered already.
    if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    {
        pStarted->set_value(false);
        return;
    }
    // Top-level and never shown: a message-only window would miss the
    // broadcasts.
    hWindow = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              hInstance, nullptr);
    if (!hWindow)
    {
        pStarted->set_value(false);
        return;
    }
    SetWindowLongPtrW(hWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kComPortInterface;
    // Without the registration the port broadcasts still arrive.
    hNotify = RegisterDeviceNotificationW(hWindow, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    pStarted->set_value(true);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
    {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (hNotify)
        UnregisterDeviceNotification(hNotify);
    hNotify = nullptr;
    hWindow = nullptr;
}

PortWatcher::PortWatcher(Callback onChange) : m_pImpl(new Impl)
{
    m_pImpl->onChange = std::move(onChange);
}

PortWatcher::~PortWatcher()
{
    Stop();
}

bool PortWatcher::Start()
{
    Impl& impl = *m_pImpl;
    if (impl.thread.joinable())
        return true;
    std::promise<bool> started;
    std::future<bool> result = started.get_future();
    try
    {
        impl.thread = std::thread([&impl, &started] { impl.Run(&started); });
    }
    catch (const std::system_error&)
    {
        return false;
    }
    if (!result.get())
    {
        impl.thread.join();
        return false;
    }
    std::lock_guard<std::mutex> lock(impl.mutex);
    impl.bRunning = true;
    return true;
}

void PortWatcher::Stop()
{
    Impl& impl = *m_pImpl;
    if (impl.thread.joinable())
    {
        // The window lives as long as the thread's message loop: WM_CLOSE
        // ends both.
        if (impl.hWindow)
            PostMessageW(impl.hWindow, WM_CLOSE, 0, 0);
        impl.thread.join();
    }
    std::lock_guard<std::mutex> lock(impl.mutex);
    impl.bRunning = false;
}

bool PortWatcher::IsRunning() const
{
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    return m_pImpl->bRunning;
}
