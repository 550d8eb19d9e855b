// The advice about a USB adapter's latency timer: when it is given, what it
// says, and that each port hears it once.
#include "SerialInterface/adapter_latency.h"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(AdapterLatency, AdviceOnlyAboveTwoMilliseconds)
{
    struct
    {
        std::optional<unsigned> timer;
        bool advised;
    } const cases[] = {
        {std::nullopt, false},   // no FTDI adapter, or its timer not known
        {0u, false}, {1u, false}, {2u, false},
        {3u, true}, {16u, true}, {255u, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.timer ? std::to_string(*c.timer) : "none");
        EXPECT_EQ(AdapterLatencyTooLong(c.timer), c.advised);
        EXPECT_EQ(AdapterLatencyAdvice("COM7", c.timer).empty(), !c.advised);
    }
}

TEST(AdapterLatency, AdviceNamesThePortTheTimerAndTheWayTo1Ms)
{
    const std::string strAdvice = AdapterLatencyAdvice("COM12", 16u);
    for (const char* part : {"COM12", "16 ms", "Device Manager", "Ports (COM & LPT)", "Port Settings",
                             "Advanced", "Latency Timer (msec) = 1"})
        EXPECT_NE(strAdvice.find(part), std::string::npos) << part << " missing in: " << strAdvice;
}

TEST(AdapterLatency, EachSlowPortIsAdvisedOncePerRun)
{
    std::map<std::string, std::optional<unsigned>> timers{{"COM3", 16u}, {"COM4", 1u}, {"COM5", 8u}};
    int iLookups = 0;
    AdapterLatencyNotices notices([&](const std::string& strPort) {
        ++iLookups;
        return timers.count(strPort) ? timers[strPort] : std::nullopt;
    });

    EXPECT_NE(notices.Take("COM3"), "");
    EXPECT_EQ(notices.Take("COM3"), "") << "said twice";
    EXPECT_NE(notices.Take("COM5"), "") << "one port's notice silenced another's";
    EXPECT_EQ(notices.Take("COM4"), "");
    EXPECT_EQ(notices.Take("COM9"), "");
    EXPECT_EQ(notices.Take(""), "");

    // A fast adapter is looked at again: swapped for a slow one, it is advised.
    timers["COM4"] = 16u;
    EXPECT_NE(notices.Take("COM4"), "");
    const int iBefore = iLookups;
    EXPECT_EQ(notices.Take("COM3"), "");
    EXPECT_EQ(iLookups, iBefore) << "a port already advised was looked up again";
}

} // namespace
