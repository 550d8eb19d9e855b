// The window's side of a device operation: start the worker under an
// application-modal progress dialog, follow its events, report the outcome.
#include "app/wx517UtilityMain.h"

#include "SerialInterface/adapter_latency.h"
#include "common/timing_trace.h"
#include "device/operation_record.h"
#include "record/service_record.h"

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/richmsgdlg.h>
#include <wx/stattext.h>
#include <wx/utils.h>

namespace {

struct OperationSettings
{
    const char* pszTitle;
    const char* pszNoThread;
    const char* pszNotRun;
    const char* pszNoDialog;
    uint8_t ucOperation;
};

const OperationSettings READ_SETTINGS = {
    "Reading Device Information", "Read Device: Error 1", "Read Device: Error 2",
    "Read Device: Error 3", OPERATION_READ_DEVICE_INFO};
const OperationSettings UPLOAD_SETTINGS = {
    "Upload Firmware Image", "Upload Firmware: Error (Code: 1)", "Upload Firmware: Error (Code: 2)",
    "Upload Firmware: Error (Code: 3)", OPERATION_UPLOAD_FIRMWARE};

const char kUploadSuccess[] = "Successfully Uploaded Firmware Image.";

void ShowMessage(const wxString& strText, const wxString& strCaption = "Message")
{
    wxMessageBox(strText, strCaption, wxOK | wxCENTRE);
}

// Passes the worker's events on to the window, noting the message of a
// failure for a close that cannot wait for the window to show it.
class WorkerEventWatch : public wxEvtHandler
{
public:
    explicit WorkerEventWatch(wxEvtHandler* pWindow) : m_pWindow(pWindow) {}

    void QueueEvent(wxEvent* pEvent) override
    {
        if (auto* pThreadEvent = dynamic_cast<wxThreadEvent*>(pEvent))
            m_Failure.Take(*pThreadEvent);
        m_pWindow->QueueEvent(pEvent);
    }

    DeviceFailureMessage m_Failure;

private:
    wxEvtHandler* m_pWindow;
};

} // namespace

void wx517UtilityFrame::OnDeviceOperation(wxCommandEvent& event)
{
    // A running operation keeps its operation code and its image: the worker
    // reads both, and a code reset here would turn a Read whose thread has not
    // yet started into a bare device check (and lose an upload's success
    // message).
    if (m_pProgressDialog)
        return;
    U517_TIMING("window: device command %d", event.GetId());

    wxString strFailure;
    m_ucOperation = OPERATION_NONE;

    if (event.GetId() == ID_MENU_READ)
    {
        StartOperation(false, strFailure);
    }
    else if (event.GetId() == ID_MENU_UPLOAD)
    {
        if (!SelectFirmwareFile())
        {
            ClearFirmwareImage();
            return;
        }
        wxRichMessageDialog dialog(this, "Successfully loaded firmware image:", "Upload Firmware",
                                   wxOK | wxCANCEL | wxCANCEL_DEFAULT);
        dialog.SetOKLabel(" Upload to Device ");
        dialog.SetExtendedMessage(FormatFirmwareConfirmation(m_FirmwareImage));
        if (dialog.ShowModal() != wxID_OK)
            return;
        StartOperation(true, strFailure);
    }
    else
    {
        strFailure = "Unknown operation";
    }

    if (!strFailure.empty())
        ShowMessage(strFailure);
}

void wx517UtilityFrame::StartOperation(bool bUpload, wxString& strFailure)
{
    const OperationSettings& settings = bUpload ? UPLOAD_SETTINGS : READ_SETTINGS;
    if (m_pProgressDialog)
        return;

    // A slow USB adapter is worth one message per port and run, before the
    // first operation on it: not a box for every Read.
    const std::string strAdvice =
        TakeAdapterLatencyNotice(m_SerialInterface.GetSelectedSerialPortName().utf8_string());
    if (!strAdvice.empty())
        wxMessageBox(wxString::FromUTF8(strAdvice), "USB Serial Adapter", wxOK | wxCENTRE | wxICON_INFORMATION);

    // The previous worker has posted its last event by now; join it rather
    // than let the thread helper kill it when the next thread is created.
    WaitForWorker();
    if (CreateThread(wxTHREAD_JOINABLE) != wxTHREAD_NO_ERROR)
    {
        strFailure = settings.pszNoThread;
        return;
    }

    // Showing the progress dialog lets events through: a port change that
    // comes now waits for the operation like any other.
    m_bStartingOperation = true;
    m_pProgressDialog = new wxGenericProgressDialog(settings.pszTitle, "Establishing Communications...", 100,
                                                    this, wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    m_bStartingOperation = false;
    if (!m_pProgressDialog)
    {
        strFailure = settings.pszNoDialog;
        FollowDeferredPortChange();
        return;
    }

    ClearDeviceInfo(m_DeviceInfo);
    ClearDeviceInfo(m_IdentityBefore);
    ClearDeviceInfoDisplay();
    EnableDeviceMenuItems(false);
    m_ucOperation = settings.ucOperation;
    m_WorkerStop.Set(false);
    m_WorkerOutcome = DeviceOutcome();
    m_strWorkerFailure.clear();

    if (GetThread()->Run() != wxTHREAD_NO_ERROR)
    {
        EnableDeviceMenuItems(true);
        m_pProgressDialog->Destroy();
        m_pProgressDialog = nullptr;
        strFailure = settings.pszNotRun;
        FollowDeferredPortChange();
        return;
    }
    m_bWorkerStarted = true;
    m_bOutcomePending = true;
    U517_TIMING("window: worker running");
}

void wx517UtilityFrame::WaitForWorker()
{
    u517_timing::Span span(m_bWorkerStarted ? "window: worker joined" : nullptr);
    if (m_bWorkerStarted && GetThread())
        GetThread()->Wait();
    m_bWorkerStarted = false;
}

void wx517UtilityFrame::OnThreadEvent(wxThreadEvent& event)
{
    if (m_bClosing)
        return;
    wxString strText = event.GetString();
    const int iProgress = event.GetInt();
    const long lOutcome = event.GetExtraLong();
    U517_TIMING("window: worker event %d %ld \"%s\"", iProgress, lOutcome, strText.utf8_str().data());

    if (iProgress >= -1 && m_pProgressDialog)
    {
        wxGenericProgressDialog* const pDialog = m_pProgressDialog;
        if (iProgress == -1)
            pDialog->Pulse(strText);
        else
            pDialog->Update(iProgress, strText);
        // A dialog's update may run an event loop, and a later worker event
        // handled in it may have ended the operation (that one has already
        // recorded and shown its outcome), or even begun the next one with
        // a dialog of its own: this event is then about nothing that runs.
        if (m_pProgressDialog != pDialog || !m_bOutcomePending)
            return;
        pDialog->Fit();
    }

    if (lOutcome == -1)
    {
        DeviceFailureMessage failure;
        failure.Take(event);
        RecordOperation("failed", failure.Text());
        ShowMessage(failure.Text());
        EndOperation(false);
    }
    else if (iProgress == 100 && m_pProgressDialog)
    {
        RecordOperation("ok", m_ucOperation == OPERATION_UPLOAD_FIRMWARE ? kUploadSuccess : "");
        wxMilliSleep(500);
        EndOperation(true);
    }
}

void wx517UtilityFrame::StopOperation(const wxString& strCause)
{
    if (!m_bOutcomePending)
        return;
    m_WorkerStop.Set(true);
    WaitForWorker();
    if (m_WorkerOutcome.m_eKind == DeviceOutcomeKind::Succeeded)
        RecordOperation("ok", m_ucOperation == OPERATION_UPLOAD_FIRMWARE ? kUploadSuccess : "");
    else if (m_WorkerOutcome.m_eKind == DeviceOutcomeKind::Stopped && m_WorkerOutcome.m_uiBlocks == 0)
        RecordOperation("interrupted", wxString::Format("stopped by %s; the port is closed", strCause));
    else if (m_WorkerOutcome.m_eKind == DeviceOutcomeKind::Stopped)
        RecordOperation("interrupted", wxString::Format("stopped by %s after block %u of %u; the port is closed",
                                                        strCause, m_WorkerOutcome.m_uiBlocksAcknowledged,
                                                        m_WorkerOutcome.m_uiBlocks));
    else
        RecordOperation("failed", m_strWorkerFailure);
}

void wx517UtilityFrame::RecordOperation(const char* pszResult, const wxString& strMessage)
{
    const bool bUpload = m_ucOperation == OPERATION_UPLOAD_FIRMWARE;
    if (!bUpload && m_ucOperation != OPERATION_READ_DEVICE_INFO)
        return;
    m_bOutcomePending = false;
    // An upload names the unit it went to, as read before it started; when
    // the device check failed there is only what the check learned.
    const DeviceInfo& identity = bUpload && m_IdentityBefore.m_bModelNumberValid ? m_IdentityBefore : m_DeviceInfo;
    ServiceRecord record = DescribeOperation(
        "window", m_SerialInterface, identity, bUpload ? &m_FirmwareImage : nullptr,
        bUpload ? wxFileName(m_strFirmwarePath, m_strFirmwareName).GetFullPath() : wxString());
    record.strResult = pszResult;
    record.strMessage = strMessage.utf8_string();
    // A record that cannot be written is the record's problem, never the
    // operation's: the window says nothing about it.
    std::string strError;
    AppendServiceRecord(ServiceRecordPath(), record, strError);
}

void wx517UtilityFrame::EndOperation(bool bCompleted)
{
    if (m_pProgressDialog)
    {
        m_pProgressDialog->Destroy();
        m_pProgressDialog = nullptr;
    }
    wxWakeUpIdle();
    EnableDeviceMenuItems(true);
    ShowDeviceInfo();
    U517_TIMING("window: device information shown");
    if (bCompleted && m_ucOperation == OPERATION_UPLOAD_FIRMWARE)
        ShowMessage(kUploadSuccess, "Upload Firmware Image");
    FollowDeferredPortChange();
}

void wx517UtilityFrame::ShowDeviceInfo()
{
    m_pVersionText->SetLabelText(FormatDeviceVersion(m_DeviceInfo));
    // The serial number is shown as the device sent it: literally, so that an
    // "&" is not taken for a mnemonic, and in ISO-8859-1 when the locale
    // cannot convert it, where the locale's conversion would give nothing at
    // all for the whole text because of one byte it does not know.
    wxString strSerial(m_DeviceInfo.m_szSerialNumber, wxConvLibc);
    if (strSerial.empty() && m_DeviceInfo.m_szSerialNumber[0] != '\0')
        strSerial = wxString(m_DeviceInfo.m_szSerialNumber, wxConvISO8859_1);
    m_pSerialNumberText->SetLabelText(strSerial);
}

wxThread::ExitCode wx517UtilityFrame::Entry()
{
    U517_TIMING("worker: start");
    WorkerEventWatch watch(this);
    m_WorkerOutcome = RunDeviceOperation(m_SerialInterface, m_FirmwareImage, m_ucOperation, m_DeviceInfo,
                                         &watch, ID_DEVICE_THREAD, &m_WorkerStop, &m_IdentityBefore);
    m_strWorkerFailure = watch.m_Failure.Text();
    U517_TIMING("worker: end");
    return static_cast<wxThread::ExitCode>(0);
}
