// 517cli as a production station: several 517sim instances pinned as COM
// ports in a private ports file (AutoDetect=0), flashed at once.
#include "cli/cli_options.h"
#include "cli/cli_test_support.h"
#include "firmware/firmware_test_util.h"
#include "record/service_record.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::SimProcess;
using clitest::CliRun;
using clitest::Count;
using clitest::RecordLines;
using clitest::RunCli;
using Clock = std::chrono::steady_clock;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The value of a field of one JSON event line: a string without its quotes,
// or a number as written; empty when the line has no such field.
std::string Field(const std::string& line, const std::string& key)
{
    const std::string name = "\"" + key + "\":";
    size_t at = line.find(name);
    if (at == std::string::npos)
        return std::string();
    at += name.size();
    if (line[at] == '"')
        return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    return line.substr(at, line.find_first_of(",}", at) - at);
}

// The event lines of --json output, optionally of one port and one kind.
std::vector<std::string> Events(const std::string& out, const std::string& port, const std::string& event)
{
    std::vector<std::string> events;
    for (const std::string& line : Lines(out))
        if ((port.empty() || Field(line, "port") == port) && (event.empty() || Field(line, "event") == event))
            events.push_back(line);
    return events;
}

enum Column { TIME, TOOL, PORT, DEVICE, MODEL, SERIAL, BEFORE, FILE_, IMAGE_VERSION, CRC, RESULT, MESSAGE };

// Swaps in the next unit of a port's simulator after each result on that
// port, as an operator takes a unit off the fixture and puts the next on.
class Operator
{
public:
    void Add(const std::string& port, SimProcess& sim) { m_sims[port] = &sim; }
    void operator()(const std::string& out)
    {
        for (auto& entry : m_sims)
        {
            const size_t results = Events(out, entry.first, "result").size();
            for (size_t& handled = m_handled[entry.first]; handled < results; ++handled)
                kill(entry.second->pid(), SIGUSR1);
        }
    }

private:
    std::map<std::string, SimProcess*> m_sims;
    std::map<std::string, size_t> m_handled;
};

class CliStation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = testsupport::MakeTempDir("u517station");
        m_config.pin({});
    }
    void TearDown() override { testsupport::RemoveTree(m_dir); }

    std::string RecordFile() const { return m_config.serviceRecordFile(); }

    std::string Firmware(const std::string& name, uint8_t major, uint8_t minor, size_t size = 1000)
    {
        fwtest::TagFields tag;
        tag.major = major;
        tag.minor = minor;
        tag.revision = 0;
        const std::string path = m_dir + "/" + name;
        EXPECT_TRUE(fwtest::WriteZip(path, {{"fw.bin", fwtest::TaggedImage(size, 64, tag)}}));
        return path;
    }

    testsupport::TempConfigHome m_config;
    std::string m_dir;
};

TEST_F(CliStation, ThreePortsFlashTwoUnitsEachInParallel)
{
    // Paced at the device's usual rate, so that each upload takes long
    // enough for the three to be seen overlapping.
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<std::pair<unsigned, std::string>> pins;
    Operator op;
    for (unsigned com : {5u, 6u, 7u})
    {
        const std::string name = "COM" + std::to_string(com);
        sims.push_back(std::make_unique<SimProcess>(std::vector<std::string>{
            "--units", name + "-A," + name + "-B", "--swap-ms", "300", "--baud", "115200"}));
        pins.push_back({com, sims.back()->devicePath()});
        op.Add(name, *sims.back());
    }
    m_config.pin(pins);
    const std::string firmware = Firmware("fw.zip", 1, 3, 20480);
    const CliRun run = RunCli({"upload", firmware, "--ports", "COM5,COM6,COM7", "--yes", "--repeat", "--count", "6",
                               "--json"},
                              [&](pid_t, const std::string& out) { op(out); });
    ASSERT_EQ(run.code, 0) << run.out << run.err;

    // Each port flashed its two units, each once; the three first units were
    // all begun before any of them was done.
    const std::vector<std::string> events = Events(run.out, "", "");
    size_t firstResult = events.size(), unitsBegun = 0;
    for (size_t i = 0; i < events.size(); ++i)
    {
        if (Field(events[i], "event") == "result" && firstResult == events.size())
            firstResult = i;
        if (Field(events[i], "event") == "unit" && i < firstResult)
            ++unitsBegun;
    }
    EXPECT_EQ(unitsBegun, 3u) << run.out;
    for (const char* port : {"COM5", "COM6", "COM7"})
    {
        SCOPED_TRACE(port);
        const auto results = Events(run.out, port, "result");
        ASSERT_EQ(results.size(), 2u) << run.out;
        EXPECT_EQ(Field(results[0], "serial"), std::string(port) + "-A");
        EXPECT_EQ(Field(results[1], "serial"), std::string(port) + "-B");
        for (const std::string& result : results)
        {
            EXPECT_EQ(Field(result, "result"), "ok") << result;
            EXPECT_EQ(Field(result, "version_after"), "01.03") << result;
        }
        // Progress per port: every block, with the port's unit.
        const auto blocks = Events(run.out, port, "block");
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(Field(blocks.back(), "block"), "160");
        EXPECT_EQ(Field(blocks.back(), "blocks"), "160");
        const auto summary = Events(run.out, port, "summary");
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(Field(summary[0], "ok"), "2");
        EXPECT_EQ(Field(summary[0], "failed"), "0");
    }
    EXPECT_NE(run.out.find("{\"summary\":{\"flashed\":6,\"failed\":0,"), std::string::npos) << run.out;
    for (auto& sim : sims)
        EXPECT_EQ(Count(sim->output(), "upload complete"), 2u) << sim->output();

    // One record line per unit, each with its own port and device.
    const auto lines = RecordLines(RecordFile());
    ASSERT_EQ(lines.size(), 6u);
    std::map<std::string, std::string> portOfUnit;
    for (const auto& line : lines)
    {
        EXPECT_EQ(line[RESULT], "ok");
        EXPECT_EQ(line[TOOL], "cli");
        portOfUnit[line[SERIAL]] = line[PORT];
        EXPECT_EQ(line[SERIAL].substr(0, 4), line[PORT]) << line[SERIAL];
    }
    EXPECT_EQ(portOfUnit.size(), 6u);
}

// A unit that fails on one port neither holds up nor ends the others, and is
// flashed again when it is put back.
TEST_F(CliStation, AFailedUnitLeavesTheOtherPortsAloneAndIsTriedAgain)
{
    // COM5: request 1 is the look for a unit, 2-4 read it, 5 model check, 6
    // the upload start, refused; the same unit then comes back after a pause
    // long enough for the port to see it gone.
    SimProcess failing({"--units", "BAD-1,BAD-1", "--swap-ms", "1500", "--reply-opcode", "6=0x0401"});
    SimProcess good({"--units", "GOOD-1,GOOD-2", "--swap-ms", "300", "--baud", "115200"});
    m_config.pin({{5, failing.devicePath()}, {6, good.devicePath()}});
    Operator op;
    op.Add("COM5", failing);
    op.Add("COM6", good);
    const std::string firmware = Firmware("fw.zip", 1, 3, 20480);
    // --count counts verified units: the failed try is not one of the three.
    const CliRun run = RunCli({"upload", firmware, "--ports", "COM5,COM6", "--yes", "--repeat", "--count", "3",
                               "--json"},
                              [&](pid_t, const std::string& out) { op(out); });
    // The first failure's exit code, as in repeat mode.
    EXPECT_EQ(run.code, 6) << run.out << run.err;

    const auto bad = Events(run.out, "COM5", "result");
    ASSERT_EQ(bad.size(), 2u) << run.out;
    EXPECT_EQ(Field(bad[0], "result"), "failed");
    EXPECT_EQ(Field(bad[0], "exit_code"), "6");
    EXPECT_EQ(Field(bad[0], "message"), "Unexpected Response (Code: 3:0401)");
    EXPECT_EQ(Field(bad[1], "serial"), "BAD-1");
    EXPECT_EQ(Field(bad[1], "result"), "ok");
    const auto other = Events(run.out, "COM6", "result");
    ASSERT_EQ(other.size(), 2u) << run.out;
    EXPECT_EQ(Field(other[0], "result"), "ok");
    EXPECT_EQ(Field(other[1], "result"), "ok");
    EXPECT_EQ(Count(failing.output(), "upload complete"), 1u);
    EXPECT_EQ(Count(good.output(), "upload complete"), 2u);

    const auto summary = Events(run.out, "COM5", "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(Field(summary[0], "ok"), "1");
    EXPECT_EQ(Field(summary[0], "failed"), "1");
    EXPECT_NE(run.out.find("{\"summary\":{\"flashed\":3,\"failed\":1,"), std::string::npos) << run.out;

    std::map<std::string, size_t> results;
    for (const auto& line : RecordLines(RecordFile()))
        ++results[line[PORT] + " " + line[SERIAL] + " " + line[RESULT]];
    const std::map<std::string, size_t> expected{
        {"COM5 BAD-1 failed", 1}, {"COM5 BAD-1 ok", 1}, {"COM6 GOOD-1 ok", 1}, {"COM6 GOOD-2 ok", 1}};
    EXPECT_EQ(results, expected);
}

TEST_F(CliStation, InterruptStopsEveryPortAtABlockAndSummarisesEach)
{
    // 256 blocks at 19200 bit/s: many seconds per unit.
    SimProcess first({"--serial", "UNIT-5", "--baud", "19200"});
    SimProcess second({"--serial", "UNIT-6", "--baud", "19200"});
    m_config.pin({{5, first.devicePath()}, {6, second.devicePath()}});
    const std::string firmware = Firmware("big.zip", 1, 3, 32768);
    bool sent = false;
    // Not a terminal, no --json: a line per event.
    const CliRun run = RunCli({"upload", firmware, "--ports", "COM5,COM6", "--yes", "--repeat"},
                              [&](pid_t pid, const std::string& out) {
                                  if (!sent && out.find("COM5: block ") != std::string::npos &&
                                      out.find("COM6: block ") != std::string::npos)
                                  {
                                      kill(pid, SIGINT);
                                      sent = true;
                                  }
                              }, 30000);
    ASSERT_TRUE(sent) << run.out << run.err;
    EXPECT_EQ(run.code, 130) << run.out << run.err;
    for (const char* port : {"COM5", "COM6"})
    {
        SCOPED_TRACE(port);
        EXPECT_NE(run.out.find(std::string(port) + ": units flashed: 0, failed: 0, interrupted: 1\n"),
                  std::string::npos) << run.out;
        EXPECT_NE(run.out.find(std::string(port) + ": UNIT-" + (port[3] == '5' ? "5" : "6") +
                               " interrupted: upload stopped after block "),
                  std::string::npos) << run.out;
    }
    EXPECT_NE(run.out.find("units flashed: 0, failed: 0"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Verified"), std::string::npos) << run.out;

    const auto lines = RecordLines(RecordFile());
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines)
    {
        EXPECT_EQ(line[RESULT], "interrupted");
        EXPECT_NE(line[MESSAGE].find(" of 256; the port is closed"), std::string::npos) << line[MESSAGE];
    }
    // Both ports were let go: each takes a new operation at once.
    EXPECT_EQ(RunCli({"read", "--port", "COM5"}).code, 0);
    EXPECT_EQ(RunCli({"read", "--port", "COM6"}).code, 0);
}

// --all-ports: a port that another program holds is not opened, and a port
// that appears during the run joins it.
TEST_F(CliStation, AllPortsLeavesAHeldPortAloneAndTakesPortsThatAppear)
{
    SimProcess free5({"--serial", "FREE-5", "--com", "5"});
    SimProcess held({"--serial", "HELD-6", "--com", "6", "--log"});
    testsupport::PortHolderProcess holder(held.devicePath());
    std::unique_ptr<SimProcess> late;
    const std::string firmware = Firmware("fw.zip", 1, 3);
    const CliRun run = RunCli({"upload", firmware, "--all-ports", "--yes", "--repeat", "--count", "2", "--json"},
                              [&](pid_t, const std::string& out) {
                                  // COM7 is plugged in once COM5's unit is done.
                                  if (!late && !Events(out, "COM5", "result").empty())
                                      late = std::make_unique<SimProcess>(
                                          std::vector<std::string>{"--serial", "LATE-7", "--com", "7"});
                              });
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    ASSERT_TRUE(late);
    const auto done5 = Events(run.out, "COM5", "result");
    const auto done7 = Events(run.out, "COM7", "result");
    ASSERT_EQ(done5.size(), 1u) << run.out;
    ASSERT_EQ(done7.size(), 1u) << run.out;
    EXPECT_EQ(Field(done5[0], "serial"), "FREE-5");
    EXPECT_EQ(Field(done7[0], "serial"), "LATE-7");
    EXPECT_TRUE(Events(run.out, "COM6", "").empty()) << run.out;
    // Not a single byte reached the held port's device, and the holder's
    // line settings were not changed under it (its echo would show input).
    EXPECT_EQ(held.output().find("rx"), std::string::npos) << held.output();
    EXPECT_EQ(holder.report().input, "");
    for (const auto& line : RecordLines(RecordFile()))
        EXPECT_NE(line[PORT], "COM6");
}

// A listed port that another program holds is said once and not opened
// while it is held, and is served as soon as it is let go.
TEST_F(CliStation, AHeldPortIsLeftAloneUntilItIsFree)
{
    SimProcess free5({"--serial", "FREE-5"});
    SimProcess held({"--serial", "HELD-6", "--log"});
    m_config.pin({{5, free5.devicePath()}, {6, held.devicePath()}});
    auto holder = std::make_unique<testsupport::PortHolderProcess>(held.devicePath());
    std::string heldLog;
    const std::string firmware = Firmware("fw.zip", 1, 3);
    const CliRun run = RunCli({"upload", firmware, "--ports", "COM5,COM6", "--yes", "--repeat", "--count", "2",
                               "--json"},
                              [&](pid_t, const std::string& out) {
                                  // Let go once COM5's unit is done and COM6 was reported.
                                  if (holder && !Events(out, "COM5", "result").empty() &&
                                      !Events(out, "COM6", "port_error").empty())
                                  {
                                      heldLog = held.output();
                                      EXPECT_EQ(holder->report().input, "");
                                      holder.reset();
                                  }
                              });
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_FALSE(holder);
    EXPECT_EQ(heldLog.find("rx"), std::string::npos) << heldLog;
    const auto errors = Events(run.out, "COM6", "port_error");
    ASSERT_EQ(errors.size(), 1u) << run.out;
    EXPECT_NE(Field(errors[0], "message").find("in use by minicom"), std::string::npos) << errors[0];
    const auto results = Events(run.out, "COM6", "result");
    ASSERT_EQ(results.size(), 1u) << run.out;
    EXPECT_EQ(Field(results[0], "serial"), "HELD-6");
    EXPECT_EQ(Field(results[0], "result"), "ok");
}

// 517cli on a pseudo-terminal uiColumns wide, until it ends; onOutput sees
// what it wrote so far and may act. The exit status, or -1.
int RunOnTerminal(const std::vector<std::string>& args, unsigned short columns, std::string& out,
                  const std::function<void(pid_t, const std::string&)>& onOutput = nullptr)
{
    const std::string program = testsupport::BuiltProgram("517cli");
    int master = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    EXPECT_GE(pid, 0);
    if (pid == 0)
    {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline)
    {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0)
        {
            char buffer[4096];
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got <= 0)
                break;
            out.append(buffer, static_cast<size_t>(got));
        }
        if (onOutput)
            onOutput(pid, out);
    }
    if (Clock::now() >= deadline)
    {
        ADD_FAILURE() << "517cli did not finish: " << out;
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The drawings of the table in a terminal's output, each a list of its
// lines as the screen shows them. Each drawing after the first begins by
// going up as many lines as the one before it drew: the test fails where it
// does not, or where a line holds a line break or reaches the last column.
std::vector<std::vector<std::string>> TableDrawings(const std::string& out, size_t columns)
{
    std::vector<std::vector<std::string>> drawings(1);
    size_t at = 0;
    while (at < out.size())
    {
        const size_t up = out.find("\r\x1b[", at);
        const size_t newline = out.find('\n', at);
        if (up != std::string::npos && (newline == std::string::npos || up < newline) &&
            out.find('A', up) < out.find('\n', up))
        {
            const size_t end = out.find('A', up);
            const size_t moved = std::stoul(out.substr(up + 3, end - up - 3));
            EXPECT_EQ(moved, drawings.back().size()) << "the redraw went up " << moved << " lines after drawing "
                                                     << drawings.back().size();
            drawings.emplace_back();
            at = end + 1;
            continue;
        }
        if (newline == std::string::npos)
            break;
        std::string line = out.substr(at, newline - at);
        at = newline + 1;
        const size_t clear = line.find("\x1b[K");
        if (clear == std::string::npos)
        {
            if (drawings.size() == 1 && drawings[0].empty())
                continue;   // what comes before the table
            break;          // the table is over: the summary follows
        }
        EXPECT_EQ(clear + 4, line.size()) << "more after the line's end: " << line;
        line.resize(clear);
        EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << "a line break or escape in " << line;
        EXPECT_LT(line.size(), columns) << line;
        drawings.back().push_back(line);
    }
    return drawings;
}

// On a terminal: one line per port, redrawn in place, each line cut to the
// terminal's width less one column, so that no line wraps and the cursor
// goes back up to the table's first line each time.
TEST_F(CliStation, OnATerminalATableWithALinePerPortIsRedrawnInPlace)
{
    SimProcess first({"--serial", "UNIT-5", "--baud", "115200"});
    SimProcess second({"--serial", "UNIT-6", "--baud", "115200"});
    m_config.pin({{5, first.devicePath()}, {6, second.devicePath()}});
    const std::string firmware = Firmware("fw.zip", 1, 3, 20480);
    std::string out;
    EXPECT_EQ(RunOnTerminal({"upload", firmware, "--ports", "COM5,COM6", "--yes", "--repeat", "--count", "2"}, 60,
                            out),
              0)
        << out;

    const auto drawings = TableDrawings(out, 60);
    ASSERT_GE(drawings.size(), 3u) << out;
    size_t flashingLines = 0;
    for (const auto& drawing : drawings)
        for (const std::string& line : drawing)
            if (line.rfind("COM5   flashing    UNIT-5     block ", 0) == 0)
                ++flashingLines;
    EXPECT_GE(flashingLines, 2u) << out;
    // The last drawing shows both results.
    EXPECT_EQ(drawings.back(), (std::vector<std::string>{
                                   "port   state       unit       details",
                                   "COM5   stopped     UNIT-5     verified 01.03",
                                   "COM6   stopped     UNIT-6     verified 01.03",
                                   "units flashed: 2, failed: 0",
                               }));
    EXPECT_NE(out.find("COM5: units flashed: 1, failed: 0\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("COM6: units flashed: 1, failed: 0\r\n"), std::string::npos) << out;
}

// A port held by another program and a unit whose failure has several lines
// each keep to one line of the table, at 80 and at 40 columns: the redraw
// goes up exactly the lines it drew, and each row shows its port, its state
// and its unit, the details cut to what is left.
TEST_F(CliStation, EachPortIsOneLineOfTheTableWhateverItsMessageHolds)
{
    const struct
    {
        unsigned short columns;
        const char* failed;
        const char* held;
        const char* done;
    } cases[] = {
        {80, "COM5   failed      BAD-5      No Response (Code: 4:",
         "COM6   held                   in use by minicom (pid ", "COM7   done        GOOD-7     verified 01.03"},
        {40, "COM5   failed      BAD-5      No Respon", "COM6   held                   in use by",
         "COM7   done        GOOD-7     verified"},
    };
    const std::string firmware = Firmware("fw.zip", 1, 3);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.columns);
        // COM5's unit goes silent at its first block: a failure of three
        // lines. COM6 is held by another program: two lines.
        SimProcess failing({"--serial", "BAD-5", "--fault", "silent@7"});
        SimProcess held({"--serial", "HELD-6"});
        SimProcess good({"--serial", "GOOD-7"});
        m_config.pin({{5, failing.devicePath()}, {6, held.devicePath()}, {7, good.devicePath()}});
        testsupport::PortHolderProcess holder(held.devicePath());
        std::string out;
        bool stopped = false;
        RunOnTerminal({"upload", firmware, "--ports", "COM5,COM6,COM7", "--yes", "--repeat"}, c.columns, out,
                      [&](pid_t pid, const std::string& sofar) {
                          // Once the failure has been drawn, Ctrl+C.
                          if (!stopped && sofar.find(c.failed) != std::string::npos &&
                              sofar.find(c.done) != std::string::npos)
                          {
                              stopped = true;
                              kill(pid, SIGINT);
                          }
                      });
        EXPECT_TRUE(stopped) << out;
        const auto drawings = TableDrawings(out, c.columns);
        ASSERT_GE(drawings.size(), 3u) << out;
        bool failedShown = false, heldShown = false;
        for (const auto& drawing : drawings)
        {
            EXPECT_EQ(drawing.size(), 5u);
            for (const std::string& line : drawing)
            {
                failedShown = failedShown || line.rfind(c.failed, 0) == 0;
                heldShown = heldShown || line.rfind(c.held, 0) == 0;
            }
        }
        EXPECT_TRUE(failedShown) << out;
        EXPECT_TRUE(heldShown) << out;
    }
}

// Piped to a log: every line, also each line of a message of several, has
// the time and the port (or "all ports") in front, so that a search for a
// port finds every line about it.
TEST_F(CliStation, EachLineOfAPipedLogCarriesTheTimeAndThePort)
{
    SimProcess failing({"--serial", "BAD-5", "--fault", "silent@7"});
    SimProcess held({"--serial", "HELD-6"});
    SimProcess good({"--serial", "GOOD-7"});
    m_config.pin({{5, failing.devicePath()}, {6, held.devicePath()}, {7, good.devicePath()}});
    testsupport::PortHolderProcess holder(held.devicePath());
    const std::string firmware = Firmware("fw.zip", 1, 3);
    bool stopped = false;
    const CliRun run = RunCli({"upload", firmware, "--ports", "COM5,COM6,COM7", "--yes", "--repeat"},
                              [&](pid_t pid, const std::string& out) {
                                  if (!stopped && out.find("BAD-5 failed") != std::string::npos &&
                                      out.find("Verified: device GOOD-7") != std::string::npos)
                                  {
                                      stopped = true;
                                      kill(pid, SIGINT);
                                  }
                              });
    ASSERT_TRUE(stopped) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    std::map<std::string, std::string> byPort;
    bool imageSeen = false;
    for (const std::string& line : Lines(run.out))
    {
        // The image's own lines come first, before the run.
        if (!imageSeen || line.find("CRC: ") == 0)
        {
            imageSeen = imageSeen || line.find("CRC: ") == 0;
            continue;
        }
        const size_t time = line.find(' ');
        ASSERT_NE(time, std::string::npos) << line;
        std::time_t when = 0;
        EXPECT_TRUE(ParseIsoTime(line.substr(0, time), when)) << line;
        const size_t colon = line.find(": ", time);
        ASSERT_NE(colon, std::string::npos) << line;
        const std::string port = line.substr(time + 1, colon - time - 1);
        EXPECT_TRUE(port == "COM5" || port == "COM6" || port == "COM7" || port == "all ports") << line;
        byPort[port] += line.substr(colon + 2) + "\n";
    }
    // A search for a port finds every line of its messages.
    EXPECT_NE(byPort["COM5"].find("BAD-5 failed: No Response (Code: 4:0304)\nThe device had acknowledged 0 of 8 "
                                  "blocks"),
              std::string::npos)
        << run.out;
    EXPECT_NE(byPort["COM5"].find("\nCheck the cable"), std::string::npos) << run.out;
    EXPECT_NE(byPort["COM6"].find("held by another program: Failed to open serial port\nCOM6 ("), std::string::npos)
        << run.out;
    EXPECT_NE(byPort["COM6"].find("in use by minicom"), std::string::npos) << run.out;
    EXPECT_NE(byPort["COM7"].find("Verified: device GOOD-7 reports 01.03"), std::string::npos) << run.out;
    EXPECT_NE(byPort["all ports"].find("units flashed: 1, failed: 1, average time per unit: "), std::string::npos)
        << run.out;
    EXPECT_NE(byPort["COM5"].find("failed: BAD-5: No Response (Code: 4:0304)\n"), std::string::npos) << run.out;
}

// A run holds its ports from start to end: another station run, or a Read
// from another tool, is told who has the port and never gets the unit the
// run has flashed, however often the run looks for the next one.
TEST_F(CliStation, ARunHoldsItsPortSoNoOtherRunOrToolGetsTheUnit)
{
    const std::string firmware = Firmware("fw.zip", 1, 3);
    const struct
    {
        const char* name;
        std::vector<std::string> port;
    } cases[] = {{"station", {"--ports", "COM5"}}, {"repeat mode", {"--port", "COM5"}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SimProcess sim({"--serial", "UNIT-1"});
        m_config.pin({{5, sim.devicePath()}});
        std::vector<std::string> args{"upload", firmware};
        args.insert(args.end(), c.port.begin(), c.port.end());
        for (const char* arg : {"--yes", "--repeat", "--count", "2", "--json"})
            args.push_back(arg);
        CliRun second, read;
        bool done = false;
        const clitest::CliChild first = clitest::StartCli(args);
        const CliRun run = clitest::FinishCli(first, [&](pid_t pid, const CliRun& out) {
            if (done || out.out.find("\"result\":\"ok\"") == std::string::npos)
                return;
            done = true;
            // The unit is done and stays on the fixture; the first run keeps
            // looking at it while the second one and a Read try the port.
            const auto start = Clock::now();
            second = RunCli({"upload", firmware, "--ports", "COM5", "--yes", "--repeat", "--count", "1", "--json"},
                            [&](pid_t secondPid, const std::string& secondOut) {
                                if (secondOut.find("\"event\":\"unit\"") != std::string::npos ||
                                    Clock::now() - start > std::chrono::seconds(3))
                                    kill(secondPid, SIGINT);
                            });
            read = RunCli({"read", "--port", "COM5"});
            kill(pid, SIGINT);
        });
        ASSERT_TRUE(done) << run.out << run.err;
        const std::string holder = "in use by 517cli (pid " + std::to_string(first.pid) + ")";
        const auto errors = Events(second.out, "COM5", "port_error");
        EXPECT_EQ(errors.size(), 1u) << second.out << second.err;
        for (const std::string& error : errors)
            EXPECT_NE(Field(error, "message").find(holder), std::string::npos) << error;
        EXPECT_TRUE(Events(second.out, "COM5", "unit").empty()) << second.out;
        EXPECT_EQ(read.code, 3) << read.err;
        EXPECT_NE(read.err.find(holder), std::string::npos) << read.err;
        EXPECT_EQ(Count(sim.output(), "upload complete"), 1u) << sim.output();
    }
}

// Two COM numbers that lead to one device (a pin of a link beside the pin
// of the device) are one port of the station: one upload, and no port that
// its own other name holds.
TEST_F(CliStation, TwoNamesOfOneDeviceAreOnePort)
{
    const std::string firmware = Firmware("fw.zip", 1, 3);
    for (const std::vector<std::string>& ports : {std::vector<std::string>{"--ports", "COM5,COM6"},
                                                   std::vector<std::string>{"--all-ports"}})
    {
        SCOPED_TRACE(ports[0]);
        // The restart keeps the unit silent for a while after its upload,
        // as it would be to a second port that looked then.
        SimProcess sim({"--serial", "UNIT-1", "--restart-ms", "1200"});
        const std::string link = m_dir + "/fixture-link";
        unlink(link.c_str());
        ASSERT_EQ(symlink(sim.devicePath().c_str(), link.c_str()), 0);
        m_config.pin({{5, sim.devicePath()}, {6, link}});
        std::vector<std::string> args{"upload", firmware};
        args.insert(args.end(), ports.begin(), ports.end());
        for (const char* arg : {"--yes", "--repeat", "--count", "2", "--json"})
            args.push_back(arg);
        Clock::time_point firstResult{};
        const CliRun run = RunCli(args, [&](pid_t pid, const std::string& out) {
            if (firstResult == Clock::time_point() && out.find("\"event\":\"result\"") != std::string::npos)
                firstResult = Clock::now();
            if (firstResult != Clock::time_point() && Clock::now() - firstResult > std::chrono::seconds(3))
                kill(pid, SIGINT);
        });
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_EQ(Count(sim.output(), "upload complete"), 1u) << sim.output();
        const auto results = Events(run.out, "", "result");
        ASSERT_EQ(results.size(), 1u) << run.out;
        EXPECT_EQ(Field(results[0], "port"), "COM5");
        EXPECT_EQ(Field(results[0], "result"), "ok");
        EXPECT_TRUE(Events(run.out, "", "port_error").empty()) << run.out;
        EXPECT_TRUE(Events(run.out, "COM6", "").empty()) << run.out;
        const auto waiting = Events(run.out, "COM5", "waiting");
        ASSERT_FALSE(waiting.empty());
        EXPECT_NE(waiting[0].find("\"same_device\":[\"COM6\"]"), std::string::npos) << waiting[0];
    }
}

// A unit without a serial number cannot be told from the next one: it is
// flashed once each time it arrives, not while it stays, in repeat mode and
// at a station alike.
TEST_F(CliStation, AUnitWithoutASerialNumberIsFlashedOncePerArrival)
{
    const std::string firmware = Firmware("fw.zip", 1, 3);
    const struct
    {
        const char* name;
        std::vector<std::string> port;
        const char* result;   // what marks a unit's result in the output
    } cases[] = {{"station", {"--ports", "COM5"}, "\"event\":\"result\""},
                 {"repeat mode", {"--port", "COM5"}, "\"result\":\"ok\""}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        unlink(RecordFile().c_str());
        SimProcess sim({"--units", ",", "--swap-ms", "300"});
        m_config.pin({{5, sim.devicePath()}});
        std::vector<std::string> args{"upload", firmware};
        args.insert(args.end(), c.port.begin(), c.port.end());
        for (const char* arg : {"--yes", "--repeat", "--count", "2", "--json"})
            args.push_back(arg);
        // The next unit comes 1.5 s after a result: the first stays that
        // long, looked at a few times.
        size_t swapped = 0;
        Clock::time_point due{};
        const CliRun run = RunCli(args, [&](pid_t, const std::string& out) {
            if (swapped == 0 && due == Clock::time_point() && Count(out, c.result) == 1)
                due = Clock::now() + std::chrono::milliseconds(1500);
            if (swapped == 0 && due != Clock::time_point() && Clock::now() >= due)
            {
                kill(sim.pid(), SIGUSR1);
                ++swapped;
            }
        }, 30000);
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_EQ(swapped, 1u);
        // Uploaded, the next unit, uploaded: nothing while the first stayed.
        const std::string log = sim.output();
        const size_t first = log.find("upload complete"), next = log.find("connected after"),
                     second = log.find("upload complete", first + 1);
        EXPECT_TRUE(first < next && next < second && second != std::string::npos) << log;
        EXPECT_EQ(Count(log, "upload complete"), 2u) << log;
        const auto lines = RecordLines(RecordFile());
        ASSERT_EQ(lines.size(), 2u);
        for (const auto& line : lines)
        {
            EXPECT_EQ(line[SERIAL], "");
            EXPECT_EQ(line[RESULT], "ok") << line[MESSAGE];
        }
    }
}

// A device that is no 517 is a state of its port, an event and a record line
// each time it arrives, and never a unit.
TEST_F(CliStation, ADeviceThatIsNoA517IsAStateAnEventAndARecordLinePerArrival)
{
    SimProcess sim({"--units", "X-1,X-2", "--model", "518", "--swap-ms", "300"});
    m_config.pin({{5, sim.devicePath()}});
    const std::string firmware = Firmware("fw.zip", 1, 3);
    // Each device stays a while (looked at several times) before the next
    // comes; the run ends after the second.
    size_t handled = 0;
    Clock::time_point seen{};
    const CliRun run = RunCli({"upload", firmware, "--ports", "COM5", "--yes", "--repeat", "--json"},
                              [&](pid_t pid, const std::string& out) {
                                  const size_t arrivals = Events(out, "COM5", "not_517").size();
                                  if (arrivals > handled)
                                  {
                                      handled = arrivals;
                                      seen = Clock::now();
                                  }
                                  if (handled > 0 && Clock::now() - seen > std::chrono::milliseconds(1500))
                                  {
                                      seen = Clock::now() + std::chrono::hours(1);
                                      kill(handled == 1 ? sim.pid() : pid, handled == 1 ? SIGUSR1 : SIGINT);
                                  }
                              }, 30000);
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    const auto arrivals = Events(run.out, "COM5", "not_517");
    ASSERT_EQ(arrivals.size(), 2u) << run.out;
    for (const std::string& event : arrivals)
        EXPECT_EQ(Field(event, "model"), "518") << event;
    EXPECT_TRUE(Events(run.out, "COM5", "unit").empty()) << run.out;
    const auto lines = RecordLines(RecordFile());
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines)
    {
        EXPECT_EQ(line[MODEL], "518");
        EXPECT_EQ(line[RESULT], "failed");
        EXPECT_EQ(line[MESSAGE], "The device is not an Ulvenor 517");
    }
}

// Ctrl+C between units ends a shift: with nothing failed that is success;
// a unit that failed before still gives the run its exit code (a unit cut
// short mid-flash gives 130, see above).
TEST_F(CliStation, CtrlCBetweenUnitsEndsTheRunWithItsUnitsResult)
{
    const std::string firmware = Firmware("fw.zip", 1, 3);
    const struct
    {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> sim;
        int code;
    } cases[] = {
        {"repeat mode", {"--port", "COM5"}, {}, 0},
        {"station", {"--ports", "COM5"}, {}, 0},
        {"station, a unit failed", {"--ports", "COM5"}, {"--keep-version"}, 7},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> simArgs{"--serial", "UNIT-1"};
        simArgs.insert(simArgs.end(), c.sim.begin(), c.sim.end());
        SimProcess sim(simArgs);
        m_config.pin({{5, sim.devicePath()}});
        std::vector<std::string> args{"upload", firmware};
        args.insert(args.end(), c.args.begin(), c.args.end());
        for (const char* arg : {"--yes", "--repeat"})
            args.push_back(arg);
        bool sent = false;
        const CliRun run = RunCli(args, [&](pid_t pid, const std::string& out) {
            if (!sent && out.find("connect the next unit") != std::string::npos)
            {
                kill(pid, SIGINT);
                sent = true;
            }
        });
        ASSERT_TRUE(sent) << run.out << run.err;
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        EXPECT_NE(run.out.find("interrupted\n"), std::string::npos) << run.out;
    }
}

// A port named by a link to its adapter (as /dev/serial/by-id names one) is
// looked for again by that name whenever it comes back: an adapter that was
// unplugged and came back under another kernel name, while another adapter
// took its old name, is followed, and the other adapter's unit is left alone.
TEST_F(CliStation, AnAdapterNamedByItsLinkIsFollowedWhenItComesBackUnderAnotherName)
{
    auto simA = std::make_unique<SimProcess>(std::vector<std::string>{"--serial", "UNIT-A"});
    SimProcess simB({"--serial", "UNIT-B"});
    std::unique_ptr<SimProcess> simA2;
    mkdir((m_dir + "/dev").c_str(), 0755);
    mkdir((m_dir + "/by-id").c_str(), 0755);
    auto point = [&](const std::string& link, const std::string& target) {
        const std::string temporary = link + ".new";
        unlink(temporary.c_str());
        ASSERT_EQ(symlink(target.c_str(), temporary.c_str()), 0);
        ASSERT_EQ(rename(temporary.c_str(), link.c_str()), 0);
    };
    const std::string usb0 = m_dir + "/dev/ttyUSB0", usb1 = m_dir + "/dev/ttyUSB1", byId = m_dir + "/by-id/adapter-A";
    point(usb0, simA->devicePath());
    point(usb1, simB.devicePath());
    point(byId, usb0);
    m_config.pin({{40, usb0}, {41, usb1}});
    const std::string firmware = Firmware("fw.zip", 1, 3);
    const CliRun run = RunCli({"upload", firmware, "--port", byId, "--yes", "--repeat", "--count", "2", "--json"},
                              [&](pid_t, const std::string& out) {
                                  if (simA2 || out.find("\"serial\":\"UNIT-A\"") == std::string::npos)
                                      return;
                                  // A comes back as ttyUSB1, B has taken ttyUSB0; then A's
                                  // old line goes.
                                  simA2 = std::make_unique<SimProcess>(
                                      std::vector<std::string>{"--serial", "UNIT-A2"});
                                  point(usb0, simB.devicePath());
                                  point(usb1, simA2->devicePath());
                                  point(byId, usb1);
                                  simA.reset();
                              }, 30000);
    ASSERT_TRUE(simA2) << run.out << run.err;
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(Count(simB.output(), "upload"), 0u) << simB.output();
    EXPECT_EQ(Count(simA2->output(), "upload complete"), 1u) << simA2->output();
    const auto lines = RecordLines(RecordFile());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0][SERIAL], "UNIT-A");
    EXPECT_EQ(lines[0][PORT], "COM40");
    EXPECT_EQ(lines[1][SERIAL], "UNIT-A2");
    EXPECT_EQ(lines[1][PORT], "COM41");
}

TEST(CliStationOptions, UsageErrorsNameTheProblem)
{
    const struct
    {
        std::vector<const char*> args;
        const char* error;
    } cases[] = {
        {{"upload", "fw.zip", "--ports", "COM5,COM6", "--port", "COM5", "--repeat"}, "--port names one port"},
        {{"upload", "fw.zip", "--ports", "COM5", "--all-ports", "--repeat"}, "exclude each other"},
        {{"upload", "fw.zip", "--ports", "", "--repeat"}, "--ports needs a list of ports"},
        {{"upload", "fw.zip", "--ports", " , ", "--repeat"}, "an empty entry"},
        {{"upload", "fw.zip", "--ports", "COM5,,COM6", "--repeat"}, "an empty entry"},
        {{"upload", "fw.zip", "--ports", "COM5,COM6"}, "give --repeat too"},
        {{"upload", "fw.zip", "--all-ports"}, "give --repeat too"},
        {{"read", "--ports", "COM5"}, "ports"},
        {{"ports", "--all-ports"}, "all-ports"},
    };
    for (const auto& c : cases)
    {
        std::vector<wxString> args(c.args.begin(), c.args.end());
        SCOPED_TRACE(wxJoin(wxArrayString(args.size(), args.data()), ' ').utf8_string());
        CliOptions options;
        wxString text;
        EXPECT_EQ(ParseCliArguments(args, options, text), CliParse::Error);
        EXPECT_NE(text.Find(c.error), wxNOT_FOUND) << text;
    }

    CliOptions options;
    wxString text;
    ASSERT_EQ(ParseCliArguments({"upload", "fw.zip", "--ports", "COM5, /dev/x ,COM7", "--repeat", "--count", "4"},
                                options, text),
              CliParse::Run) << text;
    EXPECT_EQ(options.ports, (std::vector<wxString>{"COM5", "/dev/x", "COM7"}));
    EXPECT_FALSE(options.bAllPorts);
    EXPECT_EQ(options.lCount, 4);
}

// Port names are checked before anything is asked or opened.
TEST_F(CliStation, PortsThatCannotBeUsedAreRefusedBeforeTheRun)
{
    SimProcess sim({"--com", "5", "--log"});
    const std::string firmware = Firmware("fw.zip", 1, 3);
    const struct
    {
        std::string ports;
        int code;
        const char* error;
    } cases[] = {
        {"COM5,COM5", 1, "517cli: COM5: the same port as COM5 in --ports; each port once"},
        {"COM5," + sim.devicePath(), 1, "the same port as COM5 in --ports"},
        {"COM5,LPT1", 1, "517cli: "},
        {"COM5,/nonexistent/tty", 3, "517cli: "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.ports);
        const CliRun run = RunCli({"upload", firmware, "--ports", c.ports, "--yes", "--repeat"});
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
    EXPECT_EQ(sim.output().find("rx"), std::string::npos);
}

// -v and --log with several ports: every step and every frame says its port,
// and the frames of one port's unit are found under that port only.
TEST_F(CliStation, StepsAndTraceOfSeveralPortsNameTheirPort)
{
    SimProcess sim5({"--units", "UNIT-FIVE"});
    SimProcess sim6({"--units", "UNIT-SIX"});
    m_config.pin({{5, sim5.devicePath()}, {6, sim6.devicePath()}});
    const std::string firmware = Firmware("fw.zip", 1, 3);
    const std::string trace = m_dir + "/trace.log";
    const CliRun run = RunCli({"upload", firmware, "--ports", "COM5,COM6", "--yes", "--repeat", "--count", "2", "-v",
                               "--log", trace});
    ASSERT_EQ(run.code, 0) << run.out << run.err;

    // The serial number as it goes over the line, in the trace's hex.
    const auto hex = [](const std::string& text) {
        std::string out;
        char byte[4];
        for (unsigned char c : text)
        {
            std::snprintf(byte, sizeof byte, out.empty() ? "%02x" : " %02x", c);
            out += byte;
        }
        return out;
    };
    std::map<std::string, size_t> frames;
    std::map<std::string, std::string> serialOn;
    for (const std::string& line : Lines(testsupport::ReadWholeFile(trace)))
    {
        // time, port, direction, bytes; or time and the run's command line
        const size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        const std::string rest = line.substr(space + 1);
        if (rest.compare(0, 2, "# ") == 0)
            continue;
        const std::string port = rest.substr(0, rest.find(':'));
        ASSERT_TRUE(port == "COM5" || port == "COM6") << line;
        ASSERT_TRUE(rest.compare(port.size(), 4, ": > ") == 0 || rest.compare(port.size(), 4, ": < ") == 0) << line;
        ++frames[port];
        for (const char* serial : {"UNIT-FIVE", "UNIT-SIX"})
            if (rest.find(hex(serial)) != std::string::npos)
                serialOn[serial] += port;
    }
    EXPECT_GT(frames["COM5"], 10u);
    EXPECT_GT(frames["COM6"], 10u);
    // Read before, read after: each serial number only ever on its own port.
    EXPECT_EQ(serialOn["UNIT-FIVE"].find("COM6"), std::string::npos) << serialOn["UNIT-FIVE"];
    EXPECT_EQ(serialOn["UNIT-SIX"].find("COM5"), std::string::npos) << serialOn["UNIT-SIX"];
    EXPECT_FALSE(serialOn["UNIT-FIVE"].empty());
    EXPECT_FALSE(serialOn["UNIT-SIX"].empty());

    // The steps on standard error, each after the program's name and its port.
    for (const char* port : {"COM5", "COM6"})
        EXPECT_NE(run.err.find(std::string("517cli: ") + port + ": Opening Serial Port..."), std::string::npos)
            << run.err;
    for (const std::string& line : Lines(run.err))
    {
        const std::string rest = line.substr(line.find(' ') + 1);
        EXPECT_TRUE(rest.compare(0, 14, "517cli: COM5: ") == 0 || rest.compare(0, 14, "517cli: COM6: ") == 0) << line;
    }
}

} // namespace
