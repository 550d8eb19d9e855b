// The tooltip of the port dialog on Windows: the device name the port is
// opened by. The system's own device manager is where adapters are told
// apart; there is no sysfs to read.
#include "SerialInterface/serial_port_settings.h"

wxString DescribeSerialDevice(const wxString& strDevice, const wxString&)
{
    return strDevice;
}
