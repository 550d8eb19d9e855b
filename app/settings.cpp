// Persisted settings of the main window: the selected serial port and the
// location of the last firmware file, restored once at start-up and written
// once when the window closes.
#include "app/wx517UtilityMain.h"

#include <wx/confbase.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

bool wx517UtilityFrame::LoadSettings()
{
    if (m_pConfig == nullptr)
        return false;

    wxString strValue;
    if (m_pConfig->Read("SerialPort", &strValue))
    {
        // Wanted even while it is away: it is selected again when it comes back.
        m_strWantedPort = strValue;
        if (!m_SerialInterface.SelectSerialPortByName(strValue))
        {
            wxString strMessage = wxString::Format(
                _("The previously selected serial port (%s) is not available."), strValue);
            const wxString strName = m_SerialInterface.GetSelectedSerialPortName();
            if (!strName.empty())
                strMessage += wxString::Format(_("\nSwitching to %s."), strName);
            else
                strMessage += _("\nNo other serial ports are available.");
            wxMessageBox(strMessage, _("Message"), wxOK | wxCENTRE, nullptr);
        }
    }

    if (m_pConfig->Read("FirmwarePath", &strValue))
        m_strFirmwarePath = strValue;
    else
        m_strFirmwarePath.clear();

    if (m_pConfig->Read("FirmwareName", &strValue))
        m_strFirmwareName = strValue;
    else
        m_strFirmwareName.clear();

    return true;
}

bool wx517UtilityFrame::SaveSettings()
{
    if (m_pConfig == nullptr)
        return false;

    // An empty value is never written, so that the value saved by an earlier
    // run survives a run that had nothing to say about it.
    m_pConfig->Write("Version", wxString("1.0"));
    const wxString strName = m_SerialInterface.GetSelectedSerialPortName();
    if (!strName.empty())
        m_pConfig->Write("SerialPort", strName);
    if (!m_strFirmwarePath.empty())
        m_pConfig->Write("FirmwarePath", m_strFirmwarePath);
    if (!m_strFirmwareName.empty())
        m_pConfig->Write("FirmwareName", m_strFirmwareName);
    return true;
}
