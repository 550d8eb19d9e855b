/*
 * Turns service records into CSV lines and back, and converts between times and ISO 8601 text.
 * Writing goes from AppendServiceRecord through the formatter to the platform's
 * AppendServiceRecordText, which does the file work. ParseServiceRecordLine undoes the quoting and
 * the apostrophe, but line breaks that became spaces stay spaces. ParseIsoTime walks its text with
 * two small helpers that share one position. No state is kept between calls except the fixed list
 * of column names.
 */
#include "record/service_record.h"
#include "record/service_record_platform.h"

#include <cstdio>
#include <cstring>

namespace {

// Takes exactly uiDigits decimal digits, with no sign or blank allowed. uiPos moves only on
// success; after a failure iValue may hold the digits read so far.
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

const char kTextMark = '\'';

// A spreadsheet takes a cell that begins with one of these for a formula (a
// tab can hide such a beginning; line breaks are spaces by then); an
// apostrophe before it makes the cell text. A field that begins with an
// apostrophe of its own gets one too, so that reading takes off exactly one.
bool NeedsTextMark(const std::string& strField)
{
    return !strField.empty() && std::strchr("=+-@\t'", strField[0]) != nullptr;
}

std::string FormatCsvLine(const std::vector<std::string>& fields, bool bMarkText)
{
    std::string strLine;
    for (size_t i = 0; i < fields.size(); ++i)
    {
        if (i != 0)
            strLine += ',';
        std::string strField = fields[i];
        // Done before the mark is chosen, so the test sees the first character as it will be
        // written. Each break becomes one space, so CR LF leaves two.
        for (char& c : strField)
            if (c == '\n' || c == '\r')
                c = ' ';
        // The mark goes in before quoting and so ends up inside the quotes: =1,2 is written as
        // "'=1,2". The reader removes the quotes first and then finds the apostrophe in front.
        if (bMarkText && NeedsTextMark(strField))
            strField.insert(0, 1, kTextMark);
        if (strField.find_first_of(",\"") == std::string::npos)
        {
            strLine += strField;
            continue;
        }
        strLine += '"';
        for (char c : strField)
        {
            // A quote inside a quoted field is written twice, which is how the parser tells it
            // from the closing one.
            if (c == '"')
                strLine += '"';
            strLine += c;
        }
        strLine += '"';
    }
    strLine += '\n';
    return strLine;
}

} // namespace

const std::vector<std::string>& ServiceRecordColumns()
{
    static const std::vector<std::string> columns = {
        "time", "tool", "port", "device path", "model", "serial number", "version before",
        "firmware file", "image version", "image crc", "result", "message"};
    return columns;
}

std::string FormatServiceRecordLine(const std::vector<std::string>& fields)
{
    return FormatCsvLine(fields, true);
}

std::string FormatPlainCsvLine(const std::vector<std::string>& fields)
{
    // Not meant for ParseServiceRecordLine, which would take off an apostrophe that belongs to the
    // value.
    return FormatCsvLine(fields, false);
}

std::string FormatServiceRecordLine(const ServiceRecord& r)
{
    // The order here must match ServiceRecordColumns, since nothing but position ties a value to
    // its column name.
    return FormatServiceRecordLine(std::vector<std::string>{r.strTime, r.strTool, r.strPort, r.strDevicePath, r.strModel,
                                    r.strSerial, r.strVersionBefore, r.strFirmwareFile,
                                    r.strImageVersion, r.strImageCrc, r.strResult, r.strMessage});
}

bool ParseServiceRecordLine(const std::string& strLine, std::vector<std::string>& fields)
{
    fields.clear();
    std::string strField;
    bool bQuoted = false;
    // Stays set after the closing quote until the next comma, so that text or a second quoted part
    // there is refused, even when the quoted part was empty.
    bool bWasQuoted = false;
    auto take = [&] {
        // Takes off one apostrophe only: a value 'abc was written as ''abc and comes back as 'abc.
        fields.push_back(strField.empty() || strField[0] != kTextMark ? strField : strField.substr(1));
        strField.clear();
    };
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
            take();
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
    // The last field has no comma after it. An empty line therefore gives one empty field, and a
    // trailing comma gives an empty last one.
    take();
    return true;
}

std::string IsoTimeWithOffset(std::time_t tTime, int iMilliseconds)
{
    std::tm local{};
    long lOffset = 0;
    LocalTimeOf(tTime, local, lOffset);
    char szTime[40];
    const size_t uiLength = std::strftime(szTime, sizeof szTime, "%Y-%m-%dT%H:%M:%S", &local);
    if (iMilliseconds >= 0 && iMilliseconds < 1000)
        std::snprintf(szTime + uiLength, sizeof szTime - uiLength, ".%03d", iMilliseconds);
    // The sign is written on its own, because whole hours can be zero: -1800 seconds must give
    // -00:30. For -12600 the parts are 3 and 30, giving -03:30.
    const long lAbs = lOffset < 0 ? -lOffset : lOffset;
    char szOffset[48];
    std::snprintf(szOffset, sizeof szOffset, "%c%02ld:%02ld", lOffset < 0 ? '-' : '+', lAbs / 3600,
                  (lAbs / 60) % 60);
    return std::string(szTime) + szOffset;
}

bool AppendServiceRecord(const std::string& strFile, const ServiceRecord& record, std::string& strError)
{
    strError.clear();
    if (strFile.empty())
    {
        strError = "no place for the service record";
        return false;
    }
    ServiceRecord line = record;
    if (line.strTime.empty())
        line.strTime = IsoTimeWithOffset(std::time(nullptr));
    return AppendServiceRecordText(strFile, FormatServiceRecordLine(line), strError);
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
        // Seconds are optional; the comma operator steps over the colon before the digits are
        // read.
        if (uiPos < strText.size() && strText[uiPos] == ':' &&
            !(++uiPos, ReadNumber(strText, uiPos, 2, iSecond)))
            return false;
    }
    // ReadNumber cannot return a negative value, so the time parts need only upper limits. Second
    // 60 is let through for a leap second.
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
        // A negative value makes mktime work out whether daylight saving applies on that date; the
        // zero from the initialiser would claim standard time.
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
        // The colon is optional, so +0100 reads the same as +01:00.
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
    // Local time is UTC plus the offset, so the offset is subtracted: 07:30+01:00 gives 3600
    // seconds and becomes 06:30 UTC.
    tTime = UtcTimeOf(parts) - lOffset;
    return true;
}
