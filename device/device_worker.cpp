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

// How long the line must stay quiet before the upload end and after its
// acknowledgement. Once a reply sent twice has slipped the replies one
// behind, the reply that shows it comes one device cycle after the last one
// taken: the time the device needs per block on this line, that is the line
// time of a block and its acknowledgement at the speed the line really runs
// plus the device's turnaround. The upload has just measured that cycle, so
// the guard follows a slow line or a slow device where a figure from the
// port's settings would not. Twice the mean cycle leaves room for one slower
// than the mean; 20 ms more cover the delivery delay of the operating system
// and of a USB adapter (an FTDI adapter holds short input up to 16 ms). A
// reply later than the reply time-out is lost to every transaction anyway.
long QuietGuardMs(std::chrono::steady_clock::duration blockPhase, unsigned uiBlocks)
{
    const long long llPhaseMs = std::chrono::duration_cast<std::chrono::milliseconds>(blockPhase).count();
    const long long llMeanMs = uiBlocks ? llPhaseMs / uiBlocks : 0;
    return static_cast<long>(std::min<long long>(2 * llMeanMs + 20, EKOMP_REPLY_TIMEOUT_SECONDS * 1000));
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
        if (!m_pSink)
        {
            delete pEvent;
            return;
        }
        if (auto* pThreadEvent = dynamic_cast<wxThreadEvent*>(pEvent))
            pThreadEvent->SetPayload(m_Outcome);
        m_pSink->QueueEvent(pEvent);
    }

private:
    wxEvtHandler* m_pSink;
    const DeviceOutcome& m_Outcome;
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
            SetEnd(eKind, eKind == DeviceOutcomeKind::UnexpectedReply ? EkompOpcode(m_pResponse)
                          : eKind == DeviceOutcomeKind::Stopped       ? 0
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

    // The line must stay quiet for lGuardMs around the upload end; a reply
    // nobody asked for puts the replies out of step.
    bool ExpectQuietLine(long lGuardMs)
    {
        uint16_t usUnasked = 0;
        if (m_Exchange.ExpectQuietLine(lGuardMs, 99, &usUnasked))
            return true;
        SetEnd(DeviceOutcomeKind::OutOfStep, usUnasked);
        return false;
    }

    bool IsStopRequested() const { return m_pStop && m_pStop->IsStopRequested(); }

    bool CheckDevice();
    bool ReadDeviceInfo(DeviceInfo& into);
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
                bDone = ReadDeviceInfo(*m_pIdentityBefore) && UploadFirmware();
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

    if (!Transact(EKO_GET_SERIAL_NUMBER, nullptr, 0, "Retrieving Serial Number...",
                  EKO_SERIAL_NUMBER, -1, SERIAL_NUMBER_LENGTH))
        return false;
    std::memcpy(into.m_szSerialNumber, EkompData(m_pResponse), SERIAL_NUMBER_LENGTH);
    into.m_szSerialNumber[SERIAL_NUMBER_LENGTH - 1] = '\0';
    into.m_bSerialNumberValid = true;
    U517_TRACE("Got Serial Number [%s]", into.m_szSerialNumber);
    return true;
}

bool DeviceOperation::UploadFirmware()
{
    // From here on a stop waits for the reply in progress, so that the
    // device is never left with a message whose answer nobody took.
    m_Exchange.SetStopRequest(nullptr);
    const uint16_t usBlocks = static_cast<uint16_t>(m_Image.m_ulBufferLength / FIRMWARE_UPLOAD_BLOCK);
    const uint8_t aucStart[4] = {
        static_cast<uint8_t>(m_Image.m_usCrc & 0xFF), static_cast<uint8_t>(m_Image.m_usCrc >> 8),
        static_cast<uint8_t>(usBlocks & 0xFF), static_cast<uint8_t>(usBlocks >> 8)};
    if (!Transact(EKO_SET_PROG_START, aucStart, sizeof aucStart, "Preparing to upload firmware...",
                  EKO_ACK, -1))
        return false;

    m_Outcome.m_uiBlocks = usBlocks;
    m_strStatus = "Uploading firmware...";
    Post(m_strStatus, 0, 0);

    int iProgress = -1;
    uint8_t aucBlock[4 + FIRMWARE_UPLOAD_BLOCK];
    const auto blocksStart = std::chrono::steady_clock::now();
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
        m_Outcome.m_uiBlocksAcknowledged = i + 1;
    }

    // A stop asked for during the last block ends here, before the upload end.
    bool bEnded = false;
    if (!IsStopRequested())
    {
        // Every acknowledgement looks the same, so a reply sent twice that
        // came after the input was cleared is taken for the next block's, and
        // every later one too: the upload end would be answered by the last
        // block's acknowledgement, whatever the device says to the end. A
        // quiet line before the end and after its acknowledgement shows that
        // the replies were taken in step.
        const long lGuardMs = QuietGuardMs(std::chrono::steady_clock::now() - blocksStart, usBlocks);
        m_Exchange.SetFailureDetail(UploadFailureDetail(usBlocks, usBlocks));
        bEnded = ExpectQuietLine(lGuardMs) && Transact(EKO_SET_PROG_END, nullptr, 0, wxString(), EKO_ACK, 99) &&
                 ExpectQuietLine(lGuardMs);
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
                                 const SerialStopRequest* pStop, DeviceInfo* pIdentityBefore)
{
    DeviceOperation operation(serial, image, info, pSink, iEventId, pStop, pIdentityBefore);
    return operation.Run(ucOperation);
}
