#include "record/service_record.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kAppDirectory[] = "517Utility";
const char kFileName[] = "service-record.csv";

// mkdir -p with private permissions for what it creates.
bool MakeDirectories(const std::string& strDir, std::string& strError)
{
    std::string strPath;
    size_t uiPos = 0;
    while (uiPos != std::string::npos)
    {
        uiPos = strDir.find('/', uiPos + 1);
        strPath = strDir.substr(0, uiPos);
        if (strPath.empty())
            continue;
        if (mkdir(strPath.c_str(), 0700) != 0 && errno != EEXIST)
        {
            strError = strPath + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Writes all of it with one write(); a short write is a failure (the file
// system is full), not something to continue, since a continuation could
// land after another program's line.
bool WriteOnce(int iFd, const std::string& strText, const std::string& strFile, std::string& strError)
{
    ssize_t iWritten;
    do
        iWritten = write(iFd, strText.data(), strText.size());
    while (iWritten < 0 && errno == EINTR);
    if (iWritten == static_cast<ssize_t>(strText.size()))
        return true;
    strError = strFile + ": " + (iWritten < 0 ? std::strerror(errno) : "short write (file system full?)");
    return false;
}

// Creates the file with its header in it, atomically: the header goes into a
// private temporary file, which is then linked under the record's name. The
// link fails when the file exists, so whoever loses the race simply appends.
bool CreateWithHeader(const std::string& strFile, std::string& strError)
{
    std::string strTemp = strFile + ".XXXXXX";
    const int iFd = mkstemp(&strTemp[0]);
    if (iFd < 0)
    {
        strError = strTemp + ": " + std::strerror(errno);
        return false;
    }
    fchmod(iFd, 0644);
    const bool bWritten = WriteOnce(iFd, FormatServiceRecordLine(ServiceRecordColumns()), strTemp, strError);
    const bool bClosed = close(iFd) == 0;
    bool bResult = false;
    if (bWritten && bClosed)
    {
        if (link(strTemp.c_str(), strFile.c_str()) == 0 || errno == EEXIST)
            bResult = true;
        else
            strError = strFile + ": " + std::strerror(errno);
    }
    else if (bWritten)
        strError = strTemp + ": " + std::strerror(errno);
    unlink(strTemp.c_str());
    return bResult;
}

bool ReadNumber(const std::string& strText, size_t& uiPos, size_t uiDigits, int& iValue)
{
    if (uiPos + uiDigits > strText.size())
        return false;
    iValue = 0;
    for (size_t i = 0; i < uiDigits; ++i)
    {
        const char c = strText[uiPos + i];
        if (c < '0' || c > '9')
            return false;
        iValue = iValue * 10 + (c - '0');
    }
    uiPos += uiDigits;
    return true;
}

bool Expect(const std::string& strText, size_t& uiPos, char c)
{
    if (uiPos >= strText.size() || strText[uiPos] != c)
        return false;
    ++uiPos;
    return true;
}

} // namespace

const std::vector<std::string>& ServiceRecordColumns()
{
    static const std::vector<std::string> columns = {
        "time", "tool", "port", "device path", "model", "serial number", "version before",
        "firmware file", "image version", "image crc", "result", "message"};
    return columns;
}

std::string ServiceRecordPath()
{
    std::string strBase;
    const char* pszData = std::getenv("XDG_DATA_HOME");
    const char* pszHome = std::getenv("HOME");
    // The XDG rule: a relative or empty value is to be ignored.
    if (pszData && pszData[0] == '/')
        strBase = pszData;
    else if (pszHome && pszHome[0] != '\0')
        strBase = std::string(pszHome) + "/.local/share";
    else
        return std::string();
    while (strBase.size() > 1 && strBase.back() == '/')
        strBase.pop_back();
    return strBase + "/" + kAppDirectory + "/" + kFileName;
}

std::string IsoTimeWithOffset(std::time_t tTime)
{
    std::tm local{};
    localtime_r(&tTime, &local);
    char szTime[32];
    std::strftime(szTime, sizeof szTime, "%Y-%m-%dT%H:%M:%S", &local);
    const long lOffset = local.tm_gmtoff;
    const long lAbs = lOffset < 0 ? -lOffset : lOffset;
    char szOffset[48];
    std::snprintf(szOffset, sizeof szOffset, "%c%02ld:%02ld", lOffset < 0 ? '-' : '+', lAbs / 3600,
                  (lAbs / 60) % 60);
    return std::string(szTime) + szOffset;
}

std::string FormatServiceRecordLine(const std::vector<std::string>& fields)
{
    std::string strLine;
    for (size_t i = 0; i < fields.size(); ++i)
    {
        if (i != 0)
            strLine += ',';
        std::string strField = fields[i];
        for (char& c : strField)
            if (c == '\n' || c == '\r')
                c = ' ';
        if (strField.find_first_of(",\"") == std::string::npos)
        {
            strLine += strField;
            continue;
        }
        strLine += '"';
        for (char c : strField)
        {
            if (c == '"')
                strLine += '"';
            strLine += c;
        }
        strLine += '"';
    }
    strLine += '\n';
    return strLine;
}

std::string FormatServiceRecordLine(const ServiceRecord& r)
{
    return FormatServiceRecordLine(std::vector<std::string>{r.strTime, r.strTool, r.strPort, r.strDevicePath, r.strModel,
                                    r.strSerial, r.strVersionBefore, r.strFirmwareFile,
                                    r.strImageVersion, r.strImageCrc, r.strResult, r.strMessage});
}

bool ParseServiceRecordLine(const std::string& strLine, std::vector<std::string>& fields)
{
    fields.clear();
    std::string strField;
    bool bQuoted = false;
    bool bWasQuoted = false;
    for (size_t i = 0; i < strLine.size(); ++i)
    {
        const char c = strLine[i];
        if (bQuoted)
        {
            if (c != '"')
                strField += c;
            else if (i + 1 < strLine.size() && strLine[i + 1] == '"')
                strField += strLine[++i];
            else
                bQuoted = false;
        }
        else if (c == ',')
        {
            fields.push_back(strField);
            strField.clear();
            bWasQuoted = false;
        }
        else if (c == '"' && strField.empty() && !bWasQuoted)
            bQuoted = bWasQuoted = true;
        else if (bWasQuoted)
            return false;   // text after a closing quote
        else
            strField += c;
    }
    if (bQuoted)
        return false;
    fields.push_back(strField);
    return true;
}

bool AppendServiceRecord(const std::string& strFile, const ServiceRecord& record, std::string& strError)
{
    strError.clear();
    if (strFile.empty())
    {
        strError = "no place for the service record (neither XDG_DATA_HOME nor HOME is set)";
        return false;
    }
    ServiceRecord line = record;
    if (line.strTime.empty())
        line.strTime = IsoTimeWithOffset(std::time(nullptr));
    const std::string strText = FormatServiceRecordLine(line);

    const size_t uiSlash = strFile.rfind('/');
    if (uiSlash != std::string::npos && uiSlash > 0 && !MakeDirectories(strFile.substr(0, uiSlash), strError))
        return false;

    int iFd = open(strFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (iFd < 0 && errno == ENOENT)
    {
        if (!CreateWithHeader(strFile, strError))
            return false;
        iFd = open(strFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    }
    if (iFd < 0)
    {
        strError = strFile + ": " + std::strerror(errno);
        return false;
    }
    bool bResult = WriteOnce(iFd, strText, strFile, strError);
    if (close(iFd) != 0 && bResult)
    {
        strError = strFile + ": " + std::strerror(errno);
        bResult = false;
    }
    return bResult;
}

bool ParseIsoTime(const std::string& strText, std::time_t& tTime)
{
    std::tm parts{};
    size_t uiPos = 0;
    int iYear = 0, iMonth = 0, iDay = 0, iHour = 0, iMinute = 0, iSecond = 0;
    if (!ReadNumber(strText, uiPos, 4, iYear) || !Expect(strText, uiPos, '-') ||
        !ReadNumber(strText, uiPos, 2, iMonth) || !Expect(strText, uiPos, '-') ||
        !ReadNumber(strText, uiPos, 2, iDay))
        return false;
    if (uiPos < strText.size() && (strText[uiPos] == 'T' || strText[uiPos] == ' '))
    {
        ++uiPos;
        if (!ReadNumber(strText, uiPos, 2, iHour) || !Expect(strText, uiPos, ':') ||
            !ReadNumber(strText, uiPos, 2, iMinute))
            return false;
        if (uiPos < strText.size() && strText[uiPos] == ':' &&
            !(++uiPos, ReadNumber(strText, uiPos, 2, iSecond)))
            return false;
    }
    if (iMonth < 1 || iMonth > 12 || iDay < 1 || iDay > 31 || iHour > 23 || iMinute > 59 || iSecond > 60)
        return false;
    parts.tm_year = iYear - 1900;
    parts.tm_mon = iMonth - 1;
    parts.tm_mday = iDay;
    parts.tm_hour = iHour;
    parts.tm_min = iMinute;
    parts.tm_sec = iSecond;

    if (uiPos == strText.size())
    {
        parts.tm_isdst = -1;
        tTime = std::mktime(&parts);
        return tTime != static_cast<std::time_t>(-1);
    }
    long lOffset = 0;
    if (strText[uiPos] == 'Z')
        ++uiPos;
    else if (strText[uiPos] == '+' || strText[uiPos] == '-')
    {
        const int iSign = strText[uiPos++] == '-' ? -1 : 1;
        int iOffsetHours = 0, iOffsetMinutes = 0;
        if (!ReadNumber(strText, uiPos, 2, iOffsetHours))
            return false;
        if (uiPos < strText.size() && strText[uiPos] == ':')
            ++uiPos;
        if (!ReadNumber(strText, uiPos, 2, iOffsetMinutes) || iOffsetHours > 23 || iOffsetMinutes > 59)
            return false;
        lOffset = iSign * (iOffsetHours * 3600L + iOffsetMinutes * 60L);
    }
    else
        return false;
    if (uiPos != strText.size())
        return false;
    tTime = timegm(&parts) - lOffset;
    return true;
}
