// 517cli's Windows pieces in-process: which --port names it takes, and the
// files it opens itself, where a device name must be refused by its name
// (opening COM5 as a log would take the port from the unit on it).
#include "SerialInterface/port_map.h"
#include "cli/cli_files.h"
#include "cli/cli_ports.h"
#include "cli/cli_terminal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <io.h>
#include <string>
#include <vector>

namespace {

TEST(CliWindowsPorts, ComNamesAndDeviceNamesOnly)
{
    const struct
    {
        const char* argument;
        unsigned number;
    } cases[] = {
        {"COM5", 5},          {"com12", 12},     {"\\\\.\\COM7", 7}, {"\\\\.\\com254", 254},
        {"COM0", 0},          {"COM255", 0},     {"COM05", 0},       {"\\\\.\\COM", 0},
        {"/dev/ttyUSB0", 0},  {"5", 0},          {"", 0},
    };
    for (const auto& c : cases)
    {
        const PortArgument port = ResolvePortArgument(c.argument, PortMap::Load());
        EXPECT_EQ(port.uiNumber, c.number) << c.argument;
        if (c.number == 0)
        {
            EXPECT_NE(port.strError.find("'" + std::string(c.argument) + "'"), std::string::npos) << port.strError;
            // Never a port that is missing: a name that is no port name.
            EXPECT_EQ(port.eFault, PortArgument::Fault::NotAPortName) << c.argument;
        }
    }
}

class CliWindowsFiles : public ::testing::Test
{
protected:
    void SetUp() override { m_dir = testsupport::MakeTempDir("u517-cli-files"); }
    void TearDown() override { testsupport::RemoveTree(m_dir); }
    std::string m_dir;
};

// Not one of these is opened: the answer comes from the name. An open of
// COM1 (mapped to nothing in the tests' prefix) would fail as missing.
TEST_F(CliWindowsFiles, DeviceAndPipeNamesAreRefusedByName)
{
    for (const std::string& name : std::vector<std::string>{"NUL", "CON", "COM1", "com5", "\\\\.\\COM5",
                                                            "\\\\.\\pipe\\u517-nothing", m_dir + "\\NUL"})
    {
        std::string reason;
        EXPECT_FALSE(CanOpenRegularFile(name, reason)) << name;
        EXPECT_EQ(reason, "not a regular file") << name;
        std::string error;
        EXPECT_EQ(OpenLogForAppend(name, error), nullptr) << name;
        EXPECT_EQ(error, "not a regular file") << name;
        std::string text;
        int iErrno = 0;
        EXPECT_FALSE(ReadRegularFile(name, text, iErrno, reason)) << name;
        EXPECT_EQ(iErrno, EINVAL) << name;
        EXPECT_EQ(reason, "not a regular file") << name;
    }
}

TEST_F(CliWindowsFiles, MissingFilesAndFoldersSayWhyAsOnLinux)
{
    std::string reason;
    EXPECT_FALSE(CanOpenRegularFile(m_dir + "\\missing.zip", reason));
    EXPECT_EQ(reason, "No such file or directory");
    EXPECT_FALSE(CanOpenRegularFile(m_dir + "\\no folder\\fw.zip", reason));
    EXPECT_EQ(reason, "No such file or directory");
    EXPECT_FALSE(CanOpenRegularFile(m_dir, reason));
    EXPECT_EQ(reason, "Is a directory");
    std::string text;
    int iErrno = 0;
    EXPECT_FALSE(ReadRegularFile(m_dir + "\\missing.csv", text, iErrno, reason));
    EXPECT_EQ(iErrno, ENOENT);
    EXPECT_EQ(reason, "No such file or directory");
    std::string error;
    EXPECT_EQ(OpenLogForAppend(m_dir, error), nullptr);
    EXPECT_EQ(error, "Is a directory");
}

// Two runs append to one log; the bytes are kept as written ("\n" alone),
// and a name with characters beyond ASCII (UTF-8) is the same file each time.
TEST_F(CliWindowsFiles, LogAppendsAndReadsBackByteForByte)
{
    const std::string path = m_dir + "\\trace \xc3\xa4.log";
    for (const char* line : {"first\n", "second\n"})
    {
        std::string error;
        std::FILE* file = OpenLogForAppend(path, error);
        ASSERT_NE(file, nullptr) << error;
        std::fputs(line, file);
        std::fclose(file);
    }
    std::string reason;
    EXPECT_TRUE(CanOpenRegularFile(path, reason)) << reason;
    std::string text;
    int iErrno = -1;
    ASSERT_TRUE(ReadRegularFile(path, text, iErrno, reason));
    EXPECT_EQ(iErrno, 0);
    EXPECT_EQ(text, "first\nsecond\n");
}

// NUL is a character device, so _isatty() says yes: it is no console.
TEST(CliWindowsTerminal, OnlyAConsoleIsATerminal)
{
    const int fd = _open("NUL", _O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_NE(_isatty(fd), 0);
    EXPECT_FALSE(IsTerminal(fd));
    _close(fd);
}

} // namespace
