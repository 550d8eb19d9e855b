#include "SerialInterface/port_map.h"

#include <wx/utils.h>

#include <fstream>
#include <string>

namespace {

constexpr unsigned kHighestNumber = 254;

// Default devices: 32 numbers for each family of device names.
struct DefaultRange
{
    unsigned uiFirst;
    const char* szPrefix;
};
constexpr DefaultRange kDefaultRanges[] = {
    {1, "/dev/ttyS"},
    {33, "/dev/ttyUSB"},
    {65, "/dev/ttyACM"},
};
constexpr unsigned kRangeLength = 32;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string Trimmed(const std::string& s)
{
    size_t uiBegin = 0;
    size_t uiEnd = s.size();
    while (uiBegin < uiEnd && IsBlank(s[uiBegin]))
        ++uiBegin;
    while (uiEnd > uiBegin && IsBlank(s[uiEnd - 1]))
        --uiEnd;
    return s.substr(uiBegin, uiEnd - uiBegin);
}

bool EqualsIgnoringAsciiCase(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
    {
        char ca = a[i];
        char cb = b[i];
        if (ca >= 'a' && ca <= 'z')
            ca = static_cast<char>(ca - 'a' + 'A');
        if (cb >= 'a' && cb <= 'z')
            cb = static_cast<char>(cb - 'a' + 'A');
        if (ca != cb)
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

// A decimal number 1..254 without sign or leading zero; 0 otherwise.
unsigned ParsePortNumber(const std::string& s)
{
    if (s.empty() || s.size() > 3 || s[0] == '0')
        return 0;
    unsigned uiValue = 0;
    for (char c : s)
    {
        if (c < '0' || c > '9')
            return 0;
        uiValue = uiValue * 10 + static_cast<unsigned>(c - '0');
    }
    return uiValue <= kHighestNumber ? uiValue : 0;
}

} // namespace

PortMap PortMap::Load()
{
    return LoadFrom(PortsFilePath());
}

PortMap PortMap::LoadFrom(const wxString& strFile)
{
    PortMap map;
    std::ifstream file(static_cast<const char*>(strFile.fn_str()), std::ios::binary);
    if (!file)
        return map;

    // Anything that is not a well-formed line is skipped: the file is edited by
    // hand and by other tools, and a bad line must not cost the other pins.
    std::string strLine;
    while (std::getline(file, strLine))
    {
        const std::string strTrimmed = Trimmed(strLine);
        if (strTrimmed.empty() || strTrimmed[0] == '#')
            continue;
        const size_t uiEquals = strTrimmed.find('=');
        if (uiEquals == std::string::npos)
            continue;
        const std::string strKey = Trimmed(strTrimmed.substr(0, uiEquals));
        const std::string strValue = Trimmed(strTrimmed.substr(uiEquals + 1));

        if (EqualsIgnoringAsciiCase(strKey, "AutoDetect"))
        {
            if (strValue == "0")
                map.m_bAutoDetect = false;
            else if (strValue == "1")
                map.m_bAutoDetect = true;
            continue;
        }
        if (strKey.size() > 3 && EqualsIgnoringAsciiCase(strKey.substr(0, 3), "COM"))
        {
            const unsigned uiNumber = ParsePortNumber(strKey.substr(3));
            const wxString strDevice(strValue.c_str(), *wxConvFileName);
            if (uiNumber != 0 && !strDevice.empty())
                map.m_Pins[uiNumber] = strDevice;
        }
    }
    return map;
}

wxString PortMap::PortsFilePath()
{
    wxString strBase;
    // XDG base directory rules: only an absolute XDG_CONFIG_HOME counts,
    // otherwise ~/.config.
    if (!wxGetEnv("XDG_CONFIG_HOME", &strBase) || !strBase.StartsWith("/"))
        strBase = wxGetHomeDir() + "/.config";
    return strBase + "/517Utility/ports.conf";
}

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
        if (uiNumber >= range.uiFirst && uiNumber < range.uiFirst + kRangeLength)
            return wxString::Format("%s%u", range.szPrefix, uiNumber - range.uiFirst);
    }
    return wxString();
}

unsigned SerialPortPathToNumber(const wxString& strPath)
{
    // Both spellings of a port path: com3 and \\.\com12 (and the same with
    // upper-case letters, which name the same port).
    wxString strShort = strPath;
    strShort.StartsWith("\\\\.\\", &strShort);
    if (strShort.length() < 4 || !strShort.Left(3).IsSameAs("com", false))
        return 0;
    const wxString strDigits = strShort.Mid(3);
    if (!strDigits.IsAscii())
        return 0;
    return ParsePortNumber(std::string(strDigits.ToAscii().data()));
}
