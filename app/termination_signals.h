// Requests from outside to end the program (a kill, a closed terminal
// session, Ctrl+C in the terminal that started it), taken on the event loop
// so that the window can stop a running operation, record it and save its
// settings before the process ends.
#ifndef U517_APP_TERMINATION_SIGNALS_H
#define U517_APP_TERMINATION_SIGNALS_H

#include <wx/string.h>

class wxApp;

// Calls pfnHandler from the event loop for each termination request, with
// the signal's number. Must come before the first serial port is opened:
// the serial layer then leaves these signals to the program. A signal that
// is ignored stays so. Does nothing where the platform has no such signals.
void RouteTerminationSignals(wxApp& app, void (*pfnHandler)(int));

// "SIGTERM", for the service record.
wxString TerminationSignalName(int iSignal);

// Ends the process as the signal itself would have, so that whoever started
// the program sees it ended by that signal.
[[noreturn]] void EndProcessBySignal(int iSignal);

#endif
