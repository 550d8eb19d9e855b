// The application object: registers the image handlers and shows the main
// window. wxIMPLEMENT_APP's main() runs the toolkit's release set-up first
// (wxDISABLE_DEBUG_SUPPORT): in builds with NDEBUG, which the shipped
// RelWithDebInfo build defines, assertions are off and the log level is
// informational, so the debug traces are produced and dropped.
#include "app/termination_signals.h"
#include "app/wx517UtilityMain.h"
#include "common/timing_trace.h"

#include <wx/app.h>
#include <wx/image.h>

namespace {

// A kill or a closed session ends the program like File > Quit, but first
// stops a running upload between two blocks and records how it ended; then
// the process ends by the signal it got.
void OnTerminationSignal(int iSignal)
{
    if (auto* pFrame = dynamic_cast<wx517UtilityFrame*>(wxTheApp->GetTopWindow()))
        pFrame->PrepareToEnd(TerminationSignalName(iSignal));
    EndProcessBySignal(iSignal);
}

} // namespace

class wx517UtilityApp : public wxApp
{
public:
    bool OnInit() override
    {
        // Before the window enumerates the ports: the serial layer's own
        // last-resort clean-up then stays out of the way.
        RouteTerminationSignals(*this, OnTerminationSignal);
        wxInitAllImageHandlers();
        wx517UtilityFrame* pFrame = new wx517UtilityFrame(nullptr, wxID_ANY);
        pFrame->Show();
        SetTopWindow(pFrame);
        U517_TIMING("app: window shown");
        return true;
    }

    int OnExit() override
    {
        U517_TIMING("app: event loop ended");
        return wxApp::OnExit();
    }
};

wxIMPLEMENT_APP(wx517UtilityApp);
