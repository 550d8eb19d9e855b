// The testable parts of 517cli and the service record writer, in-process.
#include "SerialInterface/serial_interface.h"
#include "cli/cli_commands.h"
#include "cli/cli_format.h"
#include "cli/cli_options.h"
#include "cli/cli_ports.h"
#include "cli/cli_operation.h"
#include "cli/cli_station_view.h"
#include "cli/cli_unit.h"
#include "record/service_record.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <wx/event.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::ReadWholeFile;

// A final newline does not add an empty last line, so the size is the number of lines written; an
// empty line in the middle still counts.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

CliParse Parse(const std::vector<std::string>& args, CliOptions& options, wxString& text)
{
    std::vector<wxString> wxArgs;
    for (const std::string& arg : args)
        wxArgs.push_back(wxString::FromUTF8(arg));
    return ParseCliArguments(wxArgs, options, text);
}

// One options object goes through all the parses, so the checks for false and Normal also show
// that ParseCliArguments resets what an earlier command line had set.
TEST(CliOptions, CommandsAndOptionsFillTheStruct)
{
    CliOptions o;
    wxString text;
    ASSERT_EQ(Parse({"upload", "fw.zip", "--port", "COM7", "--yes", "--json", "--repeat", "--count", "3"}, o, text),
              CliParse::Run) << text;
    EXPECT_EQ(o.eCommand, CliCommand::Upload);
    EXPECT_EQ(o.strFile, "fw.zip");
    EXPECT_EQ(o.strPort, "COM7");
    EXPECT_TRUE(o.bYes && o.bJson && o.bRepeat);
    EXPECT_EQ(o.lCount, 3);

    // Only parsed: the path form of a port, no device is opened here.
    ASSERT_EQ(Parse({"read", "--port=/no/such/ttyUSB0"}, o, text), CliParse::Run) << text;
    EXPECT_EQ(o.eCommand, CliCommand::Read);
    EXPECT_EQ(o.strPort, "/no/such/ttyUSB0");
    EXPECT_FALSE(o.bJson || o.bYes || o.bRepeat);

    ASSERT_EQ(Parse({"record", "--serial", "SN1", "--since", "2026-12-15T08:00:00Z"}, o, text), CliParse::Run) << text;
    EXPECT_EQ(o.strSerial, "SN1");
    EXPECT_TRUE(o.bSince);
    // The Z matters: without an offset the time would be read as local, and the result would
    // depend on the machine. Eight hours are 28800 seconds, which makes 1797321600.
    EXPECT_EQ(o.tSince, 1797292800 + 8 * 3600);   // 2026-12-15T00:00:00Z + 8 h

    ASSERT_EQ(Parse({"ports", "--json"}, o, text), CliParse::Run) << text;
    EXPECT_EQ(o.eCommand, CliCommand::Ports);
    EXPECT_TRUE(o.bJson);
    EXPECT_EQ(o.eVerbosity, CliVerbosity::Normal);

    ASSERT_EQ(Parse({"upload", "fw.zip", "-q", "--expect-serial", "SN1", "--skip-current", "--log", "t.log"}, o, text),
              CliParse::Run) << text;
    EXPECT_EQ(o.eVerbosity, CliVerbosity::Quiet);
    EXPECT_EQ(o.strExpectSerial, "SN1");
    EXPECT_TRUE(o.bSkipCurrent);
    EXPECT_EQ(o.strLog, "t.log");
    ASSERT_EQ(Parse({"record", "--json", "-v"}, o, text), CliParse::Run) << text;
    EXPECT_TRUE(o.bJson);
    EXPECT_EQ(o.eVerbosity, CliVerbosity::Verbose);

    // Asking for the version is reported as Help too, with the version as the text.
    ASSERT_EQ(Parse({"--version"}, o, text), CliParse::Help);
    EXPECT_EQ(text, "517cli 1.0\n");
}

// The central record: push with or without a target, --from with the local
// queries' options.
TEST(CliOptions, RecordPushAndFromFillTheStruct)
{
    // Each row is a command line followed by what must be set from it: push, from, target, station
    // and serial number. The word push is taken as the action and not as a target, and a target
    // with ?, = or spaces in it has to arrive unchanged.
    struct
    {
        std::vector<std::string> args;
        bool push, from;
        const char* target;
        const char* station;
        const char* serial;
    } const cases[] = {
        {{"record", "push"}, true, false, "", "", ""},
        {{"record", "push", "postgresql://db.example/line?sslmode=verify-full"}, true, false,
         "postgresql://db.example/line?sslmode=verify-full", "", ""},
        {{"record", "push", "host=/run/pg dbname=line", "--station", "bench-2"}, true, false,
         "host=/run/pg dbname=line", "bench-2", ""},
        {{"record", "--from", "service=line", "--serial", "SN1", "--json"}, false, true, "service=line", "", "SN1"},
        {{"record", "--serial", "SN1"}, false, false, "", "", "SN1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + " " + c.target : c.args[0]);
        CliOptions o;
        wxString text;
        ASSERT_EQ(Parse(c.args, o, text), CliParse::Run) << text;
        EXPECT_EQ(o.bPush, c.push);
        EXPECT_EQ(o.bFrom, c.from);
        EXPECT_EQ(o.strStoreTarget.utf8_string(), c.target);
        EXPECT_EQ(o.strStation.utf8_string(), c.station);
        EXPECT_EQ(o.strSerial.utf8_string(), c.serial);
    }
}

TEST(CliOptions, UsageErrorsNameTheProblem)
{
    // named is a piece the message has to contain, so the wording around it may change. The rows
    // pin rules between options as well as spelling: --count needs --repeat and refuses 0, --quiet
    // and --verbose exclude each other, --expect-serial does not go with --repeat, and an empty
    // value such as --log= is an error.
    struct
    {
        std::vector<std::string> args;
        const char* named;
    } const cases[] = {
        {{}, "no command"},
        {{"flash"}, "flash"},
        {{"upload"}, "FILE.zip"},
        {{"info", "a.zip", "b.zip"}, "b.zip"},
        {{"read", "--yes"}, "yes"},
        {{"upload", "fw.zip", "--count", "2"}, "--repeat"},
        {{"upload", "fw.zip", "--repeat", "--count", "0"}, "--count"},
        {{"upload", "fw.zip", "--repeat", "--count", "many"}, "count"},
        {{"read", "--port"}, "port"},
        {{"record", "--since", "yesterday"}, "yesterday"},
        {{"record", "--json", "--port", "COM5"}, "port"},
        {{"read", "-q", "-v"}, "--quiet"},
        {{"read", "--skip-current"}, "skip-current"},
        {{"info", "fw.zip", "--log", "trace.txt"}, "log"},
        {{"upload", "fw.zip", "--log="}, "--log"},
        {{"upload", "fw.zip", "--expect-serial="}, "--expect-serial"},
        {{"upload", "fw.zip", "--repeat", "--expect-serial", "SN1"}, "--repeat"},
        {{"record", "pull"}, "pull"},
        {{"record", "push", "service=a", "extra"}, "extra"},
        {{"record", "push", "--serial", "SN1"}, "--serial"},
        {{"record", "push", "--from", "service=a"}, "--from"},
        {{"record", "push", "--json"}, "--json"},
        {{"record", "--station", "b2"}, "push"},
        {{"record", "push", "--station="}, "--station"},
        {{"record", "--from="}, "--from"},
        {{"read", "--from", "service=a"}, "from"},
    };
    for (const auto& c : cases)
    {
        std::string label;
        for (const auto& a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        CliOptions o;
        wxString text;
        EXPECT_EQ(Parse(c.args, o, text), CliParse::Error);
        EXPECT_NE(text.utf8_string().find(c.named), std::string::npos) << text;
    }
}

// 517cli --help lists the commands and points to each command's help; that
// one lists the command's options, each value by its name, each text wrapped
// under the option's column within 80 columns.
TEST(CliOptions, HelpListsEveryCommandAndOption)
{
    CliOptions o;
    wxString text;
    ASSERT_EQ(Parse({"--help"}, o, text), CliParse::Help);
    for (const char* word : {"ports", "info", "read", "upload", "record", "517cli COMMAND --help", "--version",
                             "(-V)", "130 interrupted", "7 verify failed", "not the expected unit"})
        EXPECT_NE(text.utf8_string().find(word), std::string::npos) << word;
    // The general help stays free of the commands' own options; --repeat, which belongs to upload,
    // is the example tried here.
    EXPECT_EQ(text.utf8_string().find("--repeat"), std::string::npos) << "a command's option in\n" << text;
    ASSERT_EQ(Parse({"-V"}, o, text), CliParse::Help);
    EXPECT_EQ(text, "517cli 1.0\n");

    const struct
    {
        const char* command;
        std::vector<const char*> words;
    } cases[] = {
        {"ports", {"--json", "--quiet", "--verbose"}},
        {"info", {"FILE.zip", "--json"}},
        {"read", {"--port=PORT", "--expect-serial=SERIAL", "--log=FILE"}},
        {"upload", {"517cli upload [OPTIONS] FILE.zip", "--yes", "--repeat", "--count=N", "once N units are verified",
                    "--ports=LIST", "--all-ports", "--skip-current"}},
        {"record", {"[push] [URL]", "--serial=SERIAL", "--since=TIME", "--from=URL", "--station=NAME"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(Parse({c.command, "--help"}, o, text), CliParse::Help);
        const std::string help = text.utf8_string();
        for (const char* word : c.words)
            EXPECT_NE(help.find(word), std::string::npos) << word << " in\n" << help;
        // No angle bracket may appear, as values are written by name, like --port=PORT. No tab
        // either, because its width depends on the terminal and would upset the columns.
        EXPECT_EQ(help.find('<'), std::string::npos) << help;
        EXPECT_EQ(help.find('\t'), std::string::npos) << help;
        // The search text is 10 characters long, a newline, eight for Options: and another
        // newline, so the stream starts at the first option line and runs to the end of the help.
        std::istringstream lines(help.substr(help.find("\nOptions:\n") + 10));
        for (std::string line; std::getline(lines, line);)
        {
            EXPECT_LT(line.size(), 80u) << line;
            // rfind with position 0 can match only at the start, which makes it a starts-with
            // test. An empty line would fail it as well, so the options have to be the last
            // section of the help.
            EXPECT_EQ(line.rfind("  ", 0), 0u) << "not under its option: " << line;
        }
    }
    ASSERT_EQ(Parse({"upload", "--help"}, o, text), CliParse::Help);
    EXPECT_EQ(text.utf8_string().find("--since"), std::string::npos) << "another command's option";
}

// The exit code follows the kind of outcome the worker reports; its texts
// are only the message. Each failure here comes with another kind's text,
// so a code read from the text would be wrong.
TEST(CliOutcome, ExitCodeFollowsTheOutcomeNotTheText)
{
    using K = DeviceOutcomeKind;
    // failure tells three situations apart: a null pointer sends no failure event, an empty text
    // sends one without words, and anything else is the message expected back.
    struct
    {
        K kind;
        CliExitCode code;
        const char* failure;   // the failure event's text; null: none
    } const cases[] = {
        {K::Succeeded, CLI_EXIT_OK, nullptr},
        {K::Stopped, CLI_EXIT_INTERRUPTED, nullptr},
        {K::PortNotOpened, CLI_EXIT_PORT, "No Response (Code: 4:0000)"},
        {K::PortFailed, CLI_EXIT_PORT, "No Response (Code: 4:001e)"},
        {K::NoResponse, CLI_EXIT_NO_RESPONSE, "The device is not an Ulvenor 517"},
        {K::NotA517, CLI_EXIT_NOT_517, "Failed to open serial port"},
        {K::UnexpectedReply, CLI_EXIT_FAILED, "No Response (Code: 4:0304)"},
        {K::InvalidReply, CLI_EXIT_FAILED, "Failed to open serial port"},
        {K::SendFailed, CLI_EXIT_FAILED, "The device is not an Ulvenor 517"},
        {K::OutOfStep, CLI_EXIT_FAILED, "No Response (Code: 4:0307)"},
        {K::NoResponse, CLI_EXIT_NO_RESPONSE, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // Builds an event in the form OperationEvents takes: the text in the string, -1 in the
        // extra long for a failure and 0 otherwise, and the outcome as payload. Events before the
        // last carry the kind Running.
        auto event = [](const char* text, long extra, K kind) {
            wxThreadEvent e;
            e.SetString(text);
            e.SetExtraLong(extra);
            DeviceOutcome outcome;
            outcome.m_eKind = kind;
            e.SetPayload(outcome);
            return e;
        };
        OperationEvents events;
        // Events come in the order of an operation: progress, perhaps a failure text, then the
        // closing event with the real kind. PortNotOpened comes with the text "No Response (Code:
        // 4:0000)" and must still give CLI_EXIT_PORT.
        events.Take(event("Opening Serial Port...", 0, K::Running));
        if (c.failure)
            events.Take(event(c.failure, -1, K::Running));
        events.Take(event(c.failure ? "" : "Uploading firmware... 4 of 4", 0, c.kind));
        EXPECT_EQ(events.ExitCode(), c.code);
        // Without a failure event the message stays empty, even though the closing event of such
        // rows has a text of its own. A failure event without words gets the general sentence
        // instead of a blank error.
        const std::string message = !c.failure ? "" : *c.failure ? c.failure : "There was an unexpected error";
        EXPECT_EQ(events.Message(), message);
    }
}

TEST(CliFormat, JsonEscapesWhatWouldBreakTheObject)
{
    EXPECT_EQ(JsonQuote("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u0001\"");
    EXPECT_EQ(JsonObject().Add("s", "x").Add("n", 7L).Add("b", true).AddNull("z").ToString(),
              "{\"s\":\"x\",\"n\":7,\"b\":true,\"z\":null}");
}

TEST(CliFormat, ProgressShowsBlockPercentRateAndTimeLeft)
{
    UploadProgress p;
    p.uiDone = 256;
    p.uiBlocks = 1024;
    p.dSeconds = 4.0;   // 256 x 128 bytes in 4 s: 8192 B/s, 768 blocks left: 12 s
    // The same unit for the rate on a terminal and in a log.
    EXPECT_EQ(FormatProgressLine(p), "block 256 of 1024, 25%, 8.2 kB/s, 0:12 left");
    // 67 columns leave 66 to fill. The text after the bar takes 43 and the brackets with the space
    // 3, which leaves 20 cells; a quarter done fills 5 of them. The rate is in thousands of bytes,
    // so 8192 B/s is 8.2 kB/s.
    const std::string bar = FitProgressBar(p, 67);
    EXPECT_EQ(bar, "[#####---------------] block 256 of 1024  25%  8.2 kB/s  0:12 left");
    for (const std::string& text : {FormatProgressLine(p), bar})
        for (char c : text)
            EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "control character in " << text;

    // With no block done and no time passed there is nothing to divide, so the rate and the time
    // left are both missing.
    p.uiDone = 0;
    p.dSeconds = 0;
    EXPECT_EQ(FormatProgressLine(p), "block 0 of 1024, 0%") << "no rate before the first block";
}

// However narrow the terminal, the bar is one line short of its last column:
// the bar shrinks, then the rate goes, then the bar.
TEST(CliFormat, ProgressBarFitsTheTerminal)
{
    UploadProgress p;
    p.uiDone = 256;
    p.uiBlocks = 1024;
    p.dSeconds = 4.0;
    // The widths sit on the steps where the form changes. At 57 columns the full text leaves 10
    // cells, the smallest bar in the table; at 56 it would be 9, so the rate and the time go and
    // the bar grows back to 30. At 35 the same limit removes the bar, at 22 the block count goes,
    // and at 3 not even 25% fits.
    const struct
    {
        unsigned columns;
        const char* bar;
    } cases[] = {
        {200, "[#######-----------------------] block 256 of 1024  25%  8.2 kB/s  0:12 left"},
        {57, "[##--------] block 256 of 1024  25%  8.2 kB/s  0:12 left"},
        {56, "[#######-----------------------] block 256 of 1024  25%"},
        {40, "[###-----------] block 256 of 1024  25%"},
        {36, "[##--------] block 256 of 1024  25%"},
        {35, "block 256 of 1024  25%"},
        {23, "block 256 of 1024  25%"},
        {22, "25%"},
        {4, "25%"},
        {3, ""},
        {0, ""},
    };
    // A quarter of 30 cells is 7.5 and of 14 cells 3.5; the expected bars show 7 and 3, so a
    // part-filled cell is not drawn.
    for (const auto& c : cases)
        EXPECT_EQ(FitProgressBar(p, c.columns), c.bar) << c.columns << " columns";
}

TEST(CliFormat, PlainProgressLinesAtEachTenthAndAtTheEnd)
{
    for (unsigned blocks : {4u, 10u, 192u, 1024u})
    {
        std::vector<unsigned> points;
        // Counts from 0 to the last block are tried in turn, as an upload would reach them. With 4
        // blocks there are 4 lines; from 10 blocks up there are ten, the last one at the final
        // block, also for 192 and 1024, which ten does not divide evenly.
        for (unsigned done = 0; done <= blocks; ++done)
            if (IsProgressLinePoint(done, blocks))
                points.push_back(done);
        EXPECT_EQ(points.back(), blocks);
        EXPECT_EQ(points.size(), std::min(blocks, 10u)) << blocks << " blocks";
    }
}

// Interrupted tries are in the totals; the average is that of the verified
// units, and there is none without one.
TEST(CliFormat, RepeatSummaryCountsUnitsAndNamesTheFailedOnes)
{
    // The fields are serial number, verified or not, message and seconds. Only the two verified
    // units enter the average: (10.0 + 12.0) / 2 = 11.0, where all four would give 7.0.
    std::vector<UnitResult> units = {
        {"SN1", true, "Successfully Uploaded Firmware Image.", 10.0},
        {"SN2", false, "No Response (Code: 4:0304)", 5.0},
        {"SN3", true, "Successfully Uploaded Firmware Image.", 12.0},
        {"SN4", false, "Upload stopped at block 3 of 8", 1.0},
    };
    // An interrupted unit is not counted as failed although its result is false: 2, 1 and 1 add up
    // to the four tries. It is missing from the list of failures too.
    units.back().bInterrupted = true;
    EXPECT_EQ(FormatRepeatSummary(units),
              "units flashed: 2, failed: 1, interrupted: 1, average time per unit: 11.0 s\n"
              "failed: SN2: No Response (Code: 4:0304)\n");
    EXPECT_EQ(RepeatSummaryJson(units),
              "{\"flashed\":2,\"failed\":1,\"interrupted\":1,\"average_seconds\":11.000,"
              "\"failures\":[{\"serial\":\"SN2\",\"message\":\"No Response (Code: 4:0304)\"}]}");
    // The text leaves out the interrupted count when there is none and the average when no unit
    // was verified. JSON keeps average_seconds and writes null, so a program reading it finds the
    // key either way.
    EXPECT_EQ(FormatRepeatSummary({units[1]}), "units flashed: 0, failed: 1\nfailed: SN2: No Response (Code: 4:0304)\n");
    EXPECT_EQ(RepeatSummaryJson({units[3]}),
              "{\"flashed\":0,\"failed\":0,\"interrupted\":1,\"average_seconds\":null,\"failures\":[]}");
    EXPECT_EQ(FormatRepeatSummary({}), "units flashed: 0, failed: 0\n");
}

// A unit's result line names the unit (or says it has no serial number)
// and its result once, also when the message begins with the result.
TEST(CliFormat, UnitResultLinesNameTheUnitAndTheResultOnce)
{
    // A new UnitOutcome counts as flashed: the remark about an image that was already current
    // appears once bFlashed is cleared.
    UnitOutcome unit;
    unit.strVersionAfter = "01.03";
    EXPECT_EQ(VerifiedText("", unit), "Verified: device (no serial number) reports 01.03");
    unit.bFlashed = false;
    EXPECT_EQ(VerifiedText("SN1", unit), "Verified: device SN1 reports 01.03 (already current, not flashed again)");
    const struct
    {
        const char* result;
        const char* message;
        const char* line;
    } cases[] = {
        {"verify failed", "verify failed: device reports 01.02, image is 01.03",
         "SN1 verify failed: device reports 01.02, image is 01.03"},
        {"failed", "No Response (Code: 4:0304)", "SN1 failed: No Response (Code: 4:0304)"},
        {"failed", "failed", "SN1 failed: failed"},
    };
    // The first message already begins with its result and a colon, so it follows the serial
    // number directly. The last one is just the result word and still gets the full form, "SN1
    // failed: failed".
    for (const auto& c : cases)
    {
        unit.record.strResult = c.result;
        unit.record.strMessage = c.message;
        EXPECT_EQ(FailedUnitText("SN1", unit), c.line);
    }
}

// A port's row of the station's table is one line short of the terminal's
// last column, whatever its texts hold: the details are cut first, the
// port, its state and its unit stay as long as they fit.
TEST(CliFormat, StationRowsFitTheTerminalCuttingTheDetailsFirst)
{
    PortState port;
    port.strName = "COM12";
    port.ePhase = PortPhase::Failed;
    port.strSerial = "SN\t0001";
    port.strDetail = "No Response (Code: 4:0304)";
    // The columns before the details are fixed: 7 for the port, 12 for the state and 11 for the
    // unit, 30 together. At 50 columns 49 may be used, which leaves 19 for the details. At 31
    // there is no room for them, and at 20 the unit goes too.
    const struct
    {
        unsigned columns;
        const char* row;
    } cases[] = {
        {80, "COM12  failed      SN 0001    No Response (Code: 4:0304)"},
        {50, "COM12  failed      SN 0001    No Response (Code: "},
        {40, "COM12  failed      SN 0001    No Respon"},
        {31, "COM12  failed      SN 0001    "},
        {20, "COM12  failed      "},
        {1, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StationTableRow(port, c.columns), c.row) << c.columns << " columns";

    // A message of several lines shows its first; no control character, and
    // a character of several bytes is never cut in two.
    port.ePhase = PortPhase::Held;
    port.strSerial.clear();
    // The escape byte turns into a space and the [2J behind it stays as plain text, so the
    // terminal is not told to clear its screen. The row ends at the line break.
    port.strDetail = "in use by \xc3\xa9t\x1b[2Jat (pid 7).\r\nCheck the cable";
    EXPECT_EQ(StationTableRow(port, 80), "COM12  held                   in use by \xc3\xa9t [2Jat (pid 7).");
    // 41 columns may be used: 30 for the fixed part, 10 for "in use by " and one for the accented
    // letter. That letter is two bytes in UTF-8, so the width is counted in characters; a cut at
    // 41 bytes would fall in its middle.
    EXPECT_EQ(StationTableRow(port, 42), "COM12  held                   in use by \xc3\xa9");
    EXPECT_EQ(StationTableHeader(40), "port   state       unit       details");
}

// Gives each test a directory of its own. GoogleTest runs TearDown even when an ASSERT has ended
// the test early, so the directory is cleared away in that case too.
class ServiceRecordTest : public ::testing::Test
{
protected:
    void SetUp() override { m_dir = testsupport::MakeTempDir("u517record"); }
    void TearDown() override { testsupport::RemoveTree(m_dir); }
    std::string m_dir;
};

TEST_F(ServiceRecordTest, QuotesFieldsAndKeepsEachRecordOnOneLine)
{
    // A comma or a quote puts the field in quotes and doubles the quotes inside. Line breaks
    // become spaces, a change that reading cannot undo, so the loop compares just the number of
    // fields.
    struct
    {
        std::vector<std::string> fields;
        const char* line;
    } const cases[] = {
        {{"a", "b"}, "a,b\n"},
        {{"x,y", ""}, "\"x,y\",\n"},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
        {{"two\nlines", "cr\r"}, "two lines,cr \n"},
    };
    for (const auto& c : cases)
    {
        const std::string line = FormatServiceRecordLine(c.fields);
        EXPECT_EQ(line, c.line);
        std::vector<std::string> parsed;
        ASSERT_TRUE(ParseServiceRecordLine(line.substr(0, line.size() - 1), parsed)) << line;
        EXPECT_EQ(parsed.size(), c.fields.size());
    }
    std::vector<std::string> parsed;
    ASSERT_TRUE(ParseServiceRecordLine("\"x,y\",\"say \"\"hi\"\"\",plain", parsed));
    EXPECT_EQ(parsed, (std::vector<std::string>{"x,y", "say \"hi\"", "plain"}));
    // An unclosed quote, or text after a closing one, makes the whole line unreadable; the parser
    // does not guess at the fields.
    EXPECT_FALSE(ParseServiceRecordLine("\"open", parsed));
    EXPECT_FALSE(ParseServiceRecordLine("\"closed\"tail", parsed));
}

// Serial numbers and file names come from outside: a spreadsheet must show
// them as text, and reading the record gives them back as they were.
TEST_F(ServiceRecordTest, FormulaLikeFieldsAreMarkedAsTextAndReadBackUnchanged)
{
    // The first character decides: =, @, +, - and a tab get an apostrophe in front, while SN1=2
    // stays as it is. A field that begins with an apostrophe gets a second one, since reading
    // removes one.
    struct
    {
        const char* field;
        const char* written;
    } const cases[] = {
        {"=1+1", "'=1+1"},
        {"@SUM(1+1)", "'@SUM(1+1)"},
        {"+cmd|x", "'+cmd|x"},
        {"-2+3", "'-2+3"},
        {"\t=1", "'\t=1"},
        {"'quoted", "''quoted"},   // an apostrophe of its own survives
        {"=1,2", "\"'=1,2\""},
        {"SN1=2", "SN1=2"},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.field);
        // For =1,2 the expected text has the apostrophe inside the quotes, so marking comes before
        // quoting, and reading has to undo the two in the opposite order.
        const std::string line = FormatServiceRecordLine(std::vector<std::string>{"x", c.field});
        EXPECT_EQ(line, std::string("x,") + c.written + "\n");
        std::vector<std::string> parsed;
        ASSERT_TRUE(ParseServiceRecordLine(line.substr(0, line.size() - 1), parsed));
        EXPECT_EQ(parsed, (std::vector<std::string>{"x", c.field}));
    }
}

// A FIFO where the record should be would block the open (no reader) or take
// the line (a reader); a device would take it too. Nothing but a regular file
// is written, and the refusal comes at once. Run in a child with an alarm,
// so that a writer that blocks fails the test instead of hanging it.
TEST_F(ServiceRecordTest, ARecordThatIsNoRegularFileIsRefusedAtOnce)
{
    const std::string fifo = m_dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(fifo.c_str(), (m_dir + "/to-fifo.csv").c_str()), 0);
    // The links check that the kind of file is judged at the end of the link. /dev/null would
    // swallow the record without an error.
    ASSERT_EQ(symlink("/dev/null", (m_dir + "/to-null.csv").c_str()), 0);
    struct
    {
        const char* name;
        bool reader;   // the FIFO is open for reading meanwhile
    } const cases[] = {{"fifo", false}, {"fifo", true}, {"to-fifo.csv", false}, {"to-null.csv", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + (c.reader ? " with a reader" : ""));
        // O_NONBLOCK lets this open return although nobody writes yet. With a reader present,
        // opening the FIFO for writing would succeed, so the refusal cannot rest on a failed open.
        const int reader = c.reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        int errorPipe[2];
        ASSERT_EQ(pipe(errorPipe), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            // If the append blocks, SIGALRM ends the child after 20 seconds, and WIFSIGNALED below
            // reports it.
            alarm(20);
            ServiceRecord r;
            r.strSerial = "SN1";
            std::string error;
            const bool written = AppendServiceRecord(m_dir + "/" + c.name, r, error);
            if (write(errorPipe[1], error.data(), error.size()) < 0)
                _exit(3);
            // _exit runs no exit handlers and does not return into the test, so the child cannot
            // go on through the loop or remove the directory its parent still uses. Status 0 means
            // written, 1 refused and 3 that the pipe failed.
            _exit(written ? 0 : 1);
        }
        // The parent's copy of the write end has to be closed before the read; with it open, a
        // child that wrote nothing would leave the read waiting for ever.
        close(errorPipe[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        char text[512] = "";
        const ssize_t got = read(errorPipe[0], text, sizeof text - 1);
        close(errorPipe[0]);
        EXPECT_FALSE(WIFSIGNALED(status)) << "the writer blocked";
        EXPECT_EQ(WEXITSTATUS(status), 1) << "the record was written";
        EXPECT_NE(std::string(text, got > 0 ? static_cast<size_t>(got) : 0).find("not a regular file"),
                  std::string::npos) << text;
        EXPECT_TRUE(testsupport::FifoUntouched(fifo, reader));
    }
}

TEST_F(ServiceRecordTest, CreatesTheFileWithItsHeaderAndAppendsEveryRecord)
{
    const std::string file = m_dir + "/deep/er/service-record.csv";
    ServiceRecord r;
    r.strTime = "2026-12-15T08:00:00+01:00";
    r.strTool = "cli";
    r.strSerial = "SN1";
    r.strMessage = "No Response (Code: 4:0000)";
    std::string error;
    ASSERT_TRUE(AppendServiceRecord(file, r, error)) << error;
    r.strSerial = "SN2";
    r.strTime.clear();   // filled in with the current time
    ASSERT_TRUE(AppendServiceRecord(file, r, error)) << error;

    const std::vector<std::string> lines = Lines(ReadWholeFile(file));
    // One header and two records; a header written on each append would make four lines.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "time,tool,port,device path,model,serial number,version before,firmware file,"
                        "image version,image crc,result,message");
    // Fields not set stay as empty places between commas: the serial number is the sixth column
    // and the message the twelfth.
    EXPECT_EQ(lines[1], "2026-12-15T08:00:00+01:00,cli,,,,SN1,,,,,,No Response (Code: 4:0000)");
    std::vector<std::string> fields;
    ASSERT_TRUE(ParseServiceRecordLine(lines[2], fields));
    ASSERT_EQ(fields.size(), 12u);
    EXPECT_EQ(fields[5], "SN2");
    std::time_t written = 0;
    ASSERT_TRUE(ParseIsoTime(fields[0], written)) << fields[0];
    EXPECT_LE(std::abs(std::time(nullptr) - written), 60);
    EXPECT_EQ(access((file + ".XXXXXX").c_str(), F_OK), -1);
}

TEST_F(ServiceRecordTest, ConcurrentWritersNeitherInterleaveNorDuplicateTheHeader)
{
    // Several processes race to create the file and then append long lines.
    const std::string file = m_dir + "/service-record.csv";
    // Four children append 200 records each to a file that does not exist at the start, so they
    // race for the header as well.
    const int writers = 4, each = 200;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w)
    {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            ServiceRecord r;
            r.strTool = "cli";
            r.strSerial = "W" + std::to_string(w);
            // The letter belongs to the writer: W0 writes a, W3 writes d. A line made of two
            // writers' pieces would show two letters or the wrong length.
            r.strMessage = std::string(3000, static_cast<char>('a' + w));
            std::string error;
            for (int i = 0; i < each; ++i)
                if (!AppendServiceRecord(file, r, error))
                    _exit(1);
            // The child must end here; falling out of this block would have it fork writers of its
            // own.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children)
    {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::vector<std::string> lines = Lines(ReadWholeFile(file));
    // 1 + 4 x 200 = 801. A second header would make it 802 and a lost record 800.
    ASSERT_EQ(lines.size(), 1u + writers * each);
    EXPECT_EQ(lines[0].rfind("time,tool,", 0), 0u);
    for (size_t i = 1; i < lines.size(); ++i)
    {
        std::vector<std::string> fields;
        ASSERT_TRUE(ParseServiceRecordLine(lines[i], fields)) << "line " << i;
        ASSERT_EQ(fields.size(), 12u) << "line " << i;
        // Works out the expected letter from the serial number: for W2, '2' - '0' is 2 and 'a' + 2
        // is c.
        const char mark = static_cast<char>('a' + (fields[5][1] - '0'));
        ASSERT_EQ(fields[11], std::string(3000, mark)) << "line " << i << " is mixed";
    }
}

TEST_F(ServiceRecordTest, AnUnwritablePlaceIsReportedNotThrown)
{
    // A regular file where the directory should be: nothing can be created.
    const std::string blocker = m_dir + "/blocker";
    // The temporary stream closes the file at the end of the statement, so it exists before the
    // append. Creating a directory below a regular file fails for root too, which taking away
    // permissions would not ensure.
    std::ofstream(blocker) << "x";
    ServiceRecord r;
    std::string error;
    EXPECT_FALSE(AppendServiceRecord(blocker + "/517Utility/service-record.csv", r, error));
    EXPECT_NE(error.find("blocker"), std::string::npos) << error;
    EXPECT_FALSE(AppendServiceRecord("", r, error));
    EXPECT_FALSE(error.empty());
}

TEST(ServiceRecordPlace, FollowsXdgDataHomeElseHome)
{
    const char* oldData = std::getenv("XDG_DATA_HOME");
    // The value is copied because the text behind getenv's pointer may change once setenv is
    // called. Later, oldData only tells whether the variable was set.
    const std::string savedData = oldData ? oldData : "";
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // A trailing slash must not be doubled. A relative path is ignored, as the XDG base directory
    // rules ask, and an empty value counts as unset; these fall back to the place below HOME.
    struct
    {
        const char* data;   // nullptr: unset
        std::string expected;
    } const cases[] = {
        {"/srv/data", "/srv/data/517Utility/service-record.csv"},
        {"/srv/data/", "/srv/data/517Utility/service-record.csv"},
        {"relative", home + "/.local/share/517Utility/service-record.csv"},
        {"", home + "/.local/share/517Utility/service-record.csv"},
        {nullptr, home + "/.local/share/517Utility/service-record.csv"},
    };
    for (const auto& c : cases)
    {
        if (c.data)
            setenv("XDG_DATA_HOME", c.data, 1);
        else
            unsetenv("XDG_DATA_HOME");
        // EXPECT and not ASSERT: a failed row must not leave the test before the variable is put
        // back for the tests that follow in this process.
        EXPECT_EQ(ServiceRecordPath(), c.expected) << (c.data ? c.data : "(unset)");
    }
    if (oldData)
        setenv("XDG_DATA_HOME", savedData.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

TEST(ServiceRecordTime, IsoTimesParseWithTheirOffsets)
{
    const std::time_t base = 1797292800;   // 2026-12-15T00:00:00Z
    // The offset is subtracted from the time shown: 08:30 at +01:00 is 07:30 UTC, 7 x 3600 + 1800
    // seconds after midnight, and 08:30 at -02:30 is 11:00 UTC. Missing seconds, a space for the T
    // and an offset without its colon are accepted, an offset of one digit is not.
    struct
    {
        const char* text;
        bool ok;
        std::time_t expected;
    } const cases[] = {
        {"2026-12-15T00:00:00Z", true, base},
        {"2026-12-15T08:30:00+01:00", true, base + 7 * 3600 + 1800},
        {"2026-12-15T08:30-0230", true, base + 11 * 3600},
        {"2026-12-15 00:00:05Z", true, base + 5},
        {"2026-13-01", false, 0},
        {"2026-12-15T25:00", false, 0},
        {"2026-12-15T08:00+1", false, 0},
        {"2026-12-15Tx", false, 0},
        {"15.12.2026", false, 0},
    };
    for (const auto& c : cases)
    {
        std::time_t t = 0;
        EXPECT_EQ(ParseIsoTime(c.text, t), c.ok) << c.text;
        if (c.ok)
        {
            EXPECT_EQ(t, c.expected) << c.text;
        }
    }
    // Without an offset: local time, and what IsoTimeWithOffset writes
    // comes back as the same instant.
    std::time_t local = 0;
    ASSERT_TRUE(ParseIsoTime(IsoTimeWithOffset(base + 12345), local));
    EXPECT_EQ(local, base + 12345);
    ASSERT_TRUE(ParseIsoTime("2026-12-15", local));
    // Only the start is compared, because the offset at the end depends on the time zone the test
    // runs in.
    EXPECT_NE(IsoTimeWithOffset(local).find("2026-12-15T00:00:00"), std::string::npos);
}

// Builds a small imitation of /dev, the by-id links and sysfs from ordinary files and links, so
// that port lookups can be tested without hardware. Nothing in it is a real terminal, so opening
// one of its ports proves nothing.
class FakeDeviceTree : public ::testing::Test
{
protected:
    void SetUp() override { m_dir = testsupport::MakeTempDir("u517devtree"); }
    void TearDown() override { testsupport::RemoveTree(m_dir); }
    void Make(const std::string& relative, const std::string& content = "")
    {
        const std::string path = m_dir + "/" + relative;
        // Creates the parent directories from the top: for dev/ttyUSB0 the search finds the slash
        // behind dev, makes that directory, and ends when no slash is left. The result of mkdir is
        // ignored because an earlier call may have made the directory already.
        for (size_t i = m_dir.size() + 1; (i = path.find('/', i + 1)) != std::string::npos;)
            mkdir(path.substr(0, i).c_str(), 0755);
        std::ofstream(path) << content;
    }
    void Link(const std::string& target, const std::string& relative)
    {
        // Parent directories are not made here, so a Make has to come before; the .keep files
        // serve that purpose. A failed ASSERT leaves just this helper, and the test goes on,
        // marked as failed.
        ASSERT_EQ(symlink(target.c_str(), (m_dir + "/" + relative).c_str()), 0) << relative;
    }
    std::string m_dir;
};

TEST_F(FakeDeviceTree, ByIdNameAndUsbIdentityOfTheUsbDeviceAboveTheTty)
{
    // dev/ttyUSB0 with a by-id link; sysfs: the tty's device is an interface
    // below the USB device that has idVendor, idProduct and serial.
    Make("dev/ttyUSB0");
    Make("dev/ttyS4");
    Make("byid/.keep");
    Link(m_dir + "/dev/ttyUSB0", "byid/usb-FTDI_FT232R_A50285BI-if00-port0");
    // The tty hangs below the interface 1-2:1.0, while idVendor and its neighbours are one level
    // up, in 1-2, so the lookup has to follow the device link and climb. The files end in a
    // newline, which the expected values do not have.
    Make("sys/devices/usb1/1-2/idVendor", "0403\n");
    Make("sys/devices/usb1/1-2/idProduct", "6001\n");
    Make("sys/devices/usb1/1-2/serial", "A50285BI\n");
    Make("sys/devices/usb1/1-2/1-2:1.0/ttyUSB0/.keep");
    Make("sys/class/tty/ttyUSB0/.keep");
    Link(m_dir + "/sys/devices/usb1/1-2/1-2:1.0", "sys/class/tty/ttyUSB0/device");
    // The platform device has no idVendor above it in this tree, so the built-in port must come
    // out without a USB identity.
    Make("sys/devices/platform/serial8250/.keep");
    Make("sys/class/tty/ttyS4/.keep");
    Link(m_dir + "/sys/devices/platform/serial8250", "sys/class/tty/ttyS4/device");

    const SerialDeviceDetails usb = LookUpSerialDevice(m_dir + "/dev/ttyUSB0", m_dir + "/byid", m_dir + "/sys");
    EXPECT_EQ(usb.strById, m_dir + "/byid/usb-FTDI_FT232R_A50285BI-if00-port0");
    EXPECT_EQ(usb.strUsbVendor, "0403");
    EXPECT_EQ(usb.strUsbProduct, "6001");
    EXPECT_EQ(usb.strUsbSerial, "A50285BI");

    const SerialDeviceDetails builtIn = LookUpSerialDevice(m_dir + "/dev/ttyS4", m_dir + "/byid", m_dir + "/sys");
    EXPECT_EQ(builtIn.strById, "");
    EXPECT_EQ(builtIn.strUsbVendor, "");
    const SerialDeviceDetails missing = LookUpSerialDevice(m_dir + "/dev/none", m_dir + "/byid", m_dir + "/sys");
    EXPECT_EQ(missing.strById, "");
}

TEST_F(FakeDeviceTree, PortArgumentsResolveToComNumbers)
{
    Make("dev/ttyACM3");
    Make("dev/pinned");
    Link(m_dir + "/dev/ttyACM3", "dev/alias");
    // The file has to be written before PortMap::Load reads it.
    testsupport::TempConfigHome config;
    config.writeFile("517Utility/ports.conf", "AutoDetect=0\nCOM12=" + m_dir + "/dev/pinned\nCOM40=" + m_dir +
                                                  "/dev/ttyACM3\n");
    const PortMap map = PortMap::Load();
    using Fault = PortArgument::Fault;
    // Mind the names in the table: ok is Fault::None, while none stands for NoSuchPort.
    const Fault name = Fault::NotAPortName, none = Fault::NoSuchPort, ok = Fault::None;
    // COM5 is accepted although nothing is pinned to it; a well-formed name from 1 to 254 is taken
    // as it stands. A path has to lead to a numbered port: the alias ends at ttyACM3 and so gives
    // 40. A directory or a missing node gives NoSuchPort.
    struct
    {
        std::string argument;
        unsigned number;   // 0: refused
        Fault fault;
    } const cases[] = {
        {"COM5", 5, ok},      {"com12", 12, ok},    {"COM254", 254, ok},  {"COM0", 0, name},
        {"COM255", 0, name},  {"COM1x", 0, name},   {"COM+3", 0, name},   {"ttyS0", 0, name},
        {"COM007", 0, name},   // no other part reads it as COM7
        {"dev/ttyS0", 0, name},
        {m_dir + "/dev/pinned", 12, ok}, {m_dir + "/dev/alias", 40, ok}, {m_dir + "/dev/nothing", 0, none},
        {m_dir + "/dev", 0, none},
    };
    for (const auto& c : cases)
    {
        const PortArgument port = ResolvePortArgument(c.argument, map);
        EXPECT_EQ(port.uiNumber, c.number) << c.argument;
        EXPECT_EQ(port.eFault, c.fault) << c.argument;
        // Exit code 3 goes with a port that is not there; the other rows, accepted ones included,
        // expect 1.
        EXPECT_EQ(PortArgumentExitCode(port), c.fault == none ? 3 : 1) << c.argument;
        EXPECT_EQ(port.strError.empty(), c.number != 0) << c.argument << ": " << port.strError;
    }
}

TEST_F(FakeDeviceTree, UsbSerialNumberChoosesThePortOfThatAdapterOnly)
{
    // Two adapters; B has two ports (one serial number for both), so naming
    // it must not pick either port; A's one port is one port under both of
    // its numbers.
    auto adapter = [&](const std::string& tty, const std::string& usb, const std::string& serial) {
        Make("dev/" + tty);
        Make("sys/devices/" + usb + "/idVendor", "0403\n");
        Make("sys/devices/" + usb + "/serial", serial + "\n");
        Make("sys/devices/" + usb + "/" + usb + ":1.0/.keep");
        Make("sys/class/tty/" + tty + "/.keep");
        Link(m_dir + "/sys/devices/" + usb + "/" + usb + ":1.0", "sys/class/tty/" + tty + "/device");
    };
    adapter("ttyUSB0", "1-1", "A50285BI");
    // ttyUSB1 and ttyUSB2 get separate USB directories that share one serial number, which the
    // lookup has to treat as one adapter on two ports.
    adapter("ttyUSB1", "1-2", "FT2232B");
    adapter("ttyUSB2", "1-2x", "FT2232B");
    Make("byid/.keep");
    // A's port has two numbers: its kernel name and a link to it.
    Link(m_dir + "/dev/ttyUSB0", "byid/usb-A50285BI-port0");
    testsupport::TempConfigHome config;
    // COM7 and COM11 reach the same node, one directly and one through the by-id link, and the
    // expected answer is 7, the lower number. COM10 points to a node that does not exist and must
    // not upset the search.
    config.writeFile("517Utility/ports.conf", "AutoDetect=0\nCOM7=" + m_dir + "/dev/ttyUSB0\nCOM8=" + m_dir +
                                                  "/dev/ttyUSB1\nCOM9=" + m_dir + "/dev/ttyUSB2\nCOM10=" + m_dir +
                                                  "/dev/gone\nCOM11=" + m_dir + "/byid/usb-A50285BI-port0\n");
    const PortMap map = PortMap::Load();
    using Fault = PortArgument::Fault;
    struct
    {
        std::string argument;
        unsigned number;
        std::string errorPart;
        Fault fault;
    } const cases[] = {
        {"usb:A50285BI", 7, "", Fault::None},
        {"usb:a50285bi", 0, "no serial port is a USB adapter", Fault::NoSuchPort},   // the descriptor's text, exactly
        {"usb:FT2232B", 0, "is on several ports: COM8", Fault::NoSuchPort},
        {"usb:", 0, "needs the adapter's serial number", Fault::NotAPortName},   // no name given: a usage error
        {"usb:NOPE", 0, "no serial port is a USB adapter", Fault::NoSuchPort},
    };
    for (const auto& c : cases)
    {
        // The by-id directory and the sysfs root are passed in, which points the lookup at the
        // tree built above instead of the machine's own.
        const PortArgument port = ResolvePortArgument(c.argument, map, m_dir + "/byid", m_dir + "/sys");
        EXPECT_EQ(port.uiNumber, c.number) << c.argument;
        EXPECT_EQ(port.eFault, c.fault) << c.argument;
        EXPECT_NE(port.strError.find(c.errorPart), std::string::npos) << c.argument << ": " << port.strError;
    }
}

} // namespace
