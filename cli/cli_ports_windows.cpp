// On Windows a port is its COM name: COM5, or the device name \\.\COM5 that
// the system opens it by. There are no device paths to follow.
#include "cli/cli_ports.h"

#include "SerialInterface/port_map.h"
#include "common/com_number.h"

unsigned ResolvePortArgument(const std::string& strArgument, const PortMap&, std::string& strError, const std::string&,
                             const std::string&)
{
    const unsigned uiNumber = SerialPortPathToNumber(wxString::FromUTF8(strArgument));
    if (uiNumber != 0)
        return uiNumber;
    strError = "'" + strArgument + "' is not a COM port from COM1 to COM254 (COM5, or \\\\.\\COM5)";
    return 0;
}

std::string DeviceKey(const std::string& strDevice)
{
    return strDevice;
}
