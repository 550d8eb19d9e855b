/*
 * Resolves a port argument to a number from 1 to 254, or returns 0 with the reason in strError. A
 * COM name is parsed without consulting the map, while a path is followed through its links and
 * compared with each number's resolved device.
 */
#include "cli/cli_ports.h"

#include "SerialInterface/serial_interface.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

std::string RealPath(const std::string& strPath)
{
    char szResolved[PATH_MAX];
    return realpath(strPath.c_str(), szResolved) ? std::string(szResolved) : std::string();
}

} // namespace

unsigned ResolvePortArgument(const std::string& strArgument, const PortMap& map, std::string& strError)
{
    if (strArgument.size() > 3 && strncasecmp(strArgument.c_str(), "com", 3) == 0)
    {
        char* pszEnd = nullptr;
        errno = 0;
        const unsigned long ulNumber = std::strtoul(strArgument.c_str() + 3, &pszEnd, 10);
        // strtoul would accept a sign or leading space, so the first character must be a digit:
        // "com+5" is refused, as are "com5x" and "com255".
        if (errno == 0 && *pszEnd == '\0' && ulNumber >= 1 && ulNumber <= 254 &&
            strArgument[3] >= '0' && strArgument[3] <= '9')
            return static_cast<unsigned>(ulNumber);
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
    // Counting upwards returns the lowest number when several lead to one device. A device that
    // cannot be resolved gives an empty string, which never equals strReal.
    for (unsigned uiNumber = 1; uiNumber <= 254; ++uiNumber)
    {
        const wxString strDevice = map.DeviceForNumber(uiNumber);
        if (!strDevice.empty() && RealPath(strDevice.utf8_string()) == strReal)
            return uiNumber;
    }
    strError = strArgument + " is no COM number's device: pin it in " + PortMap::PortsFilePath().utf8_string();
    return 0;
}
