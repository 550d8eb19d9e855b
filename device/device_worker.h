// The body of a device operation, run on the worker thread: open the port,
// check that a 517 answers, read its identity or upload the firmware image,
// close the port, and report every step as thread events.
#ifndef U517_DEVICE_WORKER_H
#define U517_DEVICE_WORKER_H

#include <wx/string.h>

#include <cstdint>

class EkompFrameObserver;
class SerialInterface;
class SerialStopRequest;
struct FirmwareImage;
class wxEvtHandler;
class wxThreadEvent;

enum : uint8_t
{
    OPERATION_NONE = 0,
    OPERATION_READ_DEVICE_INFO = 1,
    OPERATION_UPLOAD_FIRMWARE = 3,
};

enum : uint16_t { DEVICE_MODEL_517 = 517 };

struct DeviceInfo
{
    uint16_t m_usModelNumber;
    bool m_bModelNumberValid;
    uint8_t m_ucVersionMajor;
    uint8_t m_ucVersionMinor;
    uint8_t m_ucVersionBuild;
    bool m_bVersionValid;
    char m_szSerialNumber[10];
    bool m_bSerialNumberValid;
};

void ClearDeviceInfo(DeviceInfo& info);

// How an operation ended, for programs that act on it. The texts of the
// events are for people and may be reworded; this may not.
enum class DeviceOutcomeKind : uint8_t
{
    Running,          // not ended yet: every event but the final one
    Succeeded,
    PortNotOpened,
    NotA517,          // a device answered with another model number
    NoResponse,       // a request got no reply within the time-out
    UnexpectedReply,  // a reply with another opcode than the one expected
    InvalidReply,     // a reply too short for the fields read from it
    SendFailed,       // a request did not go out whole
    OutOfStep,        // during the upload, a reply nobody asked for (sent twice, or late)
    Stopped,          // the stop request ended the operation (an upload between two messages)
    PortFailed,       // the serial port stopped working (the adapter was unplugged)
};

struct DeviceOutcome
{
    DeviceOutcomeKind m_eKind = DeviceOutcomeKind::Running;
    // The opcode the failure's text names: the reply's for an unexpected,
    // invalid or unasked reply, the request's for no response or a failed
    // send; 0 otherwise.
    uint16_t m_usOpcode = 0;
    // Blocks of the upload, 0 until the device accepted the upload's start,
    // and how many of them the device had acknowledged.
    unsigned m_uiBlocks = 0;
    unsigned m_uiBlocksAcknowledged = 0;

    bool operator==(const DeviceOutcome& o) const
    {
        return m_eKind == o.m_eKind && m_usOpcode == o.m_usOpcode && m_uiBlocks == o.m_uiBlocks &&
               m_uiBlocksAcknowledged == o.m_uiBlocksAcknowledged;
    }
};

// Runs one operation and returns how it ended. Events go to pSink as
// wxEVT_THREAD with identifier iEventId; each carries as its payload
// (GetPayload<DeviceOutcome>()) the outcome as it stood when it was posted,
// so the final event carries the result. pStop (517cli's, and the window's
// when a termination signal arrives) is asked before the upload start, each
// upload block and the upload end: when it answers true the upload ends
// there, between two messages, as a failed one (final event with the last
// block's text and progress, flag 0; kind Stopped; m_uiBlocks 0 when nothing
// was written to the device). Before the upload starts (the device check and
// a Read) it also ends the wait for a reply at once: nothing is lost by
// giving up on an identity, and a silent device would hold the stop up for
// the whole time-out. No failure event is posted for a stop.
//
// pIdentityBefore asks an upload to read the device's firmware version and
// serial number after the device check and before the upload starts, into
// *pIdentityBefore with the model number, so that the service record names
// the unit and the firmware it had. Those two reads are best effort (a boot
// loader may answer only the device check and the upload): one that goes
// unanswered, is refused or comes back too short is left out without a
// failure event, its valid flag (m_bVersionValid, m_bSerialNumberValid)
// stays clear, and the upload goes on; the outcome says nothing about it. A
// caller that needs the identity before anything is written (to refuse
// another unit) looks at those flags from its stop request, which is asked
// right before the upload start. info stays as an upload leaves it (the
// model number only): what the window shows after an upload is never the
// version the device no longer has.
//
// pFrames, when given, sees every frame of the operation's exchange (a
// protocol trace of this one port).
DeviceOutcome RunDeviceOperation(SerialInterface& serial, const FirmwareImage& image, uint8_t ucOperation,
                                 DeviceInfo& info, wxEvtHandler* pSink, int iEventId,
                                 const SerialStopRequest* pStop = nullptr, DeviceInfo* pIdentityBefore = nullptr,
                                 EkompFrameObserver* pFrames = nullptr);

// The message of a failed operation, as the window shows it and every record
// keeps it: the text of its first failure event (extra long -1), or "There
// was an unexpected error" when it posted none or one without a text.
class DeviceFailureMessage
{
public:
    void Take(const wxThreadEvent& event);
    const wxString& Text() const { return m_strText; }

private:
    bool m_bSeen = false;
    wxString m_strText = "There was an unexpected error";
};

#endif
