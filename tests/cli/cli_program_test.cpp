// 517cli as a user runs it, against 517sim pinned in a private ports file
// (AutoDetect=0), with a private settings directory and service record.
#include "cli/cli_test_support.h"
#include "firmware/firmware_test_util.h"
#include "record/service_record.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <set>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using testsupport::SimProcess;
using clitest::CliRun;
using clitest::Count;
using clitest::RecordLines;
using clitest::RunCli;
using Clock = std::chrono::steady_clock;

// Whether line begins with a local time as 2026-12-15T08:00:00+01:00 (with
// .123 after the seconds when millis) and a space; what follows in rest.
bool StartsWithLocalTime(const std::string& line, bool millis, std::string& rest)
{
    const std::string shape = millis ? "dddd-dd-ddTdd:dd:dd.ddd+dd:dd " : "dddd-dd-ddTdd:dd:dd+dd:dd ";
    if (line.size() < shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i)
    {
        const char c = line[i];
        const bool fits = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0
                          : shape[i] == '+' ? c == '+' || c == '-'
                                            : c == shape[i];
        if (!fits)
            return false;
    }
    rest = line.substr(shape.size());
    return true;
}

// For repeat mode: every request for the next unit has the simulator swap it.
std::function<void(pid_t, const std::string&)> SwapUnitOnEachRequest(SimProcess& sim)
{
    auto handled = std::make_shared<size_t>(0);
    return [&sim, handled](pid_t, const std::string& out) {
        for (const size_t asked = Count(out, "connect the next unit"); *handled < asked; ++*handled)
            kill(sim.pid(), SIGUSR1);
    };
}

enum Column { TIME, TOOL, PORT, DEVICE, MODEL, SERIAL, BEFORE, FILE_, IMAGE_VERSION, CRC, RESULT, MESSAGE };

// A private world: settings and ports file, service record, firmware files.
class CliProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = testsupport::MakeTempDir("u517cli");
        m_data = std::make_unique<testsupport::EnvOverride>("XDG_DATA_HOME", (m_dir + "/data").c_str());
        m_config.pin({});
    }
    void TearDown() override
    {
        m_data.reset();
        testsupport::RemoveTree(m_dir);
    }

    std::string RecordFile() const { return m_dir + "/data/517Utility/service-record.csv"; }
    // For something other than the record itself at its place.
    void MakeRecordDirectory() const
    {
        mkdir((m_dir + "/data").c_str(), 0700);
        mkdir((m_dir + "/data/517Utility").c_str(), 0700);
    }

    // A zip archive holding one raw image with the given version.
    std::string Firmware(const std::string& name, uint8_t major, uint8_t minor, uint8_t revision,
                         size_t size = 1000)
    {
        fwtest::TagFields tag;
        tag.major = major;
        tag.minor = minor;
        tag.revision = revision;
        return Zip(name, "fw.bin", fwtest::TaggedImage(size, 64, tag));
    }
    std::string Zip(const std::string& name, const std::string& entry, const fwtest::Bytes& content)
    {
        const std::string path = m_dir + "/" + name;
        EXPECT_TRUE(fwtest::WriteZip(path, {{entry, content}}));
        return path;
    }

    testsupport::TempConfigHome m_config;
    std::string m_dir;
    std::unique_ptr<testsupport::EnvOverride> m_data;
};

TEST_F(CliProgram, ExitCodesFollowTheTable)
{
    const std::string good = Firmware("good.zip", 1, 3, 0);
    const std::string bad = Zip("bad.zip", "fw.txt", {1, 2, 3});
    struct
    {
        const char* name;
        std::vector<std::string> sim;   // empty: no simulator on COM5
        std::vector<std::string> cli;
        int code;
        const char* text;               // in the output or error output
    } const cases[] = {
        {"read ok", {"--com", "5"}, {"read", "--port", "COM5"}, 0, "Serial Number: SIM000517"},
        {"usage", {}, {"erase"}, 1, "unknown command 'erase'"},
        {"bad --port", {}, {"read", "--port", "COMX"}, 1, "not a COM number"},
        {"file refused", {}, {"upload", bad, "--port", "COM5", "--yes"}, 2, "Unrecognized Firmware File"},
        {"port not there", {}, {"read", "--port", "COM5"}, 3, "Failed to open serial port"},
        {"silent", {"--com", "5", "--silent-after", "0"}, {"read", "--port", "COM5"}, 4, "No Response (Code: 4:0000)"},
        {"other model", {"--com", "5", "--model", "518"}, {"read", "--port", "COM5"}, 5,
         "The device is not an Ulvenor 517"},
        {"upload refused", {"--com", "5", "--reply-opcode", "5=0x0401"}, {"upload", good, "--port", "COM5", "--yes"}, 6,
         "Unexpected Response (Code: 3:0401)"},
        {"verify failed", {"--com", "5", "--keep-version"}, {"upload", good, "--port", "COM5", "--yes"}, 7,
         "517cli: COM5: verify failed: device reports 01.02-03, image is 01.03\n"},
        {"verify failed, no revision", {"--com", "5", "--keep-version", "--version", "1.2.0"},
         {"upload", good, "--port", "COM5", "--yes"}, 7, "verify failed: device reports 01.02, image is 01.03\n"},
        // The line goes while the version is read: the port failed, not the device.
        {"line closed", {"--com", "5", "--fault", "close@2"}, {"read", "--port", "COM5"}, 3,
         "517cli: COM5: No Response (Code: 4:001e)\n517cli: COM5: The serial port stopped working"},
        {"no file", {}, {"info", "/nonexistent/fw.zip"}, 2,
         "517cli: /nonexistent/fw.zip: cannot be opened: No such file or directory\n"},
        {"a directory", {}, {"upload", "/", "--port", "COM5", "--yes"}, 2, "517cli: /: cannot be opened: Is a directory\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SimProcess> sim;
        if (!c.sim.empty())
            sim.reset(new SimProcess(c.sim));
        m_config.pin({});
        if (sim)
            m_config.pin({{5, sim->devicePath()}});
        const CliRun run = RunCli(c.cli);
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
    }
}

TEST_F(CliProgram, UploadVerifiesAfterTheRestartAndRecordsEveryColumn)
{
    SimProcess sim({"--com", "5", "--version", "1.2.3", "--restart-ms", "4000"});
    m_config.pin({{5, sim.devicePath()}});
    const std::string firmware = Firmware("fw-1.3.zip", 1, 3, 0, 1000);

    const CliRun run = RunCli({"upload", firmware, "--port", sim.devicePath(), "--yes"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    // The window's confirmation, plain progress lines, the end message, the
    // read-back after the device answered again.
    EXPECT_NE(run.out.find("Successfully loaded firmware image:\nVersion: 01.03\nSize: 1000 bytes (8 Blocks)\nCRC: "),
              std::string::npos) << run.out;
    for (const char* line : {"block 1 of 8, 12%", "block 7 of 8, 87%", "block 8 of 8, 100%"})
        EXPECT_EQ(Count(run.out, line), 1u) << line << " in " << run.out;
    EXPECT_NE(run.out.find("Successfully Uploaded Firmware Image.\nVerified: device SIM000517 reports 01.03"),
              std::string::npos) << run.out;
    // How long the blocks took, the rate in the progress lines' unit.
    const size_t took = run.out.find("\n8 blocks sent in 0:0");
    ASSERT_NE(took, std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" kB/s\nSuccessfully Uploaded Firmware Image.", took), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(" B/s"), std::string::npos) << run.out;
    for (char c : run.out)
        ASSERT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << "control character in a log";

    const auto lines = RecordLines(RecordFile());
    ASSERT_EQ(lines.size(), 1u);
    const auto& r = lines[0];
    std::time_t t = 0;
    EXPECT_TRUE(ParseIsoTime(r[TIME], t) && r[TIME].size() == 25) << r[TIME];
    EXPECT_EQ(r[TOOL], "cli");
    EXPECT_EQ(r[PORT], "COM5");
    EXPECT_EQ(r[DEVICE], sim.devicePath());
    EXPECT_EQ(r[MODEL], "517");
    EXPECT_EQ(r[SERIAL], "SIM000517");
    EXPECT_EQ(r[BEFORE], "01.02-03");
    EXPECT_EQ(r[FILE_], firmware);
    EXPECT_EQ(r[IMAGE_VERSION], "01.03");
    EXPECT_EQ(r[CRC].size(), 4u);
    EXPECT_EQ(r[RESULT], "ok");
    EXPECT_EQ(r[MESSAGE], "Successfully Uploaded Firmware Image.");
}

// The unit is swapped while the flashed one restarts, and the next one
// already has the image's version: the read-back is another unit, so the
// flashed one is not verified, in a single upload and in repeat mode.
TEST_F(CliProgram, AnotherUnitAfterTheUploadIsAFailedVerify)
{
    const std::string firmware = Firmware("fw.zip", 1, 3, 0);
    const std::string message = "verify failed: device reports serial number UNIT-B, the flashed unit is UNIT-A";
    const struct
    {
        const char* name;
        std::vector<std::string> extra;
    } cases[] = {{"single", {}}, {"repeat", {"--repeat"}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        unlink(RecordFile().c_str());
        SimProcess sim({"--com", "5", "--units", "UNIT-A,UNIT-B", "--version", "1.3.0", "--restart-ms", "3000",
                        "--swap-ms", "200"});
        m_config.pin({{5, sim.devicePath()}});
        std::vector<std::string> args{"upload", firmware, "--port", "COM5", "--yes"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        bool swapped = false, stopped = false;
        const CliRun run = RunCli(args, [&](pid_t pid, const std::string& out) {
            if (!swapped && out.find("Successfully Uploaded Firmware Image.") != std::string::npos)
            {
                kill(sim.pid(), SIGUSR1);
                swapped = true;
            }
            // A failed unit is not one of --count: the shift ends with Ctrl+C.
            if (!stopped && out.find("reconnect unit UNIT-A") != std::string::npos)
            {
                kill(pid, SIGINT);
                stopped = true;
            }
        });
        ASSERT_TRUE(swapped) << run.out << run.err;
        EXPECT_EQ(run.code, 7) << run.out << run.err;
        EXPECT_NE(run.err.find("517cli: COM5: " + message + "\n"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("Verified"), std::string::npos) << run.out;
        if (!c.extra.empty())
        {
            EXPECT_NE(run.out.find("units flashed: 0, failed: 1\n"), std::string::npos) << run.out;
        }
        const auto lines = RecordLines(RecordFile());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0][SERIAL], "UNIT-A");
        EXPECT_EQ(lines[0][RESULT], "verify failed");
        EXPECT_EQ(lines[0][MESSAGE], message);
    }
}

TEST_F(CliProgram, FailuresAreRecordedWithTheWindowsMessages)
{
    const std::string firmware = Firmware("fw.zip", 1, 3, 0);
    {
        SimProcess sim({"--com", "5", "--keep-version"});
        m_config.pin({{5, sim.devicePath()}});
        EXPECT_EQ(RunCli({"upload", firmware, "--port", "COM5", "--yes"}).code, 7);
    }
    {
        // Refuses the third block: request 1 model, 2 version, 3 serial
        // (the read before), 4 model, 5 start, 6-8 blocks.
        SimProcess sim({"--com", "5", "--reply-opcode", "8=0x0401"});
        m_config.pin({{5, sim.devicePath()}});
        EXPECT_EQ(RunCli({"read", "--port", "COM5"}).code, 0);
        EXPECT_EQ(RunCli({"upload", firmware, "--port", "COM5", "--yes"}).code, 6);
    }
    const auto lines = RecordLines(RecordFile());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0][RESULT], "verify failed");
    EXPECT_EQ(lines[0][MESSAGE], "verify failed: device reports 01.02-03, image is 01.03");
    EXPECT_EQ(lines[1][RESULT], "ok");
    EXPECT_EQ(lines[1][FILE_], "") << "a read has no firmware";
    EXPECT_EQ(lines[1][BEFORE], "01.02-03");
    EXPECT_EQ(lines[2][RESULT], "failed");
    EXPECT_EQ(lines[2][MESSAGE].rfind("Unexpected Response (Code: 3:0401)", 0), 0u) << lines[2][MESSAGE];
}

// A reply sent twice on a paced line can slip every later reply one behind;
// the refused or unanswered upload end must not pass for confirmed: the
// transfer failed (6) and the record says so. The copy shows as out of step
// at the next request that it began to arrive before, or around the end.
TEST_F(CliProgram, RepliesOutOfStepFailTheUpload)
{
    // Requests: 1-3 the read before, 4 model, 5 start, 6-13 blocks 1-8, 14 end.
    const std::string firmware = Firmware("fw.zip", 1, 3, 0);
    const std::string outOfStep = "Device Replies Out of Step (Code: 7:0400)";
    const std::string refused = "Unexpected Response (Code: 3:0401)";
    struct
    {
        const char* baud;
        const char* duplicate;
        const char* end;
    } const cases[] = {
        {"9600", "duplicate@5", "opcode:0x0401@14"},
        {"38400", "duplicate@6", "opcode:0x0401@14"},
        {"115200", "duplicate@13", "close@14"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.baud + std::string(" ") + c.duplicate);
        SimProcess sim({"--com", "5", "--baud", c.baud, "--fault", c.duplicate, "--fault", c.end});
        m_config.pin({{5, sim.devicePath()}});
        const CliRun run = RunCli({"upload", firmware, "--port", "COM5", "--yes"});
        EXPECT_EQ(run.code, 6) << run.out << run.err;
        const bool inStep = (run.out + run.err).find(outOfStep) == std::string::npos;
        if (inStep)
        {
            EXPECT_TRUE(std::string(c.end).rfind("opcode", 0) == 0 &&
                        (run.out + run.err).find(refused) != std::string::npos)
                << run.out << run.err;
        }
        EXPECT_EQ(run.out.find("Successfully Uploaded"), std::string::npos) << run.out;

        const auto lines = RecordLines(RecordFile());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back()[RESULT], "failed");
        EXPECT_EQ(lines.back()[MESSAGE].rfind(inStep ? refused + " The device had acknowledged 8 of 8 blocks"
                                                     : outOfStep + " The device had acknowledged ", 0),
                  0u) << lines.back()[MESSAGE];
    }
}

// Ctrl+C, a kill and a closed session alike, each ending with 128 + its
// number as a shell shows it (130, 143, 129); and the record, even when it
// cannot be written, never holds the signal up.
TEST_F(CliProgram, InterruptStopsAfterTheCurrentBlockAndExitsBySignal)
{
    const std::string firmware = Firmware("big.zip", 1, 3, 0, 32768);
    const struct
    {
        int signal;
        bool recordIsFifo;
    } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGINT, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.recordIsFifo ? ", the record a FIFO" : ""));
        unlink(RecordFile().c_str());
        if (c.recordIsFifo)
        {
            MakeRecordDirectory();
            ASSERT_EQ(mkfifo(RecordFile().c_str(), 0600), 0);
        }
        // A paced line makes the upload long enough to interrupt; --log
        // shows every request the device received.
        SimProcess sim({"--com", "5", "--baud", "19200", "--log"});
        m_config.pin({{5, sim.devicePath()}});
        bool sent = false;
        const CliRun run = RunCli({"upload", firmware, "--port", "COM5", "--yes"},
                                  [&](pid_t pid, const std::string& out) {
                                      if (!sent && out.find("block ") != std::string::npos)
                                      {
                                          kill(pid, c.signal);
                                          sent = true;
                                      }
                                  }, 30000);
        EXPECT_EQ(run.code, 128 + c.signal) << run.out << run.err;
        const size_t at = run.out.find("interrupted: upload stopped after block ");
        ASSERT_NE(at, std::string::npos) << run.out;
        const unsigned stoppedAfter = static_cast<unsigned>(std::atoi(run.out.c_str() + at + 40));
        EXPECT_NE(run.out.find(" of 256; the port is closed"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Successfully Uploaded"), std::string::npos);

        // The device got whole messages only: the read before (3), the model
        // check and the upload start, and exactly the blocks up to the one
        // named, no upload end.
        const std::string log = sim.output();
        EXPECT_EQ(Count(log, "rx #"), 5u + stoppedAfter) << log;
        EXPECT_EQ(log.find("rx for address"), std::string::npos);

        if (c.recordIsFifo)
        {
            EXPECT_NE(run.err.find("warning: the service record was not written: "), std::string::npos) << run.err;
            EXPECT_TRUE(testsupport::FifoUntouched(RecordFile(), -1));
            continue;
        }
        const auto lines = RecordLines(RecordFile());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0][RESULT], "interrupted");
        EXPECT_EQ(lines[0][MESSAGE], run.out.substr(at + 13, run.out.find('\n', at) - at - 13));
        // The port was closed: the device takes a new operation at once.
        EXPECT_EQ(RunCli({"read", "--port", "COM5"}).code, 0);
    }
}

// A signal while a Read waits for a silent device ends it there, not at the
// reply's time-out: 128 + the signal's number, and the record says
// interrupted.
TEST_F(CliProgram, InterruptDuringAReadStopsAtOnce)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
    {
        SCOPED_TRACE(strsignal(signal));
        unlink(RecordFile().c_str());
        SimProcess sim({"--com", "5", "--silent-after", "0", "--log"});
        m_config.pin({{5, sim.devicePath()}});
        bool sent = false;
        const CliRun run = RunCli({"read", "--port", "COM5"}, [&](pid_t pid, const std::string&) {
            // The device check is out and waits for its reply.
            if (!sent && sim.output().find("rx #1") != std::string::npos)
            {
                kill(pid, signal);
                sent = true;
            }
        });
        ASSERT_TRUE(sent);
        EXPECT_EQ(run.code, 128 + signal) << run.out << run.err;
        EXPECT_EQ(run.err.find("No Response"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("517cli: COM5: interrupted"), std::string::npos) << run.err;
        const auto lines = RecordLines(RecordFile());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0][RESULT], "interrupted");
    }
}

TEST_F(CliProgram, RepeatModeFlashesEachUnitOnceAndSummarises)
{
    // UNIT-A comes back after UNIT-B: it must not be flashed again.
    SimProcess sim({"--com", "5", "--units", "UNIT-A,UNIT-B,UNIT-A,UNIT-C", "--swap-ms", "300"});
    m_config.pin({{5, sim.devicePath()}});
    const std::string firmware = Firmware("fw.zip", 1, 3, 0);
    const CliRun run = RunCli({"upload", firmware, "--port", "COM5", "--yes", "--repeat", "--count", "3"},
                              SwapUnitOnEachRequest(sim));
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(Count(run.out, "flashing unit UNIT-A"), 1u) << run.out;
    EXPECT_EQ(Count(run.out, "flashing unit UNIT-B"), 1u) << run.out;
    EXPECT_EQ(Count(run.out, "flashing unit UNIT-C"), 1u) << run.out;
    EXPECT_NE(run.out.find("unit UNIT-A was flashed in this run; connect the next unit"), std::string::npos);
    EXPECT_NE(run.out.find("units flashed: 3, failed: 0, average time per unit: "), std::string::npos) << run.out;
    EXPECT_EQ(Count(sim.output(), "upload complete"), 3u) << sim.output();
    // From the first request for a unit on, each line starts with the local time.
    std::stringstream out(run.out.substr(run.out.find("connect the first unit") - 26));
    size_t stampedLines = 0;
    for (std::string line; std::getline(out, line); ++stampedLines)
    {
        std::string rest;
        EXPECT_TRUE(StartsWithLocalTime(line, false, rest) && !rest.empty() && rest[0] != ' ') << line;
    }
    EXPECT_GT(stampedLines, 10u);

    const auto lines = RecordLines(RecordFile());
    ASSERT_EQ(lines.size(), 3u);
    const char* serials[] = {"UNIT-A", "UNIT-B", "UNIT-C"};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(lines[i][SERIAL], serials[i]);
        EXPECT_EQ(lines[i][RESULT], "ok");
        EXPECT_EQ(lines[i][BEFORE], "01.02-03");
    }
}

// A unit whose upload failed is not done: it is left alone while it stays
// on the fixture, and flashed again when it comes back.
TEST_F(CliProgram, RepeatModeFlashesAFailedUnitAgainWhenItComesBack)
{
    // Requests: 1 the look for a unit, 2-4 the read of UNIT-A, 5 model, 6
    // upload start (refused); then UNIT-A stays until the next unit is asked for.
    SimProcess sim({"--com", "5", "--units", "UNIT-A,UNIT-B,UNIT-A", "--swap-ms", "300", "--reply-opcode", "6=0x0401"});
    m_config.pin({{5, sim.devicePath()}});
    const std::string firmware = Firmware("fw.zip", 1, 3, 0);
    // --count counts verified units.
    const CliRun run = RunCli({"upload", firmware, "--port", "COM5", "--yes", "--repeat", "--count", "2"},
                              SwapUnitOnEachRequest(sim));
    EXPECT_EQ(run.code, 6) << run.out << run.err;
    EXPECT_EQ(Count(run.out, "flashing unit UNIT-A"), 2u) << run.out;
    EXPECT_EQ(Count(run.out, "flashing unit UNIT-B"), 1u) << run.out;
    EXPECT_NE(run.out.find("reconnect unit UNIT-A to try again, or connect the next unit"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("units flashed: 2, failed: 1, "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("failed: UNIT-A: Unexpected Response (Code: 3:0401)"), std::string::npos) << run.out;

    const auto lines = RecordLines(RecordFile());
    ASSERT_EQ(lines.size(), 3u);
    const char* expected[][2] = {{"UNIT-A", "failed"}, {"UNIT-B", "ok"}, {"UNIT-A", "ok"}};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(lines[i][SERIAL], expected[i][0]);
        EXPECT_EQ(lines[i][RESULT], expected[i][1]);
    }
}

TEST_F(CliProgram, RepeatModeNamesFailedUnitsInTheSummary)
{
    // Both units keep their version: each fails verification, and the
    // summary names them.
    SimProcess sim({"--com", "5", "--units", "UNIT-A,UNIT-B", "--swap-ms", "300", "--keep-version"});
    m_config.pin({{5, sim.devicePath()}});
    const std::string newer = Firmware("fw2.zip", 1, 4, 0);
    size_t handled = 0;
    // No unit is verified: the shift ends with Ctrl+C after the second.
    const CliRun run = RunCli({"upload", newer, "--port", "COM5", "--yes", "--repeat", "--json"},
                           [&](pid_t pid, const std::string& out) {
                               const size_t done = Count(out, "\"result\":");
                               for (; handled < done; ++handled)
                                   kill(handled == 1 ? pid : sim.pid(), handled == 1 ? SIGINT : SIGUSR1);
                           });
    EXPECT_EQ(run.code, 7) << run.out << run.err;
    std::vector<std::string> lines;   // without the progress events
    std::stringstream in(run.out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("{\"event\":", 0) != 0)
            lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_NE(lines[0].find("\"serial\":\"UNIT-A\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"result\":\"verify failed\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"exit_code\":7"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("{\"summary\":{\"flashed\":0,\"failed\":2,"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("\"serial\":\"UNIT-B\",\"message\":\"verify failed: device reports 01.02-03, "
                            "image is 01.04\""), std::string::npos) << lines[2];
}

TEST_F(CliProgram, JsonObjectsForScripts)
{
    SimProcess sim({"--com", "5"});
    m_config.pin({{5, sim.devicePath()}, {7, m_dir + "/not-a-tty"}});
    std::ofstream(m_dir + "/not-a-tty") << "x";
    const std::string firmware = Firmware("fw.zip", 1, 2, 3, 512);
    const std::string bad = Zip("bad.zip", "a.hex", {'x'});

    const CliRun ports = RunCli({"ports", "--json"});
    EXPECT_EQ(ports.code, 0);
    EXPECT_EQ(ports.out, "{\"port\":\"COM5\",\"device\":\"" + sim.devicePath() +
                             "\",\"by_id\":\"\",\"usb_vendor\":\"\",\"usb_product\":\"\",\"usb_serial\":\"\","
                             "\"available\":true,\"missing\":false,\"pinned\":true,\"reason\":\"\"}\n"
                             "{\"port\":\"COM7\",\"device\":\"" + m_dir + "/not-a-tty\",\"by_id\":\"\","
                             "\"usb_vendor\":\"\",\"usb_product\":\"\",\"usb_serial\":\"\",\"available\":false,"
                             "\"missing\":false,\"pinned\":true,\"reason\":\"not a serial port.\"}\n");

    const CliRun info = RunCli({"info", firmware, "--json"});
    EXPECT_EQ(info.code, 0);
    EXPECT_NE(info.out.find("{\"entry\":\"fw.bin\",\"file\":\"" + firmware +
                            "\",\"image_version\":\"01.02-03\",\"size\":512,\"blocks\":4,\"image_crc\":\""),
              std::string::npos) << info.out;
    const CliRun refused = RunCli({"info", bad, "--json"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.out.find("\"result\":\"refused\",\"message\":\"Incorrect format at line 1\",\"exit_code\":2"),
              std::string::npos) << refused.out;

    const CliRun read = RunCli({"read", "--port", "COM5", "--json"});
    EXPECT_EQ(read.code, 0);
    EXPECT_EQ(read.out, "{\"port\":\"COM5\",\"device\":\"" + sim.devicePath() +
                            "\",\"model\":\"517\",\"version\":\"01.02-03\",\"serial\":\"SIM000517\","
                            "\"result\":\"ok\",\"message\":\"\",\"exit_code\":0}\n");

    const CliRun upload = RunCli({"upload", firmware, "--port", "COM5", "--yes", "--json"});
    EXPECT_EQ(upload.code, 0) << upload.err;
    // An event per acknowledged block (0: the device took the start), then the result.
    std::stringstream uploadLines(upload.out);
    std::string line;
    for (long block = 0; block <= 4; ++block)
    {
        ASSERT_TRUE(std::getline(uploadLines, line)) << upload.out;
        EXPECT_EQ(line.rfind("{\"event\":\"block\",\"block\":" + std::to_string(block) + ",\"blocks\":4,\"seconds\":", 0),
                  0u) << line;
    }
    ASSERT_TRUE(std::getline(uploadLines, line)) << upload.out;
    EXPECT_FALSE(std::getline(uploadLines, line)) << upload.out;
    const CliRun quiet = RunCli({"upload", firmware, "--port", "COM5", "--yes", "--json", "-q"});
    EXPECT_EQ(Count(quiet.out, "\n"), 1u) << "-q: the result alone: " << quiet.out;
    for (const char* field : {"\"version_before\":\"01.02-03\"", "\"version_after\":\"01.02-03\"",
                              "\"result\":\"ok\"", "\"exit_code\":0", "\"blocks\":4", "\"serial\":\"SIM000517\""})
        EXPECT_NE(upload.out.find(field), std::string::npos) << field << " in " << upload.out;
}

TEST_F(CliProgram, PortsListsAvailablePortsAndWhyOthersAreNot)
{
    SimProcess sim({"--com", "12"});
    std::ofstream(m_dir + "/plain-file") << "x";
    m_config.pin({{12, sim.devicePath()}, {3, m_dir + "/plain-file"}, {4, m_dir + "/missing"}});
    const CliRun run = RunCli({"ports"});
    EXPECT_EQ(run.code, 0);
    // In COM order; a pin without a device (an unplugged fixture) is listed
    // as missing, with its pin.
    EXPECT_EQ(run.out, "COM3  " + m_dir + "/plain-file  not available: not a serial port.\n" +
                           "COM4  " + m_dir + "/missing  missing: no device at the pinned path\n" +
                           "COM12  " + sim.devicePath() + "  available\n");
    const CliRun listed = RunCli({"ports", "--json"});
    EXPECT_EQ(listed.code, 0);
    EXPECT_NE(listed.out.find("{\"port\":\"COM4\",\"device\":\"" + m_dir +
                              "/missing\",\"by_id\":\"\",\"usb_vendor\":\"\",\"usb_product\":\"\",\"usb_serial\":\"\","
                              "\"available\":false,\"missing\":true,\"pinned\":true,"
                              "\"reason\":\"missing: no device at the pinned path\"}\n"),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("\"port\":\"COM12\""), std::string::npos) << listed.out;

    // No port pinned: an empty list. A ports file that cannot be used: no
    // list at all, and why, as a Read would say it.
    m_config.pin({});
    const CliRun none = RunCli({"ports"});
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.err, "517cli: No Serial Ports Found!\n");
    m_config.writeFile("517Utility/ports.conf", "AutoDetect=0\nCOM12 " + sim.devicePath() + "\n");
    const std::string why = "The ports file " + m_config.portsFile() + " cannot be used (line 2: no = between the port "
                            "and its path (write COM7=/dev/ttyUSB0)), so no port was probed.";
    const CliRun unusable = RunCli({"ports"});
    EXPECT_EQ(unusable.code, 3);
    EXPECT_EQ(unusable.out, "");
    EXPECT_EQ(unusable.err, "517cli: " + why + "\n");
    const CliRun json = RunCli({"ports", "--json"});
    EXPECT_EQ(json.code, 3);
    EXPECT_EQ(json.out, "{\"result\":\"failed\",\"message\":\"" + why + "\",\"exit_code\":3}\n");
    const CliRun read = RunCli({"read", "--port", "COM12", "--json"});
    EXPECT_EQ(read.code, 3);
    EXPECT_NE(read.out.find(why), std::string::npos) << read.out;
}

// Without --port a Read takes the window's last port, else the first one and
// says so; an upload takes the window's last port only: another port is
// another unit.
TEST_F(CliProgram, WithoutPortTheWindowsLastPortOnlyForAnUpload)
{
    SimProcess first({"--com", "5", "--serial", "FIRST"});
    SimProcess second({"--com", "6", "--serial", "SECOND"});
    const std::string firmware = Firmware("fw.zip", 1, 2, 3);
    struct
    {
        const char* settings;
        const char* serial;      // read: the unit read
        const char* readNote;    // read: on standard error; null: nothing
        const char* uploadError; // upload: exit 3 and this; null: uploads to serial
    } const cases[] = {
        {"", "FIRST", "517cli: no --port and no port saved by the window; reading COM5 instead",
         "517cli: no port: give --port"},
        {"SerialPort=COM6\n", "SECOND", nullptr, nullptr},
        {"SerialPort=COM9\n", "FIRST", "517cli: COM9: the window's port is not available; reading COM5 instead",
         "517cli: COM9: the window's port is not available; give --port"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.settings);
        m_config.pin({{5, first.devicePath()}, {6, second.devicePath()}});
        m_config.writeFile("517Utility/517Utility.conf", c.settings);
        const CliRun read = RunCli({"read"});
        EXPECT_EQ(read.code, 0) << read.err;
        EXPECT_NE(read.out.find(std::string("Serial Number: ") + c.serial), std::string::npos) << read.out;
        if (c.readNote)
            EXPECT_NE(read.err.find(c.readNote), std::string::npos) << read.err;
        else
            EXPECT_EQ(read.err, "");

        const CliRun upload = RunCli({"upload", firmware, "--yes", "--json"});
        if (c.uploadError)
        {
            EXPECT_EQ(upload.code, 3) << upload.out << upload.err;
            EXPECT_NE(upload.err.find(c.uploadError), std::string::npos) << upload.err;
            EXPECT_EQ(upload.out, "") << "nothing was uploaded";
        }
        else
        {
            EXPECT_EQ(upload.code, 0) << upload.out << upload.err;
            EXPECT_NE(upload.out.find(std::string("\"serial\":\"") + c.serial), std::string::npos) << upload.out;
        }
    }
    EXPECT_EQ(Count(first.output(), "upload complete"), 0u) << first.output();
}

TEST_F(CliProgram, RecordPrintsTheMatchingLines)
{
    const std::string file = RecordFile();
    const struct
    {
        const char* time;
        const char* serial;
    } rows[] = {{"2026-12-01T10:00:00+01:00", "SN1"}, {"2026-12-10T10:00:00+01:00", "SN2"},
                {"2026-12-14T23:30:00-02:00", "SN1"}};
    for (const auto& row : rows)
    {
        ServiceRecord r;
        r.strTime = row.time;
        r.strTool = "window";
        r.strSerial = row.serial;
        r.strResult = "ok";
        std::string error;
        ASSERT_TRUE(AppendServiceRecord(file, r, error)) << error;
    }
    struct
    {
        std::vector<std::string> args;
        std::vector<const char*> times;
    } const cases[] = {
        {{}, {rows[0].time, rows[1].time, rows[2].time}},
        {{"--serial", "SN1"}, {rows[0].time, rows[2].time}},
        {{"--since", "2026-12-10"}, {rows[1].time, rows[2].time}},
        {{"--serial", "SN1", "--since", "2026-12-15T01:00Z"}, {rows[2].time}},   // 01:30Z
        {{"--serial", "SN3"}, {}},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> args{"record"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.code, 0);
        std::string expected = "time,tool,port,device path,model,serial number,version before,firmware file,"
                               "image version,image crc,result,message\n";
        for (const char* time : c.times)
            expected += std::string(time) + ",window,,,," + (std::string(time) == rows[1].time ? "SN2" : "SN1") +
                        ",,,,,ok,\n";
        EXPECT_EQ(run.out, expected);
    }
}

// A record opened and saved on Windows (CR LF line ends): every line is
// found, each value as written, whether quoted or not.
TEST_F(CliProgram, RecordReadsLinesSavedOnWindows)
{
    const std::string header = "time,tool,port,device path,model,serial number,version before,firmware file,"
                               "image version,image crc,result,message";
    {
        std::filesystem::create_directories(std::filesystem::path(RecordFile()).parent_path());
        std::ofstream out(RecordFile(), std::ios::binary);
        out << header << "\r\n"
            << "2026-12-01T10:00:00+01:00,cli,COM5,,517,SN1,,,,,ok,plain\r\n"
            << "2026-12-02T10:00:00+01:00,cli,COM5,,517,SN2,,,,,failed,\"No Response, then gone\"\r\n"
            << "\"2026-12-03T10:00:00+01:00\",\"cli\",\"COM5\",\"\",\"517\",\"SN3\",\"\",\"\",\"\",\"\",\"ok\","
               "\"quoted\"\r\n";
    }
    const CliRun all = RunCli({"record"});
    EXPECT_EQ(all.code, 0) << all.err;
    EXPECT_EQ(all.out, header + "\n" +
                           "2026-12-01T10:00:00+01:00,cli,COM5,,517,SN1,,,,,ok,plain\n"
                           "2026-12-02T10:00:00+01:00,cli,COM5,,517,SN2,,,,,failed,\"No Response, then gone\"\n"
                           "2026-12-03T10:00:00+01:00,cli,COM5,,517,SN3,,,,,ok,quoted\n");
    const CliRun one = RunCli({"record", "--serial", "SN3", "--json"});
    EXPECT_EQ(one.code, 0) << one.err;
    EXPECT_NE(one.out.find("\"serial_number\":\"SN3\""), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("\"message\":\"quoted\"}"), std::string::npos) << one.out;
    EXPECT_EQ(one.out.find('\r'), std::string::npos) << one.out;
}

TEST_F(CliProgram, AnUnwritableRecordWarnsButNeverFailsTheOperation)
{
    SimProcess sim({"--com", "5"});
    m_config.pin({{5, sim.devicePath()}});
    std::ofstream(m_dir + "/blocker") << "x";
    setenv("XDG_DATA_HOME", (m_dir + "/blocker").c_str(), 1);
    const CliRun run = RunCli({"read", "--port", "COM5"});
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.out.find("Serial Number: SIM000517"), std::string::npos);
    EXPECT_NE(run.err.find("517cli: warning: the service record was not written: "), std::string::npos) << run.err;
}

// In place of the record: a FIFO (nobody reading it, or somebody), a link to
// one, a link to /dev/null. Nothing is written there, nothing waits for it,
// and the user is warned as for any record that cannot be written.
TEST_F(CliProgram, ARecordThatIsNoRegularFileWarnsAtOnceAndIsLeftAlone)
{
    SimProcess sim({"--com", "5"});
    m_config.pin({{5, sim.devicePath()}});
    MakeRecordDirectory();
    const std::string fifo = m_dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct
    {
        const char* name;
        const char* target;   // nullptr: the FIFO itself is the record
        bool reader;
    } cases[] = {{"FIFO", nullptr, false}, {"FIFO with a reader", nullptr, true},
                 {"link to a FIFO", "../../fifo", false}, {"link to /dev/null", "/dev/null", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        unlink(RecordFile().c_str());
        ASSERT_EQ(c.target ? symlink(c.target, RecordFile().c_str()) : mkfifo(RecordFile().c_str(), 0600), 0);
        const std::string fifoPath = c.target ? fifo : RecordFile();
        const int reader = c.reader ? open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK) : -1;

        const CliRun run = RunCli({"read", "--port", "COM5"}, nullptr, 30000);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.out.find("Serial Number: SIM000517"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("517cli: warning: the service record was not written: " + RecordFile() +
                               ": not a regular file"), std::string::npos) << run.err;
        const CliRun record = RunCli({"record"}, nullptr, 30000);
        EXPECT_EQ(record.code, 2) << "a record that cannot be read, as for record push";
        EXPECT_EQ(record.out, "");
        EXPECT_NE(record.err.find("not a regular file"), std::string::npos) << record.err;

        EXPECT_TRUE(testsupport::FifoUntouched(fifoPath, reader));
    }
}

// A serial number is whatever the unit says: one that a spreadsheet would
// work out is written as text, and 517cli record gives it back as it was.
TEST_F(CliProgram, FormulaLikeValuesAreTextInTheFileAndAsTheyWereInTheOutput)
{
    SimProcess sim({"--com", "5", "--serial", "=1+1"});
    m_config.pin({{5, sim.devicePath()}});
    ASSERT_EQ(RunCli({"read", "--port", "COM5"}).code, 0);
    std::ifstream in(RecordFile());
    std::string header, line;
    std::getline(in, header);
    std::getline(in, line);
    EXPECT_NE(line.find(",517,'=1+1,01.02-03,"), std::string::npos) << line;

    const CliRun run = RunCli({"record", "--serial", "=1+1"});
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.out.find(",517,=1+1,01.02-03,"), std::string::npos) << run.out;
    EXPECT_EQ(Count(run.out, "\n"), 2u) << "the header and the one line: " << run.out;
}

// On a terminal: the confirmation is asked, and the progress is a bar
// redrawn in place, one line that fits a narrow terminal.
TEST_F(CliProgram, OnATerminalAsksAndDrawsAProgressBar)
{
    SimProcess sim({"--com", "5"});
    m_config.pin({{5, sim.devicePath()}});
    const std::string firmware = Firmware("fw.zip", 1, 2, 3, 4096);
    const std::string program = testsupport::BuiltProgram("517cli");
    for (const char* answer : {"n\n", "\x03", "y\n"})   // no, Ctrl+C, yes
    {
        SCOPED_TRACE(answer);
        int master = -1;
        winsize narrow{};
        narrow.ws_row = 24;
        narrow.ws_col = 40;
        const pid_t pid = forkpty(&master, nullptr, nullptr, &narrow);
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            execl(program.c_str(), program.c_str(), "upload", firmware.c_str(), "--port", "COM5",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        std::string out;
        bool answered = false;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline)
        {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got <= 0)
                break;
            out.append(buffer, static_cast<size_t>(got));
            if (!answered && out.find("Upload to Device? [y/N] ") != std::string::npos)
            {
                ASSERT_EQ(write(master, answer, std::strlen(answer)), static_cast<ssize_t>(std::strlen(answer)));
                answered = true;
            }
        }
        if (Clock::now() >= deadline)
        {
            ADD_FAILURE() << "517cli did not finish: " << out;
            kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        close(master);
        ASSERT_TRUE(answered) << out;
        if (answer[0] != 'y')
        {
            EXPECT_EQ(WEXITSTATUS(status), answer[0] == 'n' ? 1 : 130) << out;
            EXPECT_NE(out.find("upload cancelled"), std::string::npos) << out;
            EXPECT_EQ(out.find("block "), std::string::npos) << out;
        }
        else
        {
            EXPECT_EQ(WEXITSTATUS(status), 0) << out;
            EXPECT_NE(out.find("\r[#################] block 32 of 32 100%\x1b[K"), std::string::npos) << out;
            // Each redraw stays clear of the last column, where the terminal
            // would wrap and every redraw would become a line of its own.
            // (The terminal turns each line break into \r\n as well.)
            std::stringstream redraws(out);
            size_t bars = 0;
            for (std::string redraw; std::getline(redraws, redraw, '\r');)
            {
                if (redraw.rfind("[#", 0) != 0 && redraw.rfind("[-", 0) != 0)
                    continue;
                ++bars;
                EXPECT_LT(redraw.find("\x1b[K"), 40u) << redraw;
            }
            EXPECT_GE(bars, 2u) << out;
            EXPECT_NE(out.find("Successfully Uploaded Firmware Image."), std::string::npos) << out;
        }
    }
    EXPECT_EQ(Count(sim.output(), "upload complete"), 1u) << "only the confirmed upload ran";
}

} // namespace

TEST_F(CliProgram, VersionQuietAndVerbose)
{
    const CliRun version = RunCli({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "517cli 1.0\n");

    SimProcess sim({"--com", "5"});
    m_config.pin({{5, sim.devicePath()}});
    const std::string firmware = Firmware("fw.zip", 1, 3, 0);

    // -q: the result line and nothing of the way there.
    const CliRun quiet = RunCli({"upload", firmware, "--port", "COM5", "--yes", "-q"});
    EXPECT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "Verified: device SIM000517 reports 01.03\n");
    EXPECT_EQ(quiet.err, "");
    // Errors stay.
    const CliRun quietFailure = RunCli({"read", "--port", "COM6", "-q"});
    EXPECT_EQ(quietFailure.code, 3);
    EXPECT_NE(quietFailure.err.find("COM6"), std::string::npos) << quietFailure.err;

    // -v: the steps on standard error, each once; standard output as without it.
    const CliRun verbose = RunCli({"read", "--port", "COM5", "-v"});
    const CliRun plain = RunCli({"read", "--port", "COM5"});
    EXPECT_EQ(verbose.code, 0) << verbose.err;
    EXPECT_EQ(verbose.out, plain.out);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(verbose.err, "517cli: Opening Serial Port...\n517cli: Checking for Ulvenor 517...\n"
                           "517cli: Retrieving Firmware Version...\n517cli: Retrieving Serial Number...\n");
    // An upload reads the unit first: still each step once, every line of
    // standard error after the program's name.
    const CliRun verboseText = RunCli({"upload", firmware, "--port", "COM5", "--yes", "-v"});
    EXPECT_EQ(verboseText.code, 0) << verboseText.err;
    EXPECT_EQ(Count(verboseText.err, "Opening Serial Port..."), 1u) << verboseText.err;
    std::stringstream errLines(verboseText.err);
    for (std::string line; std::getline(errLines, line);)
        EXPECT_EQ(line.rfind("517cli: ", 0), 0u) << line;
    // Each step once, the blocks among them; with --json as objects among
    // the others on standard output.
    const CliRun verboseUpload = RunCli({"upload", firmware, "--port", "COM5", "--yes", "-v", "--json"});
    EXPECT_EQ(verboseUpload.code, 0) << verboseUpload.err;
    EXPECT_EQ(verboseUpload.err, "");
    std::stringstream steps(verboseUpload.out);
    std::string previous;
    for (std::string line; std::getline(steps, line); previous = line)
    {
        EXPECT_EQ(line.rfind("{", 0), 0u) << line;
        EXPECT_NE(line, previous) << "twice in a row in\n" << verboseUpload.out;
    }
    EXPECT_EQ(Count(verboseUpload.out, "{\"event\":\"step\",\"text\":\"Uploading firmware... "), 8u)
        << verboseUpload.out;
    EXPECT_EQ(Count(verboseUpload.out, "{\"event\":\"step\",\"text\":\"Opening Serial Port...\"}"), 1u)
        << verboseUpload.out;
}

TEST_F(CliProgram, ExpectSerialRefusesAnotherUnitBeforeWritingToIt)
{
    SimProcess sim({"--com", "5"});
    m_config.pin({{5, sim.devicePath()}});
    const std::string firmware = Firmware("fw.zip", 1, 3, 0);
    const std::string refusal = "not the expected unit: serial number SIM000517, expected SIM000999";

    const CliRun upload = RunCli({"upload", firmware, "--port", "COM5", "--yes", "--expect-serial", "SIM000999"});
    EXPECT_EQ(upload.code, 5) << upload.out << upload.err;
    EXPECT_EQ(upload.err, "517cli: COM5: " + refusal + "\n");
    const CliRun read = RunCli({"read", "--port", "COM5", "--expect-serial", "SIM000999", "--json"});
    EXPECT_EQ(read.code, 5) << read.out << read.err;
    EXPECT_NE(read.out.find("\"result\":\"failed\",\"message\":\"" + refusal + "\",\"exit_code\":5"),
              std::string::npos) << read.out;
    EXPECT_EQ(Count(sim.output(), "upload"), 0u) << sim.output();

    const CliRun expected = RunCli({"upload", firmware, "--port", "COM5", "--yes", "--expect-serial", "SIM000517"});
    EXPECT_EQ(expected.code, 0) << expected.out << expected.err;
    EXPECT_EQ(Count(sim.output(), "upload complete"), 1u) << sim.output();

    const auto lines = RecordLines(RecordFile());
    ASSERT_EQ(lines.size(), 3u);
    for (size_t i : {0u, 1u})
    {
        EXPECT_EQ(lines[i][SERIAL], "SIM000517");
        EXPECT_EQ(lines[i][RESULT], "failed");
        EXPECT_EQ(lines[i][MESSAGE], refusal);
    }
    EXPECT_EQ(lines[2][RESULT], "ok");
}

// A unit whose application is broken may answer the device check and the
// upload but not its version or serial number: it is flashed all the same
// (recorded without what it did not give), unless an option needs what is
// missing; then it is refused with the reason, before anything is written.
TEST_F(CliProgram, AUnitThatDoesNotGiveItsIdentityIsFlashedUnlessAnOptionNeedsIt)
{
    const std::string firmware = Firmware("fw.zip", 1, 3, 0);
    const struct
    {
        const char* silent;   // the request left unanswered: 2 the version, 3 the serial number
        std::vector<std::string> options;
        int code;
        const char* message;
    } cases[] = {
        {"silent@2", {}, 0, "Successfully Uploaded Firmware Image."},
        {"silent@2", {"--expect-serial", "SIM000517"}, 4,
         "--expect-serial needs the serial number, which the unit did not give: No Response (Code: 4:001e)"},
        {"silent@2", {"--skip-current"}, 4,
         "--skip-current needs the firmware version, which the unit did not give: No Response (Code: 4:001e)"},
        {"silent@3", {"--expect-serial", "SIM000517"}, 4,
         "--expect-serial needs the serial number, which the unit did not give: No Response (Code: 4:0002)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.silent) + (c.options.empty() ? "" : " " + c.options[0]));
        unlink(RecordFile().c_str());
        SimProcess sim({"--com", "5", "--fault", c.silent});
        m_config.pin({{5, sim.devicePath()}});
        std::vector<std::string> args{"upload", firmware, "--port", "COM5", "--yes"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        EXPECT_EQ(Count(sim.output(), "upload complete"), c.code == 0 ? 1u : 0u) << sim.output();
        EXPECT_EQ(Count(sim.output(), "upload started"), c.code == 0 ? 1u : 0u) << "nothing written to a refused unit";
        const auto lines = RecordLines(RecordFile());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0][MESSAGE], c.message);
        EXPECT_EQ(lines[0][RESULT], c.code == 0 ? "ok" : "failed");
        if (c.code != 0)
        {
            EXPECT_NE(run.err.find("517cli: COM5: " + std::string(c.message) + "\n"), std::string::npos) << run.err;
        }
        else
        {
            EXPECT_EQ(lines[0][BEFORE], "") << "the version was not given";
            EXPECT_EQ(lines[0][SERIAL], "SIM000517") << "read back after the upload";
        }
    }
}

// A unit already on the image's version is done by reading it; another
// is flashed as without the option; repeat mode counts the current one.
TEST_F(CliProgram, SkipCurrentVerifiesAUnitOnTheImagesVersionWithoutFlashing)
{
    const std::string firmware = Firmware("fw.zip", 1, 3, 0);
    {
        SimProcess sim({"--com", "5", "--version", "1.3.0"});
        m_config.pin({{5, sim.devicePath()}});
        const CliRun run = RunCli({"upload", firmware, "--port", "COM5", "--yes", "--skip-current"});
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("Verified: device SIM000517 reports 01.03 (already current, not flashed again)\n"),
                  std::string::npos) << run.out;
        EXPECT_EQ(Count(sim.output(), "upload"), 0u) << sim.output();
    }
    {
        SimProcess sim({"--com", "5", "--units", "UNIT-A,UNIT-B", "--swap-ms", "300", "--version", "1.3.0"});
        m_config.pin({{5, sim.devicePath()}});
        const CliRun run = RunCli({"upload", firmware, "--port", "COM5", "--yes", "--skip-current", "--repeat",
                                   "--count", "2"}, SwapUnitOnEachRequest(sim));
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_EQ(Count(run.out, "reports 01.03 (already current, not flashed again)\n"), 2u) << run.out;
        EXPECT_EQ(Count(sim.output(), "upload"), 0u) << sim.output();
    }
    const auto lines = RecordLines(RecordFile());
    ASSERT_EQ(lines.size(), 3u);
    const char* serials[] = {"SIM000517", "UNIT-A", "UNIT-B"};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(lines[i][SERIAL], serials[i]);
        EXPECT_EQ(lines[i][RESULT], "ok");
        EXPECT_EQ(lines[i][MESSAGE], "already on 01.03: verified, not flashed again");
        EXPECT_EQ(lines[i][IMAGE_VERSION], "01.03");
    }
}

TEST_F(CliProgram, RecordAsJsonHasTheColumnsAsFields)
{
    SimProcess sim({"--com", "5"});
    m_config.pin({{5, sim.devicePath()}});
    ASSERT_EQ(RunCli({"read", "--port", "COM5"}).code, 0);
    ASSERT_EQ(RunCli({"read", "--port", "COM5", "--expect-serial", "X,\"1\""}).code, 5);
    const auto lines = RecordLines(RecordFile());
    ASSERT_EQ(lines.size(), 2u);

    const CliRun run = RunCli({"record", "--json"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "{\"time\":\"" + lines[0][TIME] + "\",\"tool\":\"cli\",\"port\":\"COM5\",\"device_path\":\"" +
                           sim.devicePath() + "\",\"model\":\"517\",\"serial_number\":\"SIM000517\","
                           "\"version_before\":\"01.02-03\",\"firmware_file\":\"\",\"image_version\":\"\","
                           "\"image_crc\":\"\",\"result\":\"ok\",\"message\":\"\"}\n"
                           "{\"time\":\"" + lines[1][TIME] + "\",\"tool\":\"cli\",\"port\":\"COM5\",\"device_path\":\"" +
                           sim.devicePath() + "\",\"model\":\"517\",\"serial_number\":\"SIM000517\","
                           "\"version_before\":\"01.02-03\",\"firmware_file\":\"\",\"image_version\":\"\","
                           "\"image_crc\":\"\",\"result\":\"failed\",\"message\":\"not the expected unit: serial "
                           "number SIM000517, expected X,\\\"1\\\"\"}\n");
    const CliRun failed = RunCli({"record", "--json", "--since", lines[1][TIME]});
    EXPECT_EQ(Count(failed.out, "\n"), lines[0][TIME] == lines[1][TIME] ? 2u : 1u) << failed.out;
}

TEST_F(CliProgram, LogAppendsATimestampedTraceOfEveryFrame)
{
    SimProcess sim({"--com", "5"});
    m_config.pin({{5, sim.devicePath()}});
    const std::string log = m_dir + "/trace.log";
    ASSERT_EQ(RunCli({"read", "--port", "COM5", "--log", log}).code, 0);
    ASSERT_EQ(RunCli({"read", "--port", "COM5", "--log", log, "-q"}).code, 0);
    ASSERT_EQ(RunCli({"read", "--port", "COM5"}).code, 0);

    std::ifstream in(log);
    std::vector<std::string> directions;
    size_t headers = 0;
    for (std::string line; std::getline(in, line);)
    {
        std::string rest;
        ASSERT_TRUE(StartsWithLocalTime(line, true, rest)) << line;
        if (rest.rfind("# 517cli 1.0: read --port COM5 --log ", 0) == 0)
        {
            ++headers;
            continue;
        }
        // "> " or "< ", then at least a frame's 9 bytes as "xx xx ...".
        ASSERT_TRUE(rest.size() >= 2 + 9 * 3 - 1 && (rest[0] == '>' || rest[0] == '<') && rest[1] == ' ') << line;
        const std::string bytes = rest.substr(2);
        ASSERT_EQ(bytes.size() % 3, 2u) << line;
        for (size_t i = 0; i < bytes.size(); ++i)
            ASSERT_TRUE(i % 3 == 2 ? bytes[i] == ' ' : std::isxdigit(static_cast<unsigned char>(bytes[i])) &&
                                                         !std::isupper(static_cast<unsigned char>(bytes[i])))
                << line;
        directions.push_back(rest.substr(0, 1));
    }
    EXPECT_EQ(headers, 2u);
    // Three requests and their replies per read, each reply after its request.
    const std::vector<std::string> oneRead = {">", "<", ">", "<", ">", "<"};
    std::vector<std::string> twoReads = oneRead;
    twoReads.insert(twoReads.end(), oneRead.begin(), oneRead.end());
    EXPECT_EQ(directions, twoReads);

    const CliRun unwritable = RunCli({"read", "--port", "COM5", "--log", m_dir + "/no/such/dir/trace.log"});
    EXPECT_EQ(unwritable.code, 1);
    EXPECT_NE(unwritable.err.find("the log cannot be opened: No such file or directory"), std::string::npos)
        << unwritable.err;
    // A FIFO in its place is refused at once, not waited on.
    const std::string fifo = m_dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const CliRun onFifo = RunCli({"read", "--port", "COM5", "--log", fifo}, nullptr, 20000);
    EXPECT_EQ(onFifo.code, 1);
    EXPECT_NE(onFifo.err.find("the log cannot be opened"), std::string::npos) << onFifo.err;
}

// A terminal named as a file (a slip of the shell's completion, a serial
// line held by another program) is refused without being opened: opening a
// serial line raises its modem lines. A pseudo-terminal stands in for the
// line; inotify tells whether anything opened it, also through a link.
TEST_F(CliProgram, ADeviceNamedAsAFileIsNeverOpened)
{
    int master = -1, slave = -1;
    char name[128] = "";
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    const std::string pty = name, link = m_dir + "/trace-link.log";
    ASSERT_EQ(symlink(pty.c_str(), link.c_str()), 0);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, pty.c_str(), IN_OPEN), 0);
    const struct
    {
        std::vector<std::string> args;
        int code;
        std::string error;
    } cases[] = {
        {{"read", "--port", "COM5", "--log", pty}, 1, "517cli: " + pty + ": the log cannot be opened: not a regular file"},
        {{"read", "--port", "COM5", "--log", link}, 1, "the log cannot be opened: not a regular file"},
        {{"info", pty}, 2, "517cli: " + pty + ": cannot be opened: not a regular file"},
        {{"upload", link, "--port", "COM5", "--yes"}, 2, "cannot be opened: not a regular file"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const CliRun run = RunCli(c.args);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        char events[4096];
        EXPECT_LT(read(watch, events, sizeof events), 0) << "the terminal was opened";
    }
    close(watch);
    close(master);
}
