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
// names the port whose USB adapter has that serial number (strById and
// strSysRoot say where to look; several COM numbers pinned to that one port
// are one port, the lowest number is taken); on Windows the path is the port's device
// name, \\.\COMn.
struct PortArgument
{
    enum class Fault
    {
        None,
        NotAPortName,   // no spelling of a port at all (a misspelt COM name): a usage error
        NoSuchPort,     // a path or adapter that names no port now: a port problem
    };
    unsigned uiNumber = 0;   // 0 when none, with the fault and its text
    Fault eFault = Fault::None;
    std::string strError;
};
PortArgument ResolvePortArgument(const std::string& strArgument, const PortMap& map,
                                 const std::string& strById = "/dev/serial/by-id", const std::string& strSysRoot = "/sys");

// What stands for the device behind a path, whatever name reaches it: on
// Linux its device number (and, for a pseudo-terminal, the instance it
// lives in), or where its links lead for anything that is no device; on
// Windows the device name itself. Two COM numbers with the same key are one
// port. Empty when there is no such device.
std::string DeviceKey(const std::string& strDevice);

#endif
