// The port list: probing the COM numbers through the ports file, natural
// order, display names and the selection.
#include "SerialInterface/serial_interface.h"
#include "serial_test_util.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace serialtest;

std::vector<std::string> Listed(const SerialInterface& serial)
{
    std::vector<std::string> names;
    for (unsigned index = 0; index < serial.GetNumberOfAvailableSerialPorts(); ++index)
        names.push_back(serial.GetSerialPortName(index).utf8_string());
    return names;
}

// Pseudo-terminals on COM2, COM10 and COM3.
class SerialEnumeration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        home.pin({{2, com2.slavePath()}, {10, com10.slavePath()}, {3, com3.slavePath()}});
    }

    testsupport::TempConfigHome home;
    testsupport::PtyPair com2, com10, com3;
    SerialInterface serial;
};

TEST_F(SerialEnumeration, ListsPinnedPortsInNaturalOrder)
{
    EXPECT_EQ(serial.GetNumberOfAvailableSerialPorts(), 0u);
    EXPECT_EQ(serial.EnumerateSerialPorts(false), 3u);
    EXPECT_EQ(Listed(serial), (std::vector<std::string>{"COM2", "COM3", "COM10"}));
    EXPECT_EQ(serial.GetSerialPortName(2), "COM10");
    EXPECT_EQ(serial.GetSerialPortName(3), "") << "index equal to the count";
    EXPECT_EQ(serial.GetSerialPortName(1000), "");
    EXPECT_FALSE(serial.IsOpen()) << "every probe closes again";
    EXPECT_TRUE(serial.GetProbeFailures().empty());

    // The list holds port paths: selecting the third entry selects \\.\com10,
    // which a device operation then opens on the pinned device.
    ASSERT_TRUE(serial.SelectSerialPort(2));
    ASSERT_TRUE(serial.OpenSelectedSerialPort());
    EXPECT_EQ(serial.Write("on COM10!", 0), 9);
    const std::string sent = "on COM10!";
    EXPECT_EQ(com10.read(9, 1000), std::vector<unsigned char>(sent.begin(), sent.end()));
    serial.Close(true);
}

TEST_F(SerialEnumeration, SelectFirstReplacesTheSelectionOnlyWhenAsked)
{
    EXPECT_EQ(serial.GetSelectedSerialPortIndex(), -1);
    EXPECT_EQ(serial.GetSelectedSerialPortName(), "");

    ASSERT_EQ(serial.EnumerateSerialPorts(false), 3u);
    EXPECT_EQ(serial.GetSelectedSerialPortIndex(), -1) << "false selects nothing";
    ASSERT_TRUE(serial.SelectSerialPort(1));
    EXPECT_EQ(serial.GetSelectedSerialPortName(), "COM3");

    ASSERT_EQ(serial.EnumerateSerialPorts(true), 3u);
    EXPECT_EQ(serial.GetSelectedSerialPortName(), "COM2");
    EXPECT_EQ(serial.GetSelectedSerialPortIndex(), 0);

    ASSERT_TRUE(serial.SelectSerialPortByName("COM10"));
    ASSERT_EQ(serial.EnumerateSerialPorts(false), 3u);
    EXPECT_EQ(serial.GetSelectedSerialPortName(), "COM10");
    EXPECT_EQ(serial.GetSelectedSerialPortIndex(), 2);
}

TEST_F(SerialEnumeration, WithoutPortsTheSelectionStaysButIsNotListed)
{
    ASSERT_EQ(serial.EnumerateSerialPorts(true), 3u);
    ASSERT_TRUE(serial.SelectSerialPortByName("COM3"));

    home.pin({});
    EXPECT_EQ(serial.EnumerateSerialPorts(true), 0u);
    EXPECT_TRUE(Listed(serial).empty());
    EXPECT_EQ(serial.GetSelectedSerialPortName(), "COM3");
    EXPECT_EQ(serial.GetSelectedSerialPortIndex(), -1);

    // Refresh sees a pin added meanwhile.
    home.pin({{3, com3.slavePath()}, {7, com2.slavePath()}});
    EXPECT_EQ(serial.EnumerateSerialPorts(false), 2u);
    EXPECT_EQ(Listed(serial), (std::vector<std::string>{"COM3", "COM7"}));
    EXPECT_EQ(serial.GetSelectedSerialPortIndex(), 0);
}

TEST_F(SerialEnumeration, SelectionByName)
{
    ASSERT_EQ(serial.EnumerateSerialPorts(true), 3u);
    struct Case { wxString name; bool found; const char* selectedAfter; };
    const Case cases[] = {
        {"COM3", true, "COM3"},
        {"com3", false, "COM3"},     // display names are upper case; the match is exact
        {"COM03", false, "COM3"},
        {"COM4", false, "COM3"},
        {"", false, "COM3"},
        {"COM10", true, "COM10"},
        {" COM2", false, "COM10"},
        {"COM2", true, "COM2"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(serial.SelectSerialPortByName(c.name), c.found) << c.name.utf8_string();
        EXPECT_EQ(serial.GetSelectedSerialPortName(), c.selectedAfter) << c.name.utf8_string();
    }
}

TEST_F(SerialEnumeration, SelectingAMissingEntryAssertsAndChangesNothing)
{
    ASSERT_EQ(serial.EnumerateSerialPorts(true), 3u);
    AssertCatcher asserts;
    EXPECT_FALSE(serial.SelectSerialPort(3));
    EXPECT_EQ(serial.GetSelectedSerialPortName(), "COM2");
    EXPECT_EQ(asserts.Files(), std::vector<std::string>{"SerialInterface/serial_interface"});
}

TEST_F(SerialEnumeration, EnumeratingWithThePortOpenListsOnlyRealPorts)
{
    ASSERT_EQ(serial.Open("com3", 7, 1, 0, 0), SERIAL_OK);
    AssertCatcher asserts;
    // Without care the first probe would "succeed" on the open object and
    // list COM1, which has no device.
    EXPECT_EQ(serial.EnumerateSerialPorts(false), 3u);
    EXPECT_EQ(Listed(serial), (std::vector<std::string>{"COM2", "COM3", "COM10"}));
    EXPECT_FALSE(serial.IsOpen());
    EXPECT_EQ(asserts.Conditions(), std::vector<std::string>{"!IsOpen()"});
}

TEST_F(SerialEnumeration, ProbingAllNumbersIsQuick)
{
    home.pin({{254, com2.slavePath()}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(serial.EnumerateSerialPorts(true), 1u);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Milliseconds when all is well; the bound catches a wait per number
    // (20 ms on each of the 254 numbers would go over it), not a busy machine.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 5000);
    EXPECT_EQ(serial.GetSelectedSerialPortName(), "COM254");
}

} // namespace
