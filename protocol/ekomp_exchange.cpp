// Request/reply transactions over the serial port. Runs on the device worker
// thread; the only way out to the window is wxQueueEvent, which is safe from
// any thread.
#include "protocol/ekomp_exchange.h"

#include "SerialInterface/serial_interface.h"
#include "common/trace.h"

#include <wx/event.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Whole seconds on a clock that wall-clock changes cannot move. The wait keeps
// whole-second granularity: a time-out of T seconds ends between T - 1 and T
// seconds after the start.
long MonotonicSeconds()
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

// Pointer values in the traces keep their historical 32-bit hex format.
unsigned TracePointer(const void* p)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

void ObserveFrame(EkompFrameObserver* pObserver, bool bSent, const uint8_t* pFrame, size_t uiLength)
{
    if (pObserver)
        pObserver->OnFrame(bSent, pFrame, uiLength);
}

// Receive one byte at a time, waiting at most this long for it.
const int RECEIVE_SLICE_MS = 125;

// A dead port's own text, with what the system said about it where it said
// more than the kind.
wxString PortStoppedText(const SystemError& system)
{
    const wxString strLine("The serial port stopped working; the cable or USB adapter was likely unplugged.");
    const std::string strSystem = DescribeSystemError(system);
    return strSystem.empty() ? strLine : strLine + "\n" + wxString::FromUTF8(strSystem);
}

// The line under a failure's own text when the serial port itself failed:
// to the user a dead port otherwise looks like a silent device. What the
// system said about it follows, where it said more than that.
wxString PortFailureLine(bool bPortFailed, const SystemError& system)
{
    return bPortFailed ? "\n" + PortStoppedText(system) : wxString();
}

// The most a transaction takes of what was waiting before its request: a
// device that never stops talking cannot keep it reading for longer.
const size_t kMostWaitingBytes = 1u << 20;

void ResetParser(EkompParser& parser)
{
    parser.ucState = parser.ucChecksum = parser.ucIndex = 0;
}

} // namespace

EkompExchange::EkompExchange(SerialInterface& serial, wxEvtHandler* pHandler, int iEventId)
    : m_Serial(serial), m_pHandler(pHandler), m_iEventId(iEventId)
{
}

EkompExchange::~EkompExchange()
{
    std::free(m_pUnasked);
}

long EkompExchange::LongestReplyWaitMs() const
{
    return m_lReplyTimeoutSeconds * 1000 + RECEIVE_SLICE_MS;
}

long EkompExchange::SendEkompMessage(uint16_t usTxOpCode, const uint8_t* pData, uint16_t usDataLength)
{
    U517_TRACE("SendEkompMessage([0x%04lx], 0x%04lx, %ld)", static_cast<unsigned long>(usTxOpCode),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pData)),
               static_cast<long>(usDataLength));

    const long lMessageLength = static_cast<long>(usDataLength) + EKOMP_OVERHEAD;
    long lResult;
    if (lMessageLength > EKOMP_MAX_MESSAGE_LENGTH)
    {
        lResult = EKOMP_SEND_TOO_LONG;
    }
    else
    {
        EkompMessage message;
        long lWritten = 0;
        // Only a null data pointer with data makes the build fail here; then
        // nothing is written and the result says so.
        if (BuildEkompMessage(EKOMP_ADDRESS_DEVICE, EKOMP_ADDRESS_HOST, usTxOpCode, pData,
                              usDataLength, message, false) != 0)
        {
            // One character per byte (ISO-8859-1), NUL bytes included.
            wxString strTx;
            strTx.reserve(static_cast<size_t>(lMessageLength));
            for (long i = 0; i < lMessageLength; ++i)
                strTx.append(1, wxUniChar(static_cast<unsigned>(message[i])));
            lWritten = m_Serial.Transmit(strTx, nullptr, nullptr, nullptr, 0, 1);
            if (lWritten > 0)
                ObserveFrame(m_pFrameObserver, true, message, static_cast<size_t>(std::min(lWritten, lMessageLength)));
        }
        lResult = lWritten == lMessageLength ? lMessageLength
                                             : lWritten - lMessageLength + EKOMP_SEND_SHORT_BASE;
    }

    U517_TRACE("SendEkompMessage() - returning %ld", lResult);
    return lResult;
}

uint8_t* EkompExchange::ReceiveForUs(EkompParser& parser, int iSliceMs)
{
    uint8_t* pResult = nullptr;
    uint8_t* pMessage = parser.pucMessage;
    wxString strRx;
    m_Serial.Receive(strRx, true, 1, iSliceMs);
    if (m_Serial.GetTransferFault() != SerialFault::None)
        m_bPortFailed = true;
    for (size_t i = 0; i < strRx.length() && !pResult; ++i)
    {
        const uint8_t ucByte = static_cast<uint8_t>(strRx[i].GetValue());
        // The rest of a message that began before the request had gone is
        // no part of the answer; its parser sees it first.
        if (m_UnaskedParser.ucState != 0 && FeedUnasked(ucByte))
            break;
        if (ReceiveEkompByte(ucByte, &parser) != EKOMP_RX_COMPLETE)
            continue;   // the parser has already dropped a broken message
        ObserveFrame(m_pFrameObserver, false, pMessage, EkompMessageLength(pMessage));
        if (EkompDestination(pMessage) == EKOMP_ADDRESS_HOST && EkompSource(pMessage) == EKOMP_ADDRESS_DEVICE)
        {
            const size_t uiLength = EkompMessageLength(pMessage);
            pResult = static_cast<uint8_t*>(std::malloc(uiLength));
            if (pResult)
                std::memcpy(pResult, pMessage, uiLength);
            // Without memory the message is lost and the wait goes on.
            std::memset(pMessage, 0, EKOMP_MAX_MESSAGE_LENGTH);
            ResetParser(parser);
        }
        else
        {
            U517_TRACE("Got a message not intended for us -- DST [%d] Opcode [0x%04x]",
                       static_cast<int>(EkompDestination(pMessage)),
                       static_cast<unsigned>(EkompOpcode(pMessage)));
        }
    }
    return pResult;
}

bool EkompExchange::FeedUnasked(uint8_t ucByte)
{
    if (ReceiveEkompByte(ucByte, &m_UnaskedParser) != EKOMP_RX_COMPLETE)
        return false;
    const uint8_t* pMessage = m_aucUnasked;
    const size_t uiLength = EkompMessageLength(pMessage);
    ObserveFrame(m_pFrameObserver, false, pMessage, uiLength);
    if (EkompDestination(pMessage) != EKOMP_ADDRESS_HOST || EkompSource(pMessage) != EKOMP_ADDRESS_DEVICE)
    {
        U517_TRACE("Got a message not intended for us -- DST [%d] Opcode [0x%04x]",
                   static_cast<int>(EkompDestination(pMessage)), static_cast<unsigned>(EkompOpcode(pMessage)));
        return false;
    }
    m_pUnasked = static_cast<uint8_t*>(std::malloc(uiLength));
    if (m_pUnasked)
        std::memcpy(m_pUnasked, pMessage, uiLength);
    return m_pUnasked != nullptr;
}

bool EkompExchange::TakeUnasked(size_t uiMax)
{
    std::vector<uint8_t> bytes;
    m_Serial.TakeInput(bytes, uiMax);
    for (const uint8_t ucByte : bytes)
        if (FeedUnasked(ucByte))
            return true;
    return false;
}

uint8_t* EkompExchange::GetNextEkompMessage(wxEvtHandler* pHandler, wxThreadEvent* pEvent,
                                            long lTimeoutSeconds)
{
    const long lStart = MonotonicSeconds();
    // A fresh parser each time: the tail of a message broken off in an earlier
    // wait is never joined to bytes of this one.
    EkompMessage message;
    std::memset(message, 0, sizeof message);
    EkompParser parser = {0, 0, 0, message};
    uint8_t* pResult = nullptr;

    U517_TRACE("GetNextEkompMessage(0x%04x, 0x%04x, %ld)", TracePointer(pHandler),
               TracePointer(pEvent), lTimeoutSeconds);

    // A port that stopped working (an adapter unplugged) will not bring a
    // reply: the wait ends there rather than at its time-out.
    m_bPortFailed = false;
    if (lTimeoutSeconds >= 1)
    {
        do
            pResult = ReceiveForUs(parser, RECEIVE_SLICE_MS);
        while (!pResult && !m_pUnasked && !m_bPortFailed && !IsStopRequested() &&
               MonotonicSeconds() - lStart < lTimeoutSeconds);
    }

    U517_TRACE("GetNextEkompMessage() - returning 0x%04x", TracePointer(pResult));
    return pResult;
}

int EkompExchange::SendAndGetEkompMessage(uint16_t usTxOpCode, const uint8_t* pData,
                                          uint16_t usDataLength, uint8_t** ppResponse,
                                          const wxString& strStatus, uint16_t usRxOpCode,
                                          int iProgress, long lExtra)
{
    wxThreadEvent event(wxEVT_THREAD, m_iEventId);
    event.SetString(strStatus);
    event.SetInt(iProgress);
    event.SetExtraLong(lExtra);
    U517_TRACE("SendAndGeEkompMessage(TxOpCode [0x%04x] 0x%04x, %ld, RxOpCode [0x%04x]",
               static_cast<unsigned>(usTxOpCode), TracePointer(pData),
               static_cast<long>(usDataLength), static_cast<unsigned>(usRxOpCode));

    int iResult;
    bool bFailed = true;
    if (!ppResponse)
    {
        event.SetString("Unexpected Error (Code: 1)");
        iResult = EKOMP_EXCHANGE_NO_HOLDER;
    }
    else if (!pData && usDataLength != 0)
    {
        event.SetString("Unexpected Error (Code: 2)");
        iResult = EKOMP_EXCHANGE_NO_DATA;
    }
    else if (IsStopRequested())
    {
        bFailed = false;
        iResult = EKOMP_EXCHANGE_STOPPED;
    }
    else
    {
        Post(event);   // the step event
        std::free(*ppResponse);
        *ppResponse = nullptr;
        std::free(m_pUnasked);
        m_pUnasked = nullptr;
        ResetParser(m_UnaskedParser);

        // The device speaks only when spoken to, so anything already waiting
        // is a late or repeated reply to an earlier request; left in place it
        // would be taken for the answer to this one and shift every later
        // reply by one. Where replies cannot be told apart, such a message
        // also means that the replies taken before may not have answered
        // their requests (see SetUnaskedRepliesFail).
        if (m_bUnaskedRepliesFail)
            TakeUnasked(kMostWaitingBytes);
        else
        {
            const size_t uiStale = m_Serial.DiscardInput();
            if (uiStale != 0)
                U517_TRACE("Discarded %lu stale bytes before the request", static_cast<unsigned long>(uiStale));
        }

        if (m_pUnasked)   // complete before the request: nothing is written
            iResult = EKOMP_EXCHANGE_OUT_OF_STEP;
        else
        {
            const auto writeStart = std::chrono::steady_clock::now();
            const long lSent = SendEkompMessage(usTxOpCode, pData, usDataLength);
            if (lSent < 1)
            {
                event.SetString(wxString::Format("Unexpected Error (Code: 5:%04x:%ld)",
                                                 static_cast<unsigned>(usTxOpCode), lSent) +
                                PortFailureLine(m_Serial.GetTransferFault() != SerialFault::None,
                                                m_Serial.GetTransferSystemError()));
                U517_TRACE("Error from SendEkompMessage() - returned %ld", lSent);
                iResult = EKOMP_EXCHANGE_SEND_FAILED;
            }
            // What arrived while the request was still leaving comes first;
            // then the wait, whose parser starts after it.
            else if (m_bUnaskedRepliesFail && TakeUnasked(m_Serial.GetInputBeforeSent()))
                iResult = EKOMP_EXCHANGE_OUT_OF_STEP;
            else
            {
                *ppResponse = GetNextEkompMessage(m_pHandler, &event, m_lReplyTimeoutSeconds);
                m_LastReplyTime = std::chrono::steady_clock::now() - writeStart;
                iResult = JudgeReply(*ppResponse, usTxOpCode, usRxOpCode, event, bFailed);
            }
        }
        if (m_pUnasked)
        {
            // The unasked message stays in the holder for the caller to look at.
            std::free(*ppResponse);
            *ppResponse = m_pUnasked;
            m_pUnasked = nullptr;
            const unsigned uiOpcode = EkompOpcode(*ppResponse);
            event.SetString(wxString::Format("Device Replies Out of Step (Code: 7:%04x)", uiOpcode));
            U517_TRACE("Got a reply nobody asked for [0x%04x]", uiOpcode);
            bFailed = true;
        }
    }

    if (bFailed)
        PostFailure(event);
    U517_TRACE("SendAndGetEkompMessage() - returning [%d]", iResult);
    return iResult;
}

int EkompExchange::JudgeReply(const uint8_t* pReply, uint16_t usTxOpCode, uint16_t usRxOpCode,
                              wxThreadEvent& event, bool& bFailed) const
{
    bFailed = true;
    if (m_pUnasked)
        return EKOMP_EXCHANGE_OUT_OF_STEP;   // began before the request had gone
    if (!pReply && IsStopRequested())
    {
        // Given up on, not failed: the caller says why.
        U517_TRACE("Stopped while waiting for the reply");
        bFailed = false;
        return EKOMP_EXCHANGE_STOPPED;
    }
    if (!pReply)
    {
        event.SetString(wxString::Format("No Response (Code: 4:%04x)", static_cast<unsigned>(usTxOpCode)) +
                        PortFailureLine(m_bPortFailed, m_Serial.GetTransferSystemError()));
        U517_TRACE("No response");
        return EKOMP_EXCHANGE_NO_REPLY;
    }
    if (usRxOpCode == 0)
    {
        bFailed = false;
        return EKOMP_EXCHANGE_ANY_REPLY;
    }
    if (EkompOpcode(pReply) == usRxOpCode)
    {
        bFailed = false;
        return EKOMP_EXCHANGE_EXPECTED_REPLY;
    }
    // The reply stays in the holder for the caller to look at.
    const unsigned uiOpcode = EkompOpcode(pReply);
    event.SetString(wxString::Format("Unexpected Response (Code: 3:%04x)", uiOpcode));
    U517_TRACE("Got unexpected response [0x%04x]", uiOpcode);
    return EKOMP_EXCHANGE_UNEXPECTED_REPLY;
}

bool EkompExchange::ExpectQuietLine(long lGuardMs, int iProgress, uint16_t* pusUnasked)
{
    U517_TRACE("ExpectQuietLine(%ld, %d)", lGuardMs, iProgress);
    EkompMessage message;
    std::memset(message, 0, sizeof message);
    EkompParser parser = {0, 0, 0, message};
    // With no request outstanding every message counts, whenever it began.
    ResetParser(m_UnaskedParser);
    m_bPortFailed = false;
    uint8_t* pUnasked = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lGuardMs);
    // At least one read: what is already waiting counts as well.
    do
    {
        const long long llLeftMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()).count();
        const long long llSliceMs = std::max(1LL, std::min<long long>(llLeftMs, RECEIVE_SLICE_MS));
        pUnasked = ReceiveForUs(parser, static_cast<int>(llSliceMs));
    } while (!pUnasked && !m_bPortFailed && std::chrono::steady_clock::now() < deadline);

    const bool bQuiet = !pUnasked && !m_bPortFailed;
    if (m_bPortFailed && !pUnasked)
    {
        // Like every other wait: a dead port brings nothing more.
        U517_TRACE("The serial port stopped working");
        wxThreadEvent event(wxEVT_THREAD, m_iEventId);
        event.SetString(PortStoppedText(m_Serial.GetTransferSystemError()));
        event.SetInt(iProgress);
        PostFailure(event);
    }
    else if (!bQuiet)
    {
        const unsigned uiOpcode = EkompOpcode(pUnasked);
        std::free(pUnasked);
        if (pusUnasked)
            *pusUnasked = static_cast<uint16_t>(uiOpcode);
        U517_TRACE("Got a reply nobody asked for [0x%04x]", uiOpcode);
        wxThreadEvent event(wxEVT_THREAD, m_iEventId);
        event.SetString(wxString::Format("Device Replies Out of Step (Code: 7:%04x)", uiOpcode));
        event.SetInt(iProgress);
        PostFailure(event);
    }
    U517_TRACE("ExpectQuietLine() - returning %d", bQuiet ? 1 : 0);
    return bQuiet;
}

int EkompExchange::ConfirmInStep(uint16_t usTxOpCode, uint16_t usRxOpCode, int iProgress, uint16_t* pusUnasked)
{
    U517_TRACE("ConfirmInStep(0x%04x, 0x%04x)", static_cast<unsigned>(usTxOpCode), static_cast<unsigned>(usRxOpCode));
    wxThreadEvent event(wxEVT_THREAD, m_iEventId);
    event.SetInt(iProgress);
    std::free(m_pUnasked);
    m_pUnasked = nullptr;
    ResetParser(m_UnaskedParser);
    m_bPortFailed = false;

    int iResult = EKOMP_EXCHANGE_EXPECTED_REPLY;
    if (!TakeUnasked(kMostWaitingBytes))
    {
        const long lSent = SendEkompMessage(usTxOpCode, nullptr, 0);
        if (lSent < 1)
        {
            event.SetString(wxString::Format("Unexpected Error (Code: 5:%04x:%ld)", static_cast<unsigned>(usTxOpCode),
                                             lSent) +
                            PortFailureLine(m_Serial.GetTransferFault() != SerialFault::None,
                                            m_Serial.GetTransferSystemError()));
            PostFailure(event);
            return EKOMP_EXCHANGE_SEND_FAILED;
        }
        if (!TakeUnasked(m_Serial.GetInputBeforeSent()))
        {
            EkompMessage message;
            std::memset(message, 0, sizeof message);
            EkompParser parser = {0, 0, 0, message};
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LongestReplyWaitMs());
            uint8_t* pReply = nullptr;
            do
                pReply = ReceiveForUs(parser, RECEIVE_SLICE_MS);
            while (!pReply && !m_pUnasked && !m_bPortFailed && std::chrono::steady_clock::now() < deadline);
            if (pReply && !m_pUnasked && EkompOpcode(pReply) != usRxOpCode)
                m_pUnasked = pReply;   // an answer owed to an earlier request
            else
                std::free(pReply);
            if (!m_pUnasked && m_bPortFailed)
            {
                U517_TRACE("The serial port stopped working");
                event.SetString(PortStoppedText(m_Serial.GetTransferSystemError()));
                PostFailure(event);
                return EKOMP_EXCHANGE_NO_REPLY;
            }
        }
    }
    if (m_pUnasked)
    {
        const unsigned uiOpcode = EkompOpcode(m_pUnasked);
        std::free(m_pUnasked);
        m_pUnasked = nullptr;
        if (pusUnasked)
            *pusUnasked = static_cast<uint16_t>(uiOpcode);
        U517_TRACE("Got a reply owed to an earlier request [0x%04x]", uiOpcode);
        event.SetString(wxString::Format("Device Replies Out of Step (Code: 7:%04x)", uiOpcode));
        PostFailure(event);
        iResult = EKOMP_EXCHANGE_OUT_OF_STEP;
    }
    U517_TRACE("ConfirmInStep() - returning %d", iResult);
    return iResult;
}

bool EkompExchange::IsStopRequested() const
{
    return m_pStop && m_pStop->IsStopRequested();
}

void EkompExchange::PostFailure(wxThreadEvent& event) const
{
    if (!m_strFailureDetail.empty())
        event.SetString(event.GetString() + "\n" + m_strFailureDetail);
    event.SetExtraLong(-1);
    Post(event);   // the failure event
}

void EkompExchange::Post(const wxThreadEvent& event) const
{
    if (m_pHandler)
        wxQueueEvent(m_pHandler, event.Clone());
}
