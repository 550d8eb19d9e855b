// 517cli: the 517 Utility for scripts and headless bench PCs.
#include "cli/cli_run.h"
#include "cli/cli_terminal.h"

#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>

int main(int argc, char** argv)
{
    wxInitializer init;
    if (!init.IsOk())
    {
        std::fputs("517cli: cannot initialise the toolkit\n", stderr);
        return 1;
    }
    // Debug traces stay produced and discarded, as in the window.
    wxLog::SetLogLevel(wxLOG_Info);

    RouteInterrupts();
    const int iCode = RunCli(CommandLineArguments(argc, argv));
    // Whichever command a stop request ended, the status says which request.
    return iCode == CLI_EXIT_INTERRUPTED ? InterruptedExitStatus() : iCode;
}
