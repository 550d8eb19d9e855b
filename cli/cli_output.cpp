/*
 * Turns text into whole, prefixed lines and writes them to standard output or standard error. Line
 * and Err take the stamp once per message and let EachLine repeat it, so a message of several
 * lines carries one time throughout. g_Style is read at every call and therefore has to be set
 * before the first output.
 */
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

std::string EachLine(const std::string& strPrefix, const std::string& strText)
{
    std::string strOut;
    size_t uiStart = 0;
    for (;;)
    {
        const size_t uiEnd = strText.find('\n', uiStart);
        std::string strLine = strText.substr(uiStart, uiEnd == std::string::npos ? uiEnd : uiEnd - uiStart);
        if (!strLine.empty() && strLine.back() == '\r')
            strLine.pop_back();
        strOut += strPrefix + strLine + "\n";
        // A final newline ends the last line without opening an empty one: with prefix "x: ",
        // "a\r\nb\n" gives "x: a\nx: b\n". Empty text still yields one line holding just the
        // prefix.
        if (uiEnd == std::string::npos || uiEnd + 1 == strText.size())
            return strOut;
        uiStart = uiEnd + 1;
    }
}

void Line(const std::string& strText)
{
    Out(EachLine(Stamp(), strText));
}

void Note(const std::string& strText)
{
    if (!g_Style.bQuiet)
        Line(strText);
}

void Err(const std::string& strText)
{
    std::fputs(EachLine(Stamp() + "517cli: ", strText).c_str(), stderr);
}

void ErrAbout(const std::string& strWhat, const std::string& strText)
{
    // The newline EachLine leaves at the end adds no blank line when Err splits the text again.
    Err(strWhat.empty() ? strText : EachLine(strWhat + ": ", strText));
}
