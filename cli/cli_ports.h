// What 517cli knows about a serial device beyond the port list: its
// /dev/serial/by-id name and USB identity, why a port is not available, and
// which COM number a --port argument means (one file per operating system).
#ifndef U517_CLI_PORTS_H
#define U517_CLI_PORTS_H

#include "SerialInterface/serial_device_info.h"

#include <string>

class PortMap;
struct SerialPortProbeFailure;

// COM number meant by a --port argument: COMn (any case) or a device path.
// On Linux the path must be the device (after following links) that a COM
// number stands for in the ports file or the default table, and usb:SERIAL
// names the one port whose USB adapter has that serial number (strById and
// strSysRoot say where to look); on Windows the path is the port's device
// name, \\.\COMn. 0 with strError when none.
unsigned ResolvePortArgument(const std::string& strArgument, const PortMap& map, std::string& strError,
                             const std::string& strById = "/dev/serial/by-id", const std::string& strSysRoot = "/sys");

#endif
