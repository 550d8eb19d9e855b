// The serial port on Windows: a COM device opened exclusively in overlapped
// mode, with one completion record per open port, read-back-free
// configuration and reads that never wait for data that has not arrived.
#include "SerialInterface/serial_platform.h"
#include "SerialInterface/serial_platform_windows.h"
#include "common/timing_trace.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <windows.h>
#include <mmsystem.h>

namespace serial_platform {

// The most one driver read takes: the driver's input buffer as the portable
// layer sets it.
constexpr DWORD kReadAheadBytes = 4096;

// What an open port needs: the device handle and the one asynchronous-I/O
// record (with its completion event) that every transfer on it uses, and
// the bytes that the last driver read took beyond what its caller wanted.
struct Port
{
    HANDLE hDevice;
    OVERLAPPED overlapped;
    unsigned char aucReadAhead[kReadAheadBytes];
    DWORD dwAheadFirst;   // next byte to hand out
    DWORD dwAheadEnd;     // one past the last byte read
    size_t uiInputBeforeSent;   // of the last WriteBytes
};

namespace {

// The portable layer reasons in errno-style numbers; the Win32 errors that
// matter for opening a COM port map onto them. A port that another program
// holds answers "access denied".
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

// A transfer on an open port fails for other reasons: a USB or Bluetooth
// adapter that was unplugged answers one of these (access denied among
// them: nobody else can have the port while this handle holds it).
int TransferErrnoOf(DWORD dwError)
{
    switch (dwError)
    {
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_COMMAND:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_HANDLE:
    case ERROR_FILE_NOT_FOUND:
        return ENODEV;
    default:
        return EIO;
    }
}

// The driver's output queue drains at line speed. Waiting for it keeps a
// following purge or close from cutting a message short; unlike
// FlushFileBuffers, which waits as long as the device takes, this wait ends
// at the write's deadline. On the way it notes the input that was waiting
// while output was still queued (see InputBeforeSent): one call reports
// both queues, and what was read ahead came earlier still.
void WaitUntilSent(Port& port, int64_t llDeadlineUs)
{
    for (;;)
    {
        DWORD dwErrors = 0;
        COMSTAT status{};
        if (!ClearCommError(port.hDevice, &dwErrors, &status) || status.cbOutQue == 0)
            return;
        const size_t uiWaiting = static_cast<size_t>(status.cbInQue) + (port.dwAheadEnd - port.dwAheadFirst);
        if (uiWaiting > port.uiInputBeforeSent)
            port.uiInputBeforeSent = uiWaiting;
        if (MonotonicMicroseconds() >= llDeadlineUs)
            return;
        SleepMilliseconds(1);
    }
}

// The driver's own write time-out, a backstop behind the deadline of each
// write (which cancels the transfer): should a driver not honour the cancel,
// the write still ends. 20 ms per byte is over twice a character's time at
// the slowest speed of the table (1200 bits per second), so it never cuts
// short a transfer that the line can carry.
constexpr DWORD kWriteBackstopMsPerByte = 20;
constexpr DWORD kWriteBackstopMs = 5000;

} // namespace

HANDLE NativeHandle(const Port& port)
{
    return port.hDevice;
}

wxString OpenFailureReason(int iErrno, const PortHolder&, bool)
{
    // Windows does not say who holds a port, and its COM numbers are the
    // devices themselves: a number without a port simply does not exist.
    switch (iErrno)
    {
    case EBUSY:
    case EAGAIN:
    case EACCES:
    case EPERM:
        return "in use by another program (Windows does not say which). Close the program that uses "
               "it (a terminal program, a modem or phone tool) and try again.";
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return "does not exist. Device Manager shows the COM number of each port under "
               "\"Ports (COM & LPT)\"; a USB adapter may have been unplugged.";
    case 0:
    case EINVAL:
        return "the driver refused the line settings.";
    case ENOMEM:
        return "not enough memory.";
    default:
        break;
    }
    return wxString::Format("the driver reported an error (%s).", wxString(std::strerror(iErrno)));
}

Port* OpenDevice(const wxString& strDevice, OpenPurpose, int& iErrno, PortHolder& holder)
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
    u517_timing::Span span("CreateFileW");
    const HANDLE hDevice = CreateFileW(strDevice.wc_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (hDevice == INVALID_HANDLE_VALUE)
    {
        iErrno = ErrnoOf(GetLastError());
        return nullptr;
    }
    Port* pPort = new (std::nothrow) Port{hDevice, OVERLAPPED{}, {}, 0, 0, 0};
    if (!pPort)
    {
        CloseHandle(hDevice);
        iErrno = ENOMEM;
        return nullptr;
    }
    return pPort;
}

bool ApplyLineSettings(Port& port, const LineSettings& settings, int& iErrno)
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
    u517_timing::Span span("SetCommState");
    if (!SetCommState(port.hDevice, &dcb))
    {
        // Refused configuration: reported like a line the driver would not
        // take, not as a device error.
        iErrno = EINVAL;
        return false;
    }
    return true;
}

bool CreateCompletionEvent(Port& port, int& iErrno)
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
    port.overlapped.hEvent = hEvent;
    return true;
}

bool SetImmediateTimeouts(Port& port, int& iErrno)
{
    iErrno = 0;
    // MAXDWORD/0/0: a read returns at once with what has arrived. Writes
    // end at their deadline (WriteBytes); the driver's write time-out is
    // only the backstop.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutMultiplier = kWriteBackstopMsPerByte;
    timeouts.WriteTotalTimeoutConstant = kWriteBackstopMs;
    if (!SetCommTimeouts(port.hDevice, &timeouts))
    {
        iErrno = ErrnoOf(GetLastError());
        return false;
    }
    return true;
}

bool SetBufferSizes(Port& port, unsigned uiInputBytes, unsigned uiOutputBytes, int& iErrno)
{
    iErrno = 0;
    if (!SetupComm(port.hDevice, uiInputBytes, uiOutputBytes))
    {
        iErrno = ErrnoOf(GetLastError());
        return false;
    }
    return true;
}

void Purge(Port& port)
{
    u517_timing::Span span("PurgeComm");
    PurgeComm(port.hDevice, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    // What was read ahead had arrived before now like the driver's bytes.
    port.dwAheadFirst = port.dwAheadEnd = 0;
}

void CloseDevice(Port* pPort)
{
    if (!pPort)
        return;
    u517_timing::Span span("CloseHandle");
    if (pPort->overlapped.hEvent)
        CloseHandle(pPort->overlapped.hEvent);
    CloseHandle(pPort->hDevice);
    delete pPort;
}

bool WriteBytes(Port& port, const unsigned char* pData, size_t uiCount,
                int64_t llDeadlineUs, size_t& uiWritten, int& iErrno)
{
    uiWritten = 0;
    iErrno = 0;
    port.uiInputBeforeSent = 0;
    u517_timing::Span span("WriteBytes");
    // One call never asks for more than a DWORD can count; the caller's loop
    // sends the rest.
    const DWORD dwAsk = uiCount > MAXDWORD ? MAXDWORD : static_cast<DWORD>(uiCount);
    DWORD dwDone = 0;
    if (!WriteFile(port.hDevice, pData, dwAsk, &dwDone, &port.overlapped))
    {
        if (GetLastError() != ERROR_IO_PENDING)
        {
            iErrno = TransferErrnoOf(GetLastError());
            return false;
        }
        // A device that stops reading (a USB or Bluetooth port whose far end
        // is stuck) keeps the write pending for as long as it likes: wait no
        // later than the deadline, then cancel. A cancelled write completes
        // at once and still counts the bytes that went out before.
        const DWORD dwLeftMs = static_cast<DWORD>(MillisecondsUntil(llDeadlineUs));
        if (WaitForSingleObject(port.overlapped.hEvent, dwLeftMs) != WAIT_OBJECT_0)
            CancelIoEx(port.hDevice, &port.overlapped);
        if (!GetOverlappedResult(port.hDevice, &port.overlapped, &dwDone, TRUE))
        {
            const DWORD dwError = GetLastError();
            if (dwError != ERROR_OPERATION_ABORTED)
            {
                uiWritten = dwDone;
                iErrno = TransferErrnoOf(dwError);
                return false;
            }
        }
    }
    uiWritten = dwDone;
    if (uiWritten > 0)
        WaitUntilSent(port, llDeadlineUs);
    return true;
}

size_t InputBeforeSent(const Port& port)
{
    return port.uiInputBeforeSent;
}

bool ReadBytes(Port& port, unsigned char* pBuffer, size_t uiCount, int64_t llDeadlineUs,
               size_t& uiGot, int& iErrno)
{
    uiGot = 0;
    iErrno = 0;
    // Traced only when slow: the polling loop passes here a thousand times a second.
    u517_timing::Span span("ReadBytes", 1.0);
    if (port.dwAheadFirst == port.dwAheadEnd)
    {
        // Ask the driver how many bytes it holds and read all of them at
        // once: the exchange takes a reply one byte a call, and a driver
        // read is no cheap call (under Wine each one is a round trip through
        // its server, a tenth of a millisecond or more, nine of them for
        // each acknowledgement of an upload). With the "return at once"
        // time-outs a read on a silent line should complete empty, but not
        // every driver does so (Wine leaves it pending): a silent line is
        // not read at all. Either call failing means the port has stopped
        // working (an adapter unplugged).
        port.dwAheadFirst = port.dwAheadEnd = 0;
        DWORD dwErrors = 0;
        COMSTAT status{};
        if (!ClearCommError(port.hDevice, &dwErrors, &status))
        {
            iErrno = TransferErrnoOf(GetLastError());
            return false;
        }
        if (status.cbInQue == 0)
            return true;
        const DWORD dwAsk = status.cbInQue < kReadAheadBytes ? status.cbInQue : kReadAheadBytes;
        DWORD dwDone = 0;
        if (!ReadFile(port.hDevice, port.aucReadAhead, dwAsk, &dwDone, &port.overlapped))
        {
            if (GetLastError() != ERROR_IO_PENDING)
            {
                iErrno = TransferErrnoOf(GetLastError());
                return false;
            }
            // A read of queued bytes completes at once on every driver we
            // know; one that keeps it pending is cancelled at the deadline,
            // and what it had read still counts.
            if (WaitForSingleObject(port.overlapped.hEvent, static_cast<DWORD>(MillisecondsUntil(llDeadlineUs))) !=
                WAIT_OBJECT_0)
                CancelIoEx(port.hDevice, &port.overlapped);
            if (!GetOverlappedResult(port.hDevice, &port.overlapped, &dwDone, TRUE) &&
                GetLastError() != ERROR_OPERATION_ABORTED)
            {
                iErrno = TransferErrnoOf(GetLastError());
                return false;
            }
        }
        port.dwAheadEnd = dwDone;
    }
    const DWORD dwHave = port.dwAheadEnd - port.dwAheadFirst;
    const DWORD dwTake = uiCount < dwHave ? static_cast<DWORD>(uiCount) : dwHave;
    std::memcpy(pBuffer, port.aucReadAhead + port.dwAheadFirst, dwTake);
    port.dwAheadFirst += dwTake;
    uiGot = dwTake;
    return true;
}

void SleepMilliseconds(unsigned uiMilliseconds)
{
    // The default timer tick is about 15.6 ms; the polling loops need their
    // 1 ms sleeps to last about 1 ms.
    u517_timing::Span span("SleepMilliseconds (slow)", uiMilliseconds + 2.0);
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

std::string DeviceIdentity(const wxString& strDevice)
{
    // COMn is a name in the DOS device table; what it stands for
    // (\Device\VCP0, \Device\Serial1) changes when an adapter is swapped.
    wxString strName = strDevice;
    strName.StartsWith("\\\\.\\", &strName);
    wchar_t awTarget[1024];
    const DWORD dwLength = QueryDosDeviceW(strName.wc_str(), awTarget, sizeof awTarget / sizeof awTarget[0]);
    if (dwLength == 0)
    {
        // Not every driver, nor Wine's mapping of a COM number to a Linux
        // device, enters its port in that table: a number it does not name
        // is opened at every update, as a full listing would, rather than
        // taken for absent.
        return std::string("?");
    }
    return wxString(awTarget).utf8_string();
}

} // namespace serial_platform
