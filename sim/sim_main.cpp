// 517sim: a simulated model 517 device on a pseudo-terminal (or on a
// terminal given with --tty), for rehearsing an upload without hardware and
// as the peer of the program's tests.
//
// The program opens the port exclusively, so the simulator keeps only the
// master side: while nobody has the slave open, the master reads EIO (or
// polls HUP), which here just means "no peer right now".
#include "protocol/ekomp.h"
#include "sim/sim_device.h"
#include "sim/sim_options.h"
#include "sim/sim_ports.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_iStop = 0;
volatile std::sig_atomic_t g_iNextUnit = 0;

void OnStopSignal(int)
{
    g_iStop = 1;
}

void OnNextUnitSignal(int)
{
    g_iNextUnit = 1;
}

void Print(const std::string& strLine)
{
    std::fputs(strLine.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Hex(const uint8_t* pucBytes, size_t uiCount)
{
    static const char szDigits[] = "0123456789ABCDEF";
    std::string strText;
    for (size_t i = 0; i < uiCount; ++i)
    {
        if (i != 0)
            strText += ' ';
        strText += szDigits[pucBytes[i] >> 4];
        strText += szDigits[pucBytes[i] & 0x0F];
    }
    return strText;
}

// Sleeps in short pieces so that a stop signal is noticed; false when stopped.
bool SleepUntil(Clock::time_point due)
{
    while (!g_iStop)
    {
        const auto left = due - Clock::now();
        if (left <= Clock::duration::zero())
            return true;
        const auto piece = std::min<Clock::duration>(left, std::chrono::milliseconds(50));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(piece).count();
        timespec pause{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        nanosleep(&pause, nullptr);
    }
    return false;
}

// Opens a pseudo-terminal pair with both sides raw and returns the master,
// or -1 with the reason in strError.
int OpenPseudoTerminal(std::string& strSlavePath, std::string& strError)
{
    const int iMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char szName[128];
    if (iMaster < 0 || grantpt(iMaster) != 0 || unlockpt(iMaster) != 0 ||
        ptsname_r(iMaster, szName, sizeof szName) != 0)
    {
        strError = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        if (iMaster >= 0)
            close(iMaster);
        return -1;
    }
    strSlavePath = szName;
    termios settings{};
    if (tcgetattr(iMaster, &settings) == 0)
    {
        cfmakeraw(&settings);
        tcsetattr(iMaster, TCSANOW, &settings);
    }
    // The line discipline lives on the slave side: make it raw once, so that
    // nothing is echoed or translated even before the program configures it.
    const int iSlave = open(szName, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (iSlave >= 0)
    {
        if (tcgetattr(iSlave, &settings) == 0)
        {
            cfmakeraw(&settings);
            tcsetattr(iSlave, TCSANOW, &settings);
        }
        close(iSlave);
    }
    fcntl(iMaster, F_SETFL, fcntl(iMaster, F_GETFL) | O_NONBLOCK);
    return iMaster;
}

// Opens an existing terminal (the far end of a line that another program
// made: a virtual machine's pseudo-terminal, a USB gadget's device side)
// with raw bytes in both directions and no modem-line dependence, or -1 with
// the reason in strError.
int OpenExistingTerminal(const std::string& strPath, std::string& strError)
{
    const int iFd = open(strPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (iFd < 0)
    {
        strError = "cannot open " + strPath + ": " + std::strerror(errno);
        return -1;
    }
    termios settings{};
    if (tcgetattr(iFd, &settings) != 0)
    {
        strError = strPath + " is not a terminal: " + std::strerror(errno);
        close(iFd);
        return -1;
    }
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    tcsetattr(iFd, TCSANOW, &settings);
    return iFd;
}

class Simulator
{
public:
    Simulator(const SimOptions& options, int iMaster)
        : m_options(options), m_device(options), m_iMaster(iMaster)
    {
        m_parser.pucMessage = m_aucMessage;
    }

    // Serves until stopped or until a close fault ends the line.
    void Serve();
    int Master() const { return m_iMaster; }

private:
    // SIGUSR1: the unit is disconnected and, after the swap time, the next
    // one answers.
    void SwapUnit();
    // --tty: the terminal again, once it can be opened (it may be gone for a while).
    void Reopen();

private:
    // Sleeps until due like SleepUntil, writing on the way each copy of a
    // reply that falls due; false when stopped.
    bool Wait(Clock::time_point due);
    // Writes the copies of replies that are due by now.
    void SendDueCopies();
    bool HandleMessage(Clock::time_point firstByte);
    void Reply(uint32_t ulRequest, uint8_t ucDestination, const SimReply& reply, Clock::time_point received);
    std::vector<uint8_t> Message(uint8_t ucDestination, uint16_t usOpcode, const std::vector<uint8_t>& data) const;
    void Send(const std::vector<uint8_t>& bytes, Clock::time_point notBefore);
    bool WriteAll(const uint8_t* pucBytes, size_t uiCount);
    Clock::duration LineTime(size_t uiBytes) const;

    const SimOptions& m_options;
    SimDevice m_device;
    int m_iMaster;
    EkompMessage m_aucMessage = {};
    EkompParser m_parser = {};
    uint32_t m_ulRequests = 0;
    uint32_t m_ulNoise = 0x517;
    Clock::time_point m_firstByte;      // arrival of the current message's first byte
    Clock::time_point m_rxLineFree;
    Clock::time_point m_txLineFree;
    Clock::time_point m_silentUntil;    // restart or unit swap: nothing answers before
    bool m_bGone = false;               // the last unit has been disconnected
    // Replies to send again later (duplicate:MS), each when it is due.
    struct LaterCopy
    {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };
    std::vector<LaterCopy> m_laterCopies;
};

bool Simulator::Wait(Clock::time_point due)
{
    for (;;)
    {
        SendDueCopies();
        Clock::time_point until = due;
        for (const LaterCopy& copy : m_laterCopies)
            until = std::min(until, copy.due);
        if (!SleepUntil(until))
            return false;
        if (Clock::now() >= due)
        {
            SendDueCopies();
            return true;
        }
    }
}

void Simulator::SendDueCopies()
{
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < m_laterCopies.size();)
    {
        if (m_laterCopies[i].due > now)
        {
            ++i;
            continue;
        }
        const std::vector<uint8_t> bytes = std::move(m_laterCopies[i].bytes);
        m_laterCopies.erase(m_laterCopies.begin() + static_cast<long>(i));
        if (m_options.bLog)
            Print("tx duplicate, later: " + Hex(bytes.data(), bytes.size()));
        WriteAll(bytes.data(), bytes.size());
    }
}

void Simulator::SwapUnit()
{
    g_iNextUnit = 0;
    m_silentUntil = Clock::now() + std::chrono::milliseconds(m_options.ulSwapMs);
    if (m_device.NextUnit())
        Print("unit " + m_device.Serial() + " connected after " + std::to_string(m_options.ulSwapMs) + " ms");
    else
    {
        m_bGone = true;
        Print("last unit disconnected");
    }
}

void Simulator::Reopen()
{
    std::string strError;
    const int iFd = OpenExistingTerminal(m_options.strTty, strError);
    if (iFd < 0)
    {
        SleepUntil(Clock::now() + std::chrono::milliseconds(50));
        return;
    }
    close(m_iMaster);
    m_iMaster = iFd;
}

Clock::duration Simulator::LineTime(size_t uiBytes) const
{
    // 10 bits a byte: start bit, 8 data bits, stop bit.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<uint64_t>(uiBytes) * 10000000000ULL / m_options.ulBaud));
}

void Simulator::Serve()
{
    while (!g_iStop)
    {
        if (g_iNextUnit)
            SwapUnit();
        SendDueCopies();
        int iWaitMs = 50;
        for (const LaterCopy& copy : m_laterCopies)
            iWaitMs = std::min<int>(iWaitMs, static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(copy.due - Clock::now()).count() + 1)));
        pollfd wait{m_iMaster, POLLIN, 0};
        if (poll(&wait, 1, iWaitMs) <= 0)
            continue;
        uint8_t aucInput[512];
        const ssize_t iCount = read(m_iMaster, aucInput, sizeof aucInput);
        if (iCount <= 0)
        {
            if (iCount < 0 && errno == EINTR)
                continue;
            // Nobody has the port open (EIO/HUP): whatever was half received
            // is gone; look again shortly.
            if ((iCount < 0 && errno != EAGAIN) || (wait.revents & (POLLHUP | POLLERR)))
            {
                m_parser.ucState = m_parser.ucChecksum = m_parser.ucIndex = 0;
                SleepUntil(Clock::now() + std::chrono::milliseconds(5));
                // A terminal of its own (a gadget's device side) that was
                // hung up (the USB host went away) stays dead: open it anew.
                if (!m_options.strTty.empty())
                    Reopen();
            }
            continue;
        }
        const Clock::time_point arrival = Clock::now();
        for (ssize_t i = 0; i < iCount && !g_iStop; ++i)
        {
            const uint8_t ucStateBefore = m_parser.ucState;
            const int iResult = ParseEkompByte(aucInput[i], &m_parser, true);
            if (ucStateBefore == 0 && m_parser.ucState == 1)
                m_firstByte = arrival;
            if (iResult == EKOMP_RX_COMPLETE && !HandleMessage(m_firstByte))
                return;
        }
    }
}

// False when the line has been closed.
bool Simulator::HandleMessage(Clock::time_point firstByte)
{
    const uint8_t* pucMessage = m_aucMessage;
    const uint16_t usLength = EkompMessageLength(pucMessage);
    Clock::time_point received = Clock::now();
    if (m_options.ulBaud != 0)
    {
        // The line carries one byte after the other: this message began when
        // its first byte came in or when the previous one had passed,
        // whichever is later, and is complete a line time after that. Nothing
        // may answer it earlier; the wait itself is left to the reply, so
        // that one sleep covers both.
        const Clock::time_point start = std::max(firstByte, m_rxLineFree);
        m_rxLineFree = start + LineTime(usLength);
        received = m_rxLineFree;
    }

    const uint8_t ucDestination = EkompDestination(pucMessage);
    if (ucDestination != EKOMP_ADDRESS_DEVICE)
    {
        if (m_options.bLog)
            Print("rx for address " + std::to_string(ucDestination) + ", ignored: " + Hex(pucMessage, usLength));
        return true;
    }
    const uint32_t ulRequest = ++m_ulRequests;
    if (m_options.bLog)
        Print("rx #" + std::to_string(ulRequest) + ": " + Hex(pucMessage, usLength));

    for (const SimFault& fault : m_options.faults)
    {
        if (fault.mode == SimFaultMode::Close && fault.Hits(ulRequest))
        {
            if (!Wait(received))
                return true;
            close(m_iMaster);
            m_iMaster = -1;
            Print("line closed at request " + std::to_string(ulRequest));
            return false;
        }
    }

    if (m_bGone || received < m_silentUntil)
    {
        if (m_options.bLog)
            Print("no reply to #" + std::to_string(ulRequest) + ": " + (m_bGone ? "no unit connected" : "restarting"));
        return true;
    }
    const SimReply reply = m_device.Handle(EkompOpcode(pucMessage), EkompData(pucMessage),
                                           EkompDataLength(pucMessage));
    if (reply.bRestart)
        m_silentUntil = received + std::chrono::milliseconds(m_options.ulRestartMs);
    if (!reply.strNote.empty())
        Print(reply.strNote);
    if (!reply.bAnswer)
    {
        if (m_options.bLog)
            Print("no reply to #" + std::to_string(ulRequest) + ": " + reply.strIgnored);
        return true;
    }
    Reply(ulRequest, EkompSource(pucMessage), reply, received);
    return true;
}

void Simulator::Reply(uint32_t ulRequest, uint8_t ucDestination, const SimReply& reply,
                      Clock::time_point received)
{
    uint16_t usOpcode = reply.usOpcode;
    uint32_t ulDelay = 0;
    for (const SimFault& fault : m_options.faults)
    {
        if (!fault.Hits(ulRequest))
            continue;
        if (fault.mode == SimFaultMode::Silent)
        {
            if (m_options.bLog)
                Print("fault: no reply to #" + std::to_string(ulRequest));
            return;
        }
        if (fault.mode == SimFaultMode::Delay)
            ulDelay += fault.ulArgument;
        if (fault.mode == SimFaultMode::Opcode)
            usOpcode = static_cast<uint16_t>(fault.ulArgument);
    }

    const std::vector<uint8_t> answer = Message(ucDestination, usOpcode, reply.data);
    std::vector<uint8_t> out;
    for (const SimFault& fault : m_options.faults)
    {
        if (!fault.Hits(ulRequest))
            continue;
        std::vector<uint8_t> extra;
        const char* pszWhat = "";
        if (fault.mode == SimFaultMode::Noise)
        {
            // No 0x1E: noise must not look like the start of a message, or
            // it would swallow the reply's own start bytes.
            while (extra.size() < fault.ulArgument)
            {
                m_ulNoise = m_ulNoise * 1103515245u + 12345u;
                const uint8_t ucByte = static_cast<uint8_t>(m_ulNoise >> 16);
                if (ucByte != EKOMP_START_BYTE)
                    extra.push_back(ucByte);
            }
            pszWhat = "noise";
        }
        else if (fault.mode == SimFaultMode::Foreign)
        {
            extra = Message(static_cast<uint8_t>(fault.ulArgument), usOpcode, reply.data);
            pszWhat = "foreign";
        }
        else if (fault.mode == SimFaultMode::BadSum)
        {
            extra = answer;
            extra.back() ^= 0x5A;
            pszWhat = "bad checksum";
        }
        else
            continue;
        if (m_options.bLog)
            Print(std::string("tx ") + pszWhat + ": " + Hex(extra.data(), extra.size()));
        out.insert(out.end(), extra.begin(), extra.end());
    }
    if (m_options.bLog)
        Print("tx: " + Hex(answer.data(), answer.size()));
    out.insert(out.end(), answer.begin(), answer.end());
    std::vector<uint32_t> laterCopiesMs;
    for (const SimFault& fault : m_options.faults)
    {
        if (fault.mode != SimFaultMode::Duplicate || !fault.Hits(ulRequest))
            continue;
        if (fault.ulArgument != 0)
        {
            laterCopiesMs.push_back(fault.ulArgument);
            continue;
        }
        if (m_options.bLog)
            Print("tx duplicate: " + Hex(answer.data(), answer.size()));
        out.insert(out.end(), answer.begin(), answer.end());
    }
    Send(out, received + std::chrono::milliseconds(ulDelay));
    // A copy later: it starts that long after the reply has gone, and the
    // device answers whatever comes in the meantime.
    for (uint32_t ulMs : laterCopiesMs)
        m_laterCopies.push_back({Clock::now() + std::chrono::milliseconds(ulMs) +
                                     (m_options.ulBaud != 0 ? LineTime(answer.size()) : Clock::duration::zero()),
                                 answer});
}

std::vector<uint8_t> Simulator::Message(uint8_t ucDestination, uint16_t usOpcode,
                                        const std::vector<uint8_t>& data) const
{
    EkompMessage aucMessage;
    // Unvalidated, so that a fault may send an opcode the protocol does not know.
    const uint16_t usLength = BuildEkompMessage(ucDestination, EKOMP_ADDRESS_DEVICE, usOpcode, data.data(),
                                                static_cast<uint16_t>(data.size()), aucMessage, false);
    return std::vector<uint8_t>(aucMessage, aucMessage + usLength);
}

void Simulator::Send(const std::vector<uint8_t>& bytes, Clock::time_point notBefore)
{
    if (m_options.ulReplyDelayMs != 0)
    {
        // A USB adapter gathers what crosses the line and passes a short
        // packet on only when its latency timer fires: the reply still takes
        // its line time, then reaches the program whole, that much later.
        // Every reply is far below the adapter's 62-byte packet, which would
        // go at once.
        Clock::time_point lineEnd = std::max(notBefore, Clock::now());
        if (m_options.ulBaud != 0)
        {
            lineEnd = std::max(lineEnd, m_txLineFree) + LineTime(bytes.size());
            m_txLineFree = lineEnd;
        }
        if (Wait(lineEnd + std::chrono::milliseconds(m_options.ulReplyDelayMs)))
            WriteAll(bytes.data(), bytes.size());
        return;
    }
    if (m_options.ulBaud == 0)
    {
        if (Wait(notBefore))
            WriteAll(bytes.data(), bytes.size());
        return;
    }
    // Hand the bytes over in pieces of about a millisecond of line time, each
    // when its last byte would have arrived at the far end.
    const size_t uiPiece = std::max<size_t>(1, m_options.ulBaud / 10000);
    const Clock::time_point start = std::max({notBefore, Clock::now(), m_txLineFree});
    m_txLineFree = start + LineTime(bytes.size());
    for (size_t uiDone = 0; uiDone < bytes.size();)
    {
        const size_t uiCount = std::min(uiPiece, bytes.size() - uiDone);
        // A copy due meanwhile goes before the reply, never into it.
        const Clock::time_point due = start + LineTime(uiDone + uiCount);
        if (!(uiDone == 0 ? Wait(due) : SleepUntil(due)) || !WriteAll(bytes.data() + uiDone, uiCount))
            return;
        uiDone += uiCount;
    }
}

// False when the bytes cannot go out: nobody holds the port, or stopped.
bool Simulator::WriteAll(const uint8_t* pucBytes, size_t uiCount)
{
    while (uiCount > 0 && !g_iStop)
    {
        const ssize_t iWritten = write(m_iMaster, pucBytes, uiCount);
        if (iWritten > 0)
        {
            pucBytes += iWritten;
            uiCount -= static_cast<size_t>(iWritten);
            continue;
        }
        if (iWritten < 0 && errno == EINTR)
            continue;
        if (iWritten < 0 && errno == EAGAIN)
        {
            pollfd wait{m_iMaster, POLLOUT, 0};
            poll(&wait, 1, 50);
            continue;
        }
        if (m_options.bLog)
            Print(std::string("reply dropped: ") + std::strerror(errno));
        return false;
    }
    return uiCount == 0;
}

} // namespace

int main(int argc, char** argv)
{
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = OnNextUnitSignal;
    sigaction(SIGUSR1, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // Line pacing sleeps to the due time of each piece; the default timer
    // slack (50 us) would add to every one of them.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

    SimOptions options;
    std::string strError;
    switch (ParseSimOptions(argc, argv, options, strError))
    {
    case SIM_PARSE_HELP:
        std::fputs(SimUsage(), stdout);
        return 0;
    case SIM_PARSE_ERROR:
        std::fprintf(stderr, "517sim: %s\nTry '517sim --help' for the options.\n", strError.c_str());
        return 2;
    case SIM_PARSE_RUN:
        break;
    }

    std::string strDevicePath = options.strTty;
    const int iMaster = options.strTty.empty() ? OpenPseudoTerminal(strDevicePath, strError)
                                               : OpenExistingTerminal(options.strTty, strError);
    if (iMaster < 0)
    {
        std::fprintf(stderr, "517sim: %s\n", strError.c_str());
        return 1;
    }
    std::string strProblem;
    if (options.uiCom != 0 && !PinSimPort(options.uiCom, strDevicePath, strError, strProblem))
    {
        std::fprintf(stderr, "517sim: cannot pin COM%u: %s\n", options.uiCom, strError.c_str());
        close(iMaster);
        return 1;
    }
    if (!strProblem.empty())
        std::fprintf(stderr, "517sim: warning: COM%u is pinned, but %s\n", options.uiCom, strProblem.c_str());
    Print(strDevicePath);

    Simulator simulator(options, iMaster);
    simulator.Serve();

    if (simulator.Master() >= 0)
        close(simulator.Master());
    if (options.uiCom != 0 && !UnpinSimPort(options.uiCom, strDevicePath, strError))
        std::fprintf(stderr, "517sim: cannot remove the pin of COM%u: %s\n", options.uiCom, strError.c_str());
    return 0;
}
