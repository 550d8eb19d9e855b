/*
 * Turns a command line into an exit code: the arguments are parsed into options, the global output
 * style is set from them, the log is opened if one is named, and only then does the chosen command
 * run.
 */
#include "cli/cli_run.h"

#include "cli/cli_commands.h"
#include "cli/cli_frame_log.h"
#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "cli/cli_record.h"


int RunCli(const std::vector<std::string>& arguments)
{
    std::vector<wxString> args;
    for (const std::string& strArgument : arguments)
        args.push_back(wxString::FromUTF8(strArgument));
    CliOptions options;
    wxString strText;
    // strText holds the help text or the error message, depending on the result; only Run goes on
    // to use the options.
    switch (ParseCliArguments(args, options, strText))
    {
    case CliParse::Help:
        Out(Utf8(strText));
        return CLI_EXIT_OK;
    case CliParse::Error:
        Err(Utf8(strText) + "\nTry '517cli --help' or '517cli COMMAND --help'.");
        return CLI_EXIT_USAGE;
    case CliParse::Run:
        break;
    }
    g_Style.bQuiet = options.eVerbosity == CliVerbosity::Quiet;
    g_Style.bSteps = options.eVerbosity == CliVerbosity::Verbose;
    g_Style.bJson = options.bJson;
    // Declared outside the if so that the log outlives the command below.
    FrameLogFile log;
    if (!options.strLog.empty())
    {
        std::string strCommand, strError;
        // Each argument gets a leading space, so "read" and "--json" give " read --json".
        for (const std::string& strArgument : arguments)
            strCommand += " " + strArgument;
        if (!log.Open(Utf8(options.strLog), strCommand, strError))
        {
            ErrAbout(Utf8(options.strLog), "the log cannot be opened: " + strError);
            return CLI_EXIT_USAGE;
        }
    }
    switch (options.eCommand)
    {
    case CliCommand::Ports: return CommandPorts(options);
    case CliCommand::Info: return CommandInfo(options);
    case CliCommand::Read: return CommandRead(options);
    case CliCommand::Upload: return CommandUpload(options);
    case CliCommand::Record: return CommandRecord(options);
    case CliCommand::None: break;
    }
    // Reached when the options name no command.
    return CLI_EXIT_USAGE;
}
