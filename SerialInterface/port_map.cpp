#include "SerialInterface/port_map.h"

#include "common/com_number.h"
#include "common/user_dirs.h"
#include "common/utf8.h"

#include <wx/utils.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned kHighestNumber = kHighestComNumber;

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

} // namespace

PortMap PortMap::Load()
{
    return LoadFrom(PortsFilePath());
}

namespace {

// The value without a trailing comment: "#" at its start or after a blank
// begins one (a "#" inside a path stays).
std::string WithoutComment(const std::string& strValue)
{
    for (size_t i = 0; i < strValue.size(); ++i)
    {
        if (strValue[i] == '#' && (i == 0 || IsBlank(strValue[i - 1])))
            return Trimmed(strValue.substr(0, i));
    }
    return strValue;
}

// 1 for on, 0 for off, -1 for a value that is neither.
int ParseSwitch(const std::string& strValue)
{
    for (const char* szOff : {"0", "false", "no", "off"})
    {
        if (EqualsIgnoringAsciiCase(strValue, szOff))
            return 0;
    }
    for (const char* szOn : {"1", "true", "yes", "on"})
    {
        if (EqualsIgnoringAsciiCase(strValue, szOn))
            return 1;
    }
    return -1;
}

// Offset of the first byte that is not part of well-formed UTF-8, npos when
// the text is all UTF-8. Overlong forms, surrogates, values past U+10FFFF and
// sequences cut short are not: a file with any of them was not written as
// UTF-8 text (a binary, or a Latin-1 editor), and its lines cannot be trusted.
size_t FirstNonUtf8Byte(const std::string& strText)
{
    for (size_t i = 0; i < strText.size();)
    {
        const unsigned char b0 = static_cast<unsigned char>(strText[i]);
        if (b0 < 0x80)
        {
            ++i;
            continue;
        }
        const Utf8Lead lead = Utf8LeadOf(b0);
        if (lead.uiLength == 0 || strText.size() - i < lead.uiLength ||
            !Utf8SequenceValid(lead, reinterpret_cast<const unsigned char*>(strText.data()) + i))
            return i;
        i += lead.uiLength;
    }
    return std::string::npos;
}

wxString LowerFirst(wxString strText)
{
    if (strText.length() > 1 && strText[0] >= 'A' && strText[0] <= 'Z' && !(strText[1] >= 'A' && strText[1] <= 'Z'))
        strText[0] = wxTolower(strText[0]);
    return strText;
}

// The whole file, or false with the reason. Opened without blocking and
// checked before reading, so that a FIFO cannot stall the start-up and a
// device cannot feed it without end.
bool ReadPortsFile(const wxString& strFile, std::string& strContent, bool& bMissing, wxString& strError)
{
    bMissing = false;
    const int fd = open(static_cast<const char*>(strFile.fn_str()), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
    {
        if (errno == ENOENT)
        {
            bMissing = true;
            return false;
        }
        strError = LowerFirst(wxString(std::strerror(errno)));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        st.st_mode = 0;
    if (!S_ISREG(st.st_mode))
    {
        strError = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
        close(fd);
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
            strError = LowerFirst(wxString(std::strerror(errno)));
            close(fd);
            return false;
        }
        if (iGot == 0)
            break;
        strContent.append(aBuffer, static_cast<size_t>(iGot));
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
        if (!bMissing)
            map.FailClosed(strFile, strReason);
        return map;
    }
    if (strContent.find('\0') != std::string::npos)
    {
        map.FailClosed(strFile, "it is not a text file");
        return map;
    }
    const size_t uiNonUtf8 = FirstNonUtf8Byte(strContent);
    if (uiNonUtf8 != std::string::npos)
    {
        const auto uiBadLine = 1 + std::count(strContent.begin(), strContent.begin() + uiNonUtf8, '\n');
        map.FailClosed(strFile, wxString::Format("line %u is not UTF-8 text", static_cast<unsigned>(uiBadLine)));
        return map;
    }
    if (strContent.compare(0, 3, "\xEF\xBB\xBF") == 0)
        strContent.erase(0, 3);

    // Other lines that are not understood are skipped: the file is edited by
    // hand and by other tools, and a bad line must not cost the other pins.
    // An AutoDetect that cannot be read is different: guessing it on would
    // open the whole default table. So is a pin to a relative path, below.
    unsigned uiLine = 0;
    for (size_t uiStart = 0; uiStart < strContent.size();)
    {
        size_t uiEnd = strContent.find('\n', uiStart);
        if (uiEnd == std::string::npos)
            uiEnd = strContent.size();
        const std::string strTrimmed = Trimmed(strContent.substr(uiStart, uiEnd - uiStart));
        uiStart = uiEnd + 1;
        ++uiLine;
        if (strTrimmed.empty() || strTrimmed[0] == '#')
            continue;
        const size_t uiEquals = strTrimmed.find('=');
        if (uiEquals == std::string::npos)
            continue;
        const std::string strKey = Trimmed(strTrimmed.substr(0, uiEquals));
        const std::string strValue = WithoutComment(Trimmed(strTrimmed.substr(uiEquals + 1)));

        if (EqualsIgnoringAsciiCase(strKey, "AutoDetect"))
        {
            const int iSwitch = ParseSwitch(strValue);
            if (iSwitch < 0)
            {
                map.FailClosed(strFile, wxString::Format("line %u: AutoDetect is neither 0 nor 1", uiLine));
                return map;
            }
            map.m_bAutoDetect = iSwitch == 1;
            continue;
        }
        const unsigned uiNumber = ParseComName(strKey);
        if (uiNumber != 0)
        {
            if (strValue.empty())
                continue;
            // A pin names a device. Relative to the working directory it
            // would name a different file for every way the program is
            // started, and the ports file's own folder holds no devices: a
            // relative path is a slip (a lost leading slash), and skipping it
            // would hand the number back to the default table.
            if (strValue[0] != '/')
            {
                map.FailClosed(strFile, wxString::Format("line %u: the path of COM%u does not start with /",
                                                         uiLine, uiNumber));
                return map;
            }
            const wxString strDevice(strValue.c_str(), *wxConvFileName);
            if (!strDevice.empty())
                map.m_Pins[uiNumber] = strDevice;
        }
    }
    return map;
}

void PortMap::FailClosed(const wxString& strFile, const wxString& strReason)
{
    m_bAutoDetect = false;
    m_Pins.clear();
    m_strError = wxString::Format("The ports file %s cannot be used (%s), so no port was probed.",
                                  strFile, strReason);
}

wxString PortMap::PortsFilePath()
{
    // The same directory as the settings file (app/config_store_linux.cpp).
    wxString strBase = wxString::FromUTF8(XdgBaseDirectory("XDG_CONFIG_HOME", ".config"));
    if (strBase.empty())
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
    return ParseComName(std::string(strShort.utf8_str()));
}
