#include "SerialInterface/serial_device_info.h"

#include "common/user_dirs.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>

namespace {

bool PathExists(const std::string& strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0;
}

// First line of a small sysfs attribute, without its line end.
std::string ReadAttribute(const std::string& strFile)
{
    std::ifstream in(strFile);
    std::string strLine;
    if (!in || !std::getline(in, strLine))
        return std::string();
    while (!strLine.empty() && (strLine.back() == '\r' || strLine.back() == ' '))
        strLine.pop_back();
    return strLine;
}

} // namespace

SerialDeviceDetails LookUpSerialDevice(const std::string& strDevice, const std::string& strById,
                                       const std::string& strSysRoot)
{
    SerialDeviceDetails details;
    details.strResolved = RealPath(strDevice);
    if (details.strResolved.empty())
        return details;

    if (DIR* pDir = opendir(strById.c_str()))
    {
        while (dirent* pEntry = readdir(pDir))
        {
            if (pEntry->d_name[0] == '.')
                continue;
            const std::string strLink = strById + "/" + pEntry->d_name;
            if (RealPath(strLink) == details.strResolved)
            {
                details.strById = strLink;
                break;
            }
        }
        closedir(pDir);
    }

    // /sys/class/tty/<name>/device leads to the port's device: for a USB
    // serial adapter the tty below the USB interface (ttyUSB), or the
    // interface itself (ttyACM). The USB device with its identity is the
    // first directory upwards that has an idVendor.
    const std::string strName = details.strResolved.substr(details.strResolved.rfind('/') + 1);
    std::string strDir = RealPath(strSysRoot + "/class/tty/" + strName + "/device");
    const std::string strRealRoot = RealPath(strSysRoot);
    for (int iLevel = 0; iLevel < 8 && !strDir.empty() && strDir != strRealRoot; ++iLevel)
    {
        if (PathExists(strDir + "/idVendor"))
        {
            details.strUsbVendor = ReadAttribute(strDir + "/idVendor");
            details.strUsbProduct = ReadAttribute(strDir + "/idProduct");
            details.strUsbProductName = ReadAttribute(strDir + "/product");
            details.strUsbSerial = ReadAttribute(strDir + "/serial");
            break;
        }
        const size_t uiSlash = strDir.rfind('/');
        strDir = uiSlash == std::string::npos || uiSlash == 0 ? std::string() : strDir.substr(0, uiSlash);
    }
    return details;
}
