#include "cli/cli_fixture.h"

#include "cli/cli_frame_log.h"
#include "cli/cli_output.h"
#include "cli/cli_ports.h"
#include "protocol/ekomp.h"
#include "protocol/ekomp_exchange.h"

#include <chrono>
#include <cerrno>
#include <cstring>

namespace {

// How long a look waits for the first byte of a reply. A device answers
// the model number within a few milliseconds at 115200 bit/s (with a USB
// adapter's latency timer, some tens); a slow line starts its reply well
// within this too.
const auto kLookWait = std::chrono::milliseconds(200);
const auto kReplyTimeout = std::chrono::seconds(EKOMP_REPLY_TIMEOUT_SECONDS);
const int kReceiveSliceMs = 20;

} // namespace

bool FixturePort::Take(TakeFailure& failure)
{
    if (m_Serial.IsOpen())
        return true;
    failure = TakeFailure();
    const PortArgument port = ResolvePortArgument(m_strArgument, PortMap::Load());
    if (port.uiNumber == 0)
    {
        failure.strMessage = port.strError;
        failure.strReason = failure.strMessage;
        return false;
    }
    m_Serial.SelectSerialPortPath(SerialPortNumberToPath(port.uiNumber));
    m_Serial.HoldOpen(true);
    if (m_Serial.OpenSelectedSerialPort())
        return true;
    m_Serial.HoldOpen(false);
    // As a Read says it; a ports file that cannot be used resolves no
    // number, and that is the reason to give.
    const SerialPortProbeFailure& open = m_Serial.GetLastOpenFailure();
    const bool bPortsFile = open.strDevice.empty() && !m_Serial.GetPortsFileError().empty();
    failure.strReason = Utf8(bPortsFile ? m_Serial.GetPortsFileError() : SerialOpenFailureReason(open));
    failure.strMessage = "Failed to open serial port\n" +
                         (bPortsFile ? failure.strReason : Utf8(DescribeSerialOpenFailure(open)));
    failure.bHeld = !bPortsFile && (open.eFault == SerialFault::Busy || open.iErrno == EBUSY);
    return false;
}

FixturePort::Presence FixturePort::Look(uint16_t& usModel)
{
    // A late reply to an earlier look is no answer to this one.
    m_Serial.DiscardInput();
    EkompMessage request;
    const uint16_t usLength =
        BuildEkompMessage(EKOMP_ADDRESS_DEVICE, EKOMP_ADDRESS_HOST, EKO_GET_MODEL_NUMBER, nullptr, 0, request, true);
    wxString strRequest;
    for (uint16_t i = 0; i < usLength; ++i)
        strRequest.append(1, wxUniChar(static_cast<unsigned>(request[i])));
    PortFrameLog frames(ThisThreadsPort());
    const int iWritten = m_Serial.Write(strRequest, 0);
    if (iWritten > 0)
        frames.OnFrame(true, request, static_cast<size_t>(iWritten));
    if (m_Serial.GetTransferFault() != SerialFault::None)
        return Presence::PortFailed;
    if (iWritten != usLength)
        return Presence::Nobody;

    EkompMessage reply;
    EkompParser parser;
    std::memset(&parser, 0, sizeof parser);
    parser.pucMessage = reply;
    const CliClock::time_point start = CliClock::now();
    bool bHeard = false;
    while (CliClock::now() - start < (bHeard ? CliClock::duration(kReplyTimeout) : CliClock::duration(kLookWait)) &&
           !Interrupted())
    {
        wxString strByte;
        const int iGot = m_Serial.Receive(strByte, true, 1, kReceiveSliceMs);
        if (m_Serial.GetTransferFault() != SerialFault::None)
            return Presence::PortFailed;
        if (iGot <= 0 || strByte.empty())
            continue;
        bHeard = true;
        if (ParseEkompByte(static_cast<uint8_t>(strByte[0].GetValue()), &parser, true) != EKOMP_RX_COMPLETE)
            continue;
        frames.OnFrame(false, reply, EkompMessageLength(reply));
        if (EkompDestination(reply) == EKOMP_ADDRESS_HOST && EkompSource(reply) == EKOMP_ADDRESS_DEVICE &&
            EkompOpcode(reply) == EKO_MODEL_NUMBER && EkompDataLength(reply) >= 2)
        {
            usModel = static_cast<uint16_t>(EkompData(reply)[0] | (EkompData(reply)[1] << 8));
            return Presence::Answered;
        }
        std::memset(&parser, 0, sizeof parser);
        parser.pucMessage = reply;
    }
    return Presence::Nobody;
}
