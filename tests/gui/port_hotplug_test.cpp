// The window's port list follows adapters as they are plugged and pulled:
// by-id style links to the simulated device and to pseudo-terminals appear
// and vanish in a private folder pinned through the ports file. The status
// bar, the Device commands and an open port dialog follow within a second,
// the saved port is taken again when it comes back, and an upload that runs
// meanwhile is not disturbed.
#include "main_window_fixture.h"

#include "SerialInterface/serial_port_settings.h"

#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using guitest::Str;

// A port that comes or goes shows within a second on a quiet machine (the
// watcher reports at most 0.4 s after a change). The tests wait longer, so
// that a loaded machine passes, and still fail a list that does not follow.
constexpr double kFollowSeconds = 5.0;

class PortHotplugTest : public MainWindowFixture
{
protected:
    void SetUp() override
    {
        m_strById = m_Home.path() + "/serial/by-id";
        ASSERT_EQ(mkdir((m_Home.path() + "/serial").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(m_strById.c_str(), 0755), 0);
    }

    std::string Link(unsigned uiNumber) const
    {
        return m_strById + "/usb-FTDI_FT232R_USB_UART_A5" + std::to_string(uiNumber) + "-if00-port0";
    }
    void Plug(unsigned uiNumber, const std::string& strDevice)
    {
        ASSERT_EQ(symlink(strDevice.c_str(), Link(uiNumber).c_str()), 0) << errno;
    }
    void Unplug(unsigned uiNumber) { ASSERT_EQ(unlink(Link(uiNumber).c_str()), 0) << errno; }

    static std::string StatusPort(wx517UtilityFrame& frame) { return Str(frame.GetStatusBar()->GetStatusText(1)); }
    static std::string Selected(wx517UtilityFrame& frame)
    {
        return Str(frame.GetSerialInterface().GetSelectedSerialPortName());
    }
    static bool CommandsEnabled(wx517UtilityFrame& frame)
    {
        return frame.GetDeviceMenu()->IsEnabled(wx517UtilityFrame::ID_MENU_READ) &&
               frame.GetDeviceMenu()->IsEnabled(wx517UtilityFrame::ID_MENU_UPLOAD);
    }
    static std::vector<std::string> Listed(wx517UtilityFrame& frame)
    {
        std::vector<std::string> names;
        SerialInterface& serial = frame.GetSerialInterface();
        for (unsigned i = 0; i < serial.GetNumberOfAvailableSerialPorts(); ++i)
            names.push_back(Str(serial.GetSerialPortName(i)));
        return names;
    }
    static void Command(wx517UtilityFrame& frame, long lId)
    {
        wxCommandEvent event(wxEVT_MENU, static_cast<int>(lId));
        event.SetEventObject(&frame);
        frame.ProcessWindowEvent(event);
    }

    // Makes a change and lets the window run until it shows what it should;
    // false (with the time it waited) when it did not within kFollowSeconds.
    ::testing::AssertionResult Follows(const std::function<void()>& change, const std::function<bool()>& shown)
    {
        const Clock::time_point start = Clock::now();
        change();
        const bool ok = guitest::PumpUntil(shown, kFollowSeconds);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (ok)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "not shown after " << seconds << " s";
    }

    // Operations run inside the toolkit's main loop; here the test provides it.
    wxGUIEventLoop m_Loop;
    wxEventLoopActivator m_ActiveLoop{&m_Loop};
    std::string m_strById;
};

TEST_F(PortHotplugTest, TheSavedPortIsTakenAgainWhenItComesBackAndAPulledPortIsNotReplaced)
{
    testsupport::SimProcess sim({});
    testsupport::PtyPair other;
    m_Home.pin({{5, Link(5)}, {6, other.slavePath()}});
    WriteSettings("SerialPort=COM5\n");
    m_Dialogs.Expect(wxID_OK);   // the saved port is gone: the message at start-up
    wx517UtilityFrame& frame = OpenWindow();
    ASSERT_EQ(m_Dialogs.Dialogs().size(), 1u);
    EXPECT_EQ(Str(m_Dialogs.Dialogs()[0].strMessage),
              "The previously selected serial port (COM5) is not available.\nSwitching to COM6.");
    ASSERT_TRUE(frame.IsWatchingPorts());
    EXPECT_EQ(StatusPort(frame), "COM6");

    // The adapter is plugged in: COM5 is selected again and shown.
    EXPECT_TRUE(Follows([&] { Plug(5, sim.devicePath()); },
                        [&] { return Selected(frame) == "COM5" && StatusPort(frame) == "COM5"; }));
    EXPECT_EQ(Listed(frame), (std::vector<std::string>{"COM5", "COM6"}));
    EXPECT_TRUE(CommandsEnabled(frame));
    // And it is the device: a Read on it works.
    Command(frame, wx517UtilityFrame::ID_MENU_READ);
    ASSERT_TRUE(guitest::PumpUntil([&] { return !frame.IsOperationRunning(); }, 10));
    EXPECT_EQ(Str(frame.GetSerialNumberText()->GetLabel()), "SIM000517");

    // Pulled: the status bar empties and the Device commands go off; COM6
    // is another unit and is not taken in its place.
    EXPECT_TRUE(Follows([&] { Unplug(5); }, [&] { return StatusPort(frame).empty(); }));
    EXPECT_FALSE(CommandsEnabled(frame));
    EXPECT_EQ(Selected(frame), "COM5");
    EXPECT_EQ(Listed(frame), (std::vector<std::string>{"COM6"}));

    // Plugged again.
    EXPECT_TRUE(Follows([&] { Plug(5, sim.devicePath()); }, [&] { return StatusPort(frame) == "COM5"; }));
    EXPECT_TRUE(CommandsEnabled(frame));
    EXPECT_EQ(m_Dialogs.Dialogs().size(), 1u) << "no message box for a port that comes or goes";

    CloseWindow();
    EXPECT_EQ(StoredSettings()["SerialPort"], "COM5");
}

TEST_F(PortHotplugTest, AnOpenPortDialogFollowsAndKeepsTheUsersPick)
{
    testsupport::PtyPair com5, com7, com8;
    m_Home.pin({{5, com5.slavePath()}, {7, Link(7)}, {8, Link(8)}});
    Plug(8, com8.slavePath());
    wx517UtilityFrame& frame = OpenWindow();
    ASSERT_EQ(Selected(frame), "COM5");

    struct Seen
    {
        std::vector<std::string> items;
        std::string pick;
    };
    auto view = [](wxChoice* pChoice) {
        Seen seen;
        for (unsigned i = 0; i < pChoice->GetCount(); ++i)
            seen.items.push_back(Str(pChoice->GetString(i)));
        if (pChoice->GetSelection() != wxNOT_FOUND)
            seen.pick = Str(pChoice->GetStringSelection());
        return seen;
    };
    bool bAnswered = false;
    m_Dialogs.Expect([&](wxDialog& dialog) {
        auto* pSettings = dynamic_cast<SerialPortSettings*>(&dialog);
        EXPECT_NE(pSettings, nullptr);
        if (!pSettings)
            return static_cast<int>(wxID_CANCEL);
        wxChoice* pChoice = pSettings->GetSerialPortChoice();
        EXPECT_EQ(view(pChoice).items, (std::vector<std::string>{"COM5", "COM8"}));
        // The user picks COM8; then COM7 is plugged in.
        pChoice->SetSelection(1);
        EXPECT_TRUE(Follows([&] { Plug(7, com7.slavePath()); },
                            [&] { return view(pChoice).items.size() == 3; }));
        Seen seen = view(pChoice);
        EXPECT_EQ(seen.items, (std::vector<std::string>{"COM5", "COM7", "COM8"}));
        EXPECT_EQ(seen.pick, "COM8") << "the user's pick stays";
        // The picked port is pulled: the dialog falls back to the window's port.
        EXPECT_TRUE(Follows([&] { Unplug(8); }, [&] { return view(pChoice).items.size() == 2; }));
        seen = view(pChoice);
        EXPECT_EQ(seen.items, (std::vector<std::string>{"COM5", "COM7"}));
        EXPECT_EQ(seen.pick, "COM5");
        EXPECT_TRUE(pChoice->IsEnabled());
        bAnswered = true;
        return static_cast<int>(wxID_CANCEL);
    });
    Command(frame, wx517UtilityFrame::ID_MENU_SERIAL_PORT);
    EXPECT_TRUE(bAnswered);
    EXPECT_EQ(StatusPort(frame), "COM5");
    EXPECT_EQ(Listed(frame), (std::vector<std::string>{"COM5", "COM7"}));

    // Closed again, the dialog is no longer told anything; the window is.
    EXPECT_TRUE(Follows([&] { Plug(8, com8.slavePath()); }, [&] { return Listed(frame).size() == 3; }));
}

TEST_F(PortHotplugTest, ARunningUploadIsNotDisturbedAndTheListFollowsWhenItEnds)
{
    // Replies held as an FTDI adapter holds them: the upload takes seconds.
    testsupport::SimProcess sim({"--reply-delay", "16"});
    testsupport::PtyPair com7;
    m_Home.pin({{5, Link(5)}, {7, Link(7)}});
    Plug(5, sim.devicePath());
    wx517UtilityFrame& frame = OpenWindow();
    ASSERT_EQ(Selected(frame), "COM5");

    m_Dialogs.Expect([](wxDialog& dialog) {
        auto* pFile = dynamic_cast<wxFileDialog*>(&dialog);
        EXPECT_NE(pFile, nullptr);
        if (!pFile)
            return static_cast<int>(wxID_CANCEL);
        EXPECT_TRUE(guitest::ChooseInFileDialog(*pFile, guitest::SampleZip()));
        return static_cast<int>(wxID_OK);
    });
    m_Dialogs.Expect(wxID_OK);   // " Upload to Device "
    std::vector<std::string> listedAtMessage;
    m_Dialogs.Expect([&](wxDialog&) {
        listedAtMessage = Listed(frame);
        return static_cast<int>(wxID_OK);
    });
    Command(frame, wx517UtilityFrame::ID_MENU_UPLOAD);
    ASSERT_TRUE(frame.IsOperationRunning());

    // A port comes and the worker's own port's link is made again while the
    // blocks go out: nothing is probed, the list and the status bar stay.
    Plug(7, com7.slavePath());
    Unplug(5);
    Plug(5, sim.devicePath());
    EXPECT_FALSE(guitest::PumpUntil([&] { return !frame.IsOperationRunning(); }, 1.0))
        << "the upload ended too soon for this test to show anything";
    EXPECT_EQ(Listed(frame), (std::vector<std::string>{"COM5"}));
    EXPECT_EQ(StatusPort(frame), "COM5");

    ASSERT_TRUE(guitest::PumpUntil([&] { return m_Dialogs.PendingAnswers() == 0; }, 30)) << sim.output();
    ASSERT_EQ(m_Dialogs.Dialogs().size(), 3u);
    EXPECT_EQ(Str(m_Dialogs.Dialogs()[2].strMessage), "Successfully Uploaded Firmware Image.");
    EXPECT_EQ(listedAtMessage, (std::vector<std::string>{"COM5"})) << "the list moved before the upload ended";
    EXPECT_NE(sim.output().find("upload complete: 192 blocks, crc 0xd151 ok"), std::string::npos);

    // Once it has ended, the change shows.
    EXPECT_TRUE(guitest::PumpUntil([&] { return Listed(frame).size() == 2; }, kFollowSeconds));
    EXPECT_EQ(Listed(frame), (std::vector<std::string>{"COM5", "COM7"}));
    EXPECT_EQ(StatusPort(frame), "COM5");
}

} // namespace
