#include "record/record_store.h"

#include "record/service_record.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

const char kRecordStoreNotBuiltIn[] = "the central record is not available in this build (it was built without libpq)";

std::string ValidUtf8(const std::string& strText)
{
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string strOut;
    strOut.reserve(strText.size());
    const auto* p = reinterpret_cast<const unsigned char*>(strText.data());
    const size_t n = strText.size();
    size_t i = 0;
    while (i < n)
    {
        const unsigned char c = p[i];
        if (c != 0 && c < 0x80)
        {
            strOut += static_cast<char>(c);
            ++i;
            continue;
        }
        // The length of the sequence and the range its second byte must be
        // in (which also rules out overlong forms and surrogates).
        size_t nLength = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF)
            nLength = 2;
        else if (c >= 0xE0 && c <= 0xEF)
        {
            nLength = 3;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
        }
        else if (c >= 0xF0 && c <= 0xF4)
        {
            nLength = 4;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        }
        size_t nGood = nLength == 0 ? 0 : 1;
        if (nGood && i + 1 < n && p[i + 1] >= lo && p[i + 1] <= hi)
        {
            nGood = 2;
            while (nGood < nLength && i + nGood < n && p[i + nGood] >= 0x80 && p[i + nGood] <= 0xBF)
                ++nGood;
        }
        if (nLength != 0 && nGood == nLength)
        {
            strOut.append(strText, i, nLength);
            i += nLength;
        }
        else
        {
            // One replacement for the longest broken start of a sequence, or
            // for a single stray byte.
            strOut += kReplacement;
            i += nGood == 0 ? 1 : nGood;
        }
    }
    return strOut;
}

PreparedRecord PrepareRecordLines(const std::string& strFileText)
{
    PreparedRecord record;
    // The lines are numbered among their twins by their text; the keys view
    // the lines' own text, which stays put as the vector never grows past
    // what is reserved here.
    const size_t nMost = static_cast<size_t>(std::count(strFileText.begin(), strFileText.end(), '\n'));
    record.lines.reserve(nMost);
    std::unordered_map<std::string_view, int> seen;
    seen.reserve(nMost);
    const size_t nColumns = ServiceRecordColumns().size();
    size_t nStart = 0;
    bool bHeader = true;
    for (size_t nEnd; (nEnd = strFileText.find('\n', nStart)) != std::string::npos; nStart = nEnd + 1)
    {
        if (bHeader)
        {
            bHeader = false;
            continue;
        }
        // A record opened and saved on Windows ends its lines with CR LF:
        // the line is what comes before them.
        const size_t nLength = nEnd > nStart && strFileText[nEnd - 1] == '\r' ? nEnd - nStart - 1 : nEnd - nStart;
        StoreLine line;
        line.strLine = ValidUtf8(strFileText.substr(nStart, nLength));
        if (!ParseServiceRecordLine(line.strLine, line.fields) || line.fields.size() < nColumns)
        {
            ++record.nSkipped;
            continue;
        }
        line.fields.resize(nColumns);
        std::time_t tTime = 0;
        line.bTime = ParseIsoTime(line.fields[0], tTime);
        line.tTime = static_cast<std::int64_t>(tTime);
        record.lines.push_back(std::move(line));
        StoreLine& stored = record.lines.back();
        stored.iOrdinal = seen[std::string_view(stored.strLine)]++;
    }
    return record;
}
