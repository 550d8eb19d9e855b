// The Help menu: the user manual, the maker's web site and the About box.
// None of them changes any state of the program.
#include "app/help.h"
#include "app/product_info.h"
#include "app/wx517UtilityMain.h"
#include "resources/app_icon.h"

#include <wx/aboutdlg.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

namespace {

const char kManualFile[] = "517_manual.pdf";

// A directory of that name or a file that cannot be read is as good as no
// manual: the viewer would only fail on it.
bool IsReadableFile(const wxString& strPath)
{
    return wxFileExists(strPath) && wxFileName::IsFileReadable(strPath);
}

} // namespace

void ShowNoManualViewer(const wxString& strManual)
{
    wxMessageBox(wxString::Format("No program could be started to show the 517 User Manual.\n"
                                  "Open it with a PDF viewer: %s",
                                  strManual),
                 "Message", wxOK | wxCENTRE, nullptr);
}

wxString FindUserManual(const wxString& strExecutableDir)
{
    // The working directory first: a copy beside where the user started the
    // program wins, as it always has.
    if (IsReadableFile(kManualFile))
    {
        wxFileName manual(kManualFile);
        manual.MakeAbsolute();
        return manual.GetFullPath();
    }
    if (strExecutableDir.empty())
        return wxString();

    // Installed: the package's data directory beside the executable's
    // (/usr/bin -> /usr/share/517utility), wherever the prefix is.
    wxFileName installed(strExecutableDir, kManualFile);
    installed.AppendDir("..");
    installed.AppendDir("share");
    installed.AppendDir("517utility");
    installed.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
    if (IsReadableFile(installed.GetFullPath()))
        return installed.GetFullPath();

    // Run from the build tree (<build>/app/517utility, recognised by the
    // build's CMakeCache.txt): the manual is formatted into <build>/doc.
    wxFileName buildRoot(strExecutableDir, "CMakeCache.txt");
    buildRoot.AppendDir("..");
    buildRoot.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
    if (wxFileExists(buildRoot.GetFullPath()))
    {
        wxFileName built(buildRoot.GetPath(), kManualFile);
        built.AppendDir("doc");
        if (IsReadableFile(built.GetFullPath()))
            return built.GetFullPath();
    }
    return wxString();
}

void wx517UtilityFrame::OnManual(wxCommandEvent&)
{
    const wxString strManual =
        FindUserManual(wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath());
    if (strManual.empty())
    {
        wxMessageBox("The 517 User Manual is not installed.  Please re-install the application "
                     "using the Ulvenor 517 Utility installer.",
                     "Message", wxOK | wxCENTRE, nullptr);
        return;
    }

    OpenUserManual(strManual);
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
