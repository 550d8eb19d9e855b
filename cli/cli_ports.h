// What 517cli knows about a serial device beyond the port list: its
// /dev/serial/by-id name and USB identity, why a port is not available, and
// which COM number a --port argument means.
#ifndef U517_CLI_PORTS_H
#define U517_CLI_PORTS_H

#include <string>

class PortMap;
struct SerialPortProbeFailure;

struct SerialDeviceDetails
{
    std::string strById;       // full /dev/serial/by-id path, empty when none links to it
    std::string strUsbVendor;  // idVendor, e.g. 0403
    std::string strUsbProduct; // idProduct
    std::string strUsbSerial;  // serial
};

// Looks the device up under strById (a directory of links, normally
// /dev/serial/by-id) and in sysfs under strSysRoot (normally /sys).
SerialDeviceDetails DescribeSerialDevice(const std::string& strDevice,
                                         const std::string& strById = "/dev/serial/by-id",
                                         const std::string& strSysRoot = "/sys");

// COM number meant by a --port argument: COMn (any case) or a device path,
// which must be the device (after following links) that a COM number stands
// for in the ports file or the default table. 0 with strError when none.
unsigned ResolvePortArgument(const std::string& strArgument, const PortMap& map, std::string& strError);

#endif
