// The terminal on Linux: signals, the tty calls, poll() for the answer.
#include "cli/cli_terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

void OnInterrupt(int iSignal)
{
    const int iErrno = errno;   // the interrupted call's result stays as it was
    // The first request is the one the program ends by.
    int iNone = 0;
    g_iCliInterrupted.compare_exchange_strong(iNone, iSignal);
    errno = iErrno;
}

} // namespace

void RouteInterrupts()
{
    // Ctrl+C, a kill and a closed session alike stop at the next block, so
    // that the port is closed and the record says "interrupted".
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int iSignal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(iSignal, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int InterruptedExitStatus()
{
    const int iSignal = g_iCliInterrupted;
    return 128 + (iSignal > 0 ? iSignal : SIGINT);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv)
{
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}

bool IsTerminal(int iFd)
{
    return isatty(iFd) == 1;
}

unsigned TerminalColumns(int iFd)
{
    winsize size{};
    if (ioctl(iFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    const char* pszColumns = std::getenv("COLUMNS");
    const long lColumns = pszColumns ? std::strtol(pszColumns, nullptr, 10) : 0;
    return lColumns > 0 && lColumns < 10000 ? static_cast<unsigned>(lColumns) : 80;
}

std::string RedrawTail(int, size_t, unsigned)
{
    return "\x1b[K";
}

bool ReadTerminalLine(std::string& strLine)
{
    // A read of the terminal goes on after a signal (the handler restarts
    // it), so the answer is waited for where Ctrl+C can end the wait.
    pollfd input{STDIN_FILENO, POLLIN, 0};
    for (;;)
    {
        if (g_iCliInterrupted)
            return false;
        const int iReady = poll(&input, 1, 250);
        if (iReady > 0 || (iReady < 0 && errno != EINTR))
            break;
    }
    char szAnswer[64] = "";
    if (!std::fgets(szAnswer, sizeof szAnswer, stdin))
        return false;
    strLine = szAnswer;
    if (strLine.empty() || strLine.back() != '\n')
        return false;
    strLine.pop_back();
    return true;
}
