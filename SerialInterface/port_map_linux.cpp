// The ports file on Linux: pins, the default device table and the file's
// fail-closed reading (port_map.h). Windows has no ports file
// (port_map_windows.cpp).
#include "SerialInterface/port_map.h"

#include "common/com_number.h"
#include "common/ports_file.h"
#include "common/regular_path.h"
#include "common/user_dirs.h"

#include <wx/utils.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr unsigned kHighestNumber = kHighestComNumber;

// Default devices: 32 numbers for each family of device names.
struct DefaultRange
{
    // The family's first COM number, which maps to device suffix 0.
    unsigned uiFirst;
    const char* szPrefix;
};
// The ranges must not overlap, since the lookup takes the first match. With 32 numbers each they
// end at 96, so 97 and above resolve only through a pin.
constexpr DefaultRange kDefaultRanges[] = {
    {1, "/dev/ttyS"},
    {33, "/dev/ttyUSB"},
    {65, "/dev/ttyACM"},
};
constexpr unsigned kRangeLength = 32;

} // namespace

PortMap PortMap::Load()
{
    return LoadFrom(PortsFilePath());
}

namespace {

// Fits a system message into the parentheses of the error sentence: "Permission denied" becomes
// "permission denied", while a text starting with two capitals, such as an acronym, stays as it
// is.
wxString LowerFirst(wxString strText)
{
    if (strText.length() > 1 && strText[0] >= 'A' && strText[0] <= 'Z' && !(strText[1] >= 'A' && strText[1] <= 'Z'))
        strText[0] = wxTolower(strText[0]);
    return strText;
}

// The whole file, or false with the reason. Only a regular file is opened,
// so that a FIFO cannot stall the start-up and a device is neither opened
// nor read without end.
bool ReadPortsFile(const wxString& strFile, std::string& strContent, bool& bMissing, wxString& strError)
{
    bMissing = false;
    int iErrno = 0;
    const int fd = OpenRegularPath(static_cast<const char*>(strFile.fn_str()), O_RDONLY, 0, iErrno);
    if (fd < 0)
    {
        // Only ENOENT counts as a missing file and leaves the defaults in force. Every other
        // failure, such as denied access, makes LoadFrom fail closed.
        bMissing = iErrno == ENOENT;
        strError = iErrno == EISDIR   ? wxString("it is a directory")
                   : iErrno == EINVAL ? wxString("it is not a regular file")
                                      : LowerFirst(wxString(std::strerror(iErrno)));
        return false;
    }
    char aBuffer[65536];
    for (;;)
    {
        const ssize_t iGot = read(fd, aBuffer, sizeof aBuffer);
        if (iGot < 0 && errno == EINTR)
            continue;
        if (iGot < 0)
        {
            // The message is taken before close, which may overwrite errno.
            strError = LowerFirst(wxString(std::strerror(errno)));
            close(fd);
            return false;
        }
        if (iGot == 0)
            break;
        strContent.append(aBuffer, static_cast<size_t>(iGot));
        // Checked after each append, so a file that grows while it is read is caught too. Exactly
        // 1 MiB still passes, and the excess held in memory is at most one buffer.
        if (strContent.size() > PortMap::kMaxFileBytes)
        {
            strError = "it is larger than 1 MiB";
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

} // namespace

PortMap PortMap::LoadFrom(const wxString& strFile)
{
    PortMap map;
    std::string strContent;
    bool bMissing = false;
    wxString strReason;
    if (!ReadPortsFile(strFile, strContent, bMissing, strReason))
    {
        // For a missing file the map is returned as constructed: AutoDetect on, no pins, no error.
        if (!bMissing)
            map.FailClosed(strFile, strReason);
        return map;
    }
    PortsFileContent content;
    std::string strLineReason;
    if (!ParsePortsFileText(strContent, content, strLineReason))
    {
        map.FailClosed(strFile, wxString::FromUTF8(strLineReason));
        return map;
    }
    map.m_bAutoDetect = content.bAutoDetect;
    for (const auto& pin : content.pins)
    {
        const wxString strDevice(pin.second.c_str(), *wxConvFileName);
        if (!strDevice.empty())
            map.m_Pins[pin.first] = strDevice;
    }
    return map;
}

// Clearing the pins and switching AutoDetect off together make DeviceForNumber return an empty
// string for every number; either one alone would still let some resolve.
void PortMap::FailClosed(const wxString& strFile, const wxString& strReason)
{
    m_bAutoDetect = false;
    m_Pins.clear();
    m_strError = wxString::Format("The ports file %s cannot be used (%s), so no port was probed.",
                                  strFile, strReason);
}

wxString PortMap::PortsFilePath()
{
    // The same directory as the settings file (common/config_store_linux.cpp).
    return wxString::FromUTF8(AppConfigDirectory()) + "/ports.conf";
}

// A pin wins over the default table, and AutoDetect=0 disables only the table, so pins keep
// working.
wxString PortMap::DeviceForNumber(unsigned uiNumber) const
{
    if (uiNumber == 0 || uiNumber > kHighestNumber)
        return wxString();
    const auto it = m_Pins.find(uiNumber);
    if (it != m_Pins.end())
        return it->second;
    if (!m_bAutoDetect)
        return wxString();
    for (const DefaultRange& range : kDefaultRanges)
    {
        // For number 40, the range starting at 33 matches (33 <= 40 < 65) and gives suffix 40 - 33
        // = 7, hence /dev/ttyUSB7.
        if (uiNumber >= range.uiFirst && uiNumber < range.uiFirst + kRangeLength)
            return wxString::Format("%s%u", range.szPrefix, uiNumber - range.uiFirst);
    }
    return wxString();
}
