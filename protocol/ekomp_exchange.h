// Request/reply transactions with the device over the serial port: send one
// EKOMP request, wait up to a time-out for the one reply addressed to us, and
// keep an event handler (the main window) informed through thread events.
#ifndef U517_PROTOCOL_EKOMP_EXCHANGE_H
#define U517_PROTOCOL_EKOMP_EXCHANGE_H

#include "ekomp.h"
#include <wx/string.h>
#include <chrono>
#include <cstdint>

class SerialInterface;
class SerialStopRequest;
class wxEvtHandler;
class wxThreadEvent;

// Seconds a transaction waits for its reply.
enum { EKOMP_REPLY_TIMEOUT_SECONDS = 3 };

// Results of SendEkompMessage besides the byte count N + 9: EKOMP_SEND_TOO_LONG
// when N + 9 exceeds 256 (nothing written); otherwise, when the write fell
// short, (bytes written) - (N + 9) + EKOMP_SEND_SHORT_BASE, e.g. -1009 when
// nothing of a 9-byte request went out.
enum : long
{
    EKOMP_SEND_TOO_LONG = -999,
    EKOMP_SEND_SHORT_BASE = -1000,
};

// Results of SendAndGetEkompMessage. Only EKOMP_EXCHANGE_EXPECTED_REPLY means
// the transaction did what was asked; every other value except
// EKOMP_EXCHANGE_ANY_REPLY is accompanied by a failure event.
enum EkompExchangeResult : int
{
    EKOMP_EXCHANGE_EXPECTED_REPLY = 2,   // reply with usRxOpCode
    EKOMP_EXCHANGE_ANY_REPLY = 1,        // usRxOpCode 0: any reply accepted (no failure event)
    EKOMP_EXCHANGE_UNEXPECTED_REPLY = 1, // another opcode; the reply stays in *ppResponse
    EKOMP_EXCHANGE_NO_REPLY = 0,         // nothing for us within the time-out
    EKOMP_EXCHANGE_SEND_FAILED = -1,     // SendEkompMessage returned below 1
    EKOMP_EXCHANGE_NO_DATA = -2,         // pData null with usDataLength not 0
    EKOMP_EXCHANGE_NO_HOLDER = -3,       // ppResponse null; nothing sent
    EKOMP_EXCHANGE_STOPPED = -4,         // the stop request ended the wait (no failure event)
    EKOMP_EXCHANGE_OUT_OF_STEP = -5,     // a message nobody asked for; it stays in *ppResponse
};

// Sees every frame an exchange writes (as far as it went out) and every
// well-formed frame it receives, whatever its address: the feed of a
// protocol log. Called on the exchange's thread.
class EkompFrameObserver
{
public:
    virtual ~EkompFrameObserver() = default;
    virtual void OnFrame(bool bSent, const uint8_t* pFrame, size_t uiLength) = 0;
};

class EkompExchange
{
public:
    // Events are posted to pHandler with type wxEVT_THREAD and identifier iEventId.
    EkompExchange(SerialInterface& serial, wxEvtHandler* pHandler, int iEventId);
    ~EkompExchange();
    EkompExchange(const EkompExchange&) = delete;
    EkompExchange& operator=(const EkompExchange&) = delete;

    // The observer of this exchange's frames; null (the default) for none,
    // and then an exchange only tests a pointer. Each port's exchange has its
    // own, so that the frames of ports served at once stay apart.
    void SetFrameObserver(EkompFrameObserver* pObserver) { m_pFrameObserver = pObserver; }

    // Writes one request (destination device, source host); see EKOMP_SEND_*.
    // A null pData with a non-zero length writes nothing (a short write).
    long SendEkompMessage(uint16_t usTxOpCode, const uint8_t* pData, uint16_t usDataLength);
    // Returns a malloc'd copy of the next well-formed message from the device
    // to us within lTimeoutSeconds (whole seconds on a monotonic clock), or
    // null; below 1 second returns null at once. pHandler and pEvent are only
    // traced.
    uint8_t* GetNextEkompMessage(wxEvtHandler* pHandler, wxThreadEvent* pEvent, long lTimeoutSeconds);
    // One transaction; *ppResponse is freed before sending and receives the
    // reply (null included). Posts the step event, and a failure event with
    // extra long -1 for every failure. Returns an EkompExchangeResult.
    int SendAndGetEkompMessage(uint16_t usTxOpCode, const uint8_t* pData, uint16_t usDataLength,
                               uint8_t** ppResponse, const wxString& strStatus,
                               uint16_t usRxOpCode, int iProgress, long lExtra);

    // While set (an upload, where every acknowledgement looks alike), a
    // transaction takes nothing from the device for its answer that began to
    // arrive before the request had gone: the device speaks only when spoken
    // to, so such a message was asked for by nobody (a reply sent twice, or
    // one that came late), and the replies taken before cannot be trusted to
    // answer the requests they were taken for. That is a message already
    // complete before the request is written (then nothing is written), one
    // counted among the input while the request was still leaving this
    // computer (SerialInterface::GetInputBeforeSent), and one whose first
    // bytes were among those and that completes later. The transaction fails
    // with "Device Replies Out of Step (Code: 7:%04x)" and that message's
    // opcode, and the message stays in the holder. Bytes that form no such
    // message (noise) are dropped and do not count, and the reply itself is
    // read by a parser of its own that starts after them. Off (a Read: each
    // reply has an opcode of its own), what arrived before a request is
    // dropped unseen.
    void SetUnaskedRepliesFail(bool bFail) { m_bUnaskedRepliesFail = bFail; }

    // From just before the request of the last transaction was written to
    // when its reply was taken.
    std::chrono::steady_clock::duration GetLastReplyTime() const { return m_LastReplyTime; }
    // The longest a transaction waits for its reply, in milliseconds: the
    // reply time-out, which counts whole seconds, and the last read.
    long LongestReplyWaitMs() const;

    // Waits lGuardMs for the line to stay free of messages from the device to
    // us, with no request outstanding. The device speaks only when spoken to,
    // so a message now is a reply nobody asked for (one sent twice, or one
    // that came late), and the replies taken before cannot be trusted to
    // answer the requests they were taken for. Then posts a failure event
    // "Device Replies Out of Step (Code: 7:%04x)" with the message's opcode
    // and iProgress, and returns false; *pusUnasked, when given, receives
    // that opcode. Bytes that form no such message (noise, a glitch of a
    // restarting device) are dropped and do not count. A port that stops
    // working ends the wait at once: a failure event that says so, and false
    // with the port's transfer fault set.
    bool ExpectQuietLine(long lGuardMs, int iProgress, uint16_t* pusUnasked = nullptr);

    // After a run of requests whose replies cannot be told apart, shows that
    // the last reply taken answered the last request: sends usTxOpCode, whose
    // reply usRxOpCode no earlier request could have brought. If the replies
    // were taken one or more behind, the answers still owed arrive before it
    // (the device answers in order). True when usRxOpCode is the first
    // message from the device, or when nothing comes for the longest a reply
    // may take (LongestReplyWaitMs; a device that restarts answers nothing,
    // and any reply still owed would have come by then). Any other message
    // first, complete before the request or begun while it was leaving
    // included: a failure event "Device Replies Out of Step (Code: 7:%04x)"
    // and EKOMP_EXCHANGE_OUT_OF_STEP, with that opcode in *pusUnasked. A port
    // that stops working ends the wait at once with a failure event that says
    // so (EKOMP_EXCHANGE_NO_REPLY, the port's transfer fault set); a request
    // that does not go out, EKOMP_EXCHANGE_SEND_FAILED. No step event.
    int ConfirmInStep(uint16_t usTxOpCode, uint16_t usRxOpCode, int iProgress, uint16_t* pusUnasked);

    // Lines that follow the text of every failure event, after a line break,
    // until set again; empty for none. The caller knows what a
    // failure means at its point of the operation, the exchange does not.
    void SetFailureDetail(const wxString& strDetail) { m_strFailureDetail = strDetail; }

    // While set, a wait for a reply ends as soon as pStop answers true, and
    // a transaction asked for after that sends nothing: the caller has given
    // up on the reply. Null (the default) waits the whole time-out.
    void SetStopRequest(const SerialStopRequest* pStop) { m_pStop = pStop; }

    // For tests: the reply time-out used by SendAndGetEkompMessage.
    void SetReplyTimeoutSeconds(long lSeconds) { m_lReplyTimeoutSeconds = lSeconds; }

private:
    void Post(const wxThreadEvent& event) const;
    bool IsStopRequested() const;
    // Appends the failure detail, marks the event as a failure and posts it.
    void PostFailure(wxThreadEvent& event) const;
    // One read of at most iSliceMs fed to the parser; returns a heap copy of
    // a completed message from the device to us, or null. The byte goes to
    // the parser of an unasked message first while that one is in a message.
    uint8_t* ReceiveForUs(EkompParser& parser, int iSliceMs);
    // The result of a transaction whose wait gave pReply (null: none);
    // sets the failure text on event, and bFailed.
    int JudgeReply(const uint8_t* pReply, uint16_t usTxOpCode, uint16_t usRxOpCode, wxThreadEvent& event,
                   bool& bFailed) const;
    // Feeds one byte to the parser of an unasked message; true when that
    // completed one from the device to us (then m_pUnasked holds it).
    bool FeedUnasked(uint8_t ucByte);
    // Takes up to uiMax of the bytes that are waiting and feeds them to the
    // parser of an unasked message; true as FeedUnasked.
    bool TakeUnasked(size_t uiMax);

    SerialInterface& m_Serial;
    wxEvtHandler* m_pHandler;
    int m_iEventId;
    EkompFrameObserver* m_pFrameObserver = nullptr;
    long m_lReplyTimeoutSeconds = EKOMP_REPLY_TIMEOUT_SECONDS;
    wxString m_strFailureDetail;
    const SerialStopRequest* m_pStop = nullptr;
    bool m_bPortFailed = false;   // the last wait for a reply ended on a port failure
    bool m_bUnaskedRepliesFail = false;
    // A message that began before the request had gone, and the first one of
    // them from the device to us once complete (a heap copy).
    EkompMessage m_aucUnasked = {};
    EkompParser m_UnaskedParser = {0, 0, 0, m_aucUnasked};
    uint8_t* m_pUnasked = nullptr;
    std::chrono::steady_clock::duration m_LastReplyTime{};
};

#endif
