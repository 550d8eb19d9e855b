// The serial port on Windows: a COM device opened exclusively in overlapped
// mode, with one completion record per open port, read-back-free
// configuration and reads that never wait for data that has not arrived.
#include "SerialInterface/serial_platform.h"
#include "SerialInterface/serial_platform_windows.h"

#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

#include <windows.h>
#include <mmsystem.h>

namespace serial_platform {

namespace {

// What an open port needs: the device handle and the one asynchronous-I/O
// record that every transfer on it uses.
struct Port
{
    HANDLE hDevice;
    OVERLAPPED overlapped;
};

// The portable layer's Handle is a small number, as a file descriptor is on
// Linux: an index into this table of open ports. A closed port's slot is
// reused by the next open.
std::mutex g_PortsMutex;
std::vector<Port*> g_aPorts;

Handle AddPort(Port* pPort)
{
    std::lock_guard<std::mutex> lock(g_PortsMutex);
    for (size_t i = 0; i < g_aPorts.size(); ++i)
    {
        if (!g_aPorts[i])
        {
            g_aPorts[i] = pPort;
            return static_cast<Handle>(i);
        }
    }
    g_aPorts.push_back(pPort);
    return static_cast<Handle>(g_aPorts.size() - 1);
}

Port* PortOf(Handle hPort)
{
    std::lock_guard<std::mutex> lock(g_PortsMutex);
    return g_aPorts[static_cast<size_t>(hPort)];
}

Port* RemovePort(Handle hPort)
{
    std::lock_guard<std::mutex> lock(g_PortsMutex);
    Port* pPort = g_aPorts[static_cast<size_t>(hPort)];
    g_aPorts[static_cast<size_t>(hPort)] = nullptr;
    return pPort;
}

// The portable layer and the port dialog reason in error numbers; the Win32
// errors that matter for a COM port map onto them. A port that another
// program holds answers "access denied".
int ErrnoOf(DWORD dwError)
{
    switch (dwError)
    {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_UNIT:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EBUSY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    default:
        return EIO;
    }
}

} // namespace

HANDLE NativeHandle(Handle hPort)
{
    return PortOf(hPort)->hDevice;
}

Handle OpenDevice(const wxString& strDevice, OpenPurpose, int& iErrno, PortHolder& holder)
{
    iErrno = 0;
    holder = PortHolder();
    // Exclusive (share mode 0): a second open of the same port fails while
    // this one lasts, and a port another program holds cannot be opened at
    // all, so it is never configured either; Windows does not say who holds
    // it. Overlapped, so that reads and writes never block in the driver.
    // Nothing is saved for a probe: no other program has the port open while
    // this one does, and each program that opens a COM port sets its own
    // line settings.
    const HANDLE hDevice = CreateFileW(strDevice.wc_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (hDevice == INVALID_HANDLE_VALUE)
    {
        iErrno = ErrnoOf(GetLastError());
        return kInvalidHandle;
    }
    Port* pPort = new (std::nothrow) Port{hDevice, OVERLAPPED{}};
    if (!pPort)
    {
        CloseHandle(hDevice);
        iErrno = ENOMEM;
        return kInvalidHandle;
    }
    return AddPort(pPort);
}

bool ApplyLineSettings(Handle hPort, const LineSettings& settings, int& iErrno)
{
    iErrno = 0;
    // Every field is set here; the port's previous configuration is not read.
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = static_cast<DWORD>(settings.lBaudRate);
    dcb.fBinary = 1;
    // All other flags stay 0: no parity check on input, no CTS/DSR or
    // XON/XOFF flow control, DTR and RTS held inactive.
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.XonLim = 3072;
    dcb.XoffLim = 3072;
    dcb.ByteSize = static_cast<BYTE>(settings.uiDataBits);
    switch (settings.eParity)
    {
    case Parity::None: dcb.Parity = NOPARITY; break;
    case Parity::Even: dcb.Parity = EVENPARITY; break;
    case Parity::Odd: dcb.Parity = ODDPARITY; break;
    }
    dcb.StopBits = settings.uiStopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    if (!SetCommState(PortOf(hPort)->hDevice, &dcb))
    {
        // Refused configuration: reported like a line the driver would not
        // take, not as a device error.
        return false;
    }
    return true;
}

bool CreateCompletionEvent(Handle hPort, int& iErrno)
{
    iErrno = 0;
    // Manual reset and initially signalled: each overlapped call resets it
    // and the driver sets it on completion.
    const HANDLE hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (!hEvent)
    {
        iErrno = ErrnoOf(GetLastError());
        return false;
    }
    PortOf(hPort)->overlapped.hEvent = hEvent;
    return true;
}

bool SetImmediateTimeouts(Handle hPort, int& iErrno)
{
    iErrno = 0;
    // MAXDWORD/0/0: a read returns at once with what has arrived; no write
    // time-out in the driver (the transfer loops bound every wait).
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!SetCommTimeouts(PortOf(hPort)->hDevice, &timeouts))
    {
        iErrno = ErrnoOf(GetLastError());
        return false;
    }
    return true;
}

bool SetBufferSizes(Handle hPort, unsigned uiInputBytes, unsigned uiOutputBytes, int& iErrno)
{
    iErrno = 0;
    if (!SetupComm(PortOf(hPort)->hDevice, uiInputBytes, uiOutputBytes))
    {
        iErrno = ErrnoOf(GetLastError());
        return false;
    }
    return true;
}

void Purge(Handle hPort)
{
    PurgeComm(PortOf(hPort)->hDevice, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
}

void CloseDevice(Handle hPort)
{
    Port* pPort = RemovePort(hPort);
    if (pPort->overlapped.hEvent)
        CloseHandle(pPort->overlapped.hEvent);
    CloseHandle(pPort->hDevice);
    delete pPort;
}

bool WriteBytes(Handle hPort, const unsigned char* pData, size_t uiCount,
                int64_t, size_t& uiWritten)
{
    uiWritten = 0;
    Port* pPort = PortOf(hPort);
    // One call never asks for more than a DWORD can count; the caller's loop
    // sends the rest.
    const DWORD dwAsk = uiCount > MAXDWORD ? MAXDWORD : static_cast<DWORD>(uiCount);
    DWORD dwDone = 0;
    if (!WriteFile(pPort->hDevice, pData, dwAsk, &dwDone, &pPort->overlapped))
    {
        if (GetLastError() != ERROR_IO_PENDING)
            return false;
        // Wait until the driver has sent its output, then collect the count.
        // No driver time-out is set for writes, so this completes when the
        // bytes are out.
        FlushFileBuffers(pPort->hDevice);
        if (!GetOverlappedResult(pPort->hDevice, &pPort->overlapped, &dwDone, TRUE))
            return false;
    }
    uiWritten = dwDone;
    return true;
}

bool ReadBytes(Handle hPort, unsigned char* pBuffer, size_t uiCount, size_t& uiGot)
{
    uiGot = 0;
    Port* pPort = PortOf(hPort);
    // Ask the driver how many bytes it holds and read at most that many. With
    // the "return at once" time-outs a read on a silent line should complete
    // empty, but not every driver does so (Wine leaves it pending); a read of
    // bytes already queued completes at once everywhere.
    DWORD dwErrors = 0;
    COMSTAT status{};
    if (!ClearCommError(pPort->hDevice, &dwErrors, &status))
        return false;
    if (status.cbInQue == 0)
        return true;
    const DWORD dwAsk = uiCount < status.cbInQue ? static_cast<DWORD>(uiCount) : status.cbInQue;
    DWORD dwDone = 0;
    if (!ReadFile(pPort->hDevice, pBuffer, dwAsk, &dwDone, &pPort->overlapped))
    {
        if (GetLastError() != ERROR_IO_PENDING)
            return false;
        if (!GetOverlappedResult(pPort->hDevice, &pPort->overlapped, &dwDone, TRUE))
            return false;
    }
    uiGot = dwDone;
    return true;
}

void SleepMilliseconds(unsigned uiMilliseconds)
{
    // The default timer tick is about 15.6 ms; the polling loops need their
    // 1 ms sleeps to last about 1 ms.
    timeBeginPeriod(1);
    SleepEx(uiMilliseconds, FALSE);
    timeEndPeriod(1);
}

int64_t MonotonicMicroseconds()
{
    static const LONGLONG llFrequency = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return frequency.QuadPart;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // Split to keep the multiplication from overflowing.
    const LONGLONG llSeconds = counter.QuadPart / llFrequency;
    const LONGLONG llRest = counter.QuadPart % llFrequency;
    return static_cast<int64_t>(llSeconds * 1000000 + llRest * 1000000 / llFrequency);
}

} // namespace serial_platform
