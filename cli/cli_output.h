// How 517cli writes what it has to say: the output style of the run, the
// local time in front of a line, and one place for lines on standard output
// and errors on standard error. Internal to 517cli; every command and the
// station share these.
#ifndef U517_CLI_OUTPUT_H
#define U517_CLI_OUTPUT_H

#include <wx/string.h>

#include <chrono>
#include <string>

using CliClock = std::chrono::steady_clock;

// How much is printed, for the whole run; set once before a command runs.
struct OutputStyle
{
    bool bQuiet = false;     // only errors and results
    bool bSteps = false;     // the worker's step texts too
    bool bStamped = false;   // each line starts with the local time (repeat mode)
    bool bJson = false;      // steps and progress as JSON objects on standard output
};
extern OutputStyle g_Style;

std::string Utf8(const wxString& str);
double Seconds(CliClock::duration d);

// Whether the user or the system asked the program to stop (Ctrl+C).
bool Interrupted();

// The local time and a space, in front of every line of a long run, so that
// a unit's line can be matched with the service record and the fixture's own
// log: always (LocalTimeStamp) or in repeat mode only (Stamp).
std::string LocalTimeStamp();
std::string Stamp();

// Each line of strText after strPrefix, each ended (a CR before a line's
// end dropped): a message of several lines (a failure and what to do about
// it) keeps the time, the program's name and the port on every line, so that
// a search for them finds it all.
std::string EachLine(const std::string& strPrefix, const std::string& strText);

// Text on standard output, flushed at once: a script reads it as it comes.
void Out(const std::string& strText);
// A line on standard output, stamped in repeat mode.
void Line(const std::string& strText);
// A line that -q leaves out: what is going on, not what came of it.
void Note(const std::string& strText);
// An error on standard error, after "517cli: ".
void Err(const std::string& strText);
// An error about one file or port, named first.
void ErrAbout(const std::string& strWhat, const std::string& strText);

#endif
