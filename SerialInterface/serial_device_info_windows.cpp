// On Windows the device name the port is opened by is all there is: the
// system's own device manager is where adapters are told apart, and there
// are no links or sysfs to read.
#include "SerialInterface/serial_device_info.h"

SerialDeviceDetails LookUpSerialDevice(const std::string& strDevice, const std::string&, const std::string&)
{
    SerialDeviceDetails details;
    details.strResolved = strDevice;
    return details;
}
