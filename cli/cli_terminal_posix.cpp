#include "cli/cli_terminal.h"

#include <cstdlib>
#include <sys/ioctl.h>

unsigned TerminalColumns(int iFd)
{
    winsize size{};
    if (ioctl(iFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    const char* pszColumns = std::getenv("COLUMNS");
    const long lColumns = pszColumns ? std::strtol(pszColumns, nullptr, 10) : 0;
    return lColumns > 0 && lColumns < 10000 ? static_cast<unsigned>(lColumns) : 80;
}
