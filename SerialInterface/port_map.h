// Which device file stands behind a COM number. By default COM1-32 are
// /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31 and COM65-96 /dev/ttyACM0-31. The
// user's ports file pins numbers to any device path and can switch the default
// table off:
//
//   $XDG_CONFIG_HOME/517Utility/ports.conf   (~/.config/517Utility/ports.conf)
//   COM7=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0
//   AutoDetect=0
//
// The program only reads this file; other tools (the simulator) write it.
// Its grammar is common/ports_file.h: KEY=VALUE lines, comments with #, a
// UTF-8 byte-order mark allowed, AutoDetect taking 0/1, no/yes, off/on or
// false/true; lines with other keys are skipped.
//
// The file fails closed: when it exists but cannot be used (unreadable, not a
// regular file, larger than 1 MiB, a line that counts not UTF-8 text, an
// AutoDetect value that is none of the above, a pin to a path that does not
// start with /, a pin or AutoDetect line mistyped: COM01=, COM 1=, COM1 /dev/...)
// no number resolves to a device, so nothing is probed, and the reason is
// kept for the no-port warning. Guessing would mean probing the default
// table, i.e. opening devices the user may have meant to keep out.
#ifndef U517_SERIAL_PORT_MAP_H
#define U517_SERIAL_PORT_MAP_H

#include <wx/string.h>
#include <cstddef>
#include <map>

class PortMap
{
public:
    // Reads the user's ports file; a missing file gives the defaults.
    static PortMap Load();
    static PortMap LoadFrom(const wxString& strFile);
    static wxString PortsFilePath();

    // Device file for COM number 1..254, empty when the number has none.
    wxString DeviceForNumber(unsigned uiNumber) const;
    bool IsAutoDetect() const { return m_bAutoDetect; }
    const std::map<unsigned, wxString>& GetPins() const { return m_Pins; }
    // Why the file could not be used, as a sentence; empty when it was read
    // or does not exist.
    const wxString& GetError() const { return m_strError; }

    static constexpr size_t kMaxFileBytes = 1024 * 1024;

private:
    void FailClosed(const wxString& strFile, const wxString& strReason);

    bool m_bAutoDetect = true;
    wxString m_strError;
    std::map<unsigned, wxString> m_Pins;
};

// COM number of a port path (com3 -> 3, \\.\com12 -> 12); 0 when it is not one.
unsigned SerialPortPathToNumber(const wxString& strPath);

#endif
