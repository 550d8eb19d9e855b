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

    // The loader takes any case of "zip"; the filter must show the same files.
    // GTK matches its patterns case-sensitively, so the pattern spells out
    // each letter's two cases; the text the user sees stays "*.zip".
    wxFileDialog dialog(this, _("Load 517 Firmware File"), m_strFirmwarePath, m_strFirmwareName,
                        "Firmware Zip Files (*.zip)|*.[zZ][iI][pP]", wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK)
        return false;

    wxBusyCursor busy;
    // The full path is the file the user chose. The dialog's directory is the
    // folder the chooser was showing, which is another one when the path was
    // typed or the file picked from Recent or a search; joined with the name
    // it would load (and remember) some other file or none.
    const wxString strPath = dialog.GetPath();
    const wxFileName chosen(strPath);
    m_strFirmwarePath = chosen.GetPath();
    m_strFirmwareName = chosen.GetFullName();

    wxString strMessage;
    const bool bLoaded = LoadFirmwareArchive(m_FirmwareImage, strPath, strMessage);
    if (!strMessage.empty())
    {
        wxMessageBox(strMessage, "Message", wxOK | wxCENTRE);
        ClearFirmwareImage();
    }
    return bLoaded;
}
