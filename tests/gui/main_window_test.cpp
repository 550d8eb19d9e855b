// The main window at start-up and when it closes: ports found through pinned
// pseudo-terminals, the saved port restored or reported as gone, the fixed
// window with its labels, menus and status bar, and the close sequence.
#include "main_window_fixture.h"

#include "app/product_info.h"

#include <wx/accel.h>
#include <wx/app.h>
#include <wx/filesys.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

using guitest::Str;

namespace {

// Empty rather than null, since the test reads the first character of the expected message without
// a null check.
const char kNoMessage[] = "";

// One start-up situation and its expected outcome. For the settings file, nullptr and "" are
// different cases: the first leaves no file at all, the second writes an empty one.
struct StartCase
{
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // characters googletest accepts there.
    const char* pszName;
    // COM numbers to pin, not necessarily in ascending order.
    std::vector<unsigned> ports;
    const char* pszSettings;     // settings file content; nullptr: no file
    // Set this only with a null pszSettings: a settings file already written under that name would
    // make mkdir() fail.
    bool bSettingsIsDirectory;   // a directory where the file should be: unreadable
    const char* pszMessage;      // the one message box expected, or kNoMessage
    const char* pszSelected;     // selected port afterwards, "" for none
};

// In the rows with 2, 12 and 3, COM2 has to come first, although a plain text sort would put COM12
// ahead of it. In SavedPortGone the file names COM7 while only 2 and 3 are pinned, so the message
// names COM7 and the selection falls to COM2.
const StartCase kStartCases[] = {
    {"NoPortsFirstRun", {}, nullptr, false, kNoMessage, ""},
    {"FirstSortedPortSelected", {2, 12, 3}, nullptr, false, kNoMessage, "COM2"},
    {"EmptyFileGivesDefaults", {2, 3}, "", false, kNoMessage, "COM2"},
    {"SavedPortPresent", {2, 12, 3}, "SerialPort=COM12\n", false, kNoMessage, "COM12"},
    {"SavedPortGone", {2, 3}, "Version=1.0\nSerialPort=COM7\n", false,
     "The previously selected serial port (COM7) is not available.\nSwitching to COM2.", "COM2"},
    {"SavedPortGoneAndNoPorts", {}, "SerialPort=COM7\n", false,
     "The previously selected serial port (COM7) is not available.\n"
     "No other serial ports are available.",
     ""},
    {"SavedNameComparedCaseSensitively", {3}, "SerialPort=com3\n", false,
     "The previously selected serial port (com3) is not available.\nSwitching to COM3.", "COM3"},
    {"EmptySavedPort", {2}, "SerialPort=\n", false,
     "The previously selected serial port () is not available.\nSwitching to COM2.", "COM2"},
    {"GarbageLinesIgnored", {2, 3}, "\x01\x02garbage\n[unclosed\nSerialPort=COM3\n", false,
     kNoMessage, "COM3"},
    {"UnreadableFileGivesDefaults", {2}, nullptr, true, kNoMessage, "COM2"},
};

class StartUp : public MainWindowFixture, public ::testing::WithParamInterface<StartCase>
{
};

// Sets up ports and settings, opens the window once, then compares the message box, the selection,
// the status bar and the menus with the row. The order matters: whatever start-up reads or asks
// must be in place before OpenWindow().
TEST_P(StartUp, SelectsRestoresOrReportsThePortAndEnablesCommands)
{
    const StartCase& c = GetParam();
    // Called for an empty list too, so that the rows without ports also run on a pinned, empty set
    // instead of whatever the machine has.
    PinPorts(c.ports);
    if (c.pszSettings != nullptr)
        WriteSettings(c.pszSettings);
    if (c.bSettingsIsDirectory)
    {
        // Fatal on failure, because without the directory the row would only repeat the case of a
        // missing file.
        ASSERT_EQ(mkdir(m_Home.configFile().c_str(), 0700), 0);
    }
    // The answer is queued before the window opens, since the message box comes up inside
    // OpenWindow() and has to be answered there.
    const bool bMessage = c.pszMessage[0] != '\0';
    if (bMessage)
        m_Dialogs.Expect(wxID_OK);

    wx517UtilityFrame& frame = OpenWindow();

    if (bMessage)
    {
        // Must stop the test when it fails, as the next line takes element 0.
        ASSERT_EQ(m_Dialogs.Dialogs().size(), 1u);
        const guitest::ShownDialog& d = m_Dialogs.Dialogs()[0];
        EXPECT_EQ(d.strClass, "wxMessageDialog");
        EXPECT_EQ(Str(d.strTitle), "Message");
        EXPECT_EQ(Str(d.strMessage), c.pszMessage);
        // The mask keeps only the button bits, so the comparison fails if Cancel or Yes/No is
        // offered next to OK, while icon and placement flags do not matter.
        EXPECT_EQ(d.lStyle & (wxOK | wxCANCEL | wxYES_NO), wxOK);
        EXPECT_TRUE(d.lStyle & wxCENTRE);
    }
    else
    {
        EXPECT_TRUE(m_Dialogs.Dialogs().empty());
    }

    // Read and Upload are expected to be enabled exactly when a port is selected; the Serial Port
    // command must stay available in either case.
    const bool bSelected = c.pszSelected[0] != '\0';
    EXPECT_EQ(Str(frame.GetSerialInterface().GetSelectedSerialPortName()), c.pszSelected);
    EXPECT_EQ(Str(frame.GetStatusBar()->GetStatusText(1)), c.pszSelected);
    wxMenuBar* pMenuBar = frame.GetMenuBar();
    EXPECT_EQ(pMenuBar->IsEnabled(wx517UtilityFrame::ID_MENU_READ), bSelected);
    EXPECT_EQ(pMenuBar->IsEnabled(wx517UtilityFrame::ID_MENU_UPLOAD), bSelected);
    EXPECT_TRUE(pMenuBar->IsEnabled(wx517UtilityFrame::ID_MENU_SERIAL_PORT));
    // Opening the window fills in neither value, even when a port has been selected.
    EXPECT_EQ(Str(frame.GetVersionText()->GetLabel()), "");
    EXPECT_EQ(Str(frame.GetSerialNumberText()->GetLabel()), "");
}

// The prefix and the row's name frame the test name, as in
// MainWindow/StartUp.<test>/SavedPortGone, which lets a single row be run with a filter.
INSTANTIATE_TEST_SUITE_P(MainWindow, StartUp, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                             return std::string(info.param.pszName);
                         });

class MainWindow : public MainWindowFixture
{
};

// Checks the window from the outside in: frame, icons, panel, sizers, labels, status bar. No
// settings are written, so nothing here depends on a saved port.
TEST_F(MainWindow, IsAFixedWindowOf400By150WithItsIconLabelsAndStatusBar)
{
    wx517UtilityFrame& frame = OpenWindow();

    EXPECT_EQ(Str(frame.GetTitle()), "517 Utility");
    EXPECT_EQ(Str(frame.GetName()), "wxID_ANY");
    // The client area is compared, not the whole window, whose size also includes the decorations
    // of the window manager.
    EXPECT_EQ(frame.GetClientSize(), wxSize(400, 150));
    const long lStyle = frame.GetWindowStyleFlag();
    EXPECT_EQ(lStyle & (wxRESIZE_BORDER | wxMAXIMIZE_BOX), 0);
    EXPECT_EQ(lStyle & (wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX),
              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX);
    // Pinned: the window manager is told that the window has one size only.
    EXPECT_EQ(frame.GetMinSize(), frame.GetSize());
    EXPECT_EQ(frame.GetMaxSize(), frame.GetSize());

    const wxIconBundle& icons = frame.GetIcons();
    EXPECT_EQ(icons.GetIconCount(), 7u);
    for (int iSize : {16, 24, 32, 48, 64, 128, 256})
    {
        // FALLBACK_NONE makes a missing size come back as an invalid icon; with a fallback,
        // another size could stand in for it and hide the gap.
        const wxIcon icon = icons.GetIcon(wxSize(iSize, iSize), wxIconBundle::FALLBACK_NONE);
        EXPECT_TRUE(icon.IsOk()) << iSize;
    }

    // The panel fills the client area and centres the grid of labels.
    wxWindow* pPanel = frame.FindWindow(wx517UtilityFrame::ID_PANEL1);
    ASSERT_NE(pPanel, nullptr);
    EXPECT_EQ(Str(pPanel->GetName()), "ID_PANEL1");
    EXPECT_EQ(pPanel->GetSize(), frame.GetClientSize());
    // The sizers are nested three deep: the outer one holds a single item, that item's sizer holds
    // the grid, and the grid holds the labels. Each level is asserted before it is dereferenced.
    wxSizer* pOuter = pPanel->GetSizer();
    ASSERT_NE(pOuter, nullptr);
    ASSERT_EQ(pOuter->GetItemCount(), 1u);
    // The cast is needed because a literal 0 could also mean a null window or sizer pointer, which
    // makes the GetItem() overloads ambiguous.
    wxSizer* pInner = pOuter->GetItem(size_t(0))->GetSizer();
    ASSERT_NE(pInner, nullptr);
    wxSizer* pGrid = pInner->GetItem(size_t(0))->GetSizer();
    ASSERT_NE(pGrid, nullptr);
    ASSERT_EQ(pGrid->GetItemCount(), 4u);
    const wxRect grid(pGrid->GetPosition(), pGrid->GetSize());
    const wxSize panel = pPanel->GetClientSize();
    // GetRight() is the last column inside the rectangle, hence the extra 1. A grid 100 wide at
    // 150 in a panel of 400 ends at 249, leaving 400 - 249 - 1 = 150 on the right. One pixel of
    // difference is allowed for an odd remainder: a width of 101 leaves 299, split into 149 and
    // 150.
    EXPECT_LE(std::abs(grid.GetLeft() - (panel.x - grid.GetRight() - 1)), 1) << "not centred across";
    EXPECT_LE(std::abs(grid.GetTop() - (panel.y - grid.GetBottom() - 1)), 1) << "not centred down";

    // Caption and value, row by row; the values are never the placeholder.
    const struct
    {
        // wxID_ANY marks a caption, whose id is not compared.
        long lId;
        const char* pszName;
        const char* pszText;
    } kLabels[] = {
        {wxID_ANY, "wxID_ANY", "Version"},
        {wx517UtilityFrame::ID_STATICTEXT2, "ID_STATICTEXT2", ""},
        {wxID_ANY, "wxID_ANY", "Serial Number"},
        {wx517UtilityFrame::ID_SERIALNUMBER, "ID_SERIALNUMBER", ""},
    };
    for (size_t i = 0; i < 4; ++i)
    {
        wxWindow* pLabel = pGrid->GetItem(i)->GetWindow();
        // The cast gives null both for a window of another class and for a grid item that holds no
        // window, so the lines below can use the pointer.
        ASSERT_NE(dynamic_cast<wxStaticText*>(pLabel), nullptr) << i;
        EXPECT_EQ(pLabel->GetParent(), pPanel);
        // A control created with wxID_ANY is given a generated id, so captions are recognised by
        // name and text alone.
        if (kLabels[i].lId != wxID_ANY)
        {
            EXPECT_EQ(pLabel->GetId(), kLabels[i].lId) << i;
        }
        EXPECT_EQ(Str(pLabel->GetName()), kLabels[i].pszName) << i;
        EXPECT_EQ(Str(pLabel->GetLabel()), kLabels[i].pszText) << i;
    }
    EXPECT_EQ(pGrid->GetItem(size_t(1))->GetWindow(), frame.GetVersionText());
    EXPECT_EQ(pGrid->GetItem(size_t(3))->GetWindow(), frame.GetSerialNumberText());

    wxStatusBar* pStatus = frame.GetStatusBar();
    ASSERT_NE(pStatus, nullptr);
    EXPECT_EQ(pStatus->GetId(), wx517UtilityFrame::ID_STATUSBAR1);
    EXPECT_EQ(Str(pStatus->GetName()), "ID_STATUSBAR1");
    EXPECT_FALSE(pStatus->HasFlag(wxSTB_SIZEGRIP));
    ASSERT_EQ(pStatus->GetFieldsCount(), 2);
    // A negative width is a proportion: field 0 takes whatever the 80 pixels of field 1 leave
    // over.
    EXPECT_EQ(pStatus->GetStatusWidth(0), -1);
    EXPECT_EQ(pStatus->GetStatusWidth(1), 80);
    EXPECT_EQ(pStatus->GetStatusStyle(0), wxSB_NORMAL);
    EXPECT_EQ(pStatus->GetStatusStyle(1), wxSB_NORMAL);
    EXPECT_EQ(frame.GetStatusBarPane(), 0) << "menu help goes to field 0";

    // Firmware archives can be opened by location.
    EXPECT_TRUE(wxFileSystem::HasHandlerForPath("/tmp/firmware.zip#zip:firmware.hex"));
}

// Walks one flat table against the four menus, checking position, id, kind, label, help and
// accelerator of each entry, then makes sure that no menu holds more than the table lists.
TEST_F(MainWindow, MenusHoldTheCommandsWithTheirHelpAndAccelerators)
{
    wx517UtilityFrame& frame = OpenWindow();
    wxMenuBar* pMenuBar = frame.GetMenuBar();
    ASSERT_NE(pMenuBar, nullptr);

    const char* const kTitles[] = {"&File", "&Device", "&Settings", "Help"};
    ASSERT_EQ(pMenuBar->GetMenuCount(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(Str(pMenuBar->GetMenuLabel(i)), kTitles[i]);

    // Kept in a named variable because the table below stores only its c_str() pointer, which must
    // stay valid until the loop is done.
    const std::string strVisit = "Visit www.ulvenor.example";
    const struct
    {
        size_t uiMenu;
        long lId;            // wxID_SEPARATOR for the separator
        const char* pszLabel;
        const char* pszHelp;
        int iAccelFlags;     // -1: no accelerator
        int iAccelKey;
    } kItems[] = {
        {0, wx517UtilityFrame::ID_MENU_QUIT, "Quit", "Quit the application", wxACCEL_ALT, WXK_F4},
        {1, wx517UtilityFrame::ID_MENU_READ, "Read", "Read Device Information", -1, 0},
        {1, wx517UtilityFrame::ID_MENU_UPLOAD, "Upload Firmware", "Upload Firmware", -1, 0},
        {2, wx517UtilityFrame::ID_MENU_SERIAL_PORT, "Serial Port", "Serial Port Settings", -1, 0},
        {3, wx517UtilityFrame::ID_MENU_MANUAL, "Manual", "View the 517 User Manual", -1, 0},
        {3, wx517UtilityFrame::ID_MENU_WEBSITE, "Website", strVisit.c_str(), -1, 0},
        {3, wxID_SEPARATOR, "", "", -1, 0},
        {3, wx517UtilityFrame::ID_MENU_ABOUT, "About", "Show info about this application",
         wxACCEL_NORMAL, WXK_F1},
    };
    // The next position to check in each menu. Rows of one menu must therefore stand in menu
    // order: Read takes position 0 of menu 1 and Upload Firmware position 1. At the end the counts
    // are 1, 2, 1 and 4.
    size_t aNext[4] = {0, 0, 0, 0};
    for (const auto& item : kItems)
    {
        wxMenu* pMenu = pMenuBar->GetMenu(item.uiMenu);
        const size_t uiPos = aNext[item.uiMenu]++;
        ASSERT_LT(uiPos, pMenu->GetMenuItemCount()) << item.pszLabel;
        const wxMenuItem* pItem = pMenu->FindItemByPosition(uiPos);
        SCOPED_TRACE(std::string("menu item ") + item.pszLabel);
        if (item.lId == wxID_SEPARATOR)
        {
            EXPECT_TRUE(pItem->IsSeparator());
            // The separator has already used up its position, so About is still looked up at
            // position 3.
            continue;
        }
        EXPECT_EQ(pItem->GetId(), item.lId);
        EXPECT_EQ(pItem->GetKind(), wxITEM_NORMAL);
        // GetItemLabelText() drops mnemonics and the accelerator part, which is why the table
        // holds plain text here but "&" in the menu titles.
        EXPECT_EQ(Str(pItem->GetItemLabelText()), item.pszLabel);
        EXPECT_EQ(Str(pItem->GetHelp()), item.pszHelp);
        // GetAccel() returns a new object that the caller must delete, or null when the item has
        // no accelerator.
        std::unique_ptr<wxAcceleratorEntry> accel(pItem->GetAccel());
        if (item.iAccelFlags < 0)
        {
            EXPECT_FALSE(accel);
        }
        else
        {
            ASSERT_TRUE(accel);
            EXPECT_EQ(accel->GetFlags(), item.iAccelFlags);
            EXPECT_EQ(accel->GetKeyCode(), item.iAccelKey);
        }
    }
    // The loop above notices missing entries only; this catches extra ones at the end of a menu.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(pMenuBar->GetMenu(i)->GetMenuItemCount(), aNext[i]) << "menu " << i;
    EXPECT_EQ(frame.GetDeviceMenu(), pMenuBar->GetMenu(1));
}

// EnableDeviceMenuItems(true) is a request, not a command: the items go on only while the selected
// port is also in the current list.
TEST_F(MainWindow, DeviceCommandsNeedASelectedPortThatIsStillListed)
{
    PinPorts({4});
    wx517UtilityFrame& frame = OpenWindow();
    wxMenuBar* pMenuBar = frame.GetMenuBar();
    // Returns the state of Read after checking that Upload agrees with it and that Serial Port is
    // still on, so each call below covers all three commands.
    auto deviceEnabled = [&] {
        const bool bRead = pMenuBar->IsEnabled(wx517UtilityFrame::ID_MENU_READ);
        EXPECT_EQ(pMenuBar->IsEnabled(wx517UtilityFrame::ID_MENU_UPLOAD), bRead);
        EXPECT_TRUE(pMenuBar->IsEnabled(wx517UtilityFrame::ID_MENU_SERIAL_PORT));
        return bRead;
    };

    ASSERT_TRUE(deviceEnabled());
    frame.EnableDeviceMenuItems(false);
    EXPECT_FALSE(deviceEnabled());
    frame.EnableDeviceMenuItems(true);
    EXPECT_TRUE(deviceEnabled());

    // The port disappears; a new enumeration keeps the selection, which is
    // then no longer in the list.
    m_Home.pin({});
    // The return value is the number of ports found. The list is now empty while COM4 remains
    // selected, the one combination in which enabling must have no effect.
    EXPECT_EQ(frame.GetSerialInterface().EnumerateSerialPorts(false), 0u);
    EXPECT_EQ(Str(frame.GetSerialInterface().GetSelectedSerialPortName()), "COM4");
    frame.EnableDeviceMenuItems(true);
    EXPECT_FALSE(deviceEnabled());
}

// Follows the width of field 1 through a normal name, a wide one, a short one and a blank, always
// comparing with text measured in the font then in use.
TEST_F(MainWindow, PortFieldGrowsForALongNameAndNeverShrinks)
{
    PinPorts({2, 12});
    wx517UtilityFrame& frame = OpenWindow();
    wxStatusBar* pStatus = frame.GetStatusBar();
    SerialInterface& serial = frame.GetSerialInterface();
    const wxFont normalFont = pStatus->GetFont();

    // The field is the text plus 10 pixels, but at least 80: a name 35 wide would give 45 and so
    // 80, one 95 wide would give 105.
    const int iNormal = std::max(80, pStatus->GetTextExtent("COM2").GetWidth() + 10);
    EXPECT_EQ(pStatus->GetStatusWidth(1), iNormal);

    // A large font makes the name wider than the field.
    pStatus->SetFont(wxFont(wxFontInfo(40)));
    ASSERT_TRUE(serial.SelectSerialPortByName("COM12"));
    const int iWide = pStatus->GetTextExtent("COM12").GetWidth() + 10;
    // Guards the test itself: if the large font did not exceed the present width, the growth
    // checked below would prove nothing.
    ASSERT_GT(iWide, iNormal);
    // With false the selected port's name is shown; with true, as further down, the field is
    // blanked but keeps its width.
    frame.ShowSerialPortStatus(false);
    EXPECT_EQ(Str(pStatus->GetStatusText(1)), "COM12");
    EXPECT_EQ(pStatus->GetStatusWidth(0), -1);
    EXPECT_EQ(pStatus->GetStatusWidth(1), iWide);

    // A shorter name later leaves the field as wide as it became.
    pStatus->SetFont(normalFont);
    ASSERT_TRUE(serial.SelectSerialPortByName("COM2"));
    frame.ShowSerialPortStatus(false);
    EXPECT_EQ(Str(pStatus->GetStatusText(1)), "COM2");
    EXPECT_EQ(pStatus->GetStatusWidth(1), iWide);

    frame.ShowSerialPortStatus(true);
    EXPECT_EQ(Str(pStatus->GetStatusText(1)), "");
    EXPECT_EQ(pStatus->GetStatusWidth(1), iWide);
}

// Every way of closing ends in the same sequence: the settings are written
// once and the window is destroyed, without a veto.
enum class CloseBy
{
    QuitCommand,
    CloseRequest,
    ForcedClose,
};

class Closing : public MainWindowFixture, public ::testing::WithParamInterface<CloseBy>
{
};

// Runs once for each way of closing. COM3 is both saved and pinned, so start-up raises no message
// and the list of dialogs must still be empty at the end.
TEST_P(Closing, SavesTheSettingsOnceAndDestroysTheWindow)
{
    PinPorts({2, 3});
    WriteSettings("SerialPort=COM3\n");
    wx517UtilityFrame& frame = OpenWindow();

    switch (GetParam())
    {
    case CloseBy::QuitCommand:
    {
        // The menu event is built by hand and processed synchronously, so the close sequence has
        // run by the time ProcessEvent() returns.
        wxCommandEvent quit(wxEVT_MENU, wx517UtilityFrame::ID_MENU_QUIT);
        quit.SetEventObject(&frame);
        frame.GetEventHandler()->ProcessEvent(quit);
        break;
    }
    case CloseBy::CloseRequest:
        EXPECT_TRUE(frame.Close(false)) << "the close request was vetoed";
        break;
    case CloseBy::ForcedClose:
        EXPECT_TRUE(frame.Close(true));
        break;
    }
    // Destroy() on a top-level window only schedules the deletion. No events have been pumped
    // since, so the reference to the frame is still valid for the checks and for the second
    // Close() below.
    ASSERT_TRUE(m_Frame) << "the window must live until idle time";
    EXPECT_TRUE(wxTheApp->IsScheduledForDestruction(&frame)) << "Destroy() was not called";

    // The whole map is compared, so a stray key at the root fails too. Version was not in the file
    // written above; saving adds it.
    const std::map<std::string, std::string> expected = {{"Version", "1.0"}, {"SerialPort", "COM3"}};
    EXPECT_EQ(StoredSettings(), expected);

    // A second request (the system's, after Quit) must not write again.
    const std::string strMarker = "SerialPort=COM9\n";
    // The marker names a port that is not the selected one. Another save would put COM3 and
    // Version back, so an unchanged text shows that none took place.
    WriteSettings(strMarker);
    frame.Close(false);
    // The scheduled deletion happens while events are pumped; the weak reference then turns null,
    // and the frame reference must not be used any more.
    guitest::PumpEvents();
    EXPECT_FALSE(m_Frame) << "the window was not destroyed";
    EXPECT_EQ(SettingsText(), strMarker);
    EXPECT_TRUE(m_Dialogs.Dialogs().empty());
}

INSTANTIATE_TEST_SUITE_P(MainWindow, Closing,
                         ::testing::Values(CloseBy::QuitCommand, CloseBy::CloseRequest,
                                           CloseBy::ForcedClose),
                         [](const ::testing::TestParamInfo<CloseBy>& info) {
                             switch (info.param)
                             {
                             case CloseBy::QuitCommand: return "QuitCommand";
                             case CloseBy::CloseRequest: return "CloseRequest";
                             case CloseBy::ForcedClose: return "ForcedClose";
                             }
                             // Reached by none of the three enumerators; it gives the lambda a
                             // return value on the path after the switch.
                             return "";
                         });

} // namespace
