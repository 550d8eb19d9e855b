#include "SerialInterface/serial_port_settings.h"

#include "SerialInterface/adapter_latency.h"
#include "SerialInterface/port_map.h"
#include "SerialInterface/serial_device_info.h"
#include "app/wx517UtilityMain.h"
#include "common/com_number.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <cerrno>

const long SerialPortSettings::ID_STATICTEXT1 = wxNewId();
const long SerialPortSettings::ID_CHOICE_SERIALPORTS = wxNewId();
const long SerialPortSettings::ID_BTN_REFRESH = wxNewId();

namespace {

// The device file behind a display name ("COM7"), through the ports file.
wxString DeviceForPortName(const wxString& strName)
{
    const unsigned uiNumber = ParseComName(std::string(strName.utf8_str()));
    if (uiNumber == 0)
        return wxString();
    return PortMap::Load().DeviceForNumber(uiNumber);
}

// Failures of devices that exist in name only (no hardware behind them):
// the warning does not list those.
bool IsAbsentDevice(const SerialPortProbeFailure& failure)
{
    return SerialFaultOf(failure.iErrno) == SerialFault::Gone;
}

} // namespace

wxString DescribeProbeFailures(const std::vector<SerialPortProbeFailure>& aFailures)
{
    wxString strText;
    for (size_t i = 0; i < aFailures.size();)
    {
        const wxString strReason = IsAbsentDevice(aFailures[i]) ? wxString() : SerialOpenFailureReason(aFailures[i]);
        // The run of consecutive numbers that failed for the same reason.
        size_t j = i + 1;
        while (j < aFailures.size() && aFailures[j].uiNumber == aFailures[j - 1].uiNumber + 1 &&
               (IsAbsentDevice(aFailures[j]) ? wxString() : SerialOpenFailureReason(aFailures[j])) == strReason)
            ++j;
        if (!strReason.empty())
        {
            if (!strText.empty())
                strText += "\n";
            const SerialPortProbeFailure& first = aFailures[i];
            const SerialPortProbeFailure& last = aFailures[j - 1];
            if (j - i == 1)
                strText += wxString::Format("%s (%s): %s", FormatComName(first.uiNumber), first.strDevice, strReason);
            else
                strText += wxString::Format("%s to %s (%s to %s): %s", FormatComName(first.uiNumber),
                                            FormatComName(last.uiNumber), first.strDevice, last.strDevice,
                                            strReason);
        }
        i = j;
    }
    return strText;
}

wxString DescribeSerialDevice(const wxString& strDevice, const wxString& strSysRoot)
{
    if (strDevice.empty())
        return wxString();
    wxString strText = strDevice;
    const SerialDeviceDetails details =
        LookUpSerialDevice(strDevice.utf8_string(), "/dev/serial/by-id", strSysRoot.utf8_string());
    if (details.strResolved.empty())
        return strText;
    const wxString strResolved = wxString::FromUTF8(details.strResolved);
    if (strResolved != strDevice)
        strText += " (" + strResolved + ")";
    const wxString strProduct = wxString::FromUTF8(details.strUsbProductName);
    const wxString strSerial = wxString::FromUTF8(details.strUsbSerial);
    if (!strProduct.empty() || !strSerial.empty())
        strText += "\n";
    strText += strProduct;
    if (!strSerial.empty())
        strText += (strProduct.empty() ? "serial " : ", serial ") + strSerial;
    return strText;
}

SerialPortSettings::SerialPortSettings(wxWindow* parent, SerialInterface* pSerialInterface,
                                       wxWindowID id)
    : m_pStaticText1(nullptr), m_pBoxSizerMain(nullptr), m_pChoiceSerialPorts(nullptr),
      m_pBtnRefresh(nullptr), m_pSerialInterface(pSerialInterface)
{
    Create(parent, id, _("Serial Port Settings"), wxDefaultPosition, wxDefaultSize,
           wxDEFAULT_DIALOG_STYLE, "id");
    SetClientSize(wxDefaultSize);
    Move(wxDefaultPosition);

    // Both centring flags together (wxALIGN_CENTRE) are accepted by the
    // toolkit's sizer checks in either direction of a box sizer.
    m_pBoxSizerMain = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer* pBoxSizerRow = new wxBoxSizer(wxHORIZONTAL);
    m_pStaticText1 = new wxStaticText(this, ID_STATICTEXT1, _("Serial Port"), wxDefaultPosition,
                                      wxDefaultSize, 0, "ID_STATICTEXT1");
    pBoxSizerRow->Add(m_pStaticText1, 0, wxALL | wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL, 5);
    m_pChoiceSerialPorts = new wxChoice(this, ID_CHOICE_SERIALPORTS, wxDefaultPosition,
                                        wxDefaultSize, 0, nullptr, 0, wxDefaultValidator,
                                        "ID_CHOICE_SERIALPORTS");
    pBoxSizerRow->Add(m_pChoiceSerialPorts, 1, wxALL | wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL, 5);
    m_pBtnRefresh = new wxButton(this, ID_BTN_REFRESH, _("Refresh"), wxDefaultPosition,
                                 wxDefaultSize, 0, wxDefaultValidator, "ID_BTN_REFRESH");
    pBoxSizerRow->Add(m_pBtnRefresh, 0, wxALL | wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL, 5);
    m_pBoxSizerMain->Add(pBoxSizerRow, 1, wxALL | wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL, 5);
    m_pBoxSizerMain->Add(20, 20, 0, wxALL | wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL, 5);
    wxStdDialogButtonSizer* pButtonSizer = new wxStdDialogButtonSizer();
    pButtonSizer->AddButton(new wxButton(this, wxID_OK, wxEmptyString));
    pButtonSizer->AddButton(new wxButton(this, wxID_CANCEL, wxEmptyString));
    pButtonSizer->Realize();
    m_pBoxSizerMain->Add(pButtonSizer, 1, wxALL | wxALIGN_RIGHT, 5);
    SetSizer(m_pBoxSizerMain);
    m_pBoxSizerMain->Fit(this);
    m_pBoxSizerMain->SetSizeHints(this);
    Centre(wxBOTH);

    Bind(wxEVT_BUTTON, &SerialPortSettings::OnRefreshClick, this, ID_BTN_REFRESH);
    Bind(wxEVT_BUTTON, &SerialPortSettings::OnOKClick, this, wxID_OK);
    Bind(wxEVT_CHOICE, &SerialPortSettings::OnChoiceSelected, this, ID_CHOICE_SERIALPORTS);

    wxCommandEvent event;
    OnRefreshClick(event);
}

SerialPortSettings::~SerialPortSettings() {}

void SerialPortSettings::OnRefreshClick(wxCommandEvent&)
{
    // Without a port object there is nothing to enumerate: the dialog then
    // behaves as if no port were present.
    if (m_pSerialInterface)
        m_pSerialInterface->EnumerateSerialPorts(false);
    if (!FillChoice(wxString()))
    {
        // The text stays the plain warning; the details say which devices
        // exist but could not be opened, and why.
        wxMessageDialog dialog(nullptr, _("No Serial Ports Found!"), _("Warning"),
                               wxOK | wxICON_EXCLAMATION);
        if (m_pSerialInterface)
        {
            wxString strDetails = m_pSerialInterface->GetPortsFileError();
            const wxString strFailures = DescribeProbeFailures(m_pSerialInterface->GetProbeFailures());
            if (!strDetails.empty() && !strFailures.empty())
                strDetails += "\n";
            strDetails += strFailures;
            if (!strDetails.empty())
                dialog.SetExtendedMessage(strDetails);
        }
        dialog.ShowModal();
    }
    m_pBoxSizerMain->Fit(this);
}

bool SerialPortSettings::FillChoice(const wxString& strPick)
{
    const unsigned n = m_pSerialInterface ? m_pSerialInterface->GetNumberOfAvailableSerialPorts() : 0;
    m_pChoiceSerialPorts->Clear();
    if (n > 0)
    {
        for (unsigned i = 0; i < n; ++i)
            m_pChoiceSerialPorts->Append(m_pSerialInterface->GetSerialPortName(i));
        // The selection survives the enumeration as a path; show it while it
        // is listed, else the first port.
        const int iSelected = m_pSerialInterface->GetSelectedSerialPortIndex();
        const bool bListed = !m_pSerialInterface->GetSelectedSerialPortName().empty() &&
                             iSelected >= 0 && static_cast<unsigned>(iSelected) < n;
        const int iPick = strPick.empty() ? wxNOT_FOUND : m_pChoiceSerialPorts->FindString(strPick, true);
        m_pChoiceSerialPorts->SetSelection(iPick != wxNOT_FOUND ? iPick : bListed ? iSelected : 0);
    }
    m_pChoiceSerialPorts->Enable(n > 0);
    UpdateChoiceToolTip();
    return n > 0;
}

void SerialPortSettings::ShowPorts()
{
    const int iChoice = m_pChoiceSerialPorts->GetSelection();
    FillChoice(iChoice == wxNOT_FOUND ? wxString() : m_pChoiceSerialPorts->GetString(iChoice));
    m_pBoxSizerMain->Fit(this);
}

void SerialPortSettings::OnOKClick(wxCommandEvent&)
{
    if (m_pSerialInterface)
    {
        const int iChoice = m_pChoiceSerialPorts->GetSelection();
        if (iChoice != wxNOT_FOUND)
            m_pSerialInterface->SelectSerialPortByName(m_pChoiceSerialPorts->GetString(iChoice));
        m_pSerialInterface->SetBaudRateIndex(static_cast<unsigned>(BaudRateToIndex(115200)));
        m_pSerialInterface->SetDataBitsIndex(1);
        m_pSerialInterface->SetParityIndex(0);
        m_pSerialInterface->SetStopBitsIndex(0);
    }
    // Ends the modal loop with wxID_OK (the toolkit's own way for a dialog
    // button: a dialog that is not modal is hidden instead).
    EndDialog(wxID_OK);
}

void SerialPortSettings::OnChoiceSelected(wxCommandEvent& event)
{
    UpdateChoiceToolTip();
    event.Skip();
}

void SerialPortSettings::UpdateChoiceToolTip()
{
    const int iChoice = m_pChoiceSerialPorts->GetSelection();
    wxString strText = iChoice == wxNOT_FOUND
        ? wxString()
        : DescribeSerialDevice(DeviceForPortName(m_pChoiceSerialPorts->GetString(iChoice)));
    if (iChoice != wxNOT_FOUND)
    {
        const std::string strPort = m_pChoiceSerialPorts->GetString(iChoice).utf8_string();
        const std::string strAdvice = AdapterLatencyAdvice(strPort, ReadAdapterLatencyTimer(strPort));
        if (!strAdvice.empty())
            strText += (strText.empty() ? "" : "\n") + wxString::FromUTF8(strAdvice);
    }
    // Ports that another program holds are not in the list; the tooltip says
    // which ones and who holds them, so that nobody hunts for a missing port.
    if (m_pSerialInterface)
    {
        std::vector<SerialPortProbeFailure> aInUse;
        for (const SerialPortProbeFailure& failure : m_pSerialInterface->GetProbeFailures())
        {
            if (failure.iErrno == EBUSY || failure.iErrno == EAGAIN)
                aInUse.push_back(failure);
        }
        if (!aInUse.empty())
            strText += (strText.empty() ? "" : "\n") + wxString("Not listed: ") +
                       DescribeProbeFailures(aInUse);
    }
    if (strText.empty())
        m_pChoiceSerialPorts->UnsetToolTip();
    else
        m_pChoiceSerialPorts->SetToolTip(strText);
}

void wx517UtilityFrame::OnSerialPortSettings(wxCommandEvent&)
{
    // The dialog enumerates the ports, which opens and closes each of them,
    // the selected one too. A running worker uses that port: leave it alone,
    // as the Device commands do. A failure message ends the operation while
    // its worker may still be closing the port: join it first.
    if (m_pProgressDialog)
        return;
    WaitForWorker();

    SerialPortSettings dialog(this, &m_SerialInterface, wxID_ANY);
    // Ports that come or go while the dialog is open show in its list.
    m_pPortDialog = &dialog;
    const int iAnswer = dialog.ShowModal();
    m_pPortDialog = nullptr;
    if (iAnswer == wxID_OK && m_SerialInterface.GetSelectedSerialPortIndex() >= 0)
    {
        // The user's choice is the port to come back to.
        m_strWantedPort = m_SerialInterface.GetSelectedSerialPortName();
        // Read the device on the chosen port at once, as Device > Read would.
        wxCommandEvent event(wxEVT_MENU, ID_MENU_READ);
        OnDeviceOperation(event);
    }
    const int iIndex = m_SerialInterface.GetSelectedSerialPortIndex();
    ShowSerialPortStatus(iIndex == -1);
    // A Read started above has disabled the Device commands for its run;
    // they come back when it ends.
    if (!IsOperationRunning())
        EnableDeviceMenuItems(iIndex != -1);
}
