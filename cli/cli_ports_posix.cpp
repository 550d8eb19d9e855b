#include "cli/cli_ports.h"

#include "SerialInterface/serial_interface.h"
#include "common/com_number.h"
#include "common/user_dirs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

unsigned ResolvePortArgument(const std::string& strArgument, const PortMap& map, std::string& strError)
{
    if (strArgument.size() > 3 && strncasecmp(strArgument.c_str(), "com", 3) == 0)
    {
        const unsigned uiNumber = ParseComName(strArgument);
        if (uiNumber != 0)
            return uiNumber;
        strError = "'" + strArgument + "' is not a COM number from COM1 to COM254";
        return 0;
    }
    if (strArgument.empty() || strArgument[0] != '/')
    {
        strError = "'" + strArgument + "' is neither a COM number (COM5) nor a device path";
        return 0;
    }
    const std::string strReal = RealPath(strArgument);
    if (strReal.empty())
    {
        strError = strArgument + ": " + std::strerror(errno);
        return 0;
    }
    for (unsigned uiNumber = 1; uiNumber <= 254; ++uiNumber)
    {
        const wxString strDevice = map.DeviceForNumber(uiNumber);
        if (!strDevice.empty() && RealPath(strDevice.utf8_string()) == strReal)
            return uiNumber;
    }
    strError = strArgument + " is no COM number's device: pin it in " + PortMap::PortsFilePath().utf8_string();
    return 0;
}
