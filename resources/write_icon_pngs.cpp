// Build step: writes the application icon as PNG files for the desktop's
// icon theme, <dir>/<n>x<n>/apps/517utility.png for every icon size. Runs
// without a display: only wxImage and its PNG handler are used, the toolkit
// itself is not initialised.
#include "resources/app_icon.h"

#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <hicolor directory>\n", argv[0]);
        return 2;
    }
    wxLog::SetActiveTarget(new wxLogStderr);
    wxImage::AddHandler(new wxPNGHandler);
    int iResult = 0;
    for (int iSize : g_aiAppIconSizes)
    {
        const wxString strDir = wxString::Format("%s/%dx%d/apps", argv[1], iSize, iSize);
        const wxString strFile = strDir + "/517utility.png";
        if (!wxFileName::Mkdir(strDir, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL) ||
            !MakeAppIconImage(iSize).SaveFile(strFile, wxBITMAP_TYPE_PNG))
        {
            std::fprintf(stderr, "cannot write %s\n", static_cast<const char*>(strFile.utf8_str()));
            iResult = 1;
        }
    }
    wxImage::CleanUpHandlers();
    delete wxLog::SetActiveTarget(nullptr);
    return iResult;
}
