// Port naming, natural order, line-setting tables, computed time-outs and the
// ports file: everything of the serial port object that needs no device.
#include "SerialInterface/port_map.h"
#include "SerialInterface/serial_interface.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <wx/arrstr.h>

#include <algorithm>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <random>
#include <string>

namespace {

// Gives gtest a plain std::string to compare and print, in UTF-8 whatever the locale, so that
// non-ASCII paths and error texts read the same on any machine.
std::string Utf8(const wxString& str)
{
    return str.utf8_string();
}

// ---------------------------------------------------------------------------
// Naming

TEST(SerialNaming, DisplayNames)
{
    // The expected name is the path in upper case once its leading non-alphanumeric characters are
    // gone. For "\\.\com12" the two backslashes, the dot and the next backslash go, which leaves
    // "COM12"; a path made of nothing else ends up empty rather than failing.
    struct Case { wxString path; const char* name; };
    // The accented letter goes through FromUTF8 because a narrow literal would be converted by the
    // current locale. Its literal is cut in two because a hex escape swallows each hex digit that
    // follows it, and the "a" is one.
    const Case cases[] = {
        {"com3", "COM3"},
        {"\\\\.\\com12", "COM12"},
        {"\\\\.\\com254", "COM254"},
        {"", ""},
        {"\\\\.\\", ""},            // only non-alphanumerics: stripping stops at empty
        {"  com1", "COM1"},
        {"/dev/x", "DEV/X"},        // only leading characters are stripped
        {wxString::FromUTF8("\xc3\xa9" "a"), "A"},   // a non-ASCII letter is stripped too
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8(SerialPortPathToName(c.path)), c.name) << "path " << Utf8(c.path);
}

// Checks both directions between a number and its path. Paths take the "\\.\" prefix from 10 on,
// so 9 gives "com9" and 10 gives "\\.\com10".
TEST(SerialNaming, NumbersAndPaths)
{
    struct ToPath { unsigned number; wxString path; };
    const ToPath toPath[] = {{1, "com1"}, {9, "com9"}, {10, "\\\\.\\com10"}, {254, "\\\\.\\com254"}};
    for (const ToPath& c : toPath)
        EXPECT_EQ(SerialPortNumberToPath(c.number), c.path) << c.number;

    // 0 stands for "no port number", which works because valid numbers run from 1 to 254. Case
    // does not matter, but the rest is strict: a leading zero, a sign, or text before or after the
    // name gives 0, so "com03" is not taken for port 3.
    struct ToNumber { wxString path; unsigned number; };
    const ToNumber toNumber[] = {
        {"com3", 3}, {"\\\\.\\com12", 12}, {"COM7", 7}, {"\\\\.\\com254", 254},
        {"com255", 0}, {"com0", 0}, {"com03", 0}, {"com", 0}, {"com3x", 0},
        {"xcom3", 0}, {"\\\\.\\", 0}, {"", 0}, {"com-1", 0},
    };
    for (const ToNumber& c : toNumber)
        EXPECT_EQ(SerialPortPathToNumber(c.path), c.number) << Utf8(c.path);

    // The round trip covers the whole valid range, including the step from 9 to 10 where the form
    // of the path changes. ASSERT stops at the first number that does not come back.
    for (unsigned number = 1; number <= 254; ++number)
        ASSERT_EQ(SerialPortPathToNumber(SerialPortNumberToPath(number)), number);
}

// Reduces a three-way result to -1, 0 or 1, because the comparison promises only a sign and not a
// size: for 7 it computes 1 - 0 = 1, for -7 it computes 0 - 1 = -1.
int Sign(int value)
{
    return (value > 0) - (value < 0);
}

TEST(SerialNaming, NaturalComparison)
{
    // The sign is that of a compared with b, judged on display names and not on raw paths. "com2"
    // against "\\.\com10" becomes COM2 against COM10, and 2 is less than 10, so the answer is -1
    // although a backslash sorts before a "c".
    struct Case { wxString a; wxString b; int sign; };
    const Case cases[] = {
        {"com2", "\\\\.\\com10", -1},
        {"\\\\.\\com10", "com9", 1},
        {"\\\\.\\com100", "\\\\.\\com99", 1},
        {"com3", "com3", 0},
        {"\\\\.\\com12", "com12", 0},     // same display name
        {"COM1", "com1", 0},
        {"", "", 0},
        {"", "com1", -1},
        {"com1", "", 1},
        {"com", "com1", -1},              // a shorter name that is a prefix comes first
        {"com10a", "com10b", -1},
        {"com1x2", "com1x10", -1},        // every digit run compares by value
        {"a", "b", -1},                   // letters compare as upper case
        {"9", "com", -1},                 // a digit run against letters: by character code
        {"com99999999999999999999999", "com1", -1},   // an unreadable number counts as 0
    };
    // Both orders are tried because a sort needs the comparison to change sign when its arguments
    // are swapped. A pair that is equal one way must also be equal the other way.
    for (const Case& c : cases)
    {
        EXPECT_EQ(Sign(CompareSerialPortNames(c.a, c.b)), c.sign) << Utf8(c.a) << " vs " << Utf8(c.b);
        EXPECT_EQ(Sign(CompareSerialPortNames(c.b, c.a)), -c.sign) << Utf8(c.b) << " vs " << Utf8(c.a);
    }
}

// Runs the comparison as the callback of a real sort. Plain character order would put the prefixed
// paths from 10 on ahead of "com1", since a backslash has a lower code than "c".
TEST(SerialNaming, SortingAllPathsGivesNumberOrder)
{
    std::vector<unsigned> numbers;
    for (unsigned number = 1; number <= 254; ++number)
        numbers.push_back(number);
    // The fixed seed gives the same shuffled order on each run, so a failure can be repeated.
    std::shuffle(numbers.begin(), numbers.end(), std::mt19937(517));
    wxArrayString paths;
    for (unsigned number : numbers)
        paths.Add(SerialPortNumberToPath(number));

    // Sort takes a three-way function, negative for "comes first", and not a less-than predicate,
    // so the function's signature and the meaning of its sign must stay as they are.
    paths.Sort(CompareSerialPortNames);

    for (unsigned number = 1; number <= 254; ++number)
        ASSERT_EQ(paths[number - 1], SerialPortNumberToPath(number));
}

// ---------------------------------------------------------------------------
// Line-setting tables

TEST(SerialTables, BaudRates)
{
    // The position in this array is the index the setters and Open take: 7 selects 115200. Value,
    // text and reverse lookup are checked against the same entry, so a rate added or moved has to
    // agree in all three.
    const long rates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
    for (unsigned index = 0; index < 11; ++index)
    {
        EXPECT_EQ(BaudRateIndexToValue(index), rates[index]);
        EXPECT_EQ(BaudRateIndexToText(index), wxString::Format("%ld", rates[index]));
        EXPECT_EQ(BaudRateToIndex(rates[index]), static_cast<int>(index));
    }
    // Past the table the value is -1 and the text is empty. 0xFFFFFFFF is what -1 becomes as an
    // unsigned index, so it must be caught by the upper bound; a rate that is not in the table
    // likewise gives index -1.
    EXPECT_EQ(BaudRateIndexToValue(11), -1);
    EXPECT_EQ(BaudRateIndexToValue(0xFFFFFFFFu), -1);
    EXPECT_EQ(BaudRateIndexToText(11), "");
    EXPECT_EQ(BaudRateToIndex(100000), -1);
    EXPECT_EQ(BaudRateToIndex(0), -1);
    EXPECT_EQ(BaudRateToIndex(-1), -1);
}

// The index is not the number of bits: data bits index 0 means 7 and 1 means 8, while stop bits
// index 0 means 1 and 1 means 2. The first index past a table gives an empty text, and for data
// bits the value -1.
TEST(SerialTables, DataAndStopBits)
{
    EXPECT_EQ(DataBitsIndexToText(0), "7-Bits");
    EXPECT_EQ(DataBitsIndexToText(1), "8-Bits");
    EXPECT_EQ(DataBitsIndexToText(2), "");
    EXPECT_EQ(DataBitsIndexToValue(0), 7);
    EXPECT_EQ(DataBitsIndexToValue(1), 8);
    EXPECT_EQ(DataBitsIndexToValue(2), -1);

    EXPECT_EQ(StopBitsIndexToText(0), "1-Bit");
    EXPECT_EQ(StopBitsIndexToText(1), "2-Bits");
    EXPECT_EQ(StopBitsIndexToText(2), "");
    EXPECT_EQ(StopBitsIndexToValue(0), 1);
    EXPECT_EQ(StopBitsIndexToValue(1), 2);
}

TEST(SerialTables, SettersRefuseIndicesOutsideTheirTable)
{
    // A fresh object starts at 115200 baud (index 7), 8 data bits (index 1), parity index 0 and
    // one stop bit (index 0). These are checked before the loop, which changes them on this same
    // object.
    SerialInterface serial;
    EXPECT_EQ(serial.GetBaudRateIndex(), 7u);
    EXPECT_EQ(serial.GetDataBitsIndex(), 1u);
    EXPECT_EQ(serial.GetParityIndex(), 0u);
    EXPECT_EQ(serial.GetStopBitsIndex(), 0u);

    // Pairs each setter with its getter through member pointers, so that one loop applies the same
    // rules to the four settings. The highest field is the last valid index, not the size of the
    // table: 11 baud rates give 10.
    struct Setter
    {
        bool (SerialInterface::*set)(unsigned);
        unsigned (SerialInterface::*get)() const;
        unsigned highest;
    };
    const Setter setters[] = {
        {&SerialInterface::SetBaudRateIndex, &SerialInterface::GetBaudRateIndex, 10},
        {&SerialInterface::SetDataBitsIndex, &SerialInterface::GetDataBitsIndex, 1},
        {&SerialInterface::SetParityIndex, &SerialInterface::GetParityIndex, 2},
        {&SerialInterface::SetStopBitsIndex, &SerialInterface::GetStopBitsIndex, 1},
    };
    // Each setting goes to its last index, then one past it, then to 0, then to 0xFFFFFFFF. That
    // last value would look like -1, and so below the highest index, if it were compared as a
    // signed number; the getter must still say 0 afterwards.
    for (const Setter& s : setters)
    {
        EXPECT_TRUE((serial.*s.set)(s.highest));
        EXPECT_EQ((serial.*s.get)(), s.highest);
        EXPECT_FALSE((serial.*s.set)(s.highest + 1));
        EXPECT_EQ((serial.*s.get)(), s.highest) << "a refused index must leave the old one";
        EXPECT_TRUE((serial.*s.set)(0));
        EXPECT_FALSE((serial.*s.set)(0xFFFFFFFFu));
        EXPECT_EQ((serial.*s.get)(), 0u);
    }
}

// ---------------------------------------------------------------------------
// Computed time-outs

TEST(SerialTimeouts, ScaleWithLineSettings)
{
    // The figures fit 11 bits a character with a margin of 1.25 for writing and 1.5 for receiving,
    // rounded to the nearest millisecond. At 115200, 4 bytes take 0.38 ms, times 1.25 is 0.48, so
    // 0; 5 bytes give 0.60, so 1. For 179 bytes, 17.09 ms times 1.5 is 25.6, so 26, while 178
    // bytes give 25.495 and stay at 25.
    struct Case
    {
        unsigned baudIndex, dataBitsIndex, stopBitsIndex;
        unsigned long bytes;
        int writeMs, receiveMs;
    };
    const Case cases[] = {
        // 115200 8N1: one character is 11/115200 s.
        {7, 1, 0, 1, 0, 25},
        {7, 1, 0, 4, 0, 25},
        {7, 1, 0, 5, 1, 25},
        {7, 1, 0, 12, 1, 25},
        {7, 1, 0, 13, 2, 25},
        {7, 1, 0, 137, 16, 25},
        {7, 1, 0, 178, 21, 25},
        {7, 1, 0, 179, 21, 26},    // the first above the 25 ms floor
        // 9600 7N2 (also 11 bits a character).
        {3, 0, 1, 10, 14, 25},
        {3, 0, 1, 100, 143, 172},
        // 1200 and 921600, 8N1.
        {0, 1, 0, 1, 11, 25},
        {0, 1, 0, 3, 34, 41},
        {10, 1, 0, 256, 4, 25},
    };
    // A new object for each case keeps one case's line settings out of the next. The setters are
    // asserted because a refused index would leave the default in place and the times would then
    // be computed for another line.
    for (const Case& c : cases)
    {
        SerialInterface serial;
        ASSERT_TRUE(serial.SetBaudRateIndex(c.baudIndex));
        ASSERT_TRUE(serial.SetDataBitsIndex(c.dataBitsIndex));
        ASSERT_TRUE(serial.SetStopBitsIndex(c.stopBitsIndex));
        EXPECT_EQ(serial.ComputeWriteTimeoutMs(c.bytes), c.writeMs)
            << "baud index " << c.baudIndex << ", " << c.bytes << " bytes";
        EXPECT_EQ(serial.ComputeReceiveTimeoutMs(c.bytes), c.receiveMs)
            << "baud index " << c.baudIndex << ", " << c.bytes << " bytes";
    }
}

// At 1200 baud 4294967295 bytes of 11 bits take about 3.9e10 ms, far more than the 2147483647 a
// 32-bit int can hold. Whatever the result is cut down to, it must not wrap to zero or below,
// which would end a transfer before it starts.
TEST(SerialTimeouts, HugeCountsStayPositive)
{
    SerialInterface serial;
    ASSERT_TRUE(serial.SetBaudRateIndex(0));
    EXPECT_GT(serial.ComputeWriteTimeoutMs(0xFFFFFFFFul), 0);
    EXPECT_GT(serial.ComputeReceiveTimeoutMs(0xFFFFFFFFul), 0);
}

// ---------------------------------------------------------------------------
// The ports file

class SerialPortMap : public ::testing::Test
{
protected:
    // Gives each test its own configuration directory, which is where PortMap::Load finds its
    // file; FileLocation checks that the two agree. It is a member so that it is in place before
    // the test body runs and lasts until after it.
    testsupport::TempConfigHome home;
};

// Uses LoadFrom with a path that does not exist: a missing file is the normal case and gives the
// default table, unlike a file that exists and cannot be used.
TEST_F(SerialPortMap, DefaultTableWithoutFile)
{
    const PortMap map = PortMap::LoadFrom(home.path() + "/no-such-file");
    EXPECT_TRUE(map.IsAutoDetect());
    EXPECT_TRUE(map.GetPins().empty());

    const std::string tty = "/dev/tty";
    // The table has three blocks of 32 numbers, each counted from 0 on the device side: 1 to 32,
    // 33 to 64 and 65 to 96. COM64 is therefore 64 - 33 = 31 in the second block. Numbers from 97
    // on, and 0 and 255 outside the valid range, have no device.
    struct Case { unsigned number; std::string device; };
    const Case cases[] = {
        {1, tty + "S0"}, {32, tty + "S31"},
        {33, tty + "USB0"}, {64, tty + "USB31"},
        {65, tty + "ACM0"}, {96, tty + "ACM31"},
        {97, ""}, {254, ""}, {0, ""}, {255, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8(map.DeviceForNumber(c.number)), c.device) << "COM" << c.number;
}

TEST_F(SerialPortMap, PinsBeatTheTableAndGarbageIsSkipped)
{
    // Blanks around the key and the value and the CR of a CRLF line end must be trimmed, or the
    // device path would not match. COM3 appears twice to show that the later pin wins, and COM33
    // has a table entry that its pin must override.
    home.writeFile("517Utility/ports.conf",
                   "# pins for the bench\n"
                   "COM7 = /dev/serial/by-id/usb-FTDI-if00  \n"
                   "   \n"
                   "garbage line\n"
                   "COMx=/x/not-a-number\n"
                   "Comment=/x/another-key\n"
                   "COM12=\n"
                   "=/x/no-key\n"
                   "COM254=/x/last\n"
                   "COM3=/x/first\n"
                   "COM3=/x/second\n"
                   "COM33=/x/pinned-over-the-table\n"
                   "AutoDetect=yes\n"
                   "COM9=/x/crlf\r\n"
                   "\x01\x7f control junk\n");
    const PortMap map = PortMap::Load();

    EXPECT_TRUE(map.IsAutoDetect()) << "an unknown AutoDetect value keeps the default";
    // The whole map is compared, so a pin made by mistake from "COMx", "Comment", the line without
    // a key or the empty COM12 would show up as an extra entry.
    const std::map<unsigned, wxString> expected = {
        {3, "/x/second"}, {7, "/dev/serial/by-id/usb-FTDI-if00"}, {9, "/x/crlf"},
        {33, "/x/pinned-over-the-table"}, {254, "/x/last"},
    };
    EXPECT_EQ(map.GetPins(), expected);
    EXPECT_EQ(map.DeviceForNumber(33), "/x/pinned-over-the-table");
    EXPECT_EQ(Utf8(map.DeviceForNumber(34)), std::string("/dev/tty") + "USB1");
    EXPECT_EQ(Utf8(map.DeviceForNumber(12)), std::string("/dev/tty") + "S11") << "an empty pin is no pin";
}

// With the scan off, an unpinned number has no device at all. COM1 and COM41 both have entries in
// the default table, so an empty answer shows that the table itself is out of use.
TEST_F(SerialPortMap, AutoDetectOffLeavesOnlyPins)
{
    home.writeFile("517Utility/ports.conf", "AutoDetect = 0\nCOM40=/x/forty\n");
    const PortMap map = PortMap::Load();
    EXPECT_FALSE(map.IsAutoDetect());
    EXPECT_EQ(map.DeviceForNumber(40), "/x/forty");
    EXPECT_EQ(map.DeviceForNumber(1), "");
    EXPECT_EQ(map.DeviceForNumber(41), "");
}

// What people write: a byte-order mark, comments after a value, the usual
// words for on and off.
TEST_F(SerialPortMap, AcceptsWhatPeopleWrite)
{
    // com5 is the device expected for COM5: its pin, the table's /dev/ttyS4 when the scan is on
    // and nothing is pinned, or empty when it is off.
    struct Case { const char* what; std::string text; bool autoDetect; const char* com5; };
    // A # starts a comment only after a blank, so "/x/five#2" stays whole. The "yes" case first
    // sets 0, so the later line has to turn the scan back on and cannot pass merely by leaving the
    // default. Keys and words ignore case. The byte-order mark sits directly before a key, where a
    // mark left in place would spoil the name.
    const Case cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF" "AutoDetect=0\nCOM5=/x/five\n", false, "/x/five"},
        {"comment after the value", "AutoDetect=0 # no scan\nCOM5=/x/five   # bench\n", false, "/x/five"},
        {"# inside a path", "AutoDetect=0\nCOM5=/x/five#2\n", false, "/x/five#2"},
        {"false", "AutoDetect=false\n", false, ""},
        {"no", "AutoDetect = no\n", false, ""},
        {"OFF", "AutoDetect=OFF\r\n", false, ""},
        {"yes", "AutoDetect=0\nAutoDetect=yes\n", true, "/dev/ttyS4"},
        {"on", "AutoDetect=on\n", true, "/dev/ttyS4"},
        {"true", "autodetect=True\n", true, "/dev/ttyS4"},
        {"empty file", "", true, "/dev/ttyS4"},
    };
    for (const Case& c : cases)
    {
        home.writeFile("517Utility/ports.conf", c.text);
        const PortMap map = PortMap::Load();
        EXPECT_EQ(Utf8(map.GetError()), "") << c.what;
        EXPECT_EQ(map.IsAutoDetect(), c.autoDetect) << c.what;
        EXPECT_EQ(Utf8(map.DeviceForNumber(5)), c.com5) << c.what;
    }
}

// A ports file that exists but cannot be used resolves nothing, so that
// nothing is probed, and says why. None of these may hang or read without end.
TEST_F(SerialPortMap, FailsClosed)
{
    const std::string file = home.portsFile();
    const std::string dir = home.path() + "/517Utility";
    // make puts one unusable thing at the file's path, and reason is the text expected in brackets
    // in the error. The callbacks return void because gtest's ASSERT macros need that; a failed
    // one leaves the callback, not the test.
    struct Case
    {
        const char* what;
        std::function<void()> make;
        const char* reason;
    };
    // mkdir creates only the last directory, so 517Utility must already exist from the fixture.
    // The large file is 13 bytes over 1 MiB and starts with a good pin, so its size alone decides.
    // The NUL case passes its length, 13 characters plus 2 NULs, because a string built from the
    // literal alone would end at the first NUL.
    const Case cases[] = {
        {"directory", [&] { ASSERT_EQ(mkdir(file.c_str(), 0700), 0); }, "it is a directory"},
        {"symlink loop",
         [&] {
             ASSERT_EQ(symlink((dir + "/loop").c_str(), file.c_str()), 0);
             ASSERT_EQ(symlink(file.c_str(), (dir + "/loop").c_str()), 0);
         },
         "too many levels of symbolic links"},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, "it is not a regular file"},
        {"/dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", file.c_str()), 0); }, "it is not a regular file"},
        {"over 1 MiB",
         [&] { home.writeFile("517Utility/ports.conf", "COM5=/x/five\n" + std::string(1024 * 1024, '#')); },
         "it is larger than 1 MiB"},
        {"NUL bytes", [&] { home.writeFile("517Utility/ports.conf", std::string("COM5=/x/five\n\0\0", 15)); },
         "it is not a text file"},
        {"AutoDetect unreadable",
         [&] { home.writeFile("517Utility/ports.conf", "COM5=/x/five\n\nAutoDetect=0 // off\n"); },
         "line 3: AutoDetect is neither 0 nor 1"},
    };
    // The path is cleared before each case because mkdir, symlink and mkfifo fail when the name is
    // already taken. The second link of the loop is removed separately, as it lies beside the
    // ports file and not under it.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        testsupport::RemoveTree(file);
        unlink((dir + "/loop").c_str());
        c.make();
        const PortMap map = PortMap::Load();
        EXPECT_EQ(Utf8(map.GetError()),
                  "The ports file " + file + " cannot be used (" + c.reason + "), so no port was probed.");
        EXPECT_FALSE(map.IsAutoDetect());
        EXPECT_TRUE(map.GetPins().empty());
        // One number from the first block of the default table, the one some cases pin, and one
        // from the second block: neither the table nor a pin read before the trouble may survive.
        for (unsigned number : {1u, 5u, 33u})
            EXPECT_EQ(Utf8(map.DeviceForNumber(number)), "") << "COM" << number;

        // The port object probes nothing and passes the reason on.
        SerialInterface serial;
        // A refused file must leave the probe list empty too, since a number without a device is
        // not a failed probe. The reason reaches the caller only through GetPortsFileError.
        EXPECT_EQ(serial.EnumerateSerialPorts(true), 0u);
        EXPECT_TRUE(serial.GetProbeFailures().empty());
        EXPECT_EQ(serial.GetPortsFileError(), map.GetError());
    }
    testsupport::RemoveTree(file);
    unlink((dir + "/loop").c_str());
}

// Only UTF-8 text counts. A line that counts with anything else in it (a
// binary, a pin saved by a Latin-1 editor) fails the file closed: a lenient
// reading would turn the default table back on when no line makes sense. A
// comment line is skipped whatever bytes it holds: one Latin-1 letter in a
// note must not cost every port. No enumeration here: the default table
// names real serial lines.
TEST_F(SerialPortMap, OnlyUtf8TextIsRead)
{
    const std::string bom = "\xEF\xBB\xBF";
    // An executable header and a few instructions with the NULs taken out.
    const std::string elf = std::string("\x7F" "ELF\x02\x01\x01\x02\x3E\x01\x40\x10\x40\x40\x38\x0D\x40\x1F\x1E") +
                            "\xF3\x0F\x1E\xFA\x55\x48\x89\xE5\x48\x83\xEC\x10\xE8\xC3";
    std::mt19937 random(517);
    std::string high;
    for (int i = 0; i < 4096; ++i)
        high += static_cast<char>(0x80 + random() % 0x80);
    // Shared by the two loops below: checks the line number in the message, and that neither pins
    // nor table entries are left. COM5 is there because its pin stands on a good line before the
    // bad one and must be dropped with the rest.
    const auto expectRefused = [&](const PortMap& map, unsigned badLine) {
        EXPECT_EQ(Utf8(map.GetError()), "The ports file " + home.portsFile() + " cannot be used (line " +
                                            std::to_string(badLine) + ": not UTF-8 text), so no port was probed.");
        EXPECT_FALSE(map.IsAutoDetect());
        for (unsigned number : {1u, 5u, 6u, 33u})
            EXPECT_EQ(Utf8(map.DeviceForNumber(number)), "") << "COM" << number;
    };

    // Each in a comment line and in a pin's path.
    struct Bytes { const char* what; std::string bytes; bool utf8; };
    // Besides broken sequences, the refused ones include well-formed bit patterns that UTF-8
    // forbids: longer encodings than needed, surrogates, and values above U+10FFFF. The accepted
    // edges lie right beside them: \xF4\x8F\xBF\xBF is U+10FFFF and passes, \xF4\x90\x80\x80 is
    // one higher and does not.
    const Bytes sequences[] = {
        {"ASCII", "plain", true},
        {"two, three and four bytes", "Pr\xC3\xBC" "fstand \xE2\x82\xAC \xF0\x9F\x94\x8C", true},
        {"edges of the ranges", "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF "
                                "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", true},
        {"Latin-1", "Pr\xFC" "fstand", false},
        {"lone continuation byte", "\x80", false},
        {"lone 0xBF", "\xBF", false},
        {"0xFE and 0xFF", "\xFE\xFF", false},
        {"0xF5, past U+10FFFF", "\xF5\x80\x80\x80", false},
        {"U+110000", "\xF4\x90\x80\x80", false},
        {"overlong slash, two bytes", "\xC0\xAF", false},
        {"overlong, 0xC1", "\xC1\xBF", false},
        {"overlong, three bytes", "\xE0\x80\xAF", false},
        {"overlong, four bytes", "\xF0\x80\x80\xAF", false},
        {"high surrogate", "\xED\xA0\x80", false},
        {"low surrogate", "\xED\xBF\xBF", false},
        {"sequence cut by a blank", "\xE2\x82 x", false},
        {"sequence cut by the line end", "\xF0\x9F\x94", false},
    };
    for (const Bytes& c : sequences)
        for (const std::string& before : {std::string(), bom})
        {
            SCOPED_TRACE(std::string(c.what) + (before.empty() ? "" : " after a byte-order mark"));
            // The comment stands between two pins, and COM6 after it must still resolve: skipping
            // the comment has to stop at its line end and not swallow the next line.
            home.writeFile("517Utility/ports.conf", before + "COM5=/x/five\n# " + c.bytes + " bench\nCOM6=/x/six\n");
            PortMap map = PortMap::Load();
            EXPECT_EQ(Utf8(map.GetError()), "") << "in a comment";
            EXPECT_EQ(Utf8(map.DeviceForNumber(6)), "/x/six") << "in a comment";

            home.writeFile("517Utility/ports.conf", before + "COM5=/x/five\nCOM6=/x/" + c.bytes + "\n");
            map = PortMap::Load();
            if (c.utf8)
                EXPECT_EQ(Utf8(map.GetError()), "") << "in a pin";
            else
                expectRefused(map, 2);
        }

    struct File { const char* what; std::string text; unsigned badLine; };   // 0: read
    const File files[] = {
        {"comment cut off by the file end", "COM6=/x/six\n# \xC3", 0},
        {"pin cut off by the file end", "COM5=/x/five\nCOM6=/x/\xC3", 2},
        {"cut byte-order mark", "\xEF\xBB" "COM5=/x/five\n", 1},
        {"bytes from 0x80 up", high, 1},
        {"executable without NULs", elf, 1},
    };
    for (const File& c : files)
    {
        SCOPED_TRACE(c.what);
        home.writeFile("517Utility/ports.conf", c.text);
        const PortMap map = PortMap::Load();
        if (c.badLine == 0)
        {
            EXPECT_EQ(Utf8(map.GetError()), "");
            EXPECT_EQ(Utf8(map.DeviceForNumber(6)), "/x/six");
        }
        else
            expectRefused(map, c.badLine);
    }
}

// A pin names a device by its full path. A relative one would depend on the
// directory the program happened to start in; it fails the file closed, so
// that neither it nor the default table's device for that number is opened.
TEST_F(SerialPortMap, RelativePinFailsClosed)
{
    // Neither a dot path nor a tilde is expanded; only a leading slash counts. The last value
    // carries a comment.
    for (const char* value : {"dev/ttyUSB0", "./ttyUSB0", "../../dev/ttyUSB0", "~/pty", "ttyUSB0 # bench"})
    {
        SCOPED_TRACE(value);
        home.writeFile("517Utility/ports.conf", std::string("COM7=/x/seven\n\ncom5 = ") + value + "\n");
        const PortMap map = PortMap::Load();
        EXPECT_EQ(Utf8(map.GetError()), "The ports file " + home.portsFile() +
                                            " cannot be used (line 3: the path of COM5 does not start with /), "
                                            "so no port was probed.");
        for (unsigned number : {5u, 7u})
            EXPECT_EQ(Utf8(map.DeviceForNumber(number)), "") << "COM" << number;
    }
}

// A pin or AutoDetect line that is mistyped is no line to skip: skipped, its
// number (or the whole default table) would go back to the defaults that
// the file is there to keep out.
TEST_F(SerialPortMap, MistypedPinsAndAutoDetectFailClosed)
{
    // The message tells the user how to write the line, so there is one text for each kind of
    // mistake: a bad port name before an equals sign, a port without one, and a misspelt
    // AutoDetect line.
    const std::string noPort = "no port name before = (COM1 to COM254, without space or leading zero)";
    const std::string noEquals = "no = between the port and its path (write COM7=/dev/ttyUSB0)";
    const std::string autoDetect = "AutoDetect is written AutoDetect=0 or AutoDetect=1";
    // An empty reason marks a line that is to be skipped. The border is narrow: "COM+5=" and
    // "COM=" are refused as failed pins, while "COMx=" and "Comment=" in the garbage test above
    // pass as other keys.
    const struct
    {
        const char* line;
        std::string reason;
    } cases[] = {
        {"COM05=/dev/ttyUSB0", noPort},
        {"COM 5=/dev/ttyUSB0", noPort},
        {"com0=/dev/ttyUSB0", noPort},
        {"COM255=/dev/ttyUSB0", noPort},
        {"COM+5=/dev/ttyUSB0", noPort},
        {"COM=/dev/ttyUSB0", noPort},
        {"COM5 /dev/ttyUSB0", noEquals},
        {"COM5: /dev/ttyUSB0", noEquals},
        {"COM5\t/dev/ttyUSB0 # bench", noEquals},
        {"AutoDetect 0", autoDetect},
        {"AutoDetect: off", autoDetect},
        {"AutoDetect0=0", autoDetect},
        {"Auto_Detect=0", ""},   // another key: skipped
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        // The line under test comes third, after a valid AutoDetect=0 and a valid pin. When it is
        // refused, COM7 must lose its device as well; when it is skipped, COM7 must keep it.
        home.writeFile("517Utility/ports.conf", std::string("AutoDetect=0\nCOM7=/x/seven\n") + c.line + "\n");
        const PortMap map = PortMap::Load();
        if (c.reason.empty())
        {
            EXPECT_EQ(Utf8(map.GetError()), "");
            EXPECT_EQ(Utf8(map.DeviceForNumber(7)), "/x/seven");
            continue;
        }
        EXPECT_EQ(Utf8(map.GetError()),
                  "The ports file " + home.portsFile() + " cannot be used (line 3: " + c.reason + "), so no port was probed.");
        EXPECT_FALSE(map.IsAutoDetect());
        for (unsigned number : {1u, 5u, 7u, 33u})
            EXPECT_EQ(Utf8(map.DeviceForNumber(number)), "") << "COM" << number;
    }
}

// Root reads any file, so as root the load runs in a child process that has
// given up its privileges.
TEST_F(SerialPortMap, UnreadableFileFailsClosed)
{
    home.writeFile("517Utility/ports.conf", "AutoDetect=0\nCOM5=/x/five\n");
    ASSERT_EQ(chmod(home.portsFile().c_str(), 0), 0);
    const std::string expected =
        "The ports file " + home.portsFile() + " cannot be used (permission denied), so no port was probed.";
    if (geteuid() != 0)
    {
        EXPECT_EQ(Utf8(PortMap::Load().GetError()), expected);
        return;
    }
    // The child must be able to reach the file's directory after it gives up root, so that the
    // refusal comes from the file. The file itself stays with root and has mode 0.
    ASSERT_EQ(chown(home.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((home.path() + "/517Utility").c_str(), 65534, 65534), 0);
    // The child's memory is a copy, so its error text can reach the parent only through this pipe.
    // The checks stay in the parent, where gtest records them.
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    const pid_t child = fork();
    if (child == 0)
    {
        close(answer[0]);
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Exit code 2 means the privileges could not be dropped, 3 that the text was not
        // written in full.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        const std::string error = Utf8(PortMap::Load().GetError());
        // Leaves with _exit so that the child runs neither the fixture's destructors nor gtest's
        // exit work, which belong to the parent.
        _exit(write(answer[1], error.data(), error.size()) == static_cast<ssize_t>(error.size()) ? 0 : 3);
    }
    // The parent must close its own write end before reading: as long as one is open, read waits
    // for more instead of returning 0 at the end of the child's text.
    close(answer[1]);
    std::string error;
    char buffer[512];
    for (ssize_t got; (got = read(answer[0], buffer, sizeof buffer)) > 0;)
        error.append(buffer, static_cast<size_t>(got));
    close(answer[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(error, expected);
}

// Restores one environment variable when it goes out of scope.
class EnvGuard
{
public:
    // Keeps a copy of the value, since the text getenv points to may change with the next setenv.
    // The name is kept only as a pointer and must outlive the guard, as a string literal does.
    explicit EnvGuard(const char* name) : m_name(name)
    {
        if (const char* value = std::getenv(name))
        {
            m_had = true;
            m_value = value;
        }
    }
    ~EnvGuard()
    {
        if (m_had)
            setenv(m_name, m_value.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    // Tells a variable that was set to an empty string from one that was not set, so the
    // destructor either puts the empty value back or removes the variable.
    bool m_had = false;
    std::string m_value;
};

TEST_F(SerialPortMap, FileLocation)
{
    EXPECT_EQ(Utf8(PortMap::PortsFilePath()), home.portsFile());

    // The fixture's own path is checked before this, while its environment is untouched. The
    // guards are locals of the test body, so both variables are back before the fixture is torn
    // down.
    EnvGuard xdg("XDG_CONFIG_HOME");
    EnvGuard homeVar("HOME");
    setenv("HOME", "/home/tech", 1);
    // HOME is used only when XDG_CONFIG_HOME gives no absolute path, so that variable has to go
    // first. An empty value, tried last, counts the same as an unset one and must not lead to a
    // path starting at the root.
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(PortMap::PortsFilePath(), "/home/tech/.config/517Utility/ports.conf");
    setenv("XDG_CONFIG_HOME", "relative/dir", 1);   // not absolute: ignored
    EXPECT_EQ(PortMap::PortsFilePath(), "/home/tech/.config/517Utility/ports.conf");
    setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(PortMap::PortsFilePath(), "/home/tech/.config/517Utility/ports.conf");
}

} // namespace
