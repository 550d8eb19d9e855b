// What each Win32 communications call costs on its own, without any of the
// program's code: the calls the serial layer makes, in the order it makes
// them, against two COM ports joined by a null-modem cable. Under Wine this
// tells which share of the program's time is spent inside Wine's calls.
// Run by bench/windows/run.py through tests/windows/wine_ports.py
// (--cable 5:6).
//
//   serial_calls_windows.exe [repetitions]
//
// Prints one line a call: median, 90th percentile and largest time in ms.
#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double NowMs()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

void Report(const char* pszWhat, std::vector<double> samples)
{
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    std::printf("%-46s median %8.3f ms  p90 %8.3f ms  max %8.3f ms  (%zu)\n", pszWhat,
                samples[samples.size() / 2], samples[samples.size() * 9 / 10], samples.back(), samples.size());
}

struct Port
{
    HANDLE hDevice = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
};

bool Open(const wchar_t* pszName, Port& port, std::vector<double>& open, std::vector<double>& state,
          std::vector<double>& purge)
{
    double dStart = NowMs();
    port.hDevice = CreateFileW(pszName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
    open.push_back(NowMs() - dStart);
    if (port.hDevice == INVALID_HANDLE_VALUE)
        return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 115200;
    dcb.fBinary = 1;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonLim = 3072;
    dcb.XoffLim = 3072;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dStart = NowMs();
    const BOOL bState = SetCommState(port.hDevice, &dcb);
    state.push_back(NowMs() - dStart);
    port.overlapped.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutMultiplier = 20;
    timeouts.WriteTotalTimeoutConstant = 5000;
    SetCommTimeouts(port.hDevice, &timeouts);
    SetupComm(port.hDevice, 4096, 4096);
    dStart = NowMs();
    PurgeComm(port.hDevice, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    purge.push_back(NowMs() - dStart);
    return bState != 0;
}

void Close(Port& port, std::vector<double>& close)
{
    const double dStart = NowMs();
    CloseHandle(port.overlapped.hEvent);
    CloseHandle(port.hDevice);
    close.push_back(NowMs() - dStart);
}

// The write as the serial layer does it: overlapped, waited for on its event.
bool Write(Port& port, const unsigned char* pData, DWORD dwCount)
{
    DWORD dwDone = 0;
    if (!WriteFile(port.hDevice, pData, dwCount, &dwDone, &port.overlapped))
    {
        if (GetLastError() != ERROR_IO_PENDING)
            return false;
        if (WaitForSingleObject(port.overlapped.hEvent, 1000) != WAIT_OBJECT_0)
            CancelIoEx(port.hDevice, &port.overlapped);
        if (!GetOverlappedResult(port.hDevice, &port.overlapped, &dwDone, TRUE))
            return false;
    }
    return dwDone == dwCount;
}

DWORD Queued(Port& port)
{
    DWORD dwErrors = 0;
    COMSTAT status{};
    ClearCommError(port.hDevice, &dwErrors, &status);
    return status.cbInQue;
}

// The read as the serial layer does it: only what is queued. Counts the
// reads that did not complete at once.
DWORD Read(Port& port, unsigned char* pBuffer, DWORD dwCount, unsigned& uiPending)
{
    DWORD dwDone = 0;
    if (!ReadFile(port.hDevice, pBuffer, dwCount, &dwDone, &port.overlapped))
    {
        if (GetLastError() != ERROR_IO_PENDING)
            return 0;
        ++uiPending;
        if (WaitForSingleObject(port.overlapped.hEvent, 1000) != WAIT_OBJECT_0)
            CancelIoEx(port.hDevice, &port.overlapped);
        GetOverlappedResult(port.hDevice, &port.overlapped, &dwDone, TRUE);
    }
    return dwDone;
}

} // namespace

int main(int argc, char** argv)
{
    const int iReps = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    std::vector<double> open, state, purge, close, clear, write, read, arrive, roundTrip, sleep1;
    unsigned uiPending = 0;

    // Open, configure and close, as every operation does.
    for (int i = 0; i < 20; ++i)
    {
        Port port;
        if (!Open(L"\\\\.\\COM5", port, open, state, purge))
        {
            std::printf("COM5 did not open (error %lu)\n", GetLastError());
            return 1;
        }
        Close(port, close);
    }

    Port a, b;
    std::vector<double> ignored;
    if (!Open(L"\\\\.\\COM5", a, ignored, ignored, ignored) || !Open(L"\\\\.\\COM6", b, ignored, ignored, ignored))
    {
        std::printf("the cable COM5-COM6 did not open\n");
        return 1;
    }
    unsigned char aucBlock[141];
    unsigned char aucReply[9];
    for (unsigned i = 0; i < sizeof aucBlock; ++i)
        aucBlock[i] = static_cast<unsigned char>(i);
    unsigned char aucIn[256];
    for (int i = 0; i < iReps; ++i)
    {
        // An empty poll: what the receive loop does a thousand times a second.
        double dStart = NowMs();
        Queued(a);
        clear.push_back(NowMs() - dStart);

        // A block out on COM5, taken in on COM6 as soon as it is there
        // (polled without sleeping), then the acknowledgement back.
        const double dRound = NowMs();
        dStart = dRound;
        if (!Write(a, aucBlock, sizeof aucBlock))
        {
            std::printf("write failed\n");
            return 1;
        }
        write.push_back(NowMs() - dStart);
        dStart = NowMs();
        DWORD dwGot = 0;
        while (dwGot < sizeof aucBlock && NowMs() - dStart < 1000)
        {
            if (Queued(b) == 0)
                continue;
            const double dRead = NowMs();
            dwGot += Read(b, aucIn, sizeof aucIn, uiPending);
            read.push_back(NowMs() - dRead);
        }
        arrive.push_back(NowMs() - dStart);
        Write(b, aucReply, sizeof aucReply);
        dwGot = 0;
        while (dwGot < sizeof aucReply && NowMs() - dRound < 1000)
        {
            if (Queued(a) != 0)
                dwGot += Read(a, aucIn, sizeof aucIn, uiPending);
        }
        roundTrip.push_back(NowMs() - dRound);

        // The receive loop's sleep between empty polls.
        dStart = NowMs();
        timeBeginPeriod(1);
        SleepEx(1, FALSE);
        timeEndPeriod(1);
        sleep1.push_back(NowMs() - dStart);
    }
    Close(a, ignored);
    Close(b, ignored);

    Report("CreateFileW (open COM5)", open);
    Report("SetCommState", state);
    Report("PurgeComm", purge);
    Report("CloseHandle (close COM5)", close);
    Report("ClearCommError, nothing queued", clear);
    Report("WriteFile 141 bytes, waited for", write);
    Report("ReadFile of queued bytes", read);
    Report("141 bytes: written to arrival (busy poll)", arrive);
    Report("141 out, 9 back, busy poll", roundTrip);
    Report("SleepEx(1) with timeBeginPeriod(1)", sleep1);
    std::printf("reads that did not complete at once: %u of %zu\n", uiPending, read.size());
    return 0;
}
