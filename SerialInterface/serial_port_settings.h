// The dialog in which the user picks the serial port. It works directly on
// the main window's SerialInterface: building it and pressing Refresh
// re-enumerate the ports into that object, and OK selects the chosen port
// and sets the fixed line settings (115200 bits per second, 8N1).
#ifndef U517_SERIAL_PORT_SETTINGS_H
#define U517_SERIAL_PORT_SETTINGS_H

#include "SerialInterface/serial_interface.h"

#include <wx/dialog.h>

#include <vector>

class wxBoxSizer;
class wxButton;
class wxChoice;
class wxStaticText;

class SerialPortSettings : public wxDialog
{
public:
    SerialPortSettings(wxWindow* parent, SerialInterface* pSerialInterface,
                       wxWindowID id = wxID_ANY);
    virtual ~SerialPortSettings();

    static const long ID_STATICTEXT1;
    static const long ID_CHOICE_SERIALPORTS;
    static const long ID_BTN_REFRESH;

    void OnRefreshClick(wxCommandEvent& event);
    void OnOKClick(wxCommandEvent& event);
    // Shows the port object's list as it is now, without probing: the main
    // window calls it when ports came or went while the dialog is open. The
    // port the user has picked stays picked while it is listed.
    void ShowPorts();

    // For tests.
    wxChoice* GetSerialPortChoice() const { return m_pChoiceSerialPorts; }

private:
    // The choice's tooltip names the device behind the chosen port.
    void OnChoiceSelected(wxCommandEvent& event);
    void UpdateChoiceToolTip();
    // Fills the choice from the port object, picking strPick when listed,
    // else the object's selection, else the first port. False when no port
    // is listed.
    bool FillChoice(const wxString& strPick);

    wxStaticText* m_pStaticText1;
    wxBoxSizer* m_pBoxSizerMain;
    wxChoice* m_pChoiceSerialPorts;
    wxButton* m_pBtnRefresh;
    SerialInterface* m_pSerialInterface;
};

// Why the ports that exist were not listed: one line per device that could
// not be opened, with the reason and the remedy, e.g.
//   COM33 (/dev/ttyUSB0): permission denied. Add your user to the dialout group and log in again.
// Consecutive numbers with the same reason share one line ("COM1 to COM32
// (first device to last device): ..."), so that a user outside the dialout
// group is not shown 32 lines about built-in ports. Devices without hardware
// behind them (EIO, ENXIO, ENODEV) are not mentioned: there is nothing to do
// about them. Empty when nothing is worth saying.
wxString DescribeProbeFailures(const std::vector<SerialPortProbeFailure>& aFailures);

// Text of the tooltip for a device file: the path, the device it resolves to
// when that differs, and for a USB adapter its product name and serial number
// as the kernel reports them under strSysRoot (normally /sys).
wxString DescribeSerialDevice(const wxString& strDevice, const wxString& strSysRoot = "/sys");

#endif
