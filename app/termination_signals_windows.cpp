// Windows has no termination signals for a GUI program: a session that ends
// reaches the window as a close request, through the toolkit.
#include "app/termination_signals.h"

#include <cstdlib>

void RouteTerminationSignals(wxApp&, void (*)(int))
{
}

wxString TerminationSignalName(int iSignal)
{
    return wxString::Format("signal %d", iSignal);
}

void EndProcessBySignal(int iSignal)
{
    std::_Exit(128 + iSignal);
}
