#include "cli/cli_output.h"

#include "cli/cli_terminal.h"
#include "record/service_record.h"

#include <cstdio>
#include <ctime>

std::atomic<int> g_iCliInterrupted{0};
static_assert(std::atomic<int>::is_always_lock_free, "set in a signal handler");

OutputStyle g_Style;

std::string Utf8(const wxString& str)
{
    return str.utf8_string();
}

double Seconds(CliClock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

bool Interrupted()
{
    return g_iCliInterrupted != 0;
}

std::string LocalTimeStamp()
{
    return IsoTimeWithOffset(std::time(nullptr)) + " ";
}

std::string Stamp()
{
    return g_Style.bStamped ? LocalTimeStamp() : std::string();
}

void Out(const std::string& strText)
{
    std::fputs(strText.c_str(), stdout);
    std::fflush(stdout);
}

void Line(const std::string& strText)
{
    Out(Stamp() + strText + "\n");
}

void Note(const std::string& strText)
{
    if (!g_Style.bQuiet)
        Line(strText);
}

void Err(const std::string& strText)
{
    std::fputs((Stamp() + "517cli: " + strText + "\n").c_str(), stderr);
}

void ErrAbout(const std::string& strWhat, const std::string& strText)
{
    Err(strWhat.empty() ? strText : strWhat + ": " + strText);
}
