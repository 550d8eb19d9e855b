#include "app/termination_signals.h"

#include <wx/app.h>

#include <csignal>
#include <cstdlib>

namespace {

const int kTerminationSignals[] = {SIGTERM, SIGHUP, SIGINT};

} // namespace

void RouteTerminationSignals(wxApp& app, void (*pfnHandler)(int))
{
    // The toolkit's handler only notes the signal and wakes the event loop;
    // pfnHandler runs there later, where it may do anything. A signal the
    // program was started with ignored (nohup, a background job of a shell
    // without job control) stays ignored.
    for (int iSignal : kTerminationSignals)
    {
        struct sigaction current;
        if (sigaction(iSignal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        app.SetSignalHandler(iSignal, pfnHandler);
    }
}

wxString TerminationSignalName(int iSignal)
{
    switch (iSignal)
    {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    default: return wxString::Format("signal %d", iSignal);
    }
}

void EndProcessBySignal(int iSignal)
{
    // Called from the event loop, not from a signal handler: the signal is
    // not blocked here, and its default action ends the process at once.
    std::signal(iSignal, SIG_DFL);
    std::raise(iSignal);
    // Not reached for the signals routed above; the shell's number otherwise.
    std::_Exit(128 + iSignal);
}
