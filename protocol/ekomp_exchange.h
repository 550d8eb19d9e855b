// Request/reply transactions with the device over the serial port: send one
// EKOMP request, wait up to a time-out for the one reply addressed to us, and
// keep an event handler (the main window) informed through thread events.
#ifndef U517_PROTOCOL_EKOMP_EXCHANGE_H
#define U517_PROTOCOL_EKOMP_EXCHANGE_H

#include "ekomp.h"
#include <wx/string.h>
#include <cstdint>

class SerialInterface;
class wxEvtHandler;
class wxThreadEvent;

// Seconds a transaction waits for its reply.
enum { EKOMP_REPLY_TIMEOUT_SECONDS = 3 };

class EkompExchange
{
public:
    // Events are posted to pHandler with type wxEVT_THREAD and identifier iEventId.
    EkompExchange(SerialInterface& serial, wxEvtHandler* pHandler, int iEventId);

    long SendEkompMessage(uint16_t usTxOpCode, const uint8_t* pData, uint16_t usDataLength);
    // Returns a malloc'd copy of the next message from the device to us, or null.
    uint8_t* GetNextEkompMessage(wxEvtHandler* pHandler, wxThreadEvent* pEvent, long lTimeoutSeconds);
    // One transaction; *ppResponse is freed before sending and receives the reply.
    int SendAndGetEkompMessage(uint16_t usTxOpCode, const uint8_t* pData, uint16_t usDataLength,
                               uint8_t** ppResponse, const wxString& strStatus,
                               uint16_t usRxOpCode, int iProgress, long lExtra);

    // For tests: the reply time-out used by SendAndGetEkompMessage.
    void SetReplyTimeoutSeconds(long lSeconds) { m_lReplyTimeoutSeconds = lSeconds; }

private:
    SerialInterface& m_Serial;
    wxEvtHandler* m_pHandler;
    int m_iEventId;
    long m_lReplyTimeoutSeconds = EKOMP_REPLY_TIMEOUT_SECONDS;
};

#endif
