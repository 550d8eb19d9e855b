// The serial port settings dialog as the main window's Settings > Serial Port
// command runs it: the ports listed from pinned pseudo-terminals, the
// selection shown, Refresh, the warning when no port opens (with the reason
// for each device that exists), OK selecting the port, resetting the line and
// reading the device at once, Cancel changing nothing; and the texts behind
// the warning's details and the choice's tooltip.
#include "main_window_fixture.h"

#include "SerialInterface/serial_port_settings.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/tooltip.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <fstream>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using guitest::Str;

namespace {

// What the dialog shows.
struct DialogView
{
    // The order is the order on screen, so a position in this list is the index that iSelection
    // and Choose use.
    std::vector<std::string> items;
    // wxChoice reports wxNOT_FOUND when nothing is selected, so an empty list and a view never
    // filled look the same here.
    int iSelection = wxNOT_FOUND;
    bool bEnabled = false;
    std::string strToolTip;
};

// Copies the state into plain values while the dialog is shown, so that a test can compare them
// after the command has returned and the dialog has ended.
DialogView View(SerialPortSettings& dialog)
{
    DialogView view;
    wxChoice* pChoice = dialog.GetSerialPortChoice();
    for (unsigned i = 0; i < pChoice->GetCount(); ++i)
        view.items.push_back(Str(pChoice->GetString(i)));
    view.iSelection = pChoice->GetSelection();
    view.bEnabled = pChoice->IsEnabled();
    // GetToolTip gives null for a window without a tooltip; strToolTip then stays empty, which is
    // what the test without ports expects.
    if (wxToolTip* pTip = pChoice->GetToolTip())
        view.strToolTip = Str(pTip->GetTip());
    return view;
}

// A click as the button itself sends it; it travels up to the dialog.
void Press(SerialPortSettings& dialog, wxWindowID id)
{
    wxWindow* pButton = dialog.FindWindow(id);
    // A failed ASSERT returns from Press only, and the calling script goes on. ASSERT also needs a
    // function that returns void, which is why Press gives nothing back.
    ASSERT_NE(pButton, nullptr);
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(pButton);
    // ProcessEvent runs the handlers before it returns, so a View taken right after Press already
    // shows the effect, for instance the list after Refresh.
    pButton->GetEventHandler()->ProcessEvent(click);
}

// Selects an item as a user would. SetSelection alone sends no event, so the dialog would not
// learn of the change and its tooltip would stay behind; the event is therefore built and sent by
// hand.
void Choose(SerialPortSettings& dialog, int iItem)
{
    wxChoice* pChoice = dialog.GetSerialPortChoice();
    pChoice->SetSelection(iItem);
    wxCommandEvent event(wxEVT_CHOICE, pChoice->GetId());
    event.SetEventObject(pChoice);
    // The event carries index and text as one from a real choice does, so a handler may read
    // either the event or the control.
    event.SetInt(iItem);
    event.SetString(pChoice->GetString(iItem));
    pChoice->GetEventHandler()->ProcessEvent(event);
}

// Turns a braced list of literals into the type of DialogView::items, so that EXPECT_EQ compares
// the strings by content and in order.
std::vector<std::string> Names(std::initializer_list<const char*> names)
{
    return std::vector<std::string>(names.begin(), names.end());
}

const char kWarningText[] = "No Serial Ports Found!";

class SettingsDialog : public MainWindowFixture
{
protected:
    using Inside = std::function<int(SerialPortSettings&)>;

    // Scripts the settings dialog: inside() sees it while it is shown and
    // returns how it ends.
    void ExpectSettingsDialog(Inside inside)
    {
        // The script runs later, when the command shows the dialog, so inside is captured by
        // value. The tests' own lambdas capture locals by reference, which holds because the
        // command is sent from the same test body.
        m_Dialogs.Expect([inside](wxDialog& dialog) {
            SerialPortSettings* pSettings = dynamic_cast<SerialPortSettings*>(&dialog);
            // Another dialog in this place is recorded as a failure and cancelled, so the modal
            // call ends and the test can go on to its other checks.
            if (pSettings == nullptr)
            {
                ADD_FAILURE() << "expected the serial port settings dialog, got \""
                              << Str(dialog.GetTitle()) << "\"";
                // The cast gives both returns the type int; the lambda's return type is deduced,
                // and an enumerator beside an int would not compile.
                return static_cast<int>(wxID_CANCEL);
            }
            return inside(*pSettings);
        });
    }

    // Sends the click through the dialog's own handlers and then returns the matching code,
    // because a script has to say how the dialog ends.
    static int PressOK(SerialPortSettings& dialog)
    {
        Press(dialog, wxID_OK);
        return static_cast<int>(wxID_OK);
    }

    // Sends the command straight to the frame without opening a menu. It returns only after the
    // dialogs have ended, so every dialog the command will show must be scripted before this call,
    // and results can be checked right after it.
    void ChooseSerialPortCommand(wx517UtilityFrame& frame)
    {
        wxCommandEvent command(wxEVT_MENU, wx517UtilityFrame::ID_MENU_SERIAL_PORT);
        command.SetEventObject(&frame);
        frame.ProcessWindowEvent(command);
    }

    // Read and Upload are expected to be enabled or disabled together. A difference fails here, so
    // the one value returned can stand for both.
    static bool DeviceCommandsEnabled(wx517UtilityFrame& frame)
    {
        wxMenuBar* pMenuBar = frame.GetMenuBar();
        const bool bRead = pMenuBar->IsEnabled(wx517UtilityFrame::ID_MENU_READ);
        EXPECT_EQ(pMenuBar->IsEnabled(wx517UtilityFrame::ID_MENU_UPLOAD), bRead);
        return bRead;
    }

    // Status bar fields count from zero, so this is the second one. It is empty when the selected
    // port is not available.
    static std::string PortField(wx517UtilityFrame& frame)
    {
        return Str(frame.GetStatusBar()->GetStatusText(1));
    }

    // Line settings other than 115200 8N1, so that a reset shows.
    static void SetOddLine(SerialInterface& serial)
    {
        // These are indexes into lists of settings, not the values themselves. Each differs from
        // what ExpectLineReset wants (3 against 7, 0 against 1, 2 against 0, 1 against 0), so a
        // reset that misses a single setting is noticed.
        ASSERT_TRUE(serial.SetBaudRateIndex(3));
        ASSERT_TRUE(serial.SetDataBitsIndex(0));
        ASSERT_TRUE(serial.SetParityIndex(2));
        ASSERT_TRUE(serial.SetStopBitsIndex(1));
    }

    // Checks the four indexes that stand for 115200 bits per second, 8 data bits, no parity and 1
    // stop bit. It proves a reset only if SetOddLine ran before the command.
    static void ExpectLineReset(const SerialInterface& serial)
    {
        EXPECT_EQ(serial.GetBaudRateIndex(), 7u);
        EXPECT_EQ(serial.GetDataBitsIndex(), 1u);
        EXPECT_EQ(serial.GetParityIndex(), 0u);
        EXPECT_EQ(serial.GetStopBitsIndex(), 0u);
    }

    // Compares the whole text of the details, so line order, punctuation and a stray newline at
    // the end all count. An empty strDetails means that the warning must have no details.
    void ExpectNoPortWarning(const guitest::ShownDialog& shown, const std::string& strDetails)
    {
        EXPECT_EQ(shown.strClass, "wxMessageDialog");
        EXPECT_EQ(Str(shown.strTitle), "Warning");
        EXPECT_EQ(Str(shown.strMessage), kWarningText);
        EXPECT_EQ(Str(shown.strExtendedMessage), strDetails);
        // The mask keeps only the button and icon bits: one OK button and the exclamation icon are
        // required, while other style bits, such as centring, may be set or not.
        EXPECT_EQ(shown.lStyle & (wxOK | wxCANCEL | wxYES_NO | wxICON_MASK),
                  wxOK | wxICON_EXCLAMATION);
    }
};

TEST_F(SettingsDialog, ShowsLabelChoiceAndRefreshInOneRowAboveOkAndCancel)
{
    PinPorts({1});
    wx517UtilityFrame& frame = OpenWindow();
    ExpectSettingsDialog([&](SerialPortSettings& dialog) {
        EXPECT_EQ(Str(dialog.GetTitle()), "Serial Port Settings");
        EXPECT_EQ(Str(dialog.GetName()), "id");
        EXPECT_EQ(dialog.GetParent(), &frame);
        // Masking first asks for all bits of the default style and permits further ones.
        EXPECT_EQ(dialog.GetWindowStyleFlag() & wxDEFAULT_DIALOG_STYLE, wxDEFAULT_DIALOG_STYLE);

        wxWindow* pLabel = dialog.FindWindow(SerialPortSettings::ID_STATICTEXT1);
        wxWindow* pChoice = dialog.FindWindow(SerialPortSettings::ID_CHOICE_SERIALPORTS);
        wxWindow* pRefresh = dialog.FindWindow(SerialPortSettings::ID_BTN_REFRESH);
        wxWindow* pOK = dialog.FindWindow(wxID_OK);
        wxWindow* pCancel = dialog.FindWindow(wxID_CANCEL);
        // The checks below use all five pointers. ASSERT cannot be used in a lambda that returns
        // int, so the failure is added by hand and the dialog is cancelled.
        if (!pLabel || !pChoice || !pRefresh || !pOK || !pCancel)
        {
            ADD_FAILURE() << "a control is missing";
            return static_cast<int>(wxID_CANCEL);
        }
        EXPECT_EQ(pChoice, dialog.GetSerialPortChoice());
        EXPECT_TRUE(dynamic_cast<wxStaticText*>(pLabel));
        EXPECT_TRUE(dynamic_cast<wxButton*>(pRefresh));
        EXPECT_EQ(Str(pLabel->GetName()), "ID_STATICTEXT1");
        EXPECT_EQ(Str(pChoice->GetName()), "ID_CHOICE_SERIALPORTS");
        EXPECT_EQ(Str(pRefresh->GetName()), "ID_BTN_REFRESH");
        EXPECT_EQ(Str(pLabel->GetLabel()), "Serial Port");
        EXPECT_EQ(Str(pRefresh->GetLabel()), "Refresh");
        // Empty labels give the stock texts.
        EXPECT_FALSE(pOK->GetLabel().empty());
        // Stock texts vary with platform and language, so only their presence is checked.
        EXPECT_FALSE(pCancel->GetLabel().empty());

        // Label, choice and Refresh side by side and centred on one line;
        // OK and Cancel below them, at the right.
        dialog.Layout();
        // GetRect gives positions relative to the parent window, so the rectangles can be compared
        // with each other and, at the end, with the dialog's client width. Layout has to run
        // first, or the positions could be stale.
        const wxRect label = pLabel->GetRect(), choice = pChoice->GetRect(),
                     refresh = pRefresh->GetRect(), ok = pOK->GetRect(), cancel = pCancel->GetRect();
        EXPECT_LE(label.GetRight(), choice.GetLeft());
        EXPECT_LE(choice.GetRight(), refresh.GetLeft());
        // Whole-number halving can shift a centred control by a pixel, hence the tolerance of 1.
        // With a choice at top 0 and height 34 the middle is 17; a label of height 17 sits at top
        // 8, and its middle comes out as 8 + 8 = 16.
        const int iMiddle = choice.GetTop() + choice.GetHeight() / 2;
        EXPECT_NEAR(label.GetTop() + label.GetHeight() / 2, iMiddle, 1);
        EXPECT_NEAR(refresh.GetTop() + refresh.GetHeight() / 2, iMiddle, 1);
        // Platforms differ in whether OK or Cancel comes first, so the pair is judged by its upper
        // top edge and its outer right edge and not by either button alone.
        EXPECT_GE(std::min(ok.GetTop(), cancel.GetTop()), refresh.GetBottom() + 20);
        EXPECT_GT(std::max(ok.GetRight(), cancel.GetRight()), choice.GetRight());
        EXPECT_LE(std::max(ok.GetRight(), cancel.GetRight()), dialog.GetClientSize().GetWidth());
        return static_cast<int>(wxID_CANCEL);
    });
    ChooseSerialPortCommand(frame);
    // ASSERT, because the next line reads element 0.
    ASSERT_EQ(m_Dialogs.Dialogs().size(), 1u);
    EXPECT_EQ(m_Dialogs.Dialogs()[0].strClass, "SerialPortSettings");

    // Identifiers of their own, allocated in order.
    EXPECT_LT(SerialPortSettings::ID_STATICTEXT1, SerialPortSettings::ID_CHOICE_SERIALPORTS);
    EXPECT_LT(SerialPortSettings::ID_CHOICE_SERIALPORTS, SerialPortSettings::ID_BTN_REFRESH);
    for (long lFrameId : {wx517UtilityFrame::ID_STATICTEXT2, wx517UtilityFrame::ID_MENU_READ,
                          wx517UtilityFrame::ID_STATUSBAR1})
        for (long lDialogId : {SerialPortSettings::ID_STATICTEXT1,
                               SerialPortSettings::ID_CHOICE_SERIALPORTS,
                               SerialPortSettings::ID_BTN_REFRESH})
            EXPECT_NE(lFrameId, lDialogId);
}

TEST_F(SettingsDialog, ListsThePortsAndShowsTheSelectedOneWithItsDeviceAsTooltip)
{
    // PinPorts makes one pseudo-terminal per number and keeps them in m_Ptys in the order given:
    // m_Ptys[0] is COM1 and m_Ptys[1] is COM3.
    PinPorts({1, 3});
    // Must come before OpenWindow, which takes the selected port from the settings; the ASSERT
    // below makes sure that it did.
    WriteSettings("SerialPort=COM3\n");
    wx517UtilityFrame& frame = OpenWindow();
    ASSERT_EQ(Str(frame.GetSerialInterface().GetSelectedSerialPortName()), "COM3");

    DialogView view;
    ExpectSettingsDialog([&](SerialPortSettings& dialog) {
        view = View(dialog);
        return static_cast<int>(wxID_CANCEL);
    });
    ChooseSerialPortCommand(frame);

    EXPECT_EQ(view.items, Names({"COM1", "COM3"}));
    // COM3 is the second item, so index 1 shows that the selection follows the setting and is not
    // simply the first port.
    EXPECT_EQ(view.iSelection, 1);
    EXPECT_TRUE(view.bEnabled);
    // A pseudo-terminal has no USB details: the tooltip is its path.
    EXPECT_EQ(view.strToolTip, m_Ptys[1]->slavePath());
    EXPECT_EQ(Str(frame.GetSerialInterface().GetSelectedSerialPortName()), "COM3");
    EXPECT_EQ(PortField(frame), "COM3");
    EXPECT_TRUE(DeviceCommandsEnabled(frame));
    EXPECT_FALSE(frame.IsOperationRunning());
}

TEST_F(SettingsDialog, SelectedPortThatHasGoneShowsTheFirstAndCancelKeepsItButDisablesDevice)
{
    PinPorts({2, 5});
    WriteSettings("SerialPort=COM5\n");
    wx517UtilityFrame& frame = OpenWindow();
    ASSERT_EQ(PortField(frame), "COM5");
    ASSERT_TRUE(DeviceCommandsEnabled(frame));

    // Only the map changes; the second pseudo-terminal stays open. The frame learns of the loss
    // when the command lists the ports again.
    m_Home.pin({{2, m_Ptys[0]->slavePath()}});   // COM5 unplugged
    DialogView view;
    ExpectSettingsDialog([&](SerialPortSettings& dialog) {
        view = View(dialog);
        return static_cast<int>(wxID_CANCEL);
    });
    ChooseSerialPortCommand(frame);

    EXPECT_EQ(view.items, Names({"COM2"}));
    // With the selected port missing from the list, the dialog shows its first item. That is
    // display only: after Cancel the interface still names COM5.
    EXPECT_EQ(view.iSelection, 0);
    EXPECT_EQ(view.strToolTip, m_Ptys[0]->slavePath());
    SerialInterface& serial = frame.GetSerialInterface();
    EXPECT_EQ(Str(serial.GetSelectedSerialPortName()), "COM5");
    // The name is kept while the index is -1, meaning that the selected port is not among those
    // listed. The empty status field and the disabled commands go with this state.
    EXPECT_EQ(serial.GetSelectedSerialPortIndex(), -1);
    EXPECT_EQ(PortField(frame), "");
    EXPECT_FALSE(DeviceCommandsEnabled(frame));
    EXPECT_FALSE(frame.IsOperationRunning());
}

TEST_F(SettingsDialog, NoPortWarnsBeforeTheDialogAndOkOnlyResetsTheLine)
{
    PinPorts({4});
    wx517UtilityFrame& frame = OpenWindow();
    SerialInterface& serial = frame.GetSerialInterface();
    ASSERT_EQ(Str(serial.GetSelectedSerialPortName()), "COM4");
    m_Home.pin({});
    // Set after the window has opened and before the command, so that only the command's OK can
    // account for the reset checked below.
    SetOddLine(serial);

    // Scripts are used up in the order they were added, so the warning has to be expected before
    // the settings dialog.
    m_Dialogs.Expect(wxID_OK);   // the warning
    DialogView view;
    ExpectSettingsDialog([&](SerialPortSettings& dialog) {
        view = View(dialog);
        return PressOK(dialog);
    });
    ChooseSerialPortCommand(frame);

    ASSERT_EQ(m_Dialogs.Dialogs().size(), 2u);
    // No device file exists behind any number, so there are no details.
    ExpectNoPortWarning(m_Dialogs.Dialogs()[0], "");
    EXPECT_EQ(m_Dialogs.Dialogs()[1].strClass, "SerialPortSettings");
    EXPECT_TRUE(view.items.empty());
    EXPECT_EQ(view.iSelection, wxNOT_FOUND);
    EXPECT_FALSE(view.bEnabled);
    EXPECT_EQ(view.strToolTip, "");

    // With an empty list there is nothing to select, so OK leaves the earlier name in place. The
    // line is still reset, but no Read starts.
    EXPECT_EQ(Str(serial.GetSelectedSerialPortName()), "COM4");
    ExpectLineReset(serial);
    EXPECT_FALSE(frame.IsOperationRunning());
    EXPECT_EQ(PortField(frame), "");
    EXPECT_FALSE(DeviceCommandsEnabled(frame));
}

// The simulated device on COM6 answers a Read; COM2 is a silent line.
TEST_F(SettingsDialog, OkSelectsTheChosenPortAndReadsItAtOnceCancelNever)
{
    // Started first because its device path goes into the map below.
    testsupport::SimProcess sim({});
    PinPorts({2});
    // pin replaces the whole map, so COM2 has to be named again next to COM6. PinPorts came first
    // only to create the pseudo-terminal for COM2.
    m_Home.pin({{2, m_Ptys[0]->slavePath()}, {6, sim.devicePath()}});
    wx517UtilityFrame& frame = OpenWindow();
    SerialInterface& serial = frame.GetSerialInterface();
    ASSERT_EQ(Str(serial.GetSelectedSerialPortName()), "COM2");

    DialogView view;
    ExpectSettingsDialog([&](SerialPortSettings& dialog) {
        // Item 1 is COM6, as the list is COM2, COM6.
        Choose(dialog, 1);
        view = View(dialog);
        return static_cast<int>(wxID_CANCEL);
    });
    ChooseSerialPortCommand(frame);
    EXPECT_EQ(view.iSelection, 1);
    EXPECT_EQ(view.strToolTip, sim.devicePath()) << "the tooltip follows the choice";
    EXPECT_FALSE(frame.IsOperationRunning()) << "Cancel started a Read";
    EXPECT_EQ(Str(serial.GetSelectedSerialPortName()), "COM2");
    EXPECT_TRUE(DeviceCommandsEnabled(frame));

    // Done only now, after the cancelled round, so that the reset seen below belongs to OK.
    SetOddLine(serial);
    ExpectSettingsDialog([&](SerialPortSettings& dialog) {
        Choose(dialog, 1);
        return PressOK(dialog);
    });
    ChooseSerialPortCommand(frame);
    EXPECT_EQ(Str(serial.GetSelectedSerialPortName()), "COM6");
    ExpectLineReset(serial);
    EXPECT_EQ(PortField(frame), "COM6");
    // Checked before any event is pumped: the Read must already have begun when the command
    // returns.
    ASSERT_TRUE(frame.IsOperationRunning()) << "OK did not start the Read";
    // The Read runs: its Device commands stay disabled until it ends.
    EXPECT_FALSE(DeviceCommandsEnabled(frame));

    // Bounds the wait at 10 seconds, so a Read that never ends fails the test and does not hang
    // it. The steady clock is not moved by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The Read can finish only while events are handled, so the loop pumps them. It also stops at
    // the deadline, and the ASSERT after it tells the two endings apart.
    while (frame.IsOperationRunning() && std::chrono::steady_clock::now() < deadline)
        guitest::PumpEvents();
    ASSERT_FALSE(frame.IsOperationRunning()) << "the Read did not end";
    EXPECT_EQ(Str(frame.GetVersionText()->GetLabel()), "01.02-03");
    EXPECT_EQ(Str(frame.GetSerialNumberText()->GetLabel()), "SIM000517");
    EXPECT_TRUE(DeviceCommandsEnabled(frame));
    // One settings dialog for each of the two commands; a message from the Read would be a third.
    EXPECT_EQ(m_Dialogs.Dialogs().size(), 2u) << "a message came with the Read";
}

TEST_F(SettingsDialog, RefreshListsPortsInNaturalOrderAndKeepsTheSelectionShownWhileListed)
{
    PinPorts({10});
    wx517UtilityFrame& frame = OpenWindow();
    ASSERT_EQ(Str(frame.GetSerialInterface().GetSelectedSerialPortName()), "COM10");

    // Four snapshots are taken: on opening, after two ports were added, after COM10 went, and
    // after the second item was chosen. They are checked once the dialog has ended.
    std::vector<DialogView> views;
    std::vector<std::string> paths;
    ExpectSettingsDialog([&](SerialPortSettings& dialog) {
        views.push_back(View(dialog));

        // Two ports plugged in: one before and one after COM10 in natural order.
        m_Ptys.clear();
        // m_Ptys was cleared just before, so it now holds these three only, and paths[0], paths[1]
        // and paths[2] belong to COM9, COM10 and COM100. COM10 is a new pseudo-terminal, so its
        // selection has to be kept by name.
        PinPorts({9, 10, 100});
        for (const auto& pty : m_Ptys)
            paths.push_back(pty->slavePath());
        Press(dialog, SerialPortSettings::ID_BTN_REFRESH);
        views.push_back(View(dialog));

        // COM10 unplugged again.
        m_Home.pin({{9, paths[0]}, {100, paths[2]}});
        // The map was rewritten without COM10 just before; the dialog notices only when Refresh
        // lists the ports again.
        Press(dialog, SerialPortSettings::ID_BTN_REFRESH);
        views.push_back(View(dialog));
        Choose(dialog, 1);
        views.push_back(View(dialog));
        return static_cast<int>(wxID_CANCEL);
    });
    ChooseSerialPortCommand(frame);

    ASSERT_EQ(views.size(), 4u);
    EXPECT_EQ(views[0].items, Names({"COM10"}));
    EXPECT_EQ(views[0].iSelection, 0);
    // Sorted as plain text these would come out as COM10, COM100, COM9, so this order shows that
    // the numbers are compared as numbers.
    EXPECT_EQ(views[1].items, Names({"COM9", "COM10", "COM100"}));
    // COM10 moved from index 0 to 1 when COM9 was put before it; the selection followed the port
    // and not the position.
    EXPECT_EQ(views[1].iSelection, 1);
    EXPECT_EQ(views[1].strToolTip, paths[1]);
    EXPECT_EQ(views[2].items, Names({"COM9", "COM100"}));
    // COM10 is gone, so the selection falls back to the first item, COM9.
    EXPECT_EQ(views[2].iSelection, 0);
    EXPECT_EQ(views[2].strToolTip, paths[0]);
    EXPECT_EQ(views[3].strToolTip, paths[2]);
    EXPECT_EQ(m_Dialogs.Dialogs().size(), 1u) << "Refresh with ports present warned";
    // Cancelled with the selected COM10 gone.
    EXPECT_EQ(PortField(frame), "");
    EXPECT_FALSE(DeviceCommandsEnabled(frame));
}

TEST_F(SettingsDialog, NoPortWarningSaysWhyEachExistingDeviceDidNotOpen)
{
    // COM7 is a plain file; COM40 and COM41 are held by terminal programs.
    const std::string strDir = testsupport::MakeTempDir("u517file");
    const std::string strFile = strDir + "/not-a-port";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // anything probes it.
    std::ofstream(strFile) << "x";
    PinPorts({40, 41});
    testsupport::PortHolderProcess holder40(m_Ptys[0]->slavePath());
    testsupport::PortHolderProcess::Options screen;
    screen.name = "screen";
    testsupport::PortHolderProcess holder41(m_Ptys[1]->slavePath(), screen);
    // Adds the plain file as COM7 and repeats both held ports, since pin replaces the map. The
    // holders are already running, so all three fail from the first listing on.
    m_Home.pin({{7, strFile}, {40, m_Ptys[0]->slavePath()}, {41, m_Ptys[1]->slavePath()}});

    wx517UtilityFrame& frame = OpenWindow();
    // If a port did open, there would be no warning and the first script would meet the settings
    // dialog.
    ASSERT_EQ(frame.GetSerialInterface().GetNumberOfAvailableSerialPorts(), 0u);
    m_Dialogs.Expect(wxID_OK);
    ExpectSettingsDialog([](SerialPortSettings&) { return static_cast<int>(wxID_CANCEL); });
    ChooseSerialPortCommand(frame);

    ASSERT_EQ(m_Dialogs.Dialogs().size(), 2u);
    // One line per device in order of port number, joined by newlines with none after the last.
    // Each holder is named with its process id; COM41 shows the name set in the options.
    ExpectNoPortWarning(
        m_Dialogs.Dialogs()[0],
        "COM7 (" + strFile + "): not a serial port.\n"
        "COM40 (" + m_Ptys[0]->slavePath() + "): in use by minicom (pid " + std::to_string(holder40.pid()) + ").\n"
        "COM41 (" + m_Ptys[1]->slavePath() + "): in use by screen (pid " + std::to_string(holder41.pid()) + ").");

    testsupport::RemoveTree(strDir);
}

// A terminal program holds COM2 at 9600 in canonical mode with unread input;
// the device is on COM6. Start-up, Refresh, and a Read of the device through
// OK leave the terminal's line and input as they were.
TEST_F(SettingsDialog, AHeldLineIsUntouchedByStartUpRefreshAndAReadOnAnotherPort)
{
    testsupport::SimProcess sim({});
    PinPorts({2});
    testsupport::PtyPair& terminal = *m_Ptys[0];
    testsupport::PortHolderProcess holder(terminal.slavePath());
    // The line ends in a newline because a terminal in canonical mode hands input to its reader
    // only in whole lines.
    const std::string strInput = "28 bytes typed, not yet read\n";
    // Bytes written to the master side arrive at the slave as if they had been typed.
    terminal.write(std::vector<unsigned char>(strInput.begin(), strInput.end()));
    terminal.read(64, 200);   // the holder's echo
    termios before{};
    // On Linux, asking the master side gives the settings of the slave's line, so the snapshot is
    // taken without opening the port under test.
    ASSERT_EQ(tcgetattr(terminal.master(), &before), 0);
    m_Home.pin({{2, terminal.slavePath()}, {6, sim.devicePath()}});

    wx517UtilityFrame& frame = OpenWindow();
    // COM2 comes first in the map but is in use, so start-up settles on COM6. This also shows that
    // COM2 had been probed or passed over before the line is compared.
    ASSERT_EQ(Str(frame.GetSerialInterface().GetSelectedSerialPortName()), "COM6");
    std::vector<DialogView> views;
    ExpectSettingsDialog([&](SerialPortSettings& dialog) {
        Press(dialog, SerialPortSettings::ID_BTN_REFRESH);
        views.push_back(View(dialog));
        return PressOK(dialog);
    });
    ChooseSerialPortCommand(frame);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frame.IsOperationRunning() && std::chrono::steady_clock::now() < deadline)
        guitest::PumpEvents();
    ASSERT_FALSE(frame.IsOperationRunning()) << "the Read did not end";
    EXPECT_EQ(Str(frame.GetVersionText()->GetLabel()), "01.02-03");

    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].items, Names({"COM6"}));
    termios after{};
    ASSERT_EQ(tcgetattr(terminal.master(), &after), 0);
    // Compared with a constant and not with the snapshot, which also proves that the line really
    // was at 9600. The four flag words are compared with the snapshot.
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    // Asked for at the very end, after start-up, Refresh and the Read. Input equal to what was
    // typed means that nothing was read away or flushed in between.
    const testsupport::PortHolderProcess::Report report = holder.report();
    EXPECT_EQ(report.input, strInput);
    EXPECT_FALSE(report.exclusive);
}

// A port in use is not listed; the choice's tooltip says which one and who
// holds it, below the description of the selected port.
TEST_F(SettingsDialog, TooltipNamesTheHolderOfAPortThatIsNotListed)
{
    PinPorts({3, 8});
    // Started before the window opens, so that COM8 is in use at every listing. COM3 stays free,
    // so the list is not empty and no warning comes up.
    testsupport::PortHolderProcess holder(m_Ptys[1]->slavePath());
    wx517UtilityFrame& frame = OpenWindow();

    DialogView view;
    ExpectSettingsDialog([&](SerialPortSettings& dialog) {
        view = View(dialog);
        return static_cast<int>(wxID_CANCEL);
    });
    ChooseSerialPortCommand(frame);

    EXPECT_EQ(view.items, Names({"COM3"}));
    // The first line describes the selected port, here just its path; the ports left out follow on
    // a new line with the same wording as in the warning.
    EXPECT_EQ(view.strToolTip, m_Ptys[0]->slavePath() + "\nNot listed: COM8 (" + m_Ptys[1]->slavePath() +
                                   "): in use by minicom (pid " + std::to_string(holder.pid()) + ").");
}

// A ports file that cannot be used probes nothing, and the warning says why.
TEST_F(SettingsDialog, NoPortWarningNamesAPortsFileThatCannotBeUsed)
{
    PinPorts({3});
    testsupport::RemoveTree(m_Home.portsFile());
    // mkfifo fails on an existing name, so the regular file that PinPorts wrote is removed first.
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so the kind
    // of file must be found out without such a wait.
    ASSERT_EQ(mkfifo(m_Home.portsFile().c_str(), 0600), 0);   // once hung the start-up

    wx517UtilityFrame& frame = OpenWindow();
    EXPECT_EQ(frame.GetSerialInterface().GetNumberOfAvailableSerialPorts(), 0u);
    m_Dialogs.Expect(wxID_OK);
    ExpectSettingsDialog([](SerialPortSettings&) { return static_cast<int>(wxID_CANCEL); });
    ChooseSerialPortCommand(frame);

    ASSERT_EQ(m_Dialogs.Dialogs().size(), 2u);
    // The reason concerns the ports file itself, so no COM line appears, although COM3 was pinned
    // before.
    ExpectNoPortWarning(m_Dialogs.Dialogs()[0], "The ports file " + m_Home.portsFile() +
                                                    " cannot be used (it is not a regular file), so no port was probed.");
}

// A device the user may not open: the commonest trouble of all (the user is
// not in the dialout group). Root may open anything, so as root the
// enumeration runs in a child process that has given up its privileges.
TEST_F(SettingsDialog, PermissionDeniedNamesTheDialoutGroup)
{
    PinPorts({7});
    const std::string strPty = m_Ptys[0]->slavePath();
    // Mode 0 takes the rights from the owner too, so an ordinary user is refused even on a
    // pseudo-terminal of their own.
    ASSERT_EQ(chmod(strPty.c_str(), 0), 0);
    const std::string strExpected =
        "COM7 (" + strPty + "): permission denied. Add your user to the dialout group and log in again.";

    // An ordinary user is refused directly, so the check runs in this process, on a
    // SerialInterface without a window.
    if (geteuid() != 0)
    {
        SerialInterface serial;
        EXPECT_EQ(serial.EnumerateSerialPorts(false), 0u);
        EXPECT_EQ(Str(DescribeProbeFailures(serial.GetProbeFailures())), strExpected);
        return;
    }

    // The unprivileged child must still read the ports file, or it would
    // fall back to the machine's own ports.
    const std::string strConfigDir = m_Home.path() + "/517Utility";
    // Other users need search permission on both directories and read permission on the file
    // itself to open it.
    ASSERT_EQ(chmod(m_Home.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(strConfigDir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(m_Home.portsFile().c_str(), 0644), 0);

    // Made before fork so that parent and child share it; the child's result comes back as text
    // through this pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // The child leaves only through _exit, so it neither runs the test program's exit handlers
        // nor writes out buffered output that it inherited from the parent.
        close(fds[0]);
        const gid_t nogroup = 65534;
        const uid_t nobody = 65534;
        // The order matters: after setuid the process may no longer change its groups. Clearing
        // the supplementary groups takes away any membership, dialout included, that could still
        // open the device.
        if (setgroups(0, nullptr) != 0 || setgid(nogroup) != 0 || setuid(nobody) != 0)
            _exit(2);
        // Loaded after the privileges are gone, so this tests what the child itself can read.
        if (PortMap::Load().IsAutoDetect())
            _exit(3);   // the ports file was not read: probe nothing
        SerialInterface serial;
        const unsigned n = serial.EnumerateSerialPorts(false);
        // The count goes on the first line and the description after it, so the parent checks both
        // with one comparison.
        const std::string strText =
            std::to_string(n) + "\n" + Str(DescribeProbeFailures(serial.GetProbeFailures()));
        // A partial write counts as a failure and ends in exit code 4, so the parent never
        // compares a shortened text unawares.
        const bool bWritten = write(fds[1], strText.data(), strText.size()) ==
                              static_cast<ssize_t>(strText.size());
        _exit(bWritten ? 0 : 4);
    }
    // The parent has to close its own writing end; while it stays open, read would wait for more
    // and never report the end of the data.
    close(fds[1]);
    std::string strOutput;
    char buffer[512];
    ssize_t got;
    // Collects the text in pieces of up to 512 bytes until read returns 0, which happens once the
    // child has exited, or -1 on an error.
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0)
        strOutput.append(buffer, static_cast<size_t>(got));
    close(fds[0]);
    int iStatus = 0;
    // Waiting comes after the reading, so a child with much to write could not be stuck on a full
    // pipe while the parent waits for it.
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    // The exit code means something only after a normal exit; a child killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(iStatus));
    ASSERT_EQ(WEXITSTATUS(iStatus), 0) << "2: privileges not dropped, 3: ports file unread, 4: pipe";
    EXPECT_EQ(strOutput, "0\n" + strExpected);
}

// The details of the warning, reason by reason.
struct FailureCase
{
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters and digits.
    const char* pszName;
    // Each entry gives the port number, the device path, the step that failed and the system's
    // error number, 0 where there is none.
    std::vector<SerialPortProbeFailure> failures;
    const char* pszText;
};

const char kBusy[] = "in use by another program (ModemManager or brltty may hold it).";
const char kDenied[] = "permission denied. Add your user to the dialout group and log in again.";

class ProbeFailureText : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(ProbeFailureText, GivesReasonAndRemedyPerDeviceOrRun)
{
    // The list is passed in directly, so no port is probed. Different error numbers may share a
    // text: EACCES and EPERM both read as permission denied, EBUSY and EWOULDBLOCK both as in use.
    EXPECT_EQ(Str(DescribeProbeFailures(GetParam().failures)), GetParam().pszText);
}

// In RunsShareALine, COM1 to COM3 share a reason and join. COM4 has another reason. COM6 shares
// that reason but 5 is missing, so it starts a new line. COM7 has EIO, which is not mentioned, and
// so COM6 and COM8 stay apart. An error without a text of its own takes the system's message,
// begun in lower case and closed with a full stop.
const FailureCase kFailureCases[] = {
    {"Nothing", {}, ""},
    {"Denied", {{33, "/dev/a0", SERIAL_ERROR_OPEN_FAILED, EACCES}},
     "COM33 (/dev/a0): permission denied. Add your user to the dialout group and log in again."},
    {"NotPermitted", {{33, "/dev/a0", SERIAL_ERROR_OPEN_FAILED, EPERM}},
     "COM33 (/dev/a0): permission denied. Add your user to the dialout group and log in again."},
    {"BusyAndLocked",
     {{33, "/dev/a0", SERIAL_ERROR_OPEN_FAILED, EBUSY}, {40, "/dev/a7", SERIAL_ERROR_OPEN_FAILED, EWOULDBLOCK}},
     "COM33 (/dev/a0): in use by another program (ModemManager or brltty may hold it).\n"
     "COM40 (/dev/a7): in use by another program (ModemManager or brltty may hold it)."},
    {"NotATerminal", {{7, "/tmp/x", SERIAL_ERROR_OPEN_FAILED, ENOTTY}}, "COM7 (/tmp/x): not a serial port."},
    {"LineRefused", {{7, "/dev/b", SERIAL_ERROR_BAUD_RATE, 0}},
     "COM7 (/dev/b): does not accept 115200 bits per second, 8 data bits, no parity, 1 stop bit."},
    {"OtherErrorAsTheSystemSaysIt", {{7, "/dev/b", SERIAL_ERROR_OPEN_FAILED, ELOOP}},
     "COM7 (/dev/b): too many levels of symbolic links."},
    {"NoHardwareNotMentioned",
     {{1, "/dev/s0", SERIAL_ERROR_OPEN_FAILED, EIO}, {2, "/dev/s1", SERIAL_ERROR_OPEN_FAILED, ENXIO},
      {3, "/dev/s2", SERIAL_ERROR_OPEN_FAILED, ENODEV}, {34, "/dev/a1", SERIAL_ERROR_OPEN_FAILED, EBUSY}},
     "COM34 (/dev/a1): in use by another program (ModemManager or brltty may hold it)."},
    // Consecutive numbers with one reason share a line; a gap or another
    // reason starts a new one.
    {"RunsShareALine",
     {{1, "/dev/s0", SERIAL_ERROR_OPEN_FAILED, EACCES}, {2, "/dev/s1", SERIAL_ERROR_OPEN_FAILED, EACCES},
      {3, "/dev/s2", SERIAL_ERROR_OPEN_FAILED, EACCES}, {4, "/dev/s3", SERIAL_ERROR_OPEN_FAILED, EBUSY},
      {6, "/dev/s5", SERIAL_ERROR_OPEN_FAILED, EBUSY}, {7, "/dev/s6", SERIAL_ERROR_OPEN_FAILED, EIO},
      {8, "/dev/s7", SERIAL_ERROR_OPEN_FAILED, EBUSY}},
     "COM1 to COM3 (/dev/s0 to /dev/s2): permission denied. Add your user to the dialout group and log in again.\n"
     "COM4 (/dev/s3): in use by another program (ModemManager or brltty may hold it).\n"
     "COM6 (/dev/s5): in use by another program (ModemManager or brltty may hold it).\n"
     "COM8 (/dev/s7): in use by another program (ModemManager or brltty may hold it)."},
};

INSTANTIATE_TEST_SUITE_P(SettingsDialog, ProbeFailureText, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             // Names the tests after their rows and not by number, for example
                             // SettingsDialog/ProbeFailureText.GivesReasonAndRemedyPerDeviceOrRun/Denied.
                             return std::string(info.param.pszName);
                         });

// The tooltip's text from a sysfs tree built in a temporary directory the
// way the kernel lays out USB serial adapters.
class SerialDeviceText : public ::testing::Test
{
protected:
    // Each test gets a tree of its own, which TearDown removes even when an ASSERT ended the test
    // early.
    void SetUp() override { m_strRoot = testsupport::MakeTempDir("u517sys"); }
    void TearDown() override { testsupport::RemoveTree(m_strRoot); }

    // Creates a directory with all its parents: "dev/serial/by-id" makes dev, then dev/serial,
    // then dev/serial/by-id.
    void MakeDir(const std::string& strRelative)
    {
        std::string strPath = m_strRoot;
        size_t uiStart = 0;
        while (uiStart <= strRelative.size())
        {
            size_t uiSlash = strRelative.find('/', uiStart);
            // The last part has no slash after it, so its end is the end of the string. uiStart
            // then becomes size + 1, which ends the loop.
            if (uiSlash == std::string::npos)
                uiSlash = strRelative.size();
            strPath += "/" + strRelative.substr(uiStart, uiSlash - uiStart);
            // The result is not checked because a parent often exists already from an earlier
            // call, and mkdir then merely fails with EEXIST.
            mkdir(strPath.c_str(), 0755);
            uiStart = uiSlash + 1;
        }
    }
    // The directory must have been made before, as a stream creates the file but not its path.
    void WriteFile(const std::string& strRelative, const std::string& strText)
    {
        std::ofstream(m_strRoot + "/" + strRelative) << strText;
    }
    // Arguments are in the order of symlink: first what the link says, then where it lies. A
    // relative target is stored as it stands and is resolved from the directory that holds the
    // link.
    void Link(const std::string& strTarget, const std::string& strRelative)
    {
        ASSERT_EQ(symlink(strTarget.c_str(), (m_strRoot + "/" + strRelative).c_str()), 0);
    }
    // A USB device with one interface; the tty sits below the interface
    // (bTtyBelowInterface, as usb-serial drivers place it) or the class link
    // names the interface itself (as cdc-acm does).
    void MakeUsbTty(const std::string& strName, bool bTtyBelowInterface, const char* pszProduct,
                    const char* pszSerial)
    {
        const std::string strUsb = "sys/devices/pci0000:00/usb1/1-2";
        const std::string strInterface = strUsb + "/1-2:1.0";
        MakeDir(strInterface + "/" + strName);
        // idVendor marks the directory as that of a USB device; the search upwards from the tty
        // looks for it. The values end in a newline as in sysfs, and the expected texts show that
        // it must not reach the tooltip.
        WriteFile(strUsb + "/idVendor", "0403\n");
        // A null product or serial leaves the file out altogether, as for an adapter that does not
        // report one.
        if (pszProduct)
            WriteFile(strUsb + "/product", std::string(pszProduct) + "\n");
        if (pszSerial)
            WriteFile(strUsb + "/serial", std::string(pszSerial) + "\n");
        MakeDir("sys/class/tty/" + strName);
        // For ttyUSB7 the link ends in 1-2:1.0/ttyUSB7, two levels below the USB device; for
        // ttyACM3 it ends in 1-2:1.0, one level below. The search upwards has to cope with both.
        const std::string strTarget = bTtyBelowInterface ? strInterface + "/" + strName : strInterface;
        // The link lies in sys/class/tty/<name>, so four steps up lead to the temporary root,
        // where strTarget begins.
        Link("../../../../" + strTarget, "sys/class/tty/" + strName + "/device");
        // An empty plain file stands for the device node. The test must have made dev before it
        // calls MakeUsbTty.
        WriteFile("dev/" + strName, "");
    }
    std::string Describe(const std::string& strDevice)
    {
        // The second argument puts the tree's own sys directory in place of the machine's, so the
        // result does not depend on what is plugged in.
        return Str(DescribeSerialDevice(m_strRoot + "/" + strDevice, m_strRoot + "/sys"));
    }
    std::string Path(const std::string& strRelative) const { return m_strRoot + "/" + strRelative; }

    std::string m_strRoot;
};

TEST_F(SerialDeviceText, UsbSerialAdapterShowsProductAndSerial)
{
    MakeDir("dev");
    MakeUsbTty("ttyUSB7", true, "FT232R USB UART", "A50285BI");
    EXPECT_EQ(Describe("dev/ttyUSB7"), Path("dev/ttyUSB7") + "\nFT232R USB UART, serial A50285BI");
}

TEST_F(SerialDeviceText, ModemClassAdapterThroughAPermanentLink)
{
    // Also creates dev itself, which MakeUsbTty needs.
    MakeDir("dev/serial/by-id");
    MakeUsbTty("ttyACM3", false, "517 Service Cable", nullptr);
    // Two steps up from dev/serial/by-id is dev, so the link leads to dev/ttyACM3.
    Link("../../ttyACM3", "dev/serial/by-id/usb-517-if00");
    // The path as given comes first, with the device it leads to in brackets. Only ttyACM3 has a
    // class entry, so the product is found through the resolved name and not the link's.
    EXPECT_EQ(Describe("dev/serial/by-id/usb-517-if00"),
              Path("dev/serial/by-id/usb-517-if00") + " (" + Path("dev/ttyACM3") + ")\n517 Service Cable");
}

TEST_F(SerialDeviceText, SerialWithoutProductName)
{
    MakeDir("dev");
    MakeUsbTty("ttyUSB0", true, nullptr, "XY12");
    // With no product name the serial stands alone, without a comma before it.
    EXPECT_EQ(Describe("dev/ttyUSB0"), Path("dev/ttyUSB0") + "\nserial XY12");
}

TEST_F(SerialDeviceText, NonUsbOrUnknownDeviceGivesThePathOnly)
{
    MakeDir("dev");
    WriteFile("dev/ttyS4", "");
    // A built-in port: its device is no USB device (no idVendor upwards).
    MakeDir("sys/devices/platform/serial8250/tty/ttyS4");
    MakeDir("sys/class/tty/ttyS4");
    // Three steps up from sys/class/tty/ttyS4 is sys. The link can be followed, so this case
    // covers a search that finds no USB device and not a broken link.
    Link("../../../devices/platform/serial8250/tty/ttyS4", "sys/class/tty/ttyS4/device");
    EXPECT_EQ(Describe("dev/ttyS4"), Path("dev/ttyS4"));
    // No sysfs entry at all, and a device file that does not exist.
    WriteFile("dev/pts9", "");
    // The file exists but there is no class entry for it; dev/gone on the next line lacks even the
    // file. Both must give the path unchanged, not an error.
    EXPECT_EQ(Describe("dev/pts9"), Path("dev/pts9"));
    EXPECT_EQ(Describe("dev/gone"), Path("dev/gone"));
    EXPECT_EQ(Str(DescribeSerialDevice("")), "");
}

} // namespace
