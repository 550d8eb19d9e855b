// The application object: registers the image handlers and shows the main
// window. wxIMPLEMENT_APP's main() runs the toolkit's release set-up first
// (wxDISABLE_DEBUG_SUPPORT): in builds with NDEBUG, which the shipped
// RelWithDebInfo build defines, assertions are off and the log level is
// informational, so the debug traces are produced and dropped.
#include "app/wx517UtilityMain.h"

#include <wx/app.h>
#include <wx/image.h>

class wx517UtilityApp : public wxApp
{
public:
    bool OnInit() override
    {
        wxInitAllImageHandlers();
        wx517UtilityFrame* pFrame = new wx517UtilityFrame(nullptr, wxID_ANY);
        pFrame->Show();
        SetTopWindow(pFrame);
        return true;
    }
};

wxIMPLEMENT_APP(wx517UtilityApp);
