#include "cli/cli_ports.h"

#include "SerialInterface/serial_interface.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>

namespace {

std::string RealPath(const std::string& strPath)
{
    char szResolved[PATH_MAX];
    return realpath(strPath.c_str(), szResolved) ? std::string(szResolved) : std::string();
}

std::string ReadFirstLine(const std::string& strFile)
{
    std::ifstream file(strFile);
    std::string strLine;
    std::getline(file, strLine);
    return strLine;
}

bool FileExists(const std::string& strFile)
{
    struct stat info;
    return stat(strFile.c_str(), &info) == 0;
}

} // namespace

SerialDeviceDetails DescribeSerialDevice(const std::string& strDevice, const std::string& strById,
                                         const std::string& strSysRoot)
{
    SerialDeviceDetails details;
    const std::string strReal = RealPath(strDevice);
    if (strReal.empty())
        return details;

    if (DIR* pDir = opendir(strById.c_str()))
    {
        while (dirent* pEntry = readdir(pDir))
        {
            if (pEntry->d_name[0] == '.')
                continue;
            const std::string strLink = strById + "/" + pEntry->d_name;
            if (RealPath(strLink) == strReal)
            {
                details.strById = strLink;
                break;
            }
        }
        closedir(pDir);
    }

    // The tty's device directory, then up the tree to the USB device that
    // carries idVendor (the interface in between has none).
    const std::string strName = strReal.substr(strReal.rfind('/') + 1);
    std::string strDir = RealPath(strSysRoot + "/class/tty/" + strName + "/device");
    for (int iDepth = 0; !strDir.empty() && iDepth < 8; ++iDepth)
    {
        if (FileExists(strDir + "/idVendor"))
        {
            details.strUsbVendor = ReadFirstLine(strDir + "/idVendor");
            details.strUsbProduct = ReadFirstLine(strDir + "/idProduct");
            details.strUsbSerial = ReadFirstLine(strDir + "/serial");
            break;
        }
        const size_t uiSlash = strDir.rfind('/');
        if (uiSlash == std::string::npos || uiSlash == 0)
            break;
        strDir.erase(uiSlash);
    }
    return details;
}

unsigned ResolvePortArgument(const std::string& strArgument, const PortMap& map, std::string& strError)
{
    if (strArgument.size() > 3 && strncasecmp(strArgument.c_str(), "com", 3) == 0)
    {
        char* pszEnd = nullptr;
        errno = 0;
        const unsigned long ulNumber = std::strtoul(strArgument.c_str() + 3, &pszEnd, 10);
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
    for (unsigned uiNumber = 1; uiNumber <= 254; ++uiNumber)
    {
        const wxString strDevice = map.DeviceForNumber(uiNumber);
        if (!strDevice.empty() && RealPath(strDevice.utf8_string()) == strReal)
            return uiNumber;
    }
    strError = strArgument + " is no COM number's device: pin it in " + PortMap::PortsFilePath().utf8_string();
    return 0;
}
