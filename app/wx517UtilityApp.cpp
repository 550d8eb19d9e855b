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
