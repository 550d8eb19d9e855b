/*
 * Turns upload progress, unit results and operation outcomes into the text, JSON and exit codes of
 * the command line, and leaves the printing to its callers. The progress texts take their figures
 * from Compute and the repeat summaries take their totals from Sum, so the text and JSON forms
 * agree. A JsonObject gathers keys with values already rendered as JSON: its Add overloads and
 * AddNull end in AddRaw, and ToString joins the fields. Apart from a JsonObject's own fields, no
 * state is kept between calls.
 */
#include "cli/cli_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Rounds to whole seconds before splitting, so the seconds part never shows 60: 59.6 gives 1:00,
// not 0:60. Hours are not split off; 3700 s reads 61:40.
std::string Duration(double dSeconds)
{
    const long lSeconds = static_cast<long>(std::lround(dSeconds));
    char szText[32];
    std::snprintf(szText, sizeof szText, "%ld:%02ld", lSeconds / 60, lSeconds % 60);
    return szText;
}

// dRate and dLeft (in seconds) stay 0 and mean nothing unless bKnown is set.
struct Figures
{
    unsigned uiPercent;
    double dRate;          // bytes per second, 0 when not yet known
    bool bKnown;
    double dLeft;
};

Figures Compute(const UploadProgress& p)
{
    Figures f{};
    // Cut off rather than rounded, so 100 shows only when the last block is done: 1023 of 1024
    // gives 99. Zero blocks count as complete, which also avoids the division.
    f.uiPercent = p.uiBlocks ? static_cast<unsigned>(100.0 * p.uiDone / p.uiBlocks) : 100;
    f.bKnown = p.uiDone > 0 && p.dSeconds > 0;
    if (f.bKnown)
    {
        // A block counts as 128 bytes: 100 blocks in 2 s make 6400 bytes per second, and 924
        // blocks still to go then need 18.48 s.
        f.dRate = p.uiDone * 128.0 / p.dSeconds;
        // Unsigned subtraction: uiDone must not exceed uiBlocks.
        f.dLeft = (p.uiBlocks - p.uiDone) * 128.0 / f.dRate;
    }
    return f;
}

} // namespace

// Bytes from 0x80 up pass through as they are, so the result is valid JSON only when strText is
// UTF-8.
std::string JsonQuote(const std::string& strText)
{
    std::string strOut = "\"";
    // Read as unsigned: where char is signed, a UTF-8 byte would be negative, pass the test for
    // control characters and be escaped.
    for (unsigned char c : strText)
    {
        switch (c)
        {
        case '"': strOut += "\\\""; break;
        case '\\': strOut += "\\\\"; break;
        case '\n': strOut += "\\n"; break;
        case '\r': strOut += "\\r"; break;
        case '\t': strOut += "\\t"; break;
        default:
            if (c < 0x20)
            {
                char szEscape[8];
                std::snprintf(szEscape, sizeof szEscape, "\\u%04x", c);
                strOut += szEscape;
            }
            else
                strOut += static_cast<char>(c);
        }
    }
    return strOut + "\"";
}

JsonObject& JsonObject::Add(const std::string& strKey, const std::string& strValue)
{
    return AddRaw(strKey, JsonQuote(strValue));
}

// An int or unsigned argument is ambiguous between the long, bool and double overloads, so callers
// cast to long.
JsonObject& JsonObject::Add(const std::string& strKey, long lValue)
{
    return AddRaw(strKey, std::to_string(lValue));
}

// Without the const char* overload in the header, a string literal would convert to bool and end
// up here as true.
JsonObject& JsonObject::Add(const std::string& strKey, bool bValue)
{
    return AddRaw(strKey, bValue ? "true" : "false");
}

// Three decimals in every case: 12.5 becomes 12.500. The value must be finite, since JSON has no
// infinity or NaN.
JsonObject& JsonObject::Add(const std::string& strKey, double dValue)
{
    char szValue[32];
    std::snprintf(szValue, sizeof szValue, "%.3f", dValue);
    return AddRaw(strKey, szValue);
}

JsonObject& JsonObject::AddNull(const std::string& strKey)
{
    return AddRaw(strKey, "null");
}

// strJson is written out unchanged, so it must be valid JSON already. Keys are not compared: one
// added twice appears twice.
JsonObject& JsonObject::AddRaw(const std::string& strKey, const std::string& strJson)
{
    m_fields.emplace_back(strKey, strJson);
    return *this;
}

// other must be a different object, since a vector cannot insert a range of its own elements.
JsonObject& JsonObject::AddFields(const JsonObject& other)
{
    m_fields.insert(m_fields.end(), other.m_fields.begin(), other.m_fields.end());
    return *this;
}

std::string JsonObject::ToString() const
{
    std::string strOut = "{";
    for (size_t i = 0; i < m_fields.size(); ++i)
        strOut += (i ? "," : "") + JsonQuote(m_fields[i].first) + ":" + m_fields[i].second;
    return strOut + "}";
}

CliExitCode ExitCodeForOutcome(DeviceOutcomeKind eKind)
{
    // No default: a new kind must be given its code here.
    switch (eKind)
    {
    case DeviceOutcomeKind::Succeeded: return CLI_EXIT_OK;
    case DeviceOutcomeKind::PortNotOpened:
    case DeviceOutcomeKind::PortFailed: return CLI_EXIT_PORT;
    case DeviceOutcomeKind::NoResponse: return CLI_EXIT_NO_RESPONSE;
    case DeviceOutcomeKind::NotA517: return CLI_EXIT_NOT_517;
    case DeviceOutcomeKind::Stopped: return CLI_EXIT_INTERRUPTED;
    case DeviceOutcomeKind::UnexpectedReply:
    case DeviceOutcomeKind::InvalidReply:
    case DeviceOutcomeKind::SendFailed:
    case DeviceOutcomeKind::OutOfStep:
    case DeviceOutcomeKind::Running:   // the operation never said how it ended
        break;
    }
    // Reached by the outcomes that break out of the switch.
    return CLI_EXIT_FAILED;
}

namespace {

// Characters between the brackets: the widest bar drawn, and the width below which the bar is
// dropped instead.
const size_t kFullBar = 30;
const size_t kShortestBar = 10;

std::string Bar(const UploadProgress& progress, size_t uiWidth)
{
    // Multiplied before dividing, or the whole-number quotient would be 0 until the end: 30 * 512
    // / 1024 fills 15 of 30.
    const size_t uiFilled = progress.uiBlocks ? uiWidth * progress.uiDone / progress.uiBlocks : uiWidth;
    return "[" + std::string(uiFilled, '#') + std::string(uiWidth - uiFilled, '-') + "]";
}

// The figures after the bar, with or without the rate and the time left.
std::string BarFigures(const UploadProgress& progress, bool bRate)
{
    const Figures f = Compute(progress);
    char szText[160];
    if (f.bKnown && bRate)
        std::snprintf(szText, sizeof szText, "block %u of %u %3u%%  %.1f kB/s  %s left", progress.uiDone,
                      progress.uiBlocks, f.uiPercent, f.dRate / 1000.0, Duration(f.dLeft).c_str());
    else
        std::snprintf(szText, sizeof szText, "block %u of %u %3u%%", progress.uiDone, progress.uiBlocks,
                      f.uiPercent);
    return szText;
}

} // namespace

std::string FitProgressBar(const UploadProgress& progress, unsigned uiColumns)
{
    // A width of 0 or 1 leaves no room at all, and the result is then empty.
    const size_t uiRoom = uiColumns > 1 ? uiColumns - 1 : 0;
    for (bool bRate : {true, false})
    {
        // For block 12 of 1024 the figures take 43 characters with a rate of 11.2 kB/s and 1:23
        // left, and 21 without. In 60 columns (room 59) the full figures leave a bar of 13; in 40
        // (room 39) they would need 56, so the short ones are used with a bar of 15.
        const std::string strFigures = BarFigures(progress, bRate);
        // The bar's brackets and the space after it.
        if (uiRoom >= kShortestBar + 3 + strFigures.size())
            return Bar(progress, std::min(kFullBar, uiRoom - 3 - strFigures.size())) + " " + strFigures;
    }
    const std::string strFigures = BarFigures(progress, false);
    if (strFigures.size() <= uiRoom)
        return strFigures;
    // The figures end in the percentage, padded with spaces, so what follows the last space is the
    // bare percentage, such as 1%.
    const std::string strPercent = strFigures.substr(strFigures.rfind(' ') + 1);
    return strPercent.size() <= uiRoom ? strPercent : std::string();
}

// The rate is shown in thousands of bytes per second: 11520 reads 11.5 kB/s. Until it is known,
// the line ends after the percentage.
std::string FormatProgressLine(const UploadProgress& progress)
{
    const Figures f = Compute(progress);
    char szText[160];
    if (f.bKnown)
        std::snprintf(szText, sizeof szText, "block %u of %u, %u%%, %.1f kB/s, %s left", progress.uiDone,
                      progress.uiBlocks, f.uiPercent, f.dRate / 1000.0, Duration(f.dLeft).c_str());
    else
        std::snprintf(szText, sizeof szText, "block %u of %u, %u%%", progress.uiDone, progress.uiBlocks,
                      f.uiPercent);
    return szText;
}

std::string FormatUploadTime(const UploadProgress& progress)
{
    const Figures f = Compute(progress);
    char szText[160];
    std::snprintf(szText, sizeof szText, "%u blocks sent in %s", progress.uiDone, Duration(progress.dSeconds).c_str());
    std::string strText = szText;
    if (f.bKnown)
    {
        std::snprintf(szText, sizeof szText, ", %.1f kB/s", f.dRate / 1000.0);
        strText += szText;
    }
    return strText;
}

// With 1024 blocks, block 103 is the first point: 1030 / 1024 is 1 while 1020 / 1024 is 0. With
// ten blocks or fewer, each block is a point.
bool IsProgressLinePoint(unsigned uiDone, unsigned uiBlocks)
{
    // Keeps uiDone - 1 from wrapping and the divisions below from dividing by zero.
    if (uiDone == 0 || uiBlocks == 0)
        return false;
    if (uiDone >= uiBlocks)
        return true;
    // The first block at or past each tenth.
    return (uiDone * 10) / uiBlocks != ((uiDone - 1) * 10) / uiBlocks;
}

namespace {

struct Totals
{
    unsigned uiFlashed = 0;
    unsigned uiFailed = 0;
    unsigned uiInterrupted = 0;
    double dAverage = 0;   // over the verified units; 0 without one
};

// Interruption is tested first, so such a unit counts as interrupted whatever its bOk says. Each
// unit lands in exactly one count, and only verified ones add their time to the average.
Totals Sum(const std::vector<UnitResult>& units)
{
    Totals t;
    double dTotal = 0;
    for (const UnitResult& unit : units)
    {
        if (unit.bInterrupted)
            ++t.uiInterrupted;
        else if (!unit.bOk)
            ++t.uiFailed;
        else
        {
            ++t.uiFlashed;
            dTotal += unit.dSeconds;
        }
    }
    t.dAverage = t.uiFlashed ? dTotal / t.uiFlashed : 0;
    return t;
}

} // namespace

std::string FormatUnitTotals(unsigned uiFlashed, unsigned uiFailed, unsigned uiInterrupted)
{
    std::string strText = "units flashed: " + std::to_string(uiFlashed) + ", failed: " + std::to_string(uiFailed);
    if (uiInterrupted)
        strText += ", interrupted: " + std::to_string(uiInterrupted);
    return strText;
}

std::string FailedSummaryText(const UnitResult& unit)
{
    return "failed: " + (unit.strSerial.empty() ? std::string("(serial number unknown)") : unit.strSerial) + ": " +
           unit.strMessage;
}

// The totals line is there even for an empty list; failed units follow in the order of units.
std::vector<std::string> RepeatSummaryLines(const std::vector<UnitResult>& units)
{
    const Totals t = Sum(units);
    std::string strTotals = FormatUnitTotals(t.uiFlashed, t.uiFailed, t.uiInterrupted);
    if (t.uiFlashed)
    {
        char szAverage[80];
        std::snprintf(szAverage, sizeof szAverage, ", average time per unit: %.1f s", t.dAverage);
        strTotals += szAverage;
    }
    std::vector<std::string> lines{strTotals};
    for (const UnitResult& unit : units)
        if (!unit.bOk && !unit.bInterrupted)
            lines.push_back(FailedSummaryText(unit));
    return lines;
}

std::string FormatRepeatSummary(const std::vector<UnitResult>& units)
{
    std::string strText;
    for (const std::string& strLine : RepeatSummaryLines(units))
        strText += strLine + "\n";
    return strText;
}

std::string RepeatSummaryJson(const std::vector<UnitResult>& units)
{
    const Totals t = Sum(units);
    // The opening bracket alone has size 1, so a longer string already holds a failure and the
    // next one needs a comma.
    std::string strFailed = "[";
    for (const UnitResult& unit : units)
        if (!unit.bOk && !unit.bInterrupted)
            strFailed += (strFailed.size() > 1 ? "," : "") +
                         JsonObject().Add("serial", unit.strSerial).Add("message", unit.strMessage).ToString();
    strFailed += "]";
    JsonObject object;
    object.Add("flashed", static_cast<long>(t.uiFlashed))
        .Add("failed", static_cast<long>(t.uiFailed))
        .Add("interrupted", static_cast<long>(t.uiInterrupted));
    // null tells a run without a verified unit from one whose average is 0.
    if (t.uiFlashed)
        object.Add("average_seconds", t.dAverage);
    else
        object.AddNull("average_seconds");
    // strFailed is a finished JSON array: Add would quote it as a string.
    return object.AddRaw("failures", strFailed).ToString();
}
