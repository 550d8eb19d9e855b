// Persisted settings: where the file lies, what a run reads and writes back,
// and a store that cannot be written (no dialog, no log, the old file whole).
#include "main_window_fixture.h"

#include "common/config_store_linux.h"

#include <wx/filename.h>
#include <wx/utils.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using guitest::Str;
using testsupport::DirectoryEntries;
using testsupport::EnvOverride;

namespace {

TEST(ConfigLocation, FollowsXdgConfigHomeAndFallsBackToDotConfig)
{
    const std::string strHome = testsupport::MakeTempDir("u517home");
    EnvOverride home("HOME", strHome.c_str());
    const struct
    {
        const char* pszXdg;   // nullptr: unset
        std::string strDir;
    } kCases[] = {
        {"/srv/cfg", "/srv/cfg/517Utility"},
        {"/srv/cfg/", "/srv/cfg/517Utility"},
        {nullptr, strHome + "/.config/517Utility"},
        {"", strHome + "/.config/517Utility"},
        {"relative/cfg", strHome + "/.config/517Utility"},   // only absolute paths count
    };
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.pszXdg ? c.pszXdg : "(unset)");
        EnvOverride xdg("XDG_CONFIG_HOME", c.pszXdg);
        EXPECT_EQ(Str(UserConfigDirectory("517Utility")), c.strDir);
        EXPECT_EQ(Str(UserConfigFilePath("517Utility")), c.strDir + "/517Utility.conf");
    }
    EXPECT_EQ(Str(GlobalConfigFilePath("517Utility")), "/etc/517Utility.conf");
    testsupport::RemoveTree(strHome);
}

TEST(ConfigLocation, MissingDirectoriesAreCreatedSilently)
{
    guitest::LogRecorder log;
    const std::string strBase = testsupport::MakeTempDir("u517xdg");
    const std::string strXdg = strBase + "/not/yet";
    EnvOverride xdg("XDG_CONFIG_HOME", strXdg.c_str());

    wxFileConfig* pStore = CreateConfigStore("517Utility", "Ulvenor");
    ASSERT_NE(pStore, nullptr);
    EXPECT_TRUE(wxDirExists(strXdg + "/517Utility"));
    pStore->Write("Version", wxString("1.0"));
    delete pStore;

    wxFileInputStream stream(strXdg + "/517Utility/517Utility.conf");
    ASSERT_TRUE(stream.IsOk());
    wxFileConfig readBack(stream);
    EXPECT_EQ(Str(readBack.Read("Version", wxString())), "1.0");
    EXPECT_EQ(log.Describe(), "");
    testsupport::RemoveTree(strBase);
}

struct RoundTripCase
{
    const char* pszName;
    std::vector<unsigned> ports;
    const char* pszSettings;   // nullptr: no file
    const char* pszMessage;    // expected message box, "" for none
    const char* pszPath;       // firmware directory and name after start-up
    const char* pszFile;
    std::map<std::string, std::string> stored;   // the file after closing
};

const RoundTripCase kRoundTrips[] = {
    // Empty values are never written: a first run stores the version only.
    {"FirstRunWritesOnlyTheVersion", {}, nullptr, "", "", "", {{"Version", "1.0"}}},
    {"FirstRunWithAPortStoresIt", {5}, nullptr, "", "", "",
     {{"Version", "1.0"}, {"SerialPort", "COM5"}}},
    // Values come back exactly: spaces at the ends, a "$" that is no
    // variable, non-ASCII letters, a "#" that is no comment.
    {"ValuesSurviveARun", {2, 3},
     "Version=0.9\nSerialPort=COM3\nFirmwarePath=/home/tech/Firmware $HOME/Übergabe #2\n"
     "FirmwareName=\" 517 fw.zip \"\n",
     "", "/home/tech/Firmware $HOME/Übergabe #2", " 517 fw.zip ",
     {{"Version", "1.0"}, {"SerialPort", "COM3"},
      {"FirmwarePath", "/home/tech/Firmware $HOME/Übergabe #2"}, {"FirmwareName", " 517 fw.zip "}}},
    // With no port the stored one stays for a later run with the adapter.
    {"NoPortKeepsTheSavedPort", {}, "SerialPort=COM3\nFirmwareName=fw.zip\n",
     "The previously selected serial port (COM3) is not available.\n"
     "No other serial ports are available.",
     "", "fw.zip", {{"Version", "1.0"}, {"SerialPort", "COM3"}, {"FirmwareName", "fw.zip"}}},
    // A gone port is replaced by the one in use when the window closes.
    {"GonePortReplacedByTheSelectedOne", {2}, "SerialPort=COM7\n",
     "The previously selected serial port (COM7) is not available.\nSwitching to COM2.", "", "",
     {{"Version", "1.0"}, {"SerialPort", "COM2"}}},
    // A key with an empty value reads as empty and is left as it was.
    {"EmptyStoredValuesStayAsTheyWere", {}, "FirmwarePath=\nFirmwareName=\n", "", "", "",
     {{"Version", "1.0"}, {"FirmwarePath", ""}, {"FirmwareName", ""}}},
};

class SettingsRoundTrip : public MainWindowFixture,
                          public ::testing::WithParamInterface<RoundTripCase>
{
};

TEST_P(SettingsRoundTrip, ARunReadsAndWritesBackTheSettings)
{
    const RoundTripCase& c = GetParam();
    PinPorts(c.ports);
    if (c.pszSettings)
        WriteSettings(c.pszSettings);
    const bool bMessage = c.pszMessage[0] != '\0';
    if (bMessage)
        m_Dialogs.Expect(wxID_OK);

    wx517UtilityFrame& frame = OpenWindow();
    if (bMessage)
    {
        ASSERT_EQ(m_Dialogs.Dialogs().size(), 1u);
        EXPECT_EQ(Str(m_Dialogs.Dialogs()[0].strMessage), c.pszMessage);
    }
    EXPECT_EQ(Str(frame.GetFirmwarePath()), c.pszPath);
    EXPECT_EQ(Str(frame.GetFirmwareName()), c.pszFile);

    CloseWindow();
    ASSERT_FALSE(m_Frame);
    EXPECT_EQ(StoredSettings(), c.stored);
}

INSTANTIATE_TEST_SUITE_P(MainWindow, SettingsRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                             return std::string(info.param.pszName);
                         });

// Ways in which the settings file cannot be written.
enum class Unwritable
{
    ReadOnlyDirectory,   // no temporary file can be made beside the old one
    WriteFails,          // the disk fills up while the new file is written
};

// Runs the scope as an unprivileged user when the tests run as root, who
// would otherwise write into a read-only directory.
class Unprivileged
{
public:
    Unprivileged()
    {
        if (geteuid() != 0)
            return;
        m_bSwitched = seteuid(65534) == 0;
        m_bFailed = !m_bSwitched;
    }
    ~Unprivileged()
    {
        if (m_bSwitched && seteuid(0) != 0)
            std::abort();   // the rest of the run would be meaningless
    }
    bool Failed() const { return m_bFailed; }

private:
    bool m_bSwitched = false;
    bool m_bFailed = false;
};

// Lets the process write at most a few bytes into any file.
class FileSizeLimit
{
public:
    FileSizeLimit()
    {
        getrlimit(RLIMIT_FSIZE, &m_Old);
        m_OldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit tiny = m_Old;
        tiny.rlim_cur = 16;
        setrlimit(RLIMIT_FSIZE, &tiny);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_Old);
        std::signal(SIGXFSZ, m_OldHandler);
    }

private:
    rlimit m_Old{};
    void (*m_OldHandler)(int) = SIG_DFL;
};

class UnwritableStore : public MainWindowFixture, public ::testing::WithParamInterface<Unwritable>
{
};

TEST_P(UnwritableStore, ClosingLeavesTheOldFileWholeWithoutAnyMessage)
{
    PinPorts({2, 3});
    const std::string strOld =
        "Version=1.0\nSerialPort=COM3\nFirmwarePath=/srv/firmware\nFirmwareName=fw.zip\n";
    WriteSettings(strOld);
    wx517UtilityFrame& frame = OpenWindow();
    ASSERT_EQ(Str(frame.GetSerialInterface().GetSelectedSerialPortName()), "COM3");
    // Another port chosen: the settings to save differ from the file.
    ASSERT_TRUE(frame.GetSerialInterface().SelectSerialPortByName("COM2"));

    const std::string strDir = m_Home.path() + "/517Utility";
    const std::vector<std::string> before = DirectoryEntries(strDir);
    if (GetParam() == Unwritable::ReadOnlyDirectory)
    {
        // Group and others alike, so that the group of the files does not matter.
        ASSERT_EQ(chmod(m_Home.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(strDir.c_str(), 0555), 0);
        ASSERT_EQ(chmod(m_Home.configFile().c_str(), 0444), 0);
        {
            Unprivileged user;
            if (user.Failed())
            {
                chmod(strDir.c_str(), 0700);
                GTEST_SKIP() << "running as root without the right to change the effective user";
            }
            CloseWindow();
        }
        chmod(strDir.c_str(), 0700);
    }
    else
    {
        FileSizeLimit limit;
        CloseWindow();
    }

    EXPECT_FALSE(m_Frame) << "the window was not destroyed";
    EXPECT_EQ(SettingsText(), strOld);
    EXPECT_EQ(DirectoryEntries(strDir), before) << "a temporary file was left behind";
    EXPECT_TRUE(m_Dialogs.Dialogs().empty());
    // TearDown checks that nothing was logged for a log dialog.
}

INSTANTIATE_TEST_SUITE_P(MainWindow, UnwritableStore,
                         ::testing::Values(Unwritable::ReadOnlyDirectory, Unwritable::WriteFails),
                         [](const ::testing::TestParamInfo<Unwritable>& info) {
                             return info.param == Unwritable::ReadOnlyDirectory
                                        ? "ReadOnlyDirectory"
                                        : "WriteFails";
                         });

class SettingsFile : public MainWindowFixture
{
};

// The file is replaced whole through a temporary file; a settings file that
// is a link to one kept elsewhere stays a link, and the file keeps its mode.
TEST_F(SettingsFile, LinkedFileIsReplacedThroughTheLinkAndKeepsItsMode)
{
    PinPorts({2, 3});
    WriteSettings("Version=1.0\nSerialPort=COM3\n");
    const std::string strKept = m_Home.path() + "/kept.conf";
    ASSERT_EQ(rename(m_Home.configFile().c_str(), strKept.c_str()), 0);
    ASSERT_EQ(symlink(strKept.c_str(), m_Home.configFile().c_str()), 0);
    ASSERT_EQ(chmod(strKept.c_str(), 0640), 0);

    wx517UtilityFrame& frame = OpenWindow();
    ASSERT_EQ(Str(frame.GetSerialInterface().GetSelectedSerialPortName()), "COM3");
    ASSERT_TRUE(frame.GetSerialInterface().SelectSerialPortByName("COM2"));
    CloseWindow();

    struct stat st;
    ASSERT_EQ(lstat(m_Home.configFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    ASSERT_EQ(stat(strKept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(SettingsText().find("SerialPort=COM2\n"), std::string::npos) << SettingsText();
    EXPECT_EQ(DirectoryEntries(m_Home.path() + "/517Utility"),
              (std::vector<std::string>{"517Utility.conf", "ports.conf"}));
}

// A settings file linked to something that is no file (/dev/null, a FIFO):
// that thing stays what it is, whoever runs the program. A FIFO stands in
// for the device, which a failure here would replace.
TEST_F(SettingsFile, LinkToSomethingElseThanAFileIsNeverReplaced)
{
    PinPorts({2, 3});
    const std::string strFifo = m_Home.path() + "/fifo";
    ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(strFifo.c_str(), m_Home.configFile().c_str()), 0);

    wx517UtilityFrame& frame = OpenWindow();
    ASSERT_TRUE(frame.GetSerialInterface().SelectSerialPortByName("COM3"));
    CloseWindow();

    EXPECT_FALSE(m_Frame) << "the window was not destroyed";
    EXPECT_TRUE(testsupport::FifoUntouched(strFifo, -1));
    struct stat st;
    ASSERT_EQ(lstat(m_Home.configFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(DirectoryEntries(m_Home.path() + "/517Utility"),
              (std::vector<std::string>{"517Utility.conf", "ports.conf"}));
    EXPECT_TRUE(m_Dialogs.Dialogs().empty());
}

TEST_F(SettingsFile, UnreadableFileGivesDefaultsAndStaysUntouched)
{
    // Unreadable for the user who runs the program (as root: an unprivileged
    // one for the whole run; then no pseudo-terminal of root's opens either).
    const std::string strOld = "SerialPort=COM3\nFirmwareName=fw.zip\n";
    WriteSettings(strOld);
    ASSERT_EQ(chmod(m_Home.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((m_Home.path() + "/517Utility").c_str(), 0755), 0);
    ASSERT_EQ(chmod(m_Home.portsFile().c_str(), 0644), 0);
    ASSERT_EQ(chmod(m_Home.configFile().c_str(), 0000), 0);
    {
        Unprivileged user;
        if (user.Failed())
            GTEST_SKIP() << "running as root without the right to change the effective user";
        wx517UtilityFrame& frame = OpenWindow();
        EXPECT_TRUE(m_Dialogs.Dialogs().empty());
        EXPECT_EQ(Str(frame.GetFirmwareName()), "");
        CloseWindow();
    }
    EXPECT_FALSE(m_Frame);
    EXPECT_EQ(SettingsText(), strOld);
}

} // namespace
