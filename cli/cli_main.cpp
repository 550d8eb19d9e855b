// 517cli: the 517 Utility for scripts and headless bench PCs.
#include "cli/cli_run.h"

#include <wx/init.h>
#include <wx/log.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

void OnInterrupt(int)
{
    const int iErrno = errno;   // the interrupted call's result stays as it was
    g_iCliInterrupted = 1;
    errno = iErrno;
}

} // namespace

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

    // Ctrl+C, a kill and a closed session alike stop at the next block, so
    // that the port is closed and the record says "interrupted".
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int iSignal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(iSignal, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return RunCli(argc, argv);
}
