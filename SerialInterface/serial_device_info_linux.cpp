// The tooltip of the port dialog on Linux: the device file, where its
// symbolic links lead, and for a USB adapter the product name and serial
// number that the kernel reports in sysfs.
#include "SerialInterface/serial_port_settings.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

std::string RealPath(const std::string& strPath)
{
    char* pResolved = realpath(strPath.c_str(), nullptr);
    if (!pResolved)
        return std::string();
    std::string strResult(pResolved);
    free(pResolved);
    return strResult;
}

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

wxString DescribeSerialDevice(const wxString& strDevice, const wxString& strSysRoot)
{
    if (strDevice.empty())
        return wxString();
    wxString strText = strDevice;
    const std::string strReal = RealPath(strDevice.ToStdString());
    if (strReal.empty())
        return strText;
    if (wxString(strReal) != strDevice)
        strText += " (" + wxString(strReal) + ")";

    // /sys/class/tty/<name>/device leads to the port's device: for a USB
    // serial adapter the tty below the USB interface (ttyUSB), or the
    // interface itself (ttyACM). The USB device with its product name and
    // serial number is the first directory upwards that has an idVendor.
    const std::string strName = strReal.substr(strReal.rfind('/') + 1);
    const std::string strRoot = strSysRoot.ToStdString();
    std::string strDir = RealPath(strRoot + "/class/tty/" + strName + "/device");
    const std::string strRealRoot = RealPath(strRoot);
    for (int iLevel = 0; iLevel < 4 && !strDir.empty() && strDir != strRealRoot; ++iLevel)
    {
        if (PathExists(strDir + "/idVendor"))
        {
            const wxString strProduct = wxString::FromUTF8(ReadAttribute(strDir + "/product"));
            const wxString strSerial = wxString::FromUTF8(ReadAttribute(strDir + "/serial"));
            if (!strProduct.empty() || !strSerial.empty())
                strText += "\n";
            strText += strProduct;
            if (!strSerial.empty())
                strText += (strProduct.empty() ? "serial " : ", serial ") + strSerial;
            break;
        }
        const size_t uiSlash = strDir.rfind('/');
        strDir = uiSlash == std::string::npos || uiSlash == 0 ? std::string() : strDir.substr(0, uiSlash);
    }
    return strText;
}
