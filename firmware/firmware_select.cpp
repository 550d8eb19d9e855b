// Choosing the firmware file: the file dialog and the messages; everything
// after the dialog is core code (LoadFirmwareArchive).
#include "app/wx517UtilityMain.h"

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

void wx517UtilityFrame::ClearFirmwareImage()
{
    ::ClearFirmwareImage(m_FirmwareImage);
}

bool wx517UtilityFrame::SelectFirmwareFile()
{
    ClearFirmwareImage();

    wxFileDialog dialog(this, _("Load 517 Firmware File"), m_strFirmwarePath, m_strFirmwareName,
                        "Firmware Zip Files (*.zip)|*.zip", wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK)
        return false;

    wxBusyCursor busy;
    m_strFirmwarePath = dialog.GetDirectory();
    m_strFirmwareName = dialog.GetFilename();

    wxString strMessage;
    const bool bLoaded = LoadFirmwareArchive(
        m_FirmwareImage, wxFileName(m_strFirmwarePath, m_strFirmwareName).GetFullPath(), strMessage);
    if (!strMessage.empty())
    {
        wxMessageBox(strMessage, "Message", wxOK | wxCENTRE);
        ClearFirmwareImage();
    }
    return bLoaded;
}
