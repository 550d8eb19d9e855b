// What 517cli prints, apart from the window's own texts: JSON objects,
// upload progress, the repeat-mode summary, and which exit code the outcome
// of a device operation stands for.
#ifndef U517_CLI_FORMAT_H
#define U517_CLI_FORMAT_H

#include "cli/cli_options.h"
#include "device/device_worker.h"

#include <string>
#include <utility>
#include <vector>

// One JSON object on one line, fields in the order added.
class JsonObject
{
public:
    JsonObject& Add(const std::string& strKey, const std::string& strValue);
    JsonObject& Add(const std::string& strKey, const char* pszValue) { return Add(strKey, std::string(pszValue)); }
    JsonObject& Add(const std::string& strKey, long lValue);
    JsonObject& Add(const std::string& strKey, bool bValue);
    JsonObject& Add(const std::string& strKey, double dValue);
    JsonObject& AddNull(const std::string& strKey);
    JsonObject& AddRaw(const std::string& strKey, const std::string& strJson);
    // The fields of another object, after these.
    JsonObject& AddFields(const JsonObject& other);
    std::string ToString() const;

private:
    std::vector<std::pair<std::string, std::string>> m_fields;
};

std::string JsonQuote(const std::string& strText);

// The exit code for how a Read or Upload ended.
CliExitCode ExitCodeForOutcome(DeviceOutcomeKind eKind);

// Progress of an upload after uiDone of uiBlocks blocks were acknowledged.
struct UploadProgress
{
    unsigned uiDone = 0;
    unsigned uiBlocks = 0;
    double dSeconds = 0;   // since the first block was sent
};

// For a terminal, redrawn in place:
//   [######----] block 12 of 1024   1%  11.2 kB/s  1:23 left
// fitted into a terminal uiColumns wide without touching its last column (a
// line that reaches it wraps on many terminals, and every redraw would then
// start a new line): the bar shrinks first, then the rate and the time left
// go, then the bar; what is left is always one line.
std::string FitProgressBar(const UploadProgress& progress, unsigned uiColumns);
// For a log: block 12 of 1024, 1%, 11520 B/s, 1:23 left
std::string FormatProgressLine(const UploadProgress& progress);
// Once the upload is through: 1024 blocks sent in 1:23, 1.6 kB/s
std::string FormatUploadTime(const UploadProgress& progress);
// Plain lines are written at each tenth of the upload and at its end, not
// for every block: true when block uiDone is such a point.
bool IsProgressLinePoint(unsigned uiDone, unsigned uiBlocks);

struct UnitResult
{
    UnitResult() = default;
    UnitResult(const std::string& serial, bool ok, const std::string& message, double seconds)
        : strSerial(serial), bOk(ok), strMessage(message), dSeconds(seconds)
    {
    }

    std::string strSerial;
    bool bOk = false;   // verified
    std::string strMessage;
    double dSeconds = 0;
    bool bInterrupted = false;   // cut short by Ctrl+C: neither verified nor failed
    std::string strPort;         // where it was flashed, for a station's summary
};

// "units flashed: 2, failed: 1", and ", interrupted: 1" when a try was cut
// short.
std::string FormatUnitTotals(unsigned uiFlashed, unsigned uiFailed, unsigned uiInterrupted);
// "failed: SN: message", a failed unit's line of the summary.
std::string FailedSummaryText(const UnitResult& unit);
// The end of a repeat run: the totals with the average time of a verified
// unit (when one was), then a line per failed unit with its serial and
// message.
std::vector<std::string> RepeatSummaryLines(const std::vector<UnitResult>& units);
// The same lines, each ended.
std::string FormatRepeatSummary(const std::vector<UnitResult>& units);
std::string RepeatSummaryJson(const std::vector<UnitResult>& units);

#endif
