// The command line of 517cli: one command and its options, parsed with the
// toolkit's command-line parser into a plain struct.
#ifndef U517_CLI_OPTIONS_H
#define U517_CLI_OPTIONS_H

#include <wx/string.h>
#include <ctime>
#include <vector>

enum class CliCommand { None, Ports, Info, Read, Upload, Record };

// Exit codes; the manual page lists them.
enum CliExitCode : int
{
    CLI_EXIT_OK = 0,
    CLI_EXIT_USAGE = 1,
    CLI_EXIT_FIRMWARE_REFUSED = 2,   // also: the service record cannot be read
    CLI_EXIT_PORT = 3,
    CLI_EXIT_NO_RESPONSE = 4,
    CLI_EXIT_NOT_517 = 5,      // also: not the unit --expect-serial names
    CLI_EXIT_FAILED = 6,
    CLI_EXIT_VERIFY = 7,
    CLI_EXIT_CENTRAL_RECORD = 8,   // the central record unreachable, lost or refused
    CLI_EXIT_INTERRUPTED = 130,    // 517cli ends with 128 + the signal's number (InterruptedExitStatus)
};

enum class CliVerbosity { Quiet, Normal, Verbose };

struct CliOptions
{
    CliCommand eCommand = CliCommand::None;
    wxString strFile;          // info, upload
    wxString strPort;          // read, upload: COMn or a device path; empty: the window's last port
    bool bJson = false;
    CliVerbosity eVerbosity = CliVerbosity::Normal;
    wxString strLog;           // read, upload: append a trace of every frame here; empty: none
    wxString strExpectSerial;  // read, upload: refuse a unit with another serial number
    bool bSkipCurrent = false; // upload: a unit already on the image's version is not flashed
    bool bYes = false;
    bool bRepeat = false;
    long lCount = 0;           // repeat: stop after this many units; 0: until interrupted
    std::vector<wxString> ports; // upload --ports: a station of these ports, one worker each
    bool bAllPorts = false;      // upload --all-ports: every port the listing shows, and later ones
    wxString strSerial;        // record (local and --from)
    bool bSince = false;       // record (local and --from)
    std::time_t tSince = 0;
    bool bPush = false;        // record push: copy the local record to the central one
    bool bFrom = false;        // record --from: query the central record instead of the file
    wxString strStoreTarget;   // push, --from: connection string or URL; empty: libpq's environment
    wxString strStation;       // push: this station's name; empty: the short host name
};

enum class CliParse { Run, Help, Error };

// Parses arguments (without the program name). On Help, strText is the text
// to print on standard output (the usage, or the version for --version); on
// Error, the message for standard error.
CliParse ParseCliArguments(const std::vector<wxString>& args, CliOptions& options, wxString& strText);

// The overview that `517cli --help` prints: every command with its options.
wxString CliUsage();

// "517cli 1.0": the product's version, as --version prints it.
wxString CliVersionLine();

#endif
