/*
 * Turns the program's arguments into CliOptions, or into help or error text for the caller to
 * print. The first argument picks a command from kCommands; OptionsOf describes that command, and
 * both the parser set-up in Describe and the help in CommandUsage are built from this one
 * description, so they stay in step. ParseCliArguments then runs the parser, copies what it found
 * and checks the combinations the parser cannot express, stopping at the first error. An option
 * added to OptionsOf is accepted and shown in the help, but has no effect until ParseCliArguments
 * reads it.
 */
#include "cli/cli_options.h"

#include "record/service_record.h"

#include <wx/cmdline.h>
#include <wx/msgout.h>
#include <wx/arrstr.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

struct CommandInfo
{
    CliCommand eCommand;
    const char* pszName;
    const char* pszSummary;
};

// The general help lists the commands in this order. A new command needs an entry here and a case
// in OptionsOf.
const CommandInfo kCommands[] = {
    {CliCommand::Ports, "ports", "list the serial ports and why a port is not available"},
    {CliCommand::Info, "info", "check a firmware archive without a device"},
    {CliCommand::Read, "read", "read model number, firmware version and serial number"},
    {CliCommand::Upload, "upload", "upload a firmware archive and verify the device's version"},
    {CliCommand::Record, "record", "print lines of the service record, or push it to the central one"},
};

// wxMessageOutput that keeps the parser's error text instead of printing it,
// so that all output of the program goes through one place.
class CapturedOutput : public wxMessageOutput
{
public:
    // Appends, so that several messages from one parse are all kept.
    void Output(const wxString& str) override { m_strText += str; }
    wxString m_strText;
};

// One option of a command as the parser takes it and its help shows it.
struct OptionInfo
{
    const char* pszShort;   // "" for none
    const char* pszLong;
    const char* pszValue;   // the value's name in the help; null for a switch
    // Used only for an option with a value; Describe does not pass it on for a switch.
    wxCmdLineParamType eType;
    const char* pszHelp;
};

// What a command says about itself, its options and its arguments.
struct CommandOptions
{
    // A std::string and not a literal's pointer, since the record command puts its path into the
    // text at run time.
    std::string strAbout;
    std::vector<OptionInfo> options;
    // ParseCliArguments reads these by position, so their order matters, and a required one must
    // come before the optional ones.
    std::vector<std::pair<const char*, bool>> params;   // name, optional
};

// Builds the description afresh on each call: the common options first, then the command's own.
// ParseCliArguments asks every command for json, quiet and verbose, so each command in kCommands
// must offer all three.
CommandOptions OptionsOf(CliCommand eCommand)
{
    const wxCmdLineParamType S = wxCMD_LINE_VAL_STRING;
    CommandOptions described;
    described.options = {
        {"h", "help", nullptr, S, "show this help and exit"},
        {"q", "quiet", nullptr, S, "print only errors and the result"},
        {"v", "verbose", nullptr, S, "also print each step of the operation (on standard error; with --json as "
                                     "objects)"},
    };
    // Added as it stands by read; upload has its own entry for the same option, with a different
    // help text.
    const OptionInfo port = {"p", "port", "PORT", S, "COM number (COM5), device path or usb:SERIAL (an adapter's USB "
                                                     "serial number); default: the window's last port"};
    const OptionInfo log = {"", "log", "FILE", S, "append a timestamped trace of every frame sent and received to "
                                                  "FILE"};
    switch (eCommand)
    {
    case CliCommand::Ports:
        described.strAbout = "List every COM number the program would offer, every port that exists but\n"
                        "cannot be opened with the reason, and every pinned one whose device is\n"
                        "missing, one line each.";
        described.options.push_back({"", "json", nullptr, S, "one JSON object per port and line"});
        break;
    case CliCommand::Info:
        described.strAbout = "Check a firmware archive as an upload would, without a device: entry name,\n"
                        "version, size, blocks and CRC, or the reason it is refused (exit code 2).";
        described.options.push_back({"", "json", nullptr, S, "print one JSON object"});
        described.params = {{"FILE.zip", false}};
        break;
    case CliCommand::Read:
        described.strAbout = "Read the device's model number, firmware version and serial number.";
        described.options.push_back(port);
        described.options.push_back({"", "json", nullptr, S, "print one JSON object (with -v, one per step before it)"});
        described.options.push_back(
            {"", "expect-serial", "SERIAL", S, "fail (exit code 5) when the unit has another serial number"});
        described.options.push_back(log);
        break;
    case CliCommand::Upload:
        described.strAbout = "Upload a firmware archive, then read the device again and compare its\n"
                        "firmware version with the image's (exit code 7 when they differ).\n"
                        "Ctrl+C stops after the current block (exit code 130).";
        described.options.push_back({"p", "port", "PORT", S, "COM number (COM5), device path or usb:SERIAL (an adapter's "
                                                        "USB serial number); default: the window's last port, and no "
                                                        "other"});
        described.options.push_back({"y", "yes", nullptr, S, "upload without asking for confirmation"});
        described.options.push_back({"", "json", nullptr, S, "print JSON objects: one per block as it goes (with -v one "
                                                        "per step too) and one for the result (per unit with "
                                                        "--repeat)"});
        described.options.push_back({"", "repeat", nullptr, S, "flash unit after unit until each is verified; a failed "
                                                          "unit again when it is reconnected"});
        // The parser itself refuses text that is no number; the lower limit of 1 is checked in
        // ParseCliArguments.
        described.options.push_back({"n", "count", "N", wxCMD_LINE_VAL_NUMBER,
                                "with --repeat: stop once N units are verified (failed and interrupted tries do not "
                                "count)"});
        described.options.push_back({"", "ports", "LIST", S, "with --repeat: flash on all these ports at once "
                                                        "(COM5,COM6,... or device paths), one unit after another on "
                                                        "each"});
        described.options.push_back({"", "all-ports", nullptr, S, "with --repeat: as --ports with every port the listing "
                                                             "shows, and each port that appears later; ports in use "
                                                             "are left alone"});
        described.options.push_back({"", "expect-serial", "SERIAL", S, "refuse (exit code 5) a unit with another serial "
                                                                  "number before anything is written to it; not "
                                                                  "with --repeat"});
        described.options.push_back(
            {"", "skip-current", nullptr, S, "a unit already on the image's version is verified, not flashed"});
        described.options.push_back(log);
        described.params = {{"FILE.zip", false}};
        break;
    case CliCommand::Record:
        described.strAbout = "Print the lines of the service record (with its header) that match:\n" +
                        ServiceRecordPath() +
                        "\n'record push [URL]' copies its lines not yet there to the central record on a\n"
                        "PostgreSQL server (a libpq connection string or postgresql:// URL, without a\n"
                        "password; without URL libpq's environment: PGHOST, PGSERVICE, ...). The first\n"
                        "push creates the table.\n"
                        "Ctrl+C stops at once; the batches already sent stay (exit code 130).";
        described.options.push_back({"s", "serial", "SERIAL", S, "only this serial number"});
        described.options.push_back({"", "since", "TIME", S, "only lines from this date or time on (2026-12-15T08:00)"});
        described.options.push_back(
            {"", "json", nullptr, S, "one JSON object per line of the record, with its columns as fields"});
        described.options.push_back(
            {"", "from", "URL", S, "query the central record at URL (every station) instead of the file"});
        described.options.push_back(
            {"", "station", "NAME", S, "with push: this station's name (default: the short host name)"});
        // Both are optional to the parser, so ParseCliArguments has to check that the first one is
        // push.
        described.params = {{"push", true}, {"URL", true}};
        break;
    // Has no entry in kCommands, so no command line leads here.
    case CliCommand::None:
        break;
    }
    return described;
}

void Describe(wxCmdLineParser& parser, CliCommand eCommand)
{
    const CommandOptions described = OptionsOf(eCommand);
    for (const OptionInfo& option : described.options)
    {
        // This flag makes Parse return -1 when the option is given, which ParseCliArguments
        // answers with CommandUsage.
        const int iFlags = std::string(option.pszLong) == "help" ? wxCMD_LINE_OPTION_HELP : 0;
        if (option.pszValue)
            parser.AddOption(option.pszShort, option.pszLong, option.pszHelp, option.eType, iFlags);
        else
            parser.AddSwitch(option.pszShort, option.pszLong, option.pszHelp, iFlags);
    }
    for (const auto& param : described.params)
        parser.AddParam(param.first, wxCMD_LINE_VAL_STRING, param.second ? wxCMD_LINE_PARAM_OPTIONAL : 0);
}

// strText as lines of at most uiWidth columns, broken between words; the
// lines after the first start with uiIndent spaces.
std::string Wrap(const std::string& strText, size_t uiIndent, size_t uiFirstColumn, size_t uiWidth)
{
    std::string strOut;
    // A column past uiFirstColumn is taken below to mean that the line already holds a word. This
    // works on later lines because the caller passes the same value for uiIndent and
    // uiFirstColumn.
    size_t uiColumn = uiFirstColumn;
    size_t uiAt = 0;
    while (uiAt < strText.size())
    {
        // After the last word find returns npos, the largest size_t, and min turns it into the end
        // of the text.
        const size_t uiEnd = std::min(strText.find(' ', uiAt), strText.size());
        const std::string strWord = strText.substr(uiAt, uiEnd - uiAt);
        // Steps over the space; after the last word this lands past the end, which finishes the
        // loop.
        uiAt = uiEnd + 1;
        // The 1 is the space before the word: at width 79 and column 70 a word of 8 still fits,
        // one of 9 goes to the next line. The first word of a line is placed whatever its length,
        // so an overlong one sticks out instead of leaving an empty line.
        if (uiColumn > uiFirstColumn && uiColumn + 1 + strWord.size() > uiWidth)
        {
            strOut += "\n" + std::string(uiIndent, ' ');
            uiColumn = uiIndent;
        }
        else if (uiColumn > uiFirstColumn)
        {
            strOut += " ";
            ++uiColumn;
        }
        strOut += strWord;
        uiColumn += strWord.size();
    }
    return strOut;
}

// --ports and --all-ports of an upload; the error's text, or null.
const char* ParseStationPorts(const wxCmdLineParser& parser, CliOptions& options)
{
    // Reads options.strPort and options.bRepeat, so the caller must have filled in both. When
    // neither option is given, that is no error: the result is null and options.ports stays empty.
    wxString strList;
    const bool bList = parser.Found("ports", &strList);
    options.bAllPorts = parser.Found("all-ports");
    if (!bList && !options.bAllPorts)
        return nullptr;
    if (bList && options.bAllPorts)
        return "--ports and --all-ports exclude each other";
    if (!options.strPort.empty())
        return "--port names one port: give every port in --ports (or --all-ports), not --port";
    if (bList)
    {
        // Both Trim calls change strList in place, the first at its right end and the second at
        // its left, so a list of blanks alone is caught as empty.
        if (strList.Trim().Trim(false).empty())
            return "--ports needs a list of ports: COM5,COM6,...";
        // The null character turns off wxSplit's escaping, which by default takes a backslash as
        // the escape character: a device path such as \\.\COM12 would lose some of its
        // backslashes. Each entry is a copy, so it can be trimmed in place.
        for (wxString strEntry : wxSplit(strList, ',', '\0'))
        {
            strEntry.Trim().Trim(false);
            // COM5,,COM6 is refused as a likely slip rather than read as two ports.
            if (strEntry.empty())
                return "--ports: an empty entry in the list (COM5,COM6,...)";
            options.ports.push_back(strEntry);
        }
    }
    // Checked last, so a mistake in the list itself is reported before a missing --repeat.
    if (!options.bRepeat)
        return "--ports and --all-ports flash unit after unit on each port: give --repeat too";
    return nullptr;
}

// The parser takes its arguments as a C array; this keeps one alive.
class ArgumentArray
{
public:
    explicit ArgumentArray(const std::vector<wxString>& args)
    {
        for (const wxString& arg : args)
            m_strings.push_back(arg.ToStdWstring());
        // A loop of its own, after m_strings has stopped growing: growth may move the strings, and
        // a short string keeps its characters inside itself, so pointers taken earlier would
        // dangle. An empty argument gives a pointer to its terminator, still a valid C string.
        for (std::wstring& str : m_strings)
            m_pointers.push_back(&str[0]);
        // Ends the array as argv ends; Count does not include it.
        m_pointers.push_back(nullptr);
    }
    int Count() const { return static_cast<int>(m_strings.size()); }
    wchar_t** Pointers() { return m_pointers.data(); }

private:
    // m_pointers points into these strings, so they must not change or move after the constructor.
    std::vector<std::wstring> m_strings;
    std::vector<wchar_t*> m_pointers;
};

// A command's help: what it does, its usage line and its options, each
// option's text wrapped under the others' (80 columns).
wxString CommandUsage(const CommandInfo& command)
{
    const CommandOptions described = OptionsOf(command.eCommand);
    // One less than the 80 columns, so that no line fills the last one. The help texts start at
    // column 26.
    const size_t kWidth = 79, kTextColumn = 26;
    std::string strText = "Usage: 517cli " + std::string(command.pszName) + " [OPTIONS]";
    for (const auto& param : described.params)
        strText += param.second ? " [" + std::string(param.first) + "]" : " " + std::string(param.first);
    strText += "\n" + described.strAbout + "\n\nOptions:\n";
    for (const OptionInfo& option : described.options)
    {
        // Without a short form, four spaces take its place, so that the long names line up.
        std::string strName = "  " + (*option.pszShort ? "-" + std::string(option.pszShort) + ", " : "    ") +
                              "--" + option.pszLong;
        if (option.pszValue)
            strName += "=" + std::string(option.pszValue);
        // At least two spaces must separate name and text. "  -p, --port=PORT" has 17 characters
        // and is padded with 9; "      --expect-serial=SERIAL" has 28, so its text starts on the
        // next line.
        if (strName.size() + 2 > kTextColumn)
            strText += strName + "\n" + std::string(kTextColumn, ' ');
        else
            strText += strName + std::string(kTextColumn - strName.size(), ' ');
        strText += Wrap(option.pszHelp, kTextColumn, kTextColumn, kWidth) + "\n";
    }
    // The whole text must be valid UTF-8, including the service record's path in the record
    // command's description; otherwise FromUTF8 gives an empty string.
    return wxString::FromUTF8(strText);
}

} // namespace

wxString CliUsage()
{
    wxString strText =
        "Usage: 517cli COMMAND [OPTIONS]\n"
        "The 517 Utility on the command line: the same serial ports, firmware checks\n"
        "and device operations as the window, for scripts and headless bench PCs.\n"
        "\nCommands:\n";
    // Names are padded to 8 characters; a longer one would push its summary out of the column.
    for (const CommandInfo& command : kCommands)
        strText += wxString::Format("  %-8s %s\n", command.pszName, command.pszSummary);
    strText += "\nEach command's options: 517cli COMMAND --help\n"
               "517cli --version (-V) prints the program's version.\n";
    // Written out by hand, as are the codes in the descriptions in OptionsOf: a changed exit code
    // has to be changed in these texts too.
    strText += "\nExit codes: 0 success, 1 usage, 2 firmware file refused or service record\n"
               "unreadable, 3 port cannot be opened or stopped working, 4 no response, 5 not\n"
               "a 517 or not the expected unit, 6 unexpected or invalid response or transfer\n"
               "failed, 7 verify failed, 8 central record unreachable, lost or refused,\n"
               "130 interrupted (Ctrl+C; on Linux 143 by SIGTERM, 129 by SIGHUP).\n";
    return strText;
}

// U517_VERSION must be a string literal, since it is joined to the text at compile time. The
// header line of a --log file uses this text as well.
wxString CliVersionLine()
{
    return "517cli " U517_VERSION;
}

// args starts with the command, without the program's name. strText holds the text to print for
// Help, the message for Error, and stays empty for Run. After an Error options may be half filled;
// only Run means that they passed every check.
CliParse ParseCliArguments(const std::vector<wxString>& args, CliOptions& options, wxString& strText)
{
    // Found leaves its target alone when an option is absent, so without this reset values from an
    // earlier call would survive.
    options = CliOptions();
    strText.clear();
    if (args.empty())
    {
        strText = "no command given";
        return CliParse::Error;
    }
    // Only for help asked in place of a command; --help after a command is left to the parser and
    // gives that command's own help.
    if (args[0] == "-h" || args[0] == "--help" || args[0] == "help")
    {
        strText = CliUsage();
        return CliParse::Help;
    }
    if (args[0] == "--version" || args[0] == "-V")
    {
        strText = CliVersionLine() + "\n";
        // Help stands for any text to print with nothing to run, so the version goes the same way.
        return CliParse::Help;
    }
    const CommandInfo* pCommand = nullptr;
    for (const CommandInfo& command : kCommands)
        if (args[0] == command.pszName)
            pCommand = &command;
    if (!pCommand)
    {
        strText = "unknown command '" + args[0] + "'";
        return CliParse::Error;
    }
    options.eCommand = pCommand->eCommand;

    std::vector<wxString> commandArgs(args);
    // The parser skips the first element as the program's name, so the command's word is replaced
    // and not removed; otherwise the first real argument would be lost.
    commandArgs[0] = wxString("517cli ") + pCommand->pszName;
    ArgumentArray array(commandArgs);
    wxCmdLineParser parser(array.Count(), array.Pointers());
    Describe(parser, pCommand->eCommand);

    CapturedOutput captured;
    // The parser reports errors through wx's global message output. It is replaced for the parse
    // alone and must be put back before captured goes out of scope, so there can be no return
    // between the two calls to Set.
    wxMessageOutput* pOld = wxMessageOutput::Set(&captured);
    // false keeps the parser from printing its own usage text.
    const int iResult = parser.Parse(false);
    wxMessageOutput::Set(pOld);
    if (iResult == -1)
    {
        strText = CommandUsage(*pCommand);
        return CliParse::Help;
    }
    // Any result other than 0 and -1 is a syntax error, whose text CapturedOutput has collected.
    if (iResult != 0)
    {
        strText = captured.m_strText.Trim();
        return CliParse::Error;
    }

    // The parser asserts on a name it was not given: ask each command only
    // for its own options.
    const CliCommand e = options.eCommand;
    options.bJson = parser.Found("json");
    if (parser.Found("quiet") && parser.Found("verbose"))
    {
        strText = "--quiet and --verbose exclude each other";
        return CliParse::Error;
    }
    options.eVerbosity = parser.Found("quiet")     ? CliVerbosity::Quiet
                         : parser.Found("verbose") ? CliVerbosity::Verbose
                                                   : CliVerbosity::Normal;
    // The parser has already refused a command line without FILE.zip, so parameter 0 exists.
    if (e == CliCommand::Info || e == CliCommand::Upload)
        options.strFile = parser.GetParam(0);
    // The command is tested first, so that Found is not asked for a name the parser does not know.
    // Found also stores the value, so the last test sees what was just given; without --port
    // strPort stays empty and is no error.
    if ((e == CliCommand::Read || e == CliCommand::Upload) && parser.Found("port", &options.strPort) &&
        options.strPort.empty())
    {
        strText = "--port needs a COM number or a device path";
        return CliParse::Error;
    }
    if (e == CliCommand::Read || e == CliCommand::Upload)
    {
        if (parser.Found("log", &options.strLog) && options.strLog.empty())
        {
            strText = "--log needs a file name";
            return CliParse::Error;
        }
        if (parser.Found("expect-serial", &options.strExpectSerial) && options.strExpectSerial.empty())
        {
            strText = "--expect-serial needs a serial number";
            return CliParse::Error;
        }
    }
    if (e == CliCommand::Upload)
    {
        options.bYes = parser.Found("yes");
        options.bRepeat = parser.Found("repeat");
        options.bSkipCurrent = parser.Found("skip-current");
        if (options.bRepeat && !options.strExpectSerial.empty())
        {
            // Repeat mode takes unit after unit; one expected serial number
            // would refuse all but one of them.
            strText = "--expect-serial names one unit: not with --repeat";
            return CliParse::Error;
        }
        // Must come after strPort and bRepeat are read, since both are checked in there.
        if (const char* pszError = ParseStationPorts(parser, options))
        {
            strText = pszError;
            return CliParse::Error;
        }
        // Without --count, lCount keeps the default of CliOptions.
        if (parser.Found("count", &options.lCount))
        {
            if (!options.bRepeat)
            {
                strText = "--count needs --repeat";
                return CliParse::Error;
            }
            // The parser accepts 0 and negative numbers, so they are refused here.
            if (options.lCount < 1)
            {
                strText = "--count needs a number of units, 1 or more";
                return CliParse::Error;
            }
        }
    }
    // From here on options are asked for that only the record command has, so the others must
    // leave first.
    if (e != CliCommand::Record)
        return CliParse::Run;
    // Without a parameter the command is a query, and bPush stays false.
    if (parser.GetParamCount() > 0)
    {
        if (parser.GetParam(0) != "push")
        {
            strText = "record: unknown action '" + parser.GetParam(0) + "' (only push)";
            return CliParse::Error;
        }
        options.bPush = true;
        if (parser.GetParamCount() > 1)
            options.strStoreTarget = parser.GetParam(1);
    }
    // --from and the URL after push share strStoreTarget. When both are given this overwrites the
    // URL, but the check of push's options below then refuses the command line.
    options.bFrom = parser.Found("from", &options.strStoreTarget);
    if (options.bFrom && options.strStoreTarget.empty())
    {
        // An empty value would look like a forgotten one; postgresql:// is
        // libpq's environment said on purpose.
        strText = "--from needs a connection string or URL (postgresql:// for libpq's environment)";
        return CliParse::Error;
    }
    if (parser.Found("station", &options.strStation))
    {
        if (!options.bPush)
        {
            strText = "--station names the station that pushes: only with push";
            return CliParse::Error;
        }
        if (options.strStation.empty())
        {
            strText = "--station needs a name";
            return CliParse::Error;
        }
    }
    // serial and since are asked of the parser directly, since options receives them only further
    // down.
    if (options.bPush && (options.bFrom || options.bJson || parser.Found("serial") || parser.Found("since")))
    {
        strText = "push sends the whole record: not with --from, --serial, --since or --json";
        return CliParse::Error;
    }
    // The result is not needed: without --serial, strSerial stays empty and so filters nothing out
    // by itself here.
    parser.Found("serial", &options.strSerial);
    wxString strSince;
    if (parser.Found("since", &strSince))
    {
        // Tells the caller that tSince holds a time. It is set before the text is parsed, but a
        // bad time ends in Error, so with Run the two agree.
        options.bSince = true;
        if (!ParseIsoTime(strSince.utf8_string(), options.tSince))
        {
            strText = "--since: '" + strSince + "' is not a date (2026-12-15) or time (2026-12-15T08:00)";
            return CliParse::Error;
        }
    }
    return CliParse::Run;
}
