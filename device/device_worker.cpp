#include "device/device_worker.h"

#include "SerialInterface/serial_interface.h"
#include "common/trace.h"
#include "firmware/firmware_image.h"
#include "protocol/ekomp_exchange.h"

#include <wx/event.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

void ClearDeviceInfo(DeviceInfo& info)
{
    std::memset(&info, 0, sizeof info);
}

namespace {

// Reply data the worker reads, in bytes: a reply shorter than that is as
// useless as no reply, and reading it would run past the message.
enum : uint16_t
{
    MODEL_NUMBER_LENGTH = 2,
    VERSION_LENGTH = 3,
    SERIAL_NUMBER_LENGTH = 10,
};

// Below the failure text of a transaction of the block transfer or the
// upload end: how far the upload came and what the technician does next. The
// device takes the new firmware only with its acknowledgement of the end.
wxString UploadFailureDetail(unsigned uiAcknowledged, unsigned uiBlocks)
{
    return wxString::Format("The device had acknowledged %u of %u blocks and did not confirm "
                            "the new firmware.\n"
                            "Check the cable and the device's power, then repeat the upload.",
                            uiAcknowledged, uiBlocks);
}

// The replies around the upload end cannot be told apart: every block, and
// the end, is answered with the same acknowledgement. A reply the device
// sent twice, or one that came late, and that arrived after the next request
// had gone, looks exactly like that request's answer; from then on every
// reply taken is the previous request's, and the upload end would be
// answered by the last block's acknowledgement whatever the device says to
// the end.
//
// After the end's acknowledgement the upload therefore asks for the model
// number, whose reply nothing before could have brought: the device answers
// in order, so replies taken behind show as the end's own answer (or a
// refusal) arriving first. That holds however long the device takes for
// the end, at the cost of one short transaction. A device that restarts
// after the end answers nothing; then the longest a reply may take passes
// with the line quiet, which shows the same.
//
// Before the end, the line must also stay quiet for a while, so that a
// shift seen there never lets the end reach the device: one behind, the
// time the upload measures from a request to the reply taken for it is the
// time the device took for the request before, and the slow replies of this
// upload bound how long the last block's true acknowledgement may still
// take. The margin covers the delivery delay of the operating system and of
// a USB adapter (an FTDI adapter holds short input up to 16 ms). No guard is
// longer than a transaction would have waited for its reply, and its margin.
enum : long
{
    GUARD_MARGIN_MS = 20,
};

long GuardMs(std::chrono::steady_clock::duration wait, long lLongestReplyWaitMs, long lMarginMs)
{
    const long long llMs = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    return static_cast<long>(std::min<long long>(llMs, lLongestReplyWaitMs) + lMarginMs);
}

// The slow end of the reply times of an upload: the slowest but for the
// slowest hundredth. A reply or two in a long upload that this computer
// took late (busy elsewhere) would otherwise set the guard; the device's
// own slow replies (a flash page written every few blocks) are more than
// that and count. A short upload counts its slowest reply.
std::chrono::steady_clock::duration SlowReply(std::vector<std::chrono::steady_clock::duration> replies)
{
    if (replies.empty())
        return std::chrono::steady_clock::duration::zero();
    const size_t uiRank = replies.size() - 1 - replies.size() / 100;
    std::nth_element(replies.begin(), replies.begin() + static_cast<long>(uiRank), replies.end());
    return replies[uiRank];
}

// Every event of a run passes here, the exchange's as well as the worker's,
// and leaves with the outcome as it stands then. It runs on the worker
// thread, where the outcome is written, so the payload needs no lock.
class OutcomeStamp : public wxEvtHandler
{
public:
    OutcomeStamp(wxEvtHandler* pSink, const DeviceOutcome& outcome) : m_pSink(pSink), m_Outcome(outcome) {}

    void QueueEvent(wxEvent* pEvent) override
    {
        std::unique_ptr<wxEvent> owned(pEvent);
        auto* pThreadEvent = dynamic_cast<wxThreadEvent*>(pEvent);
        if (pThreadEvent)
            pThreadEvent->SetPayload(m_Outcome);
        if (m_bHoldFailures && pThreadEvent && pThreadEvent->GetExtraLong() == -1)
            m_pHeld = std::move(owned);
        else if (m_pSink)
            m_pSink->QueueEvent(owned.release());
    }

    // While set, a failure event is kept back (the last one) instead of
    // passed on: a step that may fail without failing the run.
    void HoldFailures(bool bHold)
    {
        m_bHoldFailures = bHold;
        m_pHeld.reset();
    }
    // Passes on the failure kept back, after all: the step's failure ends the run.
    void PassHeldFailure()
    {
        if (m_pHeld && m_pSink)
            m_pSink->QueueEvent(m_pHeld.release());
        m_pHeld.reset();
    }

private:
    wxEvtHandler* m_pSink;
    const DeviceOutcome& m_Outcome;
    bool m_bHoldFailures = false;
    std::unique_ptr<wxEvent> m_pHeld;
};

// The kind of a transaction that did not end with the expected reply. The
// worker always names the reply it expects, so any other reply is unexpected.
// A request or reply that a driver error cut short is the port's fault, not
// the device's: the adapter has gone, and no retry will reach the device.
DeviceOutcomeKind KindOfFailedTransaction(int iResult, bool bPortFailed)
{
    switch (iResult)
    {
    case EKOMP_EXCHANGE_STOPPED: return DeviceOutcomeKind::Stopped;
    case EKOMP_EXCHANGE_UNEXPECTED_REPLY: return DeviceOutcomeKind::UnexpectedReply;
    case EKOMP_EXCHANGE_OUT_OF_STEP: return DeviceOutcomeKind::OutOfStep;
    case EKOMP_EXCHANGE_NO_REPLY:
        return bPortFailed ? DeviceOutcomeKind::PortFailed : DeviceOutcomeKind::NoResponse;
    default:   // the request did not go out whole, or not at all
        return bPortFailed ? DeviceOutcomeKind::PortFailed : DeviceOutcomeKind::SendFailed;
    }
}

class DeviceOperation
{
public:
    DeviceOperation(SerialInterface& serial, const FirmwareImage& image, DeviceInfo& info,
                    wxEvtHandler* pSink, int iEventId, const SerialStopRequest* pStop, DeviceInfo* pIdentityBefore)
        : m_Serial(serial), m_Image(image), m_Info(info), m_pIdentityBefore(pIdentityBefore), m_pStop(pStop),
          m_Stamp(pSink, m_Outcome),
          m_Event(wxEVT_THREAD, iEventId), m_Exchange(serial, &m_Stamp, iEventId)
    {
        m_Event.SetInt(-1);
        m_Event.SetExtraLong(0);
    }

    void ObserveFrames(EkompFrameObserver* pFrames) { m_Exchange.SetFrameObserver(pFrames); }
    DeviceOutcome Run(uint8_t ucOperation);

private:
    void Post(const wxString& strText, int iProgress, long lExtra)
    {
        m_Event.SetString(strText);
        m_Event.SetInt(iProgress);
        m_Event.SetExtraLong(lExtra);
        wxQueueEvent(&m_Stamp, m_Event.Clone());
    }

    // How the run ends. Set once nothing but the final event is left to
    // post, so every event before it says the run goes on.
    void SetEnd(DeviceOutcomeKind eKind, uint16_t usOpcode = 0)
    {
        m_Outcome.m_eKind = eKind;
        m_Outcome.m_usOpcode = usOpcode;
    }

    // One transaction that must be answered with usRxOpCode carrying at least
    // usMinimumData bytes. A reply that is too short gets a failure event of
    // its own, since the exchange counted it as good.
    bool Transact(uint16_t usTxOpCode, const uint8_t* pData, uint16_t usDataLength,
                  const wxString& strStatus, uint16_t usRxOpCode, int iProgress,
                  uint16_t usMinimumData = 0)
    {
        const int iResult = m_Exchange.SendAndGetEkompMessage(usTxOpCode, pData, usDataLength, &m_pResponse,
                                                              strStatus, usRxOpCode, iProgress, 0);
        if (iResult != EKOMP_EXCHANGE_EXPECTED_REPLY)
        {
            const DeviceOutcomeKind eKind =
                KindOfFailedTransaction(iResult, m_Serial.GetTransferFault() != SerialFault::None);
            const bool bReplyNamed = eKind == DeviceOutcomeKind::UnexpectedReply || eKind == DeviceOutcomeKind::OutOfStep;
            SetEnd(eKind, bReplyNamed                            ? EkompOpcode(m_pResponse)
                          : eKind == DeviceOutcomeKind::Stopped ? 0
                                                                : usTxOpCode);
            return false;
        }
        if (EkompDataLength(m_pResponse) < usMinimumData)
        {
            U517_TRACE("Reply [0x%04x] too short: %u data bytes", EkompOpcode(m_pResponse),
                       static_cast<unsigned>(EkompDataLength(m_pResponse)));
            Post(wxString::Format("Invalid Response (Code: 6:%04x)", EkompOpcode(m_pResponse)),
                 iProgress, -1);
            SetEnd(DeviceOutcomeKind::InvalidReply, EkompOpcode(m_pResponse));
            return false;
        }
        return true;
    }

    // The line must stay quiet for lGuardMs before the upload end; a reply
    // nobody asked for puts the replies out of step.
    bool ExpectQuietLine(long lGuardMs)
    {
        U517_TRACE("Quiet line for %ld ms", lGuardMs);
        uint16_t usUnasked = 0;
        if (m_Exchange.ExpectQuietLine(lGuardMs, 99, &usUnasked))
            return true;
        if (m_Serial.GetTransferFault() != SerialFault::None)
            SetEnd(DeviceOutcomeKind::PortFailed);
        else
            SetEnd(DeviceOutcomeKind::OutOfStep, usUnasked);
        return false;
    }

    // After the upload end: the model number must be the next thing the
    // device says (see GuardMs).
    bool ConfirmInStep()
    {
        uint16_t usUnasked = 0;
        const int iResult = m_Exchange.ConfirmInStep(EKO_GET_MODEL_NUMBER, EKO_MODEL_NUMBER, 99, &usUnasked);
        if (iResult == EKOMP_EXCHANGE_EXPECTED_REPLY)
            return true;
        const DeviceOutcomeKind eKind =
            KindOfFailedTransaction(iResult, m_Serial.GetTransferFault() != SerialFault::None);
        SetEnd(eKind, eKind == DeviceOutcomeKind::OutOfStep ? usUnasked : static_cast<uint16_t>(EKO_GET_MODEL_NUMBER));
        return false;
    }

    bool IsStopRequested() const { return m_pStop && m_pStop->IsStopRequested(); }

    bool CheckDevice();
    bool ReadDeviceInfo(DeviceInfo& into);
    bool ReadVersion(DeviceInfo& into);
    bool ReadSerialNumber(DeviceInfo& into);
    bool ReadIdentityBeforeUpload(DeviceInfo& into);
    bool UploadFirmware();

    SerialInterface& m_Serial;
    const FirmwareImage& m_Image;
    DeviceInfo& m_Info;
    DeviceInfo* m_pIdentityBefore;
    const SerialStopRequest* m_pStop;
    DeviceOutcome m_Outcome;
    OutcomeStamp m_Stamp;
    wxThreadEvent m_Event;
    EkompExchange m_Exchange;
    uint8_t* m_pResponse = nullptr;
    wxString m_strStatus;
    int m_iFinalProgress = -1;
    long m_lFinalFlag = 0;
};

DeviceOutcome DeviceOperation::Run(uint8_t ucOperation)
{
    Post("Opening Serial Port...", -1, 0);

    if (!m_Serial.OpenSelectedSerialPort())
    {
        // The first line stays the plain message; the second says which port
        // and why, naming the program that holds it where that is known.
        const SerialPortProbeFailure& failure = m_Serial.GetLastOpenFailure();
        // A ports file that cannot be used resolves no number: that is the
        // reason to give, not the number without a device.
        const bool bPortsFile = failure.strDevice.empty() && !m_Serial.GetPortsFileError().empty();
        m_strStatus = "Failed to open serial port\n" +
                      (bPortsFile ? m_Serial.GetPortsFileError() : DescribeSerialOpenFailure(failure));
        U517_TRACE("%s", m_strStatus);
        m_iFinalProgress = 0;
        m_lFinalFlag = -1;
        SetEnd(DeviceOutcomeKind::PortNotOpened);
    }
    else
    {
        U517_TRACE("Opened serial port");
        m_Serial.Purge();
        m_Exchange.SetStopRequest(m_pStop);

        if (CheckDevice())
        {
            bool bDone = true;
            if (ucOperation == OPERATION_READ_DEVICE_INFO)
                bDone = ReadDeviceInfo(m_Info);
            else if (ucOperation == OPERATION_UPLOAD_FIRMWARE && m_pIdentityBefore)
            {
                *m_pIdentityBefore = m_Info;   // the model number
                bDone = ReadIdentityBeforeUpload(*m_pIdentityBefore) && UploadFirmware();
            }
            else if (ucOperation == OPERATION_UPLOAD_FIRMWARE)
                bDone = UploadFirmware();
            if (bDone)
            {
                m_iFinalProgress = 100;
                m_lFinalFlag = 0;
                SetEnd(DeviceOutcomeKind::Succeeded);
            }
        }

        std::free(m_pResponse);
        m_pResponse = nullptr;
        m_Serial.Close(true);
        U517_TRACE("Closed serial port");
    }

    Post(m_strStatus, m_iFinalProgress, m_lFinalFlag);
    return m_Outcome;
}

bool DeviceOperation::CheckDevice()
{
    if (!Transact(EKO_GET_MODEL_NUMBER, nullptr, 0, "Checking for Ulvenor 517...",
                  EKO_MODEL_NUMBER, -1, MODEL_NUMBER_LENGTH))
        return false;   // final progress -1, flag 0

    const uint8_t* pData = EkompData(m_pResponse);
    m_Info.m_usModelNumber = static_cast<uint16_t>(pData[0] | (pData[1] << 8));
    m_Info.m_bModelNumberValid = true;
    U517_TRACE("Got Model Number [%lu]", static_cast<unsigned long>(m_Info.m_usModelNumber));

    if (m_Info.m_usModelNumber != DEVICE_MODEL_517)
    {
        m_strStatus = "The device is not an Ulvenor 517";
        U517_TRACE("%s", m_strStatus);
        m_iFinalProgress = -1;
        m_lFinalFlag = -1;
        SetEnd(DeviceOutcomeKind::NotA517);
        return false;
    }
    return true;
}

bool DeviceOperation::ReadDeviceInfo(DeviceInfo& into)
{
    return ReadVersion(into) && ReadSerialNumber(into);
}

bool DeviceOperation::ReadVersion(DeviceInfo& into)
{
    if (!Transact(EKO_GET_FIRMWARE_VERSION, nullptr, 0, "Retrieving Firmware Version...",
                  EKO_FIRMWARE_VERSION, -1, VERSION_LENGTH))
        return false;
    const uint8_t* pData = EkompData(m_pResponse);
    into.m_ucVersionMajor = pData[0];
    into.m_ucVersionMinor = pData[1];
    into.m_ucVersionBuild = pData[2];
    into.m_bVersionValid = true;
    U517_TRACE("Got Version Information [%02d.%02d-%02d]", into.m_ucVersionMajor,
               into.m_ucVersionMinor, into.m_ucVersionBuild);
    return true;
}

bool DeviceOperation::ReadSerialNumber(DeviceInfo& into)
{
    if (!Transact(EKO_GET_SERIAL_NUMBER, nullptr, 0, "Retrieving Serial Number...",
                  EKO_SERIAL_NUMBER, -1, SERIAL_NUMBER_LENGTH))
        return false;
    std::memcpy(into.m_szSerialNumber, EkompData(m_pResponse), SERIAL_NUMBER_LENGTH);
    into.m_szSerialNumber[SERIAL_NUMBER_LENGTH - 1] = '\0';
    into.m_bSerialNumberValid = true;
    U517_TRACE("Got Serial Number [%s]", into.m_szSerialNumber);
    return true;
}

// The identity an upload names its unit by is read on the way only: a unit
// whose application firmware is broken may have only its boot loader
// answering, which knows the device check and the upload alone, and such a
// unit is the one that most needs the upload. A version or serial number
// that goes unanswered, is refused or comes back unusable is left out (its
// valid flag stays clear) and the upload goes on; a port that stopped
// working, a request that did not go out and a stop end the run as anywhere
// else. A late answer to a read left out can only come once the upload has
// begun, where nothing is taken for a reply that began before its request
// (SetUnaskedRepliesFail).
bool DeviceOperation::ReadIdentityBeforeUpload(DeviceInfo& into)
{
    for (bool (DeviceOperation::*pfnRead)(DeviceInfo&) :
         {&DeviceOperation::ReadVersion, &DeviceOperation::ReadSerialNumber})
    {
        m_Stamp.HoldFailures(true);
        const bool bRead = (this->*pfnRead)(into);
        const DeviceOutcomeKind eKind = m_Outcome.m_eKind;
        if (!bRead && (eKind == DeviceOutcomeKind::NoResponse || eKind == DeviceOutcomeKind::UnexpectedReply ||
                       eKind == DeviceOutcomeKind::InvalidReply))
        {
            U517_TRACE("Identity left out, the upload goes on");
            SetEnd(DeviceOutcomeKind::Running);
        }
        else if (!bRead)
            m_Stamp.PassHeldFailure();
        m_Stamp.HoldFailures(false);
        if (m_Outcome.m_eKind != DeviceOutcomeKind::Running)
            return false;
    }
    return true;
}

bool DeviceOperation::UploadFirmware()
{
    // Nothing has been written to the device yet: a stop asked for during
    // the reads before leaves it untouched.
    if (IsStopRequested())
    {
        SetEnd(DeviceOutcomeKind::Stopped);
        return false;
    }
    // From here on a stop waits for the reply in progress, so that the
    // device is never left with a message whose answer nobody took.
    m_Exchange.SetStopRequest(nullptr);
    m_Exchange.SetUnaskedRepliesFail(true);
    const uint16_t usBlocks = static_cast<uint16_t>(m_Image.m_ulBufferLength / FIRMWARE_UPLOAD_BLOCK);
    const uint8_t aucStart[4] = {
        static_cast<uint8_t>(m_Image.m_usCrc & 0xFF), static_cast<uint8_t>(m_Image.m_usCrc >> 8),
        static_cast<uint8_t>(usBlocks & 0xFF), static_cast<uint8_t>(usBlocks >> 8)};
    if (!Transact(EKO_SET_PROG_START, aucStart, sizeof aucStart, "Preparing to upload firmware...",
                  EKO_ACK, -1))
        return false;
    // The reply times of the upload, for the guards around its end.
    std::vector<std::chrono::steady_clock::duration> replies{m_Exchange.GetLastReplyTime()};
    replies.reserve(usBlocks + 1u);

    m_Outcome.m_uiBlocks = usBlocks;
    m_strStatus = "Uploading firmware...";
    Post(m_strStatus, 0, 0);

    int iProgress = -1;
    uint8_t aucBlock[4 + FIRMWARE_UPLOAD_BLOCK];
    for (uint32_t i = 0; i < usBlocks; ++i)
    {
        if (IsStopRequested())
        {
            m_iFinalProgress = iProgress;
            m_lFinalFlag = 0;
            SetEnd(DeviceOutcomeKind::Stopped);
            return false;
        }
        iProgress = static_cast<int>(static_cast<double>(i) / usBlocks * 100);
        m_strStatus = wxString::Format("Uploading firmware... %u of %u", i + 1,
                                       static_cast<unsigned>(usBlocks));
        const uint32_t ulOffset = i * FIRMWARE_UPLOAD_BLOCK;
        aucBlock[0] = static_cast<uint8_t>(ulOffset);
        aucBlock[1] = static_cast<uint8_t>(ulOffset >> 8);
        aucBlock[2] = static_cast<uint8_t>(ulOffset >> 16);
        aucBlock[3] = static_cast<uint8_t>(ulOffset >> 24);
        std::memcpy(aucBlock + 4, m_Image.m_pucBuffer + ulOffset, FIRMWARE_UPLOAD_BLOCK);
        U517_TRACE("EKO_SET_PROG_FLASH - block number [%ld]", static_cast<long>(i));
        m_Exchange.SetFailureDetail(UploadFailureDetail(i, usBlocks));
        if (!Transact(EKO_SET_PROG_FLASH, aucBlock, sizeof aucBlock, m_strStatus, EKO_ACK, iProgress))
        {
            m_iFinalProgress = iProgress;
            m_lFinalFlag = 0;
            return false;
        }
        replies.push_back(m_Exchange.GetLastReplyTime());
        m_Outcome.m_uiBlocksAcknowledged = i + 1;
    }

    // A stop asked for during the last block ends here, before the upload end.
    bool bEnded = false;
    if (!IsStopRequested())
    {
        // A quiet line before the end, and the model number as the next
        // reply after its acknowledgement, show that the replies were taken
        // in step (see GuardMs).
        m_Exchange.SetFailureDetail(UploadFailureDetail(usBlocks, usBlocks));
        bEnded = ExpectQuietLine(GuardMs(SlowReply(std::move(replies)), m_Exchange.LongestReplyWaitMs(),
                                         GUARD_MARGIN_MS)) &&
                 Transact(EKO_SET_PROG_END, nullptr, 0, wxString(), EKO_ACK, 99) && ConfirmInStep();
        m_Exchange.SetFailureDetail(wxString());
    }
    else
        SetEnd(DeviceOutcomeKind::Stopped);
    if (!bEnded)
    {
        m_iFinalProgress = iProgress;
        m_lFinalFlag = 0;
        return false;
    }
    return true;
}

} // namespace

DeviceOutcome RunDeviceOperation(SerialInterface& serial, const FirmwareImage& image, uint8_t ucOperation,
                                 DeviceInfo& info, wxEvtHandler* pSink, int iEventId,
                                 const SerialStopRequest* pStop, DeviceInfo* pIdentityBefore,
                                 EkompFrameObserver* pFrames)
{
    DeviceOperation operation(serial, image, info, pSink, iEventId, pStop, pIdentityBefore);
    operation.ObserveFrames(pFrames);
    return operation.Run(ucOperation);
}

void DeviceFailureMessage::Take(const wxThreadEvent& event)
{
    if (m_bSeen || event.GetExtraLong() != -1)
        return;
    m_bSeen = true;
    if (!event.GetString().empty())
        m_strText = event.GetString();
}
