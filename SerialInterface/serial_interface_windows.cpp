// The serial port on Windows: a COM device opened exclusively in overlapped
// mode, with one completion record per open port, read-back-free
// configuration and reads that never wait for data that has not arrived.
#include "SerialInterface/serial_platform.h"
#include "SerialInterface/serial_platform_windows.h"
#include "common/system_error_windows.h"
#include "common/timing_trace.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <windows.h>
#include <mmsystem.h>

namespace serial_platform {

// The most one driver read takes, and one driver write is given: the
// driver's buffers as the portable layer sets them.
constexpr DWORD kReadAheadBytes = 4096;
constexpr DWORD kWriteChunkBytes = 4096;

// What an open port needs: the device handle and the one asynchronous-I/O
// record (with its completion event) that every transfer on it uses, the
// bytes that the last driver read took beyond what its caller wanted, and
// the bytes of the write in flight. A write's bytes are the port's own, so
// that a transfer the driver never gives back cannot read memory that its
// caller has freed.
struct Port
{
    HANDLE hDevice = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    unsigned char aucReadAhead[kReadAheadBytes];
    DWORD dwAheadFirst = 0;   // next byte to hand out
    DWORD dwAheadEnd = 0;     // one past the last byte read
    size_t uiInputBeforeSent = 0;   // of the last WriteBytes
    unsigned char aucWrite[kWriteChunkBytes];
    // One character on the line in microseconds, from the line settings.
    double dCharMicroseconds = 0.0;
    // The 1 ms timer resolution is held while a port is open for use.
    bool bTimerResolution = false;
    // A transfer that the driver neither completed nor gave back when it
    // was cancelled: its record stays the driver's, and the port takes no
    // other transfer until the driver lets go of it.
    bool bTransferStuck = false;
};

namespace {

// The portable layer reasons in errno-style numbers; the Win32 errors that
// matter for opening a COM port map onto them. A port that another program
// holds answers "access denied". The system's own code and message go to
// the portable layer beside the number, for the user to see.
int ErrnoOf(DWORD dwError)
{
    NoteSystemError(SystemErrorOf(dwError));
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
    NoteSystemError(SystemErrorOf(dwError));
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

// How long a started write may take before the device counts as stuck: a
// USB adapter completes a write in its own frames and a UART driver after
// the last character has left, well after the write's time-out at high line
// speeds, so only a device that takes nothing for this long is given up on.
constexpr double kStuckTransferFactor = 3.0;
constexpr int64_t kStuckTransferSlackUs = 1000000;

int64_t StuckTransferLimitUs(const Port& port, DWORD dwBytes)
{
    return static_cast<int64_t>(kStuckTransferFactor * port.dCharMicroseconds * dwBytes) + kStuckTransferSlackUs;
}

// How long a cancelled transfer is waited for: drivers give a cancelled
// request back at once.
constexpr DWORD kCancelWaitMs = 1000;

// The driver's own write time-out, a backstop behind the bound above should
// a driver not honour the cancel. 40 ms per byte is over three times a
// character's time at the slowest speed of the table (1200 bits per second,
// 12 bits a character at most), and the constant is beyond the bound's second.
constexpr DWORD kWriteBackstopMsPerByte = 40;
constexpr DWORD kWriteBackstopMs = 5000;

// A transfer that the driver still holds after it was cancelled: the port
// is unusable until the driver lets go, which is looked at once more here.
bool StillStuck(Port& port, int& iErrno)
{
    if (!port.bTransferStuck)
        return false;
    if (WaitForSingleObject(port.overlapped.hEvent, 0) == WAIT_OBJECT_0)
    {
        port.bTransferStuck = false;
        return false;
    }
    iErrno = ENODEV;
    return true;
}

// Collects the port's transfer in flight: waits for it no later than
// llCancelAtUs, then cancels it and waits for the cancel, at most
// kCancelWaitMs. A cancelled transfer still counts what it moved. False on a
// driver error, and when the driver gives the transfer back neither way (the
// port is then marked stuck: its record is not touched again).
bool CollectTransfer(Port& port, int64_t llCancelAtUs, DWORD& dwDone, int& iErrno)
{
    dwDone = 0;
    if (WaitForSingleObject(port.overlapped.hEvent, static_cast<DWORD>(MillisecondsUntil(llCancelAtUs))) !=
        WAIT_OBJECT_0)
    {
        u517_timing::Span span("CancelIoEx");
        CancelIoEx(port.hDevice, &port.overlapped);
        if (WaitForSingleObject(port.overlapped.hEvent, kCancelWaitMs) != WAIT_OBJECT_0)
        {
            port.bTransferStuck = true;
            iErrno = ENODEV;
            return false;
        }
    }
    if (!GetOverlappedResult(port.hDevice, &port.overlapped, &dwDone, FALSE) &&
        GetLastError() != ERROR_OPERATION_ABORTED)
    {
        iErrno = TransferErrnoOf(GetLastError());
        return false;
    }
    return true;
}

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
    // The system's own code and message follow (SerialOpenFailureReason).
    return "the driver reported an error.";
}

Port* OpenDevice(const wxString& strDevice, OpenPurpose ePurpose, int& iErrno, PortHolder& holder)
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
    Port* pPort = new (std::nothrow) Port;
    if (!pPort)
    {
        CloseHandle(hDevice);
        iErrno = ENOMEM;
        return nullptr;
    }
    pPort->hDevice = hDevice;
    // The default timer tick is about 15.6 ms; the transfer loops poll with
    // 1 ms sleeps, which must last about 1 ms. The resolution is raised
    // once for as long as the port is open rather than around each sleep
    // (a thousand changes of a system-wide setting a second). A probe does
    // not sleep.
    if (ePurpose == OpenPurpose::Use)
        pPort->bTimerResolution = timeBeginPeriod(1) == TIMERR_NOERROR;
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
        // take, not as a device error, with what the driver said.
        NoteSystemError(SystemErrorOf(GetLastError()));
        iErrno = EINVAL;
        return false;
    }
    // A start bit, the data bits, a parity bit if any and the stop bits.
    const unsigned uiBits = 1 + settings.uiDataBits + (settings.eParity == Parity::None ? 0 : 1) + settings.uiStopBits;
    port.dCharMicroseconds = 1e6 * uiBits / static_cast<double>(settings.lBaudRate);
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
    // MAXDWORD/0/0: a read returns at once with what has arrived. A write
    // that takes too long is cancelled (WriteBytes); the driver's write
    // time-out is only the backstop.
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
    if (pPort->bTimerResolution)
        timeEndPeriod(1);
    int iErrno = 0;
    bool bStuck = StillStuck(*pPort, iErrno);
    if (bStuck)
    {
        CancelIoEx(pPort->hDevice, &pPort->overlapped);
        bStuck = WaitForSingleObject(pPort->overlapped.hEvent, kCancelWaitMs) != WAIT_OBJECT_0;
    }
    if (pPort->overlapped.hEvent)
        CloseHandle(pPort->overlapped.hEvent);
    CloseHandle(pPort->hDevice);
    // A driver that still holds a transfer writes its result into the
    // port's record whenever it completes: that memory is left to it.
    if (!bStuck)
        delete pPort;
}

bool WriteBytes(Port& port, const unsigned char* pData, size_t uiCount,
                int64_t llDeadlineUs, size_t& uiWritten, int& iErrno)
{
    uiWritten = 0;
    iErrno = 0;
    port.uiInputBeforeSent = 0;
    u517_timing::Span span("WriteBytes");
    if (StillStuck(port, iErrno))
        return false;
    // One call gives the driver at most its buffer's worth; the caller's
    // loop sends the rest while its time-out lasts.
    const DWORD dwAsk = uiCount > kWriteChunkBytes ? kWriteChunkBytes : static_cast<DWORD>(uiCount);
    std::memcpy(port.aucWrite, pData, dwAsk);
    const int64_t llStartUs = MonotonicMicroseconds();
    DWORD dwDone = 0;
    if (!WriteFile(port.hDevice, port.aucWrite, dwAsk, &dwDone, &port.overlapped))
    {
        if (GetLastError() != ERROR_IO_PENDING)
        {
            iErrno = TransferErrnoOf(GetLastError());
            return false;
        }
        // A started write is waited for until it completes: the write's
        // time-out only decides whether another one is started. Only a
        // device that stops taking data (a USB or Bluetooth port whose far
        // end is stuck) keeps it pending so long that it is cancelled.
        if (!CollectTransfer(port, llStartUs + StuckTransferLimitUs(port, dwAsk), dwDone, iErrno))
        {
            uiWritten = dwDone;
            return false;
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
    if (port.dwAheadFirst == port.dwAheadEnd && StillStuck(port, iErrno))
        return false;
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
            if (!CollectTransfer(port, llDeadlineUs, dwDone, iErrno))
                return false;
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
    // As short as asked while a port is open (see OpenDevice).
    u517_timing::Span span("SleepMilliseconds (slow)", uiMilliseconds + 2.0);
    SleepEx(uiMilliseconds, FALSE);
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
