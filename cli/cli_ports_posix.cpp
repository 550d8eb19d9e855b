#include "cli/cli_ports.h"

#include "SerialInterface/serial_interface.h"
#include "common/com_number.h"
#include "common/user_dirs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// usb:SERIAL names an adapter by the serial number in its USB descriptor,
// which stays the same whichever socket or ttyUSB number it gets. Every COM
// number whose device exists is asked; numbers that lead to the same device
// (a pin of its by-id link beside the default table's name) are that one
// port, but an adapter with several ports (one serial number for all) is
// refused, since any choice could be another unit.
static unsigned ResolveUsbSerial(const std::string& strSerial, const PortMap& map, const std::string& strById,
                                 const std::string& strSysRoot, std::string& strError)
{
    std::map<std::string, unsigned> devices;   // the lowest number of each device
    std::string strDevices;
    for (unsigned uiNumber = 1; uiNumber <= kHighestComNumber; ++uiNumber)
    {
        const std::string strDevice = map.DeviceForNumber(uiNumber).utf8_string();
        if (strDevice.empty() || access(strDevice.c_str(), F_OK) != 0)
            continue;
        const SerialDeviceDetails details = LookUpSerialDevice(strDevice, strById, strSysRoot);
        if (details.strUsbSerial.empty() || details.strUsbSerial != strSerial)
            continue;
        if (!devices.emplace(DeviceKey(strDevice), uiNumber).second)
            continue;
        strDevices += std::string(strDevices.empty() ? "" : ", ") + FormatComName(uiNumber) + " (" +
                      (details.strById.empty() ? strDevice : details.strById) + ")";
    }
    if (devices.size() == 1)
        return devices.begin()->second;
    if (devices.empty())
        strError = "no serial port is a USB adapter with serial number '" + strSerial + "'";
    else
        strError = "USB serial number '" + strSerial + "' is on several ports: " + strDevices + "; give one of them";
    return 0;
}

std::string DeviceKey(const std::string& strDevice)
{
    struct stat st;
    if (strDevice.empty() || stat(strDevice.c_str(), &st) != 0)
        return std::string();
    if (!S_ISCHR(st.st_mode))
        return "path " + RealPath(strDevice);
    std::string strKey = "char " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    // UNIX98 pseudo-terminals: the same number in each devpts instance.
    if (major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143)
        strKey += " on " + std::to_string(st.st_dev);
    return strKey;
}

PortArgument ResolvePortArgument(const std::string& strArgument, const PortMap& map, const std::string& strById,
                                 const std::string& strSysRoot)
{
    PortArgument port;
    const auto fail = [&](PortArgument::Fault eFault, const std::string& strError) {
        port.eFault = eFault;
        port.strError = strError;
        return port;
    };
    if (strArgument.compare(0, 4, "usb:") == 0)
    {
        if (strArgument.size() == 4)
            return fail(PortArgument::Fault::NotAPortName,
                        "usb: needs the adapter's serial number (517cli ports shows it)");
        std::string strError;
        port.uiNumber = ResolveUsbSerial(strArgument.substr(4), map, strById, strSysRoot, strError);
        return port.uiNumber != 0 ? port : fail(PortArgument::Fault::NoSuchPort, strError);
    }
    if (strArgument.size() > 3 && strncasecmp(strArgument.c_str(), "com", 3) == 0)
    {
        port.uiNumber = ParseComName(strArgument);
        if (port.uiNumber != 0)
            return port;
        return fail(PortArgument::Fault::NotAPortName,
                    "'" + strArgument + "' is not a COM number from COM1 to COM254");
    }
    if (strArgument.empty() || strArgument[0] != '/')
        return fail(PortArgument::Fault::NotAPortName,
                    "'" + strArgument + "' is neither a COM number (COM5) nor a device path");
    const std::string strReal = RealPath(strArgument);
    if (strReal.empty())
        return fail(PortArgument::Fault::NoSuchPort, strArgument + ": " + std::strerror(errno));
    for (unsigned uiNumber = 1; uiNumber <= kHighestComNumber; ++uiNumber)
    {
        const wxString strDevice = map.DeviceForNumber(uiNumber);
        if (!strDevice.empty() && RealPath(strDevice.utf8_string()) == strReal)
        {
            port.uiNumber = uiNumber;
            return port;
        }
    }
    return fail(PortArgument::Fault::NoSuchPort,
                strArgument + " is no COM number's device: pin it in " + PortMap::PortsFilePath().utf8_string());
}
