#include "common/ports_file.h"

#include "common/com_number.h"
#include "common/utf8.h"

#include <cstddef>

namespace {

const char kNoEquals[] = "no = between the port and its path (write COM7=/dev/ttyUSB0)";
const char kNoPortName[] = "no port name before = (COM1 to COM254, without space or leading zero)";
const char kAutoDetectForm[] = "AutoDetect is written AutoDetect=0 or AutoDetect=1";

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

char UpperAscii(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether a starts with b, ASCII letters in any case.
bool StartsWithIgnoringAsciiCase(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; b[i] != '\0'; ++i)
        if (i == a.size() || UpperAscii(a[i]) != UpperAscii(b[i]))
            return false;
    return true;
}

bool EqualsIgnoringAsciiCase(const std::string& a, const char* b)
{
    return StartsWithIgnoringAsciiCase(a, b) && a.size() == std::char_traits<char>::length(b);
}

// The word b at the start of a, not followed by a letter: "COM7", "COM 7"
// and "COM:7" start with the word COM, "Comment" does not.
bool StartsWithWord(const std::string& a, const char* b)
{
    const size_t n = std::char_traits<char>::length(b);
    return StartsWithIgnoringAsciiCase(a, b) && (a.size() == n || !IsLetter(a[n]));
}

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

// Overlong forms, surrogates, values past U+10FFFF and sequences cut short
// are not UTF-8: a line with any of them was not written as UTF-8 text (a
// binary, or a Latin-1 editor), and what it says cannot be trusted.
bool IsUtf8(const std::string& strText)
{
    const auto* p = reinterpret_cast<const unsigned char*>(strText.data());
    for (size_t i = 0; i < strText.size();)
    {
        if (p[i] < 0x80)
        {
            ++i;
            continue;
        }
        const Utf8Lead lead = Utf8LeadOf(p[i]);
        if (lead.uiLength == 0 || strText.size() - i < lead.uiLength || !Utf8SequenceValid(lead, p + i))
            return false;
        i += lead.uiLength;
    }
    return true;
}

PortsFileLine Unusable(const std::string& strReason)
{
    PortsFileLine line;
    line.eKind = PortsFileLine::Kind::Unusable;
    line.strReason = strReason;
    return line;
}

} // namespace

PortsFileLine ParsePortsFileLine(const std::string& strRawLine)
{
    const std::string strLine = Trimmed(strRawLine);
    if (strLine.empty() || strLine[0] == '#')
        return PortsFileLine();
    if (!IsUtf8(strLine))
        return Unusable("not UTF-8 text");
    const size_t uiEquals = strLine.find('=');
    const std::string strKey = Trimmed(strLine.substr(0, uiEquals));
    if (uiEquals == std::string::npos)
    {
        if (StartsWithWord(strLine, "COM"))
            return Unusable(kNoEquals);
        if (StartsWithIgnoringAsciiCase(strLine, "AutoDetect"))
            return Unusable(kAutoDetectForm);
        return PortsFileLine();
    }
    const std::string strValue = WithoutComment(Trimmed(strLine.substr(uiEquals + 1)));

    PortsFileLine line;
    if (EqualsIgnoringAsciiCase(strKey, "AutoDetect"))
    {
        const int iSwitch = ParseSwitch(strValue);
        if (iSwitch < 0)
            return Unusable("AutoDetect is neither 0 nor 1");
        line.eKind = PortsFileLine::Kind::AutoDetect;
        line.bAutoDetect = iSwitch == 1;
        return line;
    }
    const unsigned uiNumber = ParseComName(strKey);
    if (uiNumber == 0)
    {
        if (StartsWithWord(strKey, "COM"))
            return Unusable(kNoPortName);
        if (StartsWithIgnoringAsciiCase(strKey, "AutoDetect"))
            return Unusable(kAutoDetectForm);
        return line;
    }
    if (strValue.empty())
        return line;
    // A pin names a device. Relative to the working directory it would name
    // a different file for every way the program is started, and the ports
    // file's own folder holds no devices: a relative path is a slip (a lost
    // leading slash).
    if (strValue[0] != '/')
        return Unusable("the path of COM" + std::to_string(uiNumber) + " does not start with /");
    line.eKind = PortsFileLine::Kind::Pin;
    line.uiNumber = uiNumber;
    line.strPath = strValue;
    return line;
}

bool ParsePortsFileText(const std::string& strText, PortsFileContent& content, std::string& strReason)
{
    content = PortsFileContent();
    if (strText.find('\0') != std::string::npos)
    {
        strReason = "it is not a text file";
        return false;
    }
    const size_t uiBom = strText.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    unsigned uiLine = 0;
    for (size_t uiStart = uiBom; uiStart < strText.size();)
    {
        size_t uiEnd = strText.find('\n', uiStart);
        if (uiEnd == std::string::npos)
            uiEnd = strText.size();
        const PortsFileLine line = ParsePortsFileLine(strText.substr(uiStart, uiEnd - uiStart));
        uiStart = uiEnd + 1;
        ++uiLine;
        switch (line.eKind)
        {
        case PortsFileLine::Kind::Skipped:
            break;
        case PortsFileLine::Kind::AutoDetect:
            content.bAutoDetect = line.bAutoDetect;
            break;
        case PortsFileLine::Kind::Pin:
            content.pins[line.uiNumber] = line.strPath;
            break;
        case PortsFileLine::Kind::Unusable:
            content = PortsFileContent();
            strReason = "line " + std::to_string(uiLine) + ": " + line.strReason;
            return false;
        }
    }
    return true;
}
