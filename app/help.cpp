// The Help menu: the user manual, the maker's web site and the About box.
// None of them changes any state of the program.
#include "app/product_info.h"
#include "app/wx517UtilityMain.h"
#include "resources/app_icon.h"

#include <wx/aboutdlg.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

namespace {

// Looked up in the current working directory: the program is started where
// its manual lies (the desktop entry sets that directory).
const char kManualFile[] = "517_manual.pdf";

} // namespace

void wx517UtilityFrame::OnManual(wxCommandEvent&)
{
    // A directory of that name or a file that cannot be read is as good as
    // no manual: the viewer would only fail on it, without a word.
    if (wxFileExists(kManualFile) && wxFileName::IsFileReadable(kManualFile))
    {
        // The desktop's viewer starts on its own; a missing or failing one is
        // not reported, and the toolkit must not show its own log dialog.
        wxLogNull noLog;
        wxLaunchDefaultApplication(kManualFile, 0);
        return;
    }
    wxMessageBox("The 517 User Manual is not installed.  Please re-install the application "
                 "using the Ulvenor 517 Utility installer.",
                 "Message", wxOK | wxCENTRE, nullptr);
}

void wx517UtilityFrame::OnWebsite(wxCommandEvent&)
{
    // The result is ignored; a missing browser must not bring up the
    // toolkit's error log either.
    wxBusyCursor busy;
    wxLogNull noLog;
    wxLaunchDefaultBrowser(kWebsiteUrl, wxBROWSER_NEW_WINDOW);
}

void wx517UtilityFrame::OnAbout(wxCommandEvent&)
{
    wxAboutDialogInfo info;
    info.SetIcon(GetAppIcon(64));
    info.SetName("Ulvenor 517 Utility");
    info.SetVersion("1.0");
    info.SetDescription("Ulvenor 517 Utility");
    info.SetCopyright(kCopyright);
    info.SetWebSite(kWebsiteUrl);
    wxAboutBox(info, nullptr);
}
