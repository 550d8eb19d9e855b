// What 517cli knows about a serial device beyond the port list: its
// /dev/serial/by-id name and USB identity, why a port is not available, and
// which COM number a --port argument means.
#ifndef U517_CLI_PORTS_H
#define U517_CLI_PORTS_H

#include "SerialInterface/serial_device_info.h"

#include <string>

class PortMap;
struct SerialPortProbeFailure;

// COM number meant by a --port argument: COMn (any case), a device path,
// which must be the device (after following links) that a COM number stands
// for in the ports file or the default table, or usb:SERIAL, the one port
// whose USB adapter has that serial number. 0 with strError when none.
unsigned ResolvePortArgument(const std::string& strArgument, const PortMap& map, std::string& strError,
                             const std::string& strById = "/dev/serial/by-id", const std::string& strSysRoot = "/sys");

#endif
