// placeholder frame until the shell lands
#include "app/wx517UtilityMain.h"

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
const int wx517UtilityFrame::ID_DEVICE_THREAD = wxNewEventType();

wxBEGIN_EVENT_TABLE(wx517UtilityFrame, wxFrame)
    EVT_CLOSE(wx517UtilityFrame::OnClose)
    EVT_THREAD(ID_DEVICE_THREAD, wx517UtilityFrame::OnThreadEvent)
wxEND_EVENT_TABLE()

wx517UtilityFrame::wx517UtilityFrame(wxWindow* parent, wxWindowID)
    : wxThreadHelper(wxTHREAD_JOINABLE), m_pConfig(nullptr), m_pProgressDialog(nullptr), m_ucOperation(0)
{
    Create(parent, wxID_ANY, "517 Utility");
}
wx517UtilityFrame::~wx517UtilityFrame() {}
void wx517UtilityFrame::EnableDeviceMenuItems(bool) {}
void wx517UtilityFrame::ShowSerialPortStatus(bool) {}
void wx517UtilityFrame::ClearDeviceInfoDisplay() {}
void wx517UtilityFrame::OnQuit(wxCommandEvent&) { Close(false); }
void wx517UtilityFrame::OnClose(wxCloseEvent&) { Destroy(); }
