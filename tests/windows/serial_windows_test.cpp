// The Win32 serial layer against real COM devices: under Wine they are Linux
// pseudo-terminals that wine_ports.py joins in pairs, COM5 with COM6 and COM3
// with COM12; COM7 is deaf (nothing ever reads what is written to it), COM8
// is pulled out as soon as something is written to it, COM9 takes a write
// late on request (wine_ports.py, LatePort), COM11 names a link that leads
// to itself; COM1-COM4 are otherwise mapped to nothing. What one end writes
// the other reads, so each transfer is checked byte for byte at the far end.
#include "SerialInterface/port_watch.h"
#include "SerialInterface/serial_interface.h"
#include "SerialInterface/serial_platform.h"
#include "SerialInterface/serial_platform_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

namespace {

const char kPortA[] = "com5";
const char kPortB[] = "com6";
const char kDeafPort[] = "com7";
const char kUnpluggedPort[] = "com8";
const char kLatePort[] = "com9";

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool RunningUnderWine()
{
    const HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
    return hNtdll && GetProcAddress(hNtdll, "wine_get_version") != nullptr;
}

wxString AllByteValues()
{
    wxString str;
    for (unsigned uiByte = 0; uiByte < 256; ++uiByte)
        str.append(1, wxUniChar(uiByte));
    return str;
}

// Both ends of the COM5-COM6 cable open at 115200 8N1, nothing in flight.
class Cable : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_A.Open(kPortA, 7, 1, 0, 0), SERIAL_OK);
        ASSERT_EQ(m_B.Open(kPortB, 7, 1, 0, 0), SERIAL_OK);
        m_A.Purge();
        m_B.Purge();
    }
    void TearDown() override
    {
        m_A.Close(true);
        m_B.Close(true);
    }

    SerialInterface m_A;
    SerialInterface m_B;
};

} // namespace

TEST(WindowsSerialOpen, ResultCodesAndStateAfterwards)
{
    struct Case
    {
        const char* szWhat;
        const char* szPath;
        int iBaud, iDataBits, iParity, iStopBits;
        int iExpected;
    };
    const Case aCases[] = {
        {"empty path", "", 7, 1, 0, 0, SERIAL_ERROR_EMPTY_PATH},
        {"no such port", "\\\\.\\com200", 7, 1, 0, 0, SERIAL_ERROR_OPEN_FAILED},
        {"baud index outside the table", kPortA, 11, 1, 0, 0, SERIAL_ERROR_BAUD_RATE},
        {"parity index 3", kPortA, 7, 1, 3, 0, SERIAL_ERROR_PARITY},
        {"data-bits index 2", kPortA, 7, 2, 0, 0, SERIAL_ERROR_DATA_BITS},
        {"stop-bits index 5 means one stop bit", kPortA, 7, 1, 0, 5, SERIAL_OK},
        {"long form of a short number", "\\\\.\\com5", 7, 1, 0, 0, SERIAL_OK},
        {"two-digit number", "\\\\.\\com12", 7, 1, 0, 0, SERIAL_OK},
    };
    for (const Case& c : aCases)
    {
        SerialInterface port;
        EXPECT_EQ(port.Open(c.szPath, c.iBaud, c.iDataBits, c.iParity, c.iStopBits), c.iExpected) << c.szWhat;
        EXPECT_EQ(port.IsOpen(), c.iExpected == SERIAL_OK) << c.szWhat;
        port.Close(true);
        EXPECT_FALSE(port.IsOpen()) << c.szWhat;
    }

    // An open object is not reopened, whatever it is asked for.
    SerialInterface port;
    ASSERT_EQ(port.Open(kPortA, 7, 1, 0, 0), SERIAL_OK);
    EXPECT_EQ(port.Open("\\\\.\\com200", 99, 9, 9, 9), SERIAL_OK);
    EXPECT_TRUE(port.IsOpen());
}

TEST(WindowsSerialOpen, SecondOpenOfAPortFails)
{
    if (RunningUnderWine())
        GTEST_SKIP() << "Wine does not enforce share mode 0 on a COM port";
    SerialInterface first;
    SerialInterface second;
    ASSERT_EQ(first.Open(kPortA, 7, 1, 0, 0), SERIAL_OK);
    EXPECT_EQ(second.Open(kPortA, 7, 1, 0, 0), SERIAL_ERROR_OPEN_FAILED);
    EXPECT_FALSE(second.IsOpen());
}

// A port object that is not open has no device behind it: transfers fail
// and their loops end at once, before and after an open.
TEST(WindowsSerialOpen, TransfersOnAClosedPortFailAtOnce)
{
    SerialInterface port;
    for (int iRound = 0; iRound < 2; ++iRound)
    {
        const long long llStart = NowMs();
        EXPECT_EQ(port.Write("ABCDEFGHIJ", 1000), 0) << iRound;
        wxString strGot;
        EXPECT_EQ(port.Receive(strGot, true, 1, 1000), SERIAL_ERROR_NO_DATA) << iRound;
        EXPECT_EQ(port.Transmit("ABCDEFGHIJ", nullptr, nullptr, nullptr, 1000, 2), 0) << iRound;
        port.Purge();
        EXPECT_EQ(port.DiscardInput(), 0u) << iRound;
        EXPECT_LT(NowMs() - llStart, 500) << iRound;
        EXPECT_TRUE(strGot.empty());
        ASSERT_EQ(port.Open(kPortA, 7, 1, 0, 0), SERIAL_OK);
        port.Close(true);
    }
}

// Why a port did not open, in Windows terms: no Linux remedies (groups,
// ModemManager), and no holder named, because Windows does not say.
TEST(WindowsSerialOpen, ReasonsSpeakWindows)
{
    struct Case
    {
        int iErrno;
        const char* szExpected;
    };
    const Case aCases[] = {
        {EBUSY, "in use by another program (Windows does not say which)"},
        {EACCES, "in use by another program"},
        {ENOENT, "does not exist"},
        {0, "the driver refused the line settings"},
    };
    for (const Case& c : aCases)
    {
        const SerialPortProbeFailure failure{5, "\\\\.\\COM5", SERIAL_ERROR_OPEN_FAILED, c.iErrno};
        const std::string strText = DescribeSerialOpenFailure(failure).utf8_string();
        EXPECT_NE(strText.find(c.szExpected), std::string::npos) << strText;
        for (const char* szLinux : {"dialout", "ModemManager", "brltty", "/dev/"})
            EXPECT_EQ(strText.find(szLinux), std::string::npos) << strText;
    }
    // An open that fails for real gives the same kind of text, and what
    // Windows itself said.
    SerialInterface port;
    EXPECT_EQ(port.Open("\\\\.\\com200", 7, 1, 0, 0), SERIAL_ERROR_OPEN_FAILED);
    EXPECT_EQ(port.GetLastOpenFailure().eFault, SerialFault::Gone);
    const std::string strGone = DescribeSerialOpenFailure(port.GetLastOpenFailure()).utf8_string();
    EXPECT_NE(strGone.find("COM200"), std::string::npos) << strGone;
    EXPECT_NE(strGone.find("does not exist"), std::string::npos) << strGone;
    EXPECT_NE(strGone.find(" System error 2: "), std::string::npos) << strGone;
}

// What Windows itself said about a failed open reaches the user with its
// code, beside the program's own words: where the program has none (an
// error it does not know), it used to read "Input/output error". COM11's
// device is a link that leads to itself, which Wine opens as a COM port and
// then cannot configure.
TEST(WindowsSerialOpen, FailuresCarryWindowsOwnCodeAndMessage)
{
    SerialPortProbeFailure unknown{5, "\\\\.\\COM5", SERIAL_ERROR_OPEN_FAILED, EIO};
    unknown.system = SystemError{1117, "The request could not be performed because of an I/O device error."};
    EXPECT_EQ(SerialOpenFailureReason(unknown).utf8_string(),
              "the driver reported an error. System error 1117: The request could not be performed because of an "
              "I/O device error.");

    SerialInterface port;
    EXPECT_LT(port.Open("\\\\.\\com11", 7, 1, 0, 0), 0);
    const SerialPortProbeFailure failure = port.GetLastOpenFailure();
    ASSERT_NE(failure.system.ulCode, 0u);
    EXPECT_FALSE(failure.system.strText.empty());
    const std::string strSystem =
        "System error " + std::to_string(failure.system.ulCode) + ": " + failure.system.strText;
    const std::string strText = DescribeSerialOpenFailure(failure).utf8_string();
    EXPECT_EQ(strText.rfind("COM11 (\\\\.\\COM11): ", 0), 0u) << strText;
    EXPECT_EQ(strText.substr(strText.size() - strSystem.size()), strSystem) << strText;

    // The enumeration gives the same reason for the port it could not list.
    port.EnumerateSerialPorts(false);
    const auto& failures = port.GetProbeFailures();
    const auto it = std::find_if(failures.begin(), failures.end(),
                                 [](const SerialPortProbeFailure& f) { return f.uiNumber == 11; });
    ASSERT_NE(it, failures.end());
    EXPECT_EQ(DescribeSerialOpenFailure(*it).utf8_string(), strText);
}

// A device that stops reading (a USB or Bluetooth port whose far end is
// stuck) must not hold a write past its deadline: the write gives up with
// what went out, and the port still closes and opens again. The write runs
// on a thread of its own so that a write that never returns fails the test
// instead of hanging it.
TEST(WindowsSerialWrite, ADeviceThatStopsReadingCannotHoldAWrite)
{
    SerialInterface port;
    ASSERT_EQ(port.Open(kDeafPort, 7, 1, 0, 0), SERIAL_OK);
    // More than the buffers on the way can hold.
    const wxString strData(wxUniChar('U'), 256 * 1024);
    const int iTimeoutMs = 1500;
    std::atomic<bool> bDone{false};
    std::atomic<int> iWritten{-100};
    std::atomic<long long> llElapsed{0};
    std::thread writer([&] {
        const long long llStart = NowMs();
        iWritten = port.Write(strData, iTimeoutMs);
        llElapsed = NowMs() - llStart;
        bDone = true;
    });
    const long long llGiveUp = NowMs() + 60000;
    while (!bDone && NowMs() < llGiveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!bDone)
    {
        std::fprintf(stderr, "The write to a port nobody reads is still blocked after 60 s.\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    writer.join();
    EXPECT_GE(iWritten.load(), 0);
    EXPECT_LT(iWritten.load(), static_cast<int>(strData.length())) << "the buffers took it all: no stall";
    EXPECT_GE(llElapsed.load(), iTimeoutMs - 20);
    EXPECT_LT(llElapsed.load(), iTimeoutMs + 3000);

    const long long llCloseStart = NowMs();
    port.Close(true);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_LT(NowMs() - llCloseStart, 3000);
    EXPECT_EQ(port.Open(kDeafPort, 7, 1, 0, 0), SERIAL_OK);
}

// A USB adapter completes a write in its own frames, and a UART driver
// after the last character has left: often later than the write's time-out
// of 1 ms for a request or 17 ms for a block. Such a write goes out whole.
// COM9's far end holds each request back that long: on "F" and a number of
// milliseconds it fills the line's buffer, answers "K", empties the buffer
// after those milliseconds and sends back what the request put on the line.
// A round in which the write went through at once (a loaded machine, the
// buffer emptied before the request came) shows nothing, so there are a few
// rounds, and at least one must have been held back past the time-out.
TEST(WindowsSerialWrite, AWriteThatCompletesLateGoesOutWhole)
{
    SerialInterface port;
    ASSERT_EQ(port.Open(kLatePort, 7, 1, 0, 0), SERIAL_OK);
    struct Case
    {
        const char* szWhat;
        unsigned uiBytes;
        unsigned uiHeldMs;
    };
    const Case aCases[] = {
        {"a request", 9, 10},
        {"a block", 141, 30},
    };
    for (const Case& c : aCases)
    {
        const int iTimeoutMs = port.ComputeWriteTimeoutMs(c.uiBytes);
        bool bHeldBack = false;
        for (unsigned uiRound = 0; uiRound < 5 && !bHeldBack; ++uiRound)
        {
            wxString strGo = "F";
            strGo.append(1, wxUniChar(c.uiHeldMs));
            ASSERT_EQ(port.Write(strGo, 1000), 2);
            wxString strReady;
            ASSERT_EQ(port.Receive(strReady, true, 1, 5000), 1) << c.szWhat;
            ASSERT_EQ(strReady, "K");

            wxString strRequest;
            for (unsigned i = 0; i < c.uiBytes; ++i)
                strRequest.append(1, wxUniChar((i * 31 + uiRound * 7 + 1) % 256));
            const auto start = std::chrono::steady_clock::now();
            const int iWritten = port.Write(strRequest, 0);   // the computed time-out
            const auto elapsed = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(iWritten, static_cast<int>(c.uiBytes)) << c.szWhat << ", round " << uiRound;

            wxString strBack;
            while (strBack.length() < c.uiBytes)
                if (port.Receive(strBack, true, c.uiBytes, 3000) < 0)
                    break;
            EXPECT_EQ(strBack, strRequest) << c.szWhat << ", round " << uiRound;
            bHeldBack = elapsed > std::chrono::milliseconds(iTimeoutMs + 1);
        }
        EXPECT_TRUE(bHeldBack) << c.szWhat << ": no write was held back past its time-out of " << iTimeoutMs
                               << " ms";
    }
}

// The driver reports the configuration that the platform layer set, at each
// speed of the table, with the "return at once" time-outs.
TEST(WindowsSerialOpen, DriverReadsBackTheLineConfiguration)
{
    for (unsigned uiBaudIndex : {0u, 3u, 7u, 10u})
    {
        const long lBaud = BaudRateIndexToValue(uiBaudIndex);
        int iErrno = 0;
        serial_platform::PortHolder holder;
        serial_platform::Port* pPort =
            serial_platform::OpenDevice("\\\\.\\COM5", serial_platform::OpenPurpose::Use, iErrno, holder);
        ASSERT_NE(pPort, nullptr) << iErrno;
        const serial_platform::LineSettings settings{lBaud, 8, serial_platform::Parity::None, 1};
        ASSERT_TRUE(serial_platform::ApplyLineSettings(*pPort, settings, iErrno)) << lBaud;
        ASSERT_TRUE(serial_platform::CreateCompletionEvent(*pPort, iErrno));
        ASSERT_TRUE(serial_platform::SetImmediateTimeouts(*pPort, iErrno));
        ASSERT_TRUE(serial_platform::SetBufferSizes(*pPort, 4096, 4096, iErrno));

        const HANDLE hDevice = serial_platform::NativeHandle(*pPort);
        DCB dcb{};
        dcb.DCBlength = sizeof(dcb);
        ASSERT_TRUE(GetCommState(hDevice, &dcb));
        EXPECT_EQ(dcb.BaudRate, static_cast<DWORD>(lBaud));
        EXPECT_EQ(dcb.ByteSize, 8);
        EXPECT_EQ(dcb.Parity, NOPARITY);
        EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
        EXPECT_EQ(dcb.fBinary, 1u);
        EXPECT_EQ(dcb.fParity, 0u) << "no parity check on input";
        EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
        EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
        EXPECT_EQ(dcb.fOutX, 0u);
        EXPECT_EQ(dcb.fInX, 0u);
        // Wine derives these two from the modem-control lines, which a
        // pseudo-terminal does not have, and then reports "enable".
        if (!RunningUnderWine())
        {
            EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
            EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
        }

        COMMTIMEOUTS timeouts{};
        ASSERT_TRUE(GetCommTimeouts(hDevice, &timeouts));
        EXPECT_EQ(timeouts.ReadIntervalTimeout, MAXDWORD);
        EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 0u);
        EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 0u);
        // Writes end at their own deadline; the driver's write time-out is
        // set as a backstop behind it.
        EXPECT_GT(timeouts.WriteTotalTimeoutMultiplier, 0u);
        EXPECT_GT(timeouts.WriteTotalTimeoutConstant, 0u);
        serial_platform::CloseDevice(pPort);
    }
}

TEST_F(Cable, EveryByteValueCrossesInBothDirections)
{
    const wxString strBytes = AllByteValues();
    ASSERT_EQ(m_A.Write(strBytes, 2000), 256);
    wxString strGot;
    ASSERT_EQ(m_B.Receive(strGot, true, 256, 3000), 256);
    EXPECT_EQ(strGot, strBytes);

    // The other way, through Transmit as the exchange sends, and received in
    // pieces the way the exchange collects a reply.
    ASSERT_EQ(m_B.Transmit(strBytes, nullptr, nullptr, nullptr, 2000, 1), 256);
    wxString strBack;
    while (strBack.length() < 256)
        ASSERT_GT(m_A.Receive(strBack, true, strBack.length() + 1, 3000), 0) << strBack.length();
    EXPECT_EQ(strBack, strBytes);
}

// Request and reply, many times over, as the exchange does: each side reads
// exactly what has arrived, and no read is left pending to eat the next
// message's bytes.
TEST_F(Cable, RequestReplyPairsStayInStep)
{
    std::thread device([this] {
        for (int i = 0; i < 300; ++i)
        {
            wxString strRequest;
            while (strRequest.length() < 9)
                if (m_B.Receive(strRequest, true, 9, 2000) < 0)
                    return;
            wxString strReply = strRequest;
            strReply[0] = wxUniChar(0x80u + static_cast<unsigned>(i % 100));
            if (m_B.Write(strReply, 2000) != 9)
                return;
        }
    });
    int iGood = 0;
    for (int i = 0; i < 300; ++i)
    {
        wxString strRequest;
        for (int j = 0; j < 9; ++j)
            strRequest.append(1, wxUniChar(static_cast<unsigned>((i * 7 + j * 31) % 256)));
        ASSERT_EQ(m_A.Write(strRequest, 2000), 9) << i;
        wxString strReply;
        while (strReply.length() < 9)
            ASSERT_GT(m_A.Receive(strReply, true, 9, 2000), 0) << "reply " << i;
        wxString strExpected = strRequest;
        strExpected[0] = wxUniChar(0x80u + static_cast<unsigned>(i % 100));
        EXPECT_EQ(strReply, strExpected) << "reply " << i;
        iGood += strReply == strExpected ? 1 : 0;
    }
    device.join();
    EXPECT_EQ(iGood, 300);
}

TEST_F(Cable, ReceiveCollectsBytesThatArriveWhileItWaits)
{
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        m_B.Write("OK", 1000);
    });
    wxString strGot;
    const int iGot = m_A.Receive(strGot, true, 2, 1000);
    late.join();
    EXPECT_EQ(iGot, 2);
    EXPECT_EQ(strGot, "OK");
}

// A silent line: Receive gives up with -12 no sooner than its time-out and
// not much later, and leaves the string alone. The upper bound is loose:
// the machine is shared and Wine adds its own latency.
TEST_F(Cable, ReceiveTimesOutWithinItsBounds)
{
    struct Case
    {
        unsigned long ulExpected;
        int iTimeoutMs;
        long long llBoundMs;   // the time-out that applies
    };
    const Case aCases[] = {
        {1, 125, 125},
        {1, 0, 25},     // computed: the 25 ms floor
        {300, 0, 43},   // computed: 11 / 115200 s x 300 x 1500 + 0.5, rounded down
    };
    for (const Case& c : aCases)
    {
        wxString strGot = "x";
        const long long llStart = NowMs();
        EXPECT_EQ(m_A.Receive(strGot, true, c.ulExpected + 1, c.iTimeoutMs), SERIAL_ERROR_NO_DATA);
        const long long llElapsed = NowMs() - llStart;
        EXPECT_GE(llElapsed, c.llBoundMs) << c.ulExpected << " bytes, " << c.iTimeoutMs << " ms";
        EXPECT_LT(llElapsed, c.llBoundMs + 400) << c.ulExpected << " bytes, " << c.iTimeoutMs << " ms";
        EXPECT_EQ(strGot, "x");
    }
}

TEST_F(Cable, WriteWithAZeroTimeoutSendsNothing)
{
    // 4 bytes at 115200 bits per second: the computed write time-out is 0 ms.
    EXPECT_EQ(m_A.Write("abcd", 0), 0);
    wxString strGot;
    EXPECT_EQ(m_B.Receive(strGot, true, 1, 150), SERIAL_ERROR_NO_DATA);
    // With time the same bytes go through.
    EXPECT_EQ(m_A.Write("abcd", 1000), 4);
    EXPECT_EQ(m_B.Receive(strGot, true, 4, 1000), 4);
    EXPECT_EQ(strGot, "abcd");
}

TEST_F(Cable, PurgeDiscardsWhatHasArrived)
{
    ASSERT_EQ(m_A.Write("0123456789", 1000), 10);
    // Wait until the bytes sit in COM6's driver queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    m_B.Purge();
    wxString strGot;
    EXPECT_EQ(m_B.Receive(strGot, true, 1, 150), SERIAL_ERROR_NO_DATA);

    // Without the purge the same wait delivers them: the purge, not the
    // wait, made the difference.
    ASSERT_EQ(m_A.Write("0123456789", 1000), 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_B.Receive(strGot, true, 10, 500), 10);
    EXPECT_EQ(strGot, "0123456789");
}

namespace {

// A port opened and configured the way SerialInterface::Open does it.
serial_platform::Port* OpenConfigured(const char* szDevice)
{
    int iErrno = 0;
    serial_platform::PortHolder holder;
    serial_platform::Port* pPort =
        serial_platform::OpenDevice(szDevice, serial_platform::OpenPurpose::Use, iErrno, holder);
    const serial_platform::LineSettings settings{115200, 8, serial_platform::Parity::None, 1};
    if (pPort && serial_platform::ApplyLineSettings(*pPort, settings, iErrno) &&
        serial_platform::CreateCompletionEvent(*pPort, iErrno) && serial_platform::SetImmediateTimeouts(*pPort, iErrno) &&
        serial_platform::SetBufferSizes(*pPort, 4096, 4096, iErrno))
    {
        serial_platform::Purge(*pPort);
        return pPort;
    }
    serial_platform::CloseDevice(pPort);
    return nullptr;
}

DWORD QueuedInDriver(const serial_platform::Port& port)
{
    DWORD dwErrors = 0;
    COMSTAT status{};
    return ClearCommError(serial_platform::NativeHandle(port), &dwErrors, &status) ? status.cbInQue : MAXDWORD;
}

// Sends the text from one end and waits (up to 5 s) until the other end's
// driver holds all of it.
bool SendAndWaitQueued(serial_platform::Port& from, serial_platform::Port& to, const std::string& str)
{
    const int64_t llDeadlineUs = serial_platform::MonotonicMicroseconds() + 5000000;
    size_t uiWritten = 0;
    int iErrno = 0;
    if (!serial_platform::WriteBytes(from, reinterpret_cast<const unsigned char*>(str.data()), str.size(),
                                     llDeadlineUs, uiWritten, iErrno) ||
        uiWritten != str.size())
        return false;
    while (QueuedInDriver(to) < str.size())
    {
        if (serial_platform::MonotonicMicroseconds() > llDeadlineUs)
            return false;
        Sleep(5);
    }
    return true;
}

// One call of ReadBytes: the byte it got as a string (empty for none).
std::string ReadOne(serial_platform::Port& port)
{
    unsigned char uc = 0;
    size_t uiGot = 0;
    int iErrno = 0;
    if (!serial_platform::ReadBytes(port, &uc, 1, serial_platform::MonotonicMicroseconds() + 1000000, uiGot,
                                    iErrno))
        return "error";
    return uiGot == 1 ? std::string(1, static_cast<char>(uc)) : std::string();
}

} // namespace

// The exchange takes a reply one byte a call. A driver read is costly (under
// Wine a round trip through its server each), so the first call takes
// everything the driver holds and the next calls hand it out, in order;
// a purge discards what was read ahead as it does the driver's bytes.
TEST(WindowsSerialRead, AReplyCostsOneDriverRead)
{
    serial_platform::Port* pA = OpenConfigured("\\\\.\\COM5");
    serial_platform::Port* pB = OpenConfigured("\\\\.\\COM6");
    ASSERT_NE(pA, nullptr);
    ASSERT_NE(pB, nullptr);

    ASSERT_TRUE(SendAndWaitQueued(*pB, *pA, "123456789"));
    std::string strGot = ReadOne(*pA);
    EXPECT_EQ(QueuedInDriver(*pA), 0u) << "the first read left bytes in the driver";
    for (int i = 0; i < 8; ++i)
        strGot += ReadOne(*pA);
    EXPECT_EQ(strGot, "123456789");
    EXPECT_EQ(ReadOne(*pA), "") << "nothing more has arrived";

    ASSERT_TRUE(SendAndWaitQueued(*pB, *pA, "ABC"));
    EXPECT_EQ(ReadOne(*pA), "A");
    serial_platform::Purge(*pA);
    EXPECT_EQ(ReadOne(*pA), "") << "the purge left bytes that had arrived before it";
    ASSERT_TRUE(SendAndWaitQueued(*pB, *pA, "XY"));
    strGot = ReadOne(*pA);
    strGot += ReadOne(*pA);
    EXPECT_EQ(strGot, "XY");

    serial_platform::CloseDevice(pA);
    serial_platform::CloseDevice(pB);
}

TEST(WindowsSerialPorts, EnumerationListsTheMappedPortsInNaturalOrder)
{
    SerialInterface port;
    ASSERT_EQ(port.EnumerateSerialPorts(true), 7u);
    EXPECT_EQ(port.GetSerialPortName(0), "COM3");
    EXPECT_EQ(port.GetSerialPortName(1), "COM5");
    EXPECT_EQ(port.GetSerialPortName(2), "COM6");
    EXPECT_EQ(port.GetSerialPortName(3), "COM7");
    EXPECT_EQ(port.GetSerialPortName(4), "COM8");
    EXPECT_EQ(port.GetSerialPortName(5), "COM9");
    EXPECT_EQ(port.GetSerialPortName(6), "COM12");
    EXPECT_EQ(port.GetSelectedSerialPortName(), "COM3");
    EXPECT_FALSE(port.IsOpen());
    // Every probed port was released: each opens again.
    for (const char* szPath : {"com3", "com5", "com6", "com7", "com8", "com9", "\\\\.\\com12"})
    {
        SerialInterface again;
        EXPECT_EQ(again.Open(szPath, 7, 1, 0, 0), SERIAL_OK) << szPath;
    }
    // A saved port that is not there does not select anything.
    EXPECT_FALSE(port.SelectSerialPortByName("COM10"));
    EXPECT_EQ(port.GetSelectedSerialPortIndex(), 0);
}

// Ports that come and go: with nothing changed, an update keeps the list and
// the selection and leaves every port closed; the watcher's hidden window
// thread starts and is joined again. (Wine sends no device-change message
// when its COM mapping changes, so a report itself cannot be shown here.)
TEST(WindowsSerialPorts, AnUpdateWithoutChangesKeepsTheListAndTheWatcherStartsAndStops)
{
    SerialInterface port;
    ASSERT_EQ(port.EnumerateSerialPorts(true), 7u);
    ASSERT_TRUE(port.SelectSerialPortByName("COM6"));
    EXPECT_EQ(port.UpdateSerialPorts(), 7u);
    std::vector<std::string> names;
    for (unsigned i = 0; i < port.GetNumberOfAvailableSerialPorts(); ++i)
        names.push_back(port.GetSerialPortName(i).utf8_string());
    EXPECT_EQ(names, (std::vector<std::string>{"COM3", "COM5", "COM6", "COM7", "COM8", "COM9", "COM12"}));
    EXPECT_EQ(port.GetSelectedSerialPortName(), "COM6");
    EXPECT_FALSE(port.IsOpen());

    PortWatcher watcher([] {});
    ASSERT_TRUE(watcher.Start()) << "no hidden window for the device-change messages";
    EXPECT_TRUE(watcher.IsRunning());
    watcher.Stop();
    EXPECT_FALSE(watcher.IsRunning());
}

TEST(WindowsSerialTiming, OneMillisecondSleepsLastAboutOneMillisecond)
{
    // With the default Windows timer tick (15.6 ms) each 1 ms sleep lasts
    // until the next tick; with the 1 ms timer resolution, which is held
    // while a port is open, about 1 ms. The median of 100 sleeps tells the
    // two apart on a busy machine as well: a sleep woken late there moves
    // the sum, not the median. (Wine sleeps about 1 ms either way.)
    SerialInterface port;
    ASSERT_EQ(port.Open(kPortA, 7, 1, 0, 0), SERIAL_OK);
    std::vector<std::chrono::steady_clock::duration> aSleeps;
    for (int i = 0; i < 100; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        SerialInterface::SleepMilliseconds(1);
        aSleeps.push_back(std::chrono::steady_clock::now() - start);
    }
    std::nth_element(aSleeps.begin(), aSleeps.begin() + 50, aSleeps.end());
    const auto median = std::chrono::duration_cast<std::chrono::microseconds>(aSleeps[50]);
    EXPECT_GE(median.count(), 500) << "a sleep that does not sleep";
    EXPECT_LT(median.count(), 8000) << "half the default tick";
}

// Last in this file: COM8 is gone for good once this has run. An adapter
// pulled out while a reply is awaited ends the wait at once, and the
// receive says that the port failed rather than that the line was silent.
TEST(WindowsSerialUnplug, AReceiveOnAPortThatWentAwayEndsAtOnce)
{
    SerialInterface port;
    ASSERT_EQ(port.Open(kUnpluggedPort, 7, 1, 0, 0), SERIAL_OK);
    ASSERT_EQ(port.Write("x", 1000), 1);   // the far end goes when this arrives
    wxString strGot;
    const long long llStart = NowMs();
    EXPECT_EQ(port.Receive(strGot, true, 1, 8000), SERIAL_ERROR_NO_DATA);
    EXPECT_LT(NowMs() - llStart, 4000) << "waited for the time-out on a port that is gone";
    EXPECT_NE(port.GetTransferFault(), SerialFault::None);
    // What Windows said about it goes with the fault.
    EXPECT_NE(port.GetTransferSystemError().ulCode, 0u);
    EXPECT_FALSE(port.GetTransferSystemError().strText.empty());
    EXPECT_TRUE(strGot.empty());
    port.Close(true);
    EXPECT_FALSE(port.IsOpen());
}
