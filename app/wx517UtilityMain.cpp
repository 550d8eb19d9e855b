// The main window: construction (layout, menus, status bar, start-up state),
// the helpers that keep menus, status bar and value labels in step with the
// state, and the close sequence.
#include "app/wx517UtilityMain.h"

#include "common/config_store.h"
#include "app/product_info.h"
#include "SerialInterface/port_watch.h"
#include "SerialInterface/serial_port_settings.h"
#include "common/timing_trace.h"
#include "resources/app_icon.h"

#include <wx/app.h>
#include <wx/fileconf.h>
#include <wx/filesys.h>
#include <wx/fs_arc.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/uri.h>

#include <algorithm>

// Identifiers are drawn once, at static initialisation, in this order.
const long wx517UtilityFrame::ID_STATICTEXT2 = wxNewId();
const long wx517UtilityFrame::ID_SERIALNUMBER = wxNewId();
const long wx517UtilityFrame::ID_PANEL1 = wxNewId();
const long wx517UtilityFrame::ID_MENU_QUIT = wxNewId();
const long wx517UtilityFrame::ID_MENU_READ = wxNewId();
const long wx517UtilityFrame::ID_MENU_UPLOAD = wxNewId();
const long wx517UtilityFrame::ID_MENU_SERIAL_PORT = wxNewId();
const long wx517UtilityFrame::ID_MENU_MANUAL = wxNewId();
const long wx517UtilityFrame::ID_MENU_WEBSITE = wxNewId();
const long wx517UtilityFrame::ID_MENU_ABOUT = wxNewId();
const long wx517UtilityFrame::ID_STATUSBAR1 = wxNewId();
// The worker's events carry a number from the event-type counter, so that it
// can never collide with a window or menu identifier above.
const int wx517UtilityFrame::ID_DEVICE_THREAD = wxNewEventType();
const int wx517UtilityFrame::ID_PORTS_CHANGED = wxNewEventType();

wxBEGIN_EVENT_TABLE(wx517UtilityFrame, wxFrame)
    EVT_CLOSE(wx517UtilityFrame::OnClose)
    EVT_THREAD(ID_DEVICE_THREAD, wx517UtilityFrame::OnThreadEvent)
    EVT_THREAD(ID_PORTS_CHANGED, wx517UtilityFrame::OnPortsChanged)
wxEND_EVENT_TABLE()

namespace {

const int kStatusPortFieldWidth = 80;

// "Visit www.ulvenor.example": the help text names the host, not the URL.
wxString WebsiteHelpText()
{
    return _("Visit ") + wxURI(kWebsiteUrl).GetServer();
}

} // namespace

wx517UtilityFrame::wx517UtilityFrame(wxWindow* parent, wxWindowID)
    : wxThreadHelper(wxTHREAD_JOINABLE),
      m_pConfig(nullptr),
      m_DeviceInfo(),
      m_pProgressDialog(nullptr),
      m_ucOperation(OPERATION_NONE),
      m_pBoxSizerInner(nullptr),
      m_pSerialNumberText(nullptr),
      m_pPanel(nullptr),
      m_pStatusBar(nullptr),
      m_pFileMenu(nullptr),
      m_pVersionText(nullptr),
      m_pGridSizer(nullptr),
      m_pSettingsMenu(nullptr),
      m_pSerialPortMenuItem(nullptr),
      m_pUploadMenuItem(nullptr),
      m_pDeviceMenu(nullptr),
      m_pMenuBar(nullptr),
      m_pWebsiteMenuItem(nullptr),
      m_pManualMenuItem(nullptr),
      m_pReadMenuItem(nullptr),
      m_pHelpMenu(nullptr),
      m_pBoxSizerOuter(nullptr)
{
    // The store's application name is the title without spaces: 517Utility.
    wxString strAppName(kAppTitle);
    strAppName.Replace(" ", "");
    m_pConfig = CreateSettingsStore(strAppName, kVendorName);

    m_ucOperation = OPERATION_NONE;
    m_pProgressDialog = nullptr;
    m_DeviceInfo = DeviceInfo();
    ClearFirmwareImage();
    m_strFirmwarePath.clear();
    m_strFirmwareName.clear();

    // A fixed-size window: no resize border, no maximise box.
    Create(parent, wxID_ANY, _(kAppTitle), wxDefaultPosition, wxDefaultSize,
           wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX, "wxID_ANY");
    SetClientSize(wxSize(400, 150));
    SetIcons(GetAppIconBundle());

    // Panel and labels: a two-column grid of caption and value, centred in
    // the panel. A flag that has no effect in a box sizer's own direction is
    // left out (the toolkit asserts on it): the inner, vertical sizer centres
    // the grid horizontally, the outer, horizontal one centres it vertically.
    m_pPanel = new wxPanel(this, ID_PANEL1, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL,
                           "ID_PANEL1");
    m_pBoxSizerOuter = new wxBoxSizer(wxHORIZONTAL);
    m_pBoxSizerInner = new wxBoxSizer(wxVERTICAL);
    m_pGridSizer = new wxGridSizer(0, 2, 0, 0);
    wxStaticText* pVersionCaption = new wxStaticText(m_pPanel, wxID_ANY, _("Version"),
                                                     wxDefaultPosition, wxDefaultSize, 0, "wxID_ANY");
    m_pGridSizer->Add(pVersionCaption, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    m_pVersionText = new wxStaticText(m_pPanel, ID_STATICTEXT2, _("Label"), wxDefaultPosition,
                                      wxDefaultSize, 0, "ID_STATICTEXT2");
    m_pGridSizer->Add(m_pVersionText, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    wxStaticText* pSerialNumberCaption = new wxStaticText(m_pPanel, wxID_ANY, _("Serial Number"),
                                                          wxDefaultPosition, wxDefaultSize, 0,
                                                          "wxID_ANY");
    m_pGridSizer->Add(pSerialNumberCaption, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    m_pSerialNumberText = new wxStaticText(m_pPanel, ID_SERIALNUMBER, _("Label"), wxDefaultPosition,
                                           wxDefaultSize, 0, "ID_SERIALNUMBER");
    m_pGridSizer->Add(m_pSerialNumberText, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    m_pBoxSizerInner->Add(m_pGridSizer, 1, wxALL | wxALIGN_CENTER_HORIZONTAL, 20);
    m_pBoxSizerOuter->Add(m_pBoxSizerInner, 1, wxALL | wxALIGN_CENTER_VERTICAL, 0);
    m_pPanel->SetSizer(m_pBoxSizerOuter);
    m_pBoxSizerOuter->Fit(m_pPanel);
    m_pBoxSizerOuter->SetSizeHints(m_pPanel);

    // Menus.
    m_pMenuBar = new wxMenuBar();
    m_pFileMenu = new wxMenu();
    wxMenuItem* pQuitItem = new wxMenuItem(m_pFileMenu, ID_MENU_QUIT, _("Quit\tAlt-F4"),
                                           _("Quit the application"), wxITEM_NORMAL);
    m_pFileMenu->Append(pQuitItem);
    m_pMenuBar->Append(m_pFileMenu, _("&File"));

    m_pDeviceMenu = new wxMenu();
    m_pReadMenuItem = new wxMenuItem(m_pDeviceMenu, ID_MENU_READ, _("Read"),
                                     _("Read Device Information"), wxITEM_NORMAL);
    m_pDeviceMenu->Append(m_pReadMenuItem);
    m_pUploadMenuItem = new wxMenuItem(m_pDeviceMenu, ID_MENU_UPLOAD, _("Upload Firmware"),
                                       _("Upload Firmware"), wxITEM_NORMAL);
    m_pDeviceMenu->Append(m_pUploadMenuItem);
    m_pMenuBar->Append(m_pDeviceMenu, _("&Device"));

    m_pSettingsMenu = new wxMenu();
    m_pSerialPortMenuItem = new wxMenuItem(m_pSettingsMenu, ID_MENU_SERIAL_PORT, _("Serial Port"),
                                           _("Serial Port Settings"), wxITEM_NORMAL);
    m_pSettingsMenu->Append(m_pSerialPortMenuItem);
    m_pMenuBar->Append(m_pSettingsMenu, _("&Settings"));

    m_pHelpMenu = new wxMenu();
    m_pManualMenuItem = new wxMenuItem(m_pHelpMenu, ID_MENU_MANUAL, _("Manual"),
                                       _("View the 517 User Manual"), wxITEM_NORMAL);
    m_pHelpMenu->Append(m_pManualMenuItem);
    m_pWebsiteMenuItem = new wxMenuItem(m_pHelpMenu, ID_MENU_WEBSITE, _("Website"),
                                        WebsiteHelpText(), wxITEM_NORMAL);
    m_pHelpMenu->Append(m_pWebsiteMenuItem);
    m_pHelpMenu->AppendSeparator();
    wxMenuItem* pAboutItem = new wxMenuItem(m_pHelpMenu, ID_MENU_ABOUT, _("About\tF1"),
                                            _("Show info about this application"), wxITEM_NORMAL);
    m_pHelpMenu->Append(pAboutItem);
    m_pMenuBar->Append(m_pHelpMenu, _("Help"));
    SetMenuBar(m_pMenuBar);

    // Status bar: field 0 takes the menu help strings, field 1 the port.
    m_pStatusBar = new wxStatusBar(this, ID_STATUSBAR1, 0, "ID_STATUSBAR1");
    const int aiWidths[2] = {-1, kStatusPortFieldWidth};
    const int aiStyles[2] = {wxSB_NORMAL, wxSB_NORMAL};
    m_pStatusBar->SetFieldsCount(2, aiWidths);
    m_pStatusBar->SetStatusStyles(2, aiStyles);
    SetStatusBar(m_pStatusBar);

    FixWindowSize();
    Centre(wxBOTH);

    Connect(ID_MENU_QUIT, wxEVT_COMMAND_MENU_SELECTED,
            wxCommandEventHandler(wx517UtilityFrame::OnQuit));
    Connect(ID_MENU_READ, wxEVT_COMMAND_MENU_SELECTED,
            wxCommandEventHandler(wx517UtilityFrame::OnDeviceOperation));
    Connect(ID_MENU_UPLOAD, wxEVT_COMMAND_MENU_SELECTED,
            wxCommandEventHandler(wx517UtilityFrame::OnDeviceOperation));
    Connect(ID_MENU_SERIAL_PORT, wxEVT_COMMAND_MENU_SELECTED,
            wxCommandEventHandler(wx517UtilityFrame::OnSerialPortSettings));
    Connect(ID_MENU_MANUAL, wxEVT_COMMAND_MENU_SELECTED,
            wxCommandEventHandler(wx517UtilityFrame::OnManual));
    Connect(ID_MENU_WEBSITE, wxEVT_COMMAND_MENU_SELECTED,
            wxCommandEventHandler(wx517UtilityFrame::OnWebsite));
    Connect(ID_MENU_ABOUT, wxEVT_COMMAND_MENU_SELECTED,
            wxCommandEventHandler(wx517UtilityFrame::OnAbout));

    m_pVersionText->SetLabel(wxEmptyString);
    m_pSerialNumberText->SetLabel(wxEmptyString);

    const unsigned uiPorts = m_SerialInterface.EnumerateSerialPorts(true);
    LoadSettings();
    ShowSerialPortStatus(uiPorts == 0);
    EnableDeviceMenuItems(true);
    ClearDeviceInfoDisplay();

    // From here on the list follows adapters as they come and go. The
    // watcher's thread only posts an event: the window owns the widgets and
    // the port object. It names the event handler's own QueueEvent: a
    // virtual call would read the object's type while a derived window is
    // still being built (or already being torn down) on the GUI thread. A
    // change between the enumeration above and the start of the watcher is
    // caught by one update at once.
    m_pPortWatcher = std::make_unique<PortWatcher>(
        [this] { wxEvtHandler::QueueEvent(new wxThreadEvent(wxEVT_THREAD, ID_PORTS_CHANGED)); });
    if (m_pPortWatcher->Start())
        wxQueueEvent(this, new wxThreadEvent(wxEVT_THREAD, ID_PORTS_CHANGED));

    // Logging off or shutting down reaches the application object, and the
    // toolkit's own handling then closes the window, whose close waits for
    // a running upload to its end: longer than the system waits before it
    // ends the program, and the record line would be lost. The window stops
    // the upload first (Windows; GTK ends a session with a signal).
    if (wxTheApp)
    {
        wxTheApp->Bind(wxEVT_QUERY_END_SESSION, &wx517UtilityFrame::OnSessionEnd, this);
        wxTheApp->Bind(wxEVT_END_SESSION, &wx517UtilityFrame::OnSessionEnd, this);
    }

    // Firmware archives are opened by location ("file.zip#zip:entry"). The
    // file system keeps its handlers for the whole process: register once.
    static bool s_bArchiveHandlerAdded = false;
    if (!s_bArchiveHandlerAdded)
    {
        wxFileSystem::AddHandler(new wxArchiveFSHandler);
        s_bArchiveHandlerAdded = true;
    }
}

wx517UtilityFrame::~wx517UtilityFrame()
{
    // No report may reach a window that is going away.
    if (wxTheApp)
    {
        wxTheApp->Unbind(wxEVT_QUERY_END_SESSION, &wx517UtilityFrame::OnSessionEnd, this);
        wxTheApp->Unbind(wxEVT_END_SESSION, &wx517UtilityFrame::OnSessionEnd, this);
    }
    m_pPortWatcher.reset();
    // Normally OnClose has written and deleted the store; a window destroyed
    // without a close request (the toolkit's clean-up) must not leak it. The
    // store was not changed since it was read, so nothing is written.
    if (m_pConfig != nullptr)
    {
        wxLogNull noLog;
        delete m_pConfig;
        m_pConfig = nullptr;
    }
}

void wx517UtilityFrame::FixWindowSize()
{
    // GTK takes the room of the menu and status bars from the client area
    // only once the window is realised; setting the client size again now
    // makes the frame's size final, so that it can be pinned. Without a
    // resize border the window manager may still offer resizing: equal
    // minimum and maximum sizes are what GTK passes on as a fixed size.
    SetClientSize(wxSize(400, 150));
    const wxSize size = GetSize();
    SetSizeHints(size, size);
}

void wx517UtilityFrame::EnableDeviceMenuItems(bool bEnable)
{
    // Without a selected (and still listed) port there is nothing to talk to.
    const bool bOn = bEnable && m_SerialInterface.GetSelectedSerialPortIndex() >= 0;
    m_pDeviceMenu->Enable(ID_MENU_READ, bOn);
    m_pDeviceMenu->Enable(ID_MENU_UPLOAD, bOn);
}

void wx517UtilityFrame::ShowSerialPortStatus(bool bNoPort)
{
    if (bNoPort)
    {
        m_pStatusBar->SetStatusText(wxEmptyString, 1);
        return;
    }
    const wxString strName = m_SerialInterface.GetSelectedSerialPortName();
    m_pStatusBar->SetStatusText(strName, 1);
    // Grow the port field to fit a long name; never shrink it during the run,
    // so that the bar does not jump when another port is chosen.
    const int iTextWidth = m_pStatusBar->GetTextExtent(strName).GetWidth();
    const int aiWidths[2] = {-1, std::max(iTextWidth + 10, m_pStatusBar->GetStatusWidth(1))};
    m_pStatusBar->SetStatusWidths(2, aiWidths);
}

void wx517UtilityFrame::ClearDeviceInfoDisplay()
{
    m_pVersionText->SetLabel(wxEmptyString);
    m_pSerialNumberText->SetLabel(wxEmptyString);
}

void wx517UtilityFrame::OnQuit(wxCommandEvent&)
{
    U517_TIMING("window: File > Quit");
    Close(false);
}

void wx517UtilityFrame::OnClose(wxCloseEvent&)
{
    U517_TIMING("window: close request");
    FinishSession();
    Destroy();
    U517_TIMING("window: destroyed");
}

void wx517UtilityFrame::OnSessionEnd(wxCloseEvent& event)
{
    U517_TIMING("window: the session ends");
    PrepareToEnd(event.GetLoggingOff() ? "logging off" : "the system shutting down");
    // The toolkit's own handling follows: it closes the window and lets the
    // system go on.
    event.Skip();
}

void wx517UtilityFrame::PrepareToEnd(const wxString& strCause)
{
    StopOperation(strCause);
    if (m_pProgressDialog)
    {
        m_pProgressDialog->Destroy();
        m_pProgressDialog = nullptr;
    }
    FinishSession();
}

void wx517UtilityFrame::FinishSession()
{
    // The worker uses the port, the image and the device record, which die
    // with the window: let it finish first (a worker that has already ended
    // is joined too, rather than left for the thread helper to delete). What
    // it posted meanwhile is for a window that is going away: a message box
    // or the half-second pause after the window has closed would only puzzle.
    if (m_pPortWatcher)
        m_pPortWatcher->Stop();
    WaitForWorker();
    m_bClosing = true;

    // A second close request (the system's, after Quit) finds the store gone:
    // SaveSettings then writes nothing, so the settings are saved once.
    {
        u517_timing::Span span("window: settings saved");
        SaveSettings();
    }
    {
        u517_timing::Span span("window: settings store deleted");
        // Deleting the store writes the file; a failure to write it is not
        // worth a log dialog, and the old file stays as it was.
        wxLogNull noLog;
        delete m_pConfig;
    }
    m_pConfig = nullptr;
}

bool wx517UtilityFrame::IsWatchingPorts() const
{
    return m_pPortWatcher && m_pPortWatcher->IsRunning();
}

void wx517UtilityFrame::OnPortsChanged(wxThreadEvent&)
{
    if (m_bClosing)
        return;
    // The worker has the selected port open, and a probe of any other port
    // would compete with it for the line's time: the list waits until the
    // operation has ended.
    if (IsOperationRunning() || m_bStartingOperation)
    {
        m_bPortChangePending = true;
        return;
    }
    FollowPortChange();
}

void wx517UtilityFrame::FollowDeferredPortChange()
{
    if (!m_bPortChangePending)
        return;
    m_bPortChangePending = false;
    // Queued rather than called: whatever ends the operation (its message
    // box among it) comes first.
    wxQueueEvent(this, new wxThreadEvent(wxEVT_THREAD, ID_PORTS_CHANGED));
}

void wx517UtilityFrame::FollowPortChange()
{
    U517_TIMING("window: ports changed");
    // The last worker has ended and closed its port; join it before the
    // port object probes anything.
    WaitForWorker();
    const unsigned uiPorts = m_SerialInterface.UpdateSerialPorts();
    // The port the user asked for is taken again as soon as it is back; a
    // port that went away stays selected (and the Device commands off)
    // rather than another unit's port being taken in its place. Only when
    // nothing was ever selected does the first port to come take its place,
    // as at start-up.
    if (!m_strWantedPort.empty() && m_SerialInterface.GetSelectedSerialPortName() != m_strWantedPort)
        m_SerialInterface.SelectSerialPortByName(m_strWantedPort);
    if (m_SerialInterface.GetSelectedSerialPortPath().empty() && uiPorts > 0)
        m_SerialInterface.SelectSerialPort(0);
    ShowSerialPortStatus(m_SerialInterface.GetSelectedSerialPortIndex() == -1);
    EnableDeviceMenuItems(true);
    if (m_pPortDialog)
        m_pPortDialog->ShowPorts();
}
