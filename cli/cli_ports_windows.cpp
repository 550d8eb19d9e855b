// On Windows a port is its COM name: COM5, or the device name \\.\COM5 that
// the system opens it by. There are no device paths to follow.
#include "cli/cli_ports.h"

#include "SerialInterface/port_map.h"
#include "common/com_number.h"

PortArgument ResolvePortArgument(const std::string& strArgument, const PortMap&, const std::string&, const std::string&)
{
    PortArgument port;
    port.uiNumber = SerialPortPathToNumber(wxString::FromUTF8(strArgument));
    if (port.uiNumber != 0)
        return port;
    // Every name of a port is one of these two spellings: anything else is
    // no port name at all.
    port.eFault = PortArgument::Fault::NotAPortName;
    port.strError = "'" + strArgument + "' is not a COM port from COM1 to COM254 (COM5, or \\\\.\\COM5)";
    return port;
}

std::string DeviceKey(const std::string& strDevice)
{
    return strDevice;
}
