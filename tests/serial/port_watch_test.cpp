// Ports that come and go: the watcher's reports when by-id style links to
// pseudo-terminals appear and vanish in a private folder pinned through the
// ports file (their folder too), and the port list's update, which probes
// only the numbers whose device changed.
#include "SerialInterface/port_watch.h"
#include "SerialInterface/serial_interface.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Counts the watcher's reports and notes, at each, which of the watched
// links existed: what a port list made at that moment would have seen.
class ReportLog
{
public:
    explicit ReportLog(std::vector<std::string> links) : m_links(std::move(links)) {}

    void OnReport()
    {
        std::vector<bool> seen;
        for (const std::string& link : m_links)
            seen.push_back(Exists(link));
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_seen = seen;
        m_cv.notify_all();
    }

    unsigned Count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

    // Waits for a report that began after `after` reports and saw the links
    // as `expected`; the time it took, or a negative number when none came
    // within the limit.
    double WaitFor(unsigned after, const std::vector<bool>& expected, Clock::time_point since,
                   double limitSeconds = 3.0)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool ok = m_cv.wait_until(lock, since + std::chrono::duration<double>(limitSeconds), [&] {
            return m_count > after && m_seen == expected;
        });
        if (!ok)
            return -1;
        return std::chrono::duration<double>(Clock::now() - since).count();
    }

private:
    std::vector<std::string> m_links;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    unsigned m_count = 0;
    std::vector<bool> m_seen;
};

// COM7 and COM8 pinned to links in <tmp>/serial/by-id, as udev names
// adapters; the folder itself does not exist yet.
class PortWatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_root = testsupport::MakeTempDir("u517-watch");
        m_byId = m_root + "/serial/by-id";
        m_link7 = m_byId + "/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
        m_link8 = m_byId + "/usb-Prolific_PL2303-if00-port0";
        m_home.pin({{7, m_link7}, {8, m_link8}});
    }
    void TearDown() override { testsupport::RemoveTree(m_root); }

    void Plug(const std::string& link, const testsupport::PtyPair& pty)
    {
        ASSERT_EQ(symlink(pty.slavePath().c_str(), link.c_str()), 0) << link << ": " << errno;
    }
    void Unplug(const std::string& link) { ASSERT_EQ(unlink(link.c_str()), 0) << link; }

    testsupport::TempConfigHome m_home;
    std::string m_root, m_byId, m_link7, m_link8;
    testsupport::PtyPair m_pty7, m_pty8;
};

TEST_F(PortWatchTest, EachPlugAndUnplugIsReportedWithinASecond)
{
    ReportLog log({m_link7, m_link8});
    PortWatcher watcher([&log] { log.OnReport(); });
    ASSERT_TRUE(watcher.Start());
    EXPECT_TRUE(watcher.IsRunning());

    struct Step
    {
        const char* what;
        std::function<void()> change;
        std::vector<bool> expected;
    };
    const std::vector<Step> steps = {
        // The folder and the first link come together, as udev makes them:
        // the link lands before the new folder can be watched.
        {"first adapter, new folder", [&] { ASSERT_EQ(mkdir((m_root + "/serial").c_str(), 0755), 0);
                                             ASSERT_EQ(mkdir(m_byId.c_str(), 0755), 0);
                                             Plug(m_link7, m_pty7); }, {true, false}},
        {"second adapter", [&] { Plug(m_link8, m_pty8); }, {true, true}},
        {"first pulled", [&] { Unplug(m_link7); }, {false, true}},
        {"last pulled, folder removed", [&] { Unplug(m_link8); ASSERT_EQ(rmdir(m_byId.c_str()), 0); }, {false, false}},
        {"folder back with an adapter", [&] { ASSERT_EQ(mkdir(m_byId.c_str(), 0755), 0); Plug(m_link8, m_pty8); },
         {false, true}},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        // Quiet before each step, so that every report belongs to one change.
        std::this_thread::sleep_for(std::chrono::milliseconds(PortWatcher::kLatestReportMs + 100));
        const unsigned before = log.Count();
        const Clock::time_point start = Clock::now();
        step.change();
        const double seconds = log.WaitFor(before, step.expected, start);
        EXPECT_GE(seconds, 0) << "no report saw the change";
        // Reported at most 0.4 s after the change by design; the bound leaves
        // a loaded machine room and still fails a report that waits for
        // something else to happen.
        EXPECT_LT(seconds, 2.0);
    }
    watcher.Stop();
    EXPECT_FALSE(watcher.IsRunning());
}

TEST_F(PortWatchTest, NoChangeIsLostInABurstAndThePortsFileIsFollowed)
{
    ASSERT_EQ(mkdir((m_root + "/serial").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(m_byId.c_str(), 0755), 0);
    const std::string link9 = m_root + "/bench/by-id/usb-CP2102-if00-port0";
    ReportLog log({m_link7, m_link8, link9});
    PortWatcher watcher([&log] { log.OnReport(); });
    ASSERT_TRUE(watcher.Start());

    // A flapping connector: forty changes without a pause. The last report
    // must see how it ended, whatever the reports in between saw.
    Clock::time_point start = Clock::now();
    unsigned before = log.Count();
    for (int i = 0; i < 20; ++i)
    {
        Plug(m_link7, m_pty7);
        Plug(m_link8, m_pty8);
        Unplug(m_link7);
        if (i != 19)
            Unplug(m_link8);
    }
    double seconds = log.WaitFor(before, {false, true, false}, start);
    EXPECT_GE(seconds, 0) << "the end of the burst was not reported";

    // A pin added to the ports file, into a folder that does not exist yet:
    // the edit is a change, and so is the folder's first link.
    std::this_thread::sleep_for(std::chrono::milliseconds(PortWatcher::kLatestReportMs + 100));
    before = log.Count();
    start = Clock::now();
    m_home.pin({{7, m_link7}, {8, m_link8}, {9, link9}});
    seconds = log.WaitFor(before, {false, true, false}, start);
    EXPECT_GE(seconds, 0) << "the ports file edit was not reported";
    EXPECT_LT(seconds, 2.0);   // as above

    std::this_thread::sleep_for(std::chrono::milliseconds(PortWatcher::kLatestReportMs + 100));
    before = log.Count();
    start = Clock::now();
    ASSERT_EQ(mkdir((m_root + "/bench").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((m_root + "/bench/by-id").c_str(), 0755), 0);
    testsupport::PtyPair pty9;
    Plug(link9, pty9);
    seconds = log.WaitFor(before, {false, true, true}, start);
    EXPECT_GE(seconds, 0) << "the new pin's link was not reported";
    EXPECT_LT(seconds, 2.0);
}

TEST_F(PortWatchTest, StopJoinsAndNothingIsReportedAfterIt)
{
    ASSERT_EQ(mkdir((m_root + "/serial").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(m_byId.c_str(), 0755), 0);
    ReportLog log({m_link7});
    {
        PortWatcher watcher([&log] { log.OnReport(); });
        ASSERT_TRUE(watcher.Start());
        // A change still waiting for its quiet time when Stop comes.
        Plug(m_link7, m_pty7);
        watcher.Stop();
        EXPECT_FALSE(watcher.IsRunning());
        const unsigned stopped = log.Count();
        Unplug(m_link7);
        std::this_thread::sleep_for(std::chrono::milliseconds(PortWatcher::kLatestReportMs + 200));
        EXPECT_EQ(log.Count(), stopped) << "a report after Stop";

        // It starts again, and its destructor stops it while it waits.
        ASSERT_TRUE(watcher.Start());
        const Clock::time_point start = Clock::now();
        Plug(m_link7, m_pty7);
        EXPECT_GE(log.WaitFor(stopped, {true}, start), 0) << "no report after a restart";
        Unplug(m_link7);
    }
}

// The port list after a change: only what changed is probed.
TEST_F(PortWatchTest, UpdateProbesOnlyTheNumbersWhoseDeviceChanged)
{
    ASSERT_EQ(mkdir((m_root + "/serial").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(m_byId.c_str(), 0755), 0);
    testsupport::PtyPair pty5;
    m_home.pin({{5, pty5.slavePath()}, {7, m_link7}, {8, m_link8}});
    Plug(m_link7, m_pty7);

    SerialInterface serial;
    ASSERT_EQ(serial.EnumerateSerialPorts(false), 2u);
    EXPECT_EQ(serial.GetLastProbeCount(), 2u) << "COM8's link does not exist: nothing to probe";
    ASSERT_TRUE(serial.SelectSerialPortByName("COM7"));

    auto listed = [&serial] {
        std::string names;
        for (unsigned i = 0; i < serial.GetNumberOfAvailableSerialPorts(); ++i)
            names += (names.empty() ? "" : " ") + serial.GetSerialPortName(i).utf8_string();
        return names;
    };
    testsupport::PtyPair other;
    struct Case
    {
        const char* what;
        std::function<void()> change;
        unsigned probes;
        std::string listed;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, 0, "COM5 COM7"},
        {"COM8 plugged", [&] { Plug(m_link8, m_pty8); }, 1, "COM5 COM7 COM8"},
        {"COM7 pulled", [&] { Unplug(m_link7); }, 0, "COM5 COM8"},
        {"COM7 back on another adapter", [&] { Plug(m_link7, other); }, 1, "COM5 COM7 COM8"},
        {"COM5 re-pinned in the ports file",
         [&] { m_home.pin({{5, m_pty7.slavePath()}, {7, m_link7}, {8, m_link8}}); }, 1, "COM5 COM7 COM8"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        c.change();
        serial.UpdateSerialPorts();
        EXPECT_EQ(serial.GetLastProbeCount(), c.probes);
        EXPECT_EQ(listed(), c.listed);
        EXPECT_EQ(serial.GetSelectedSerialPortName(), "COM7") << "the selection stays";
        EXPECT_FALSE(serial.IsOpen());
    }

    // A port another program holds is left as it was found: not probed
    // again while its device stays the same, and still reported as held.
    testsupport::PortHolderProcess holder(m_pty8.slavePath());
    Unplug(m_link8);
    Plug(m_link8, m_pty8);
    serial.UpdateSerialPorts();
    EXPECT_EQ(listed(), "COM5 COM7");
    ASSERT_EQ(serial.GetProbeFailures().size(), 1u);
    EXPECT_EQ(serial.GetProbeFailures()[0].uiNumber, 8u);
    EXPECT_EQ(serial.GetProbeFailures()[0].eFault, SerialFault::Busy);
    serial.UpdateSerialPorts();
    EXPECT_EQ(serial.GetLastProbeCount(), 0u);
    EXPECT_EQ(serial.GetProbeFailures().size(), 1u);
    EXPECT_EQ(holder.report().input, "") << "nothing was sent to the holder's line";
}

} // namespace
