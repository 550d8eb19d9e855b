#include "cli/cli_record.h"

#include "cli/cli_files.h"
#include "cli/cli_format.h"
#include "cli/cli_output.h"
#include "record/record_store.h"
#include "record/service_record.h"

#include <wx/utils.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

namespace {

std::string Header(bool bStation)
{
    return (bStation ? "station," : "") + FormatPlainCsvLine(ServiceRecordColumns());
}

void PrintLine(const CliOptions& options, const std::vector<std::string>& fields, const std::string* pStation)
{
    // The values as recorded, without the marks that keep spreadsheets from
    // taking them for formulas.
    if (options.bJson)
        Out(RecordLineJson(fields, pStation) + "\n");
    else if (pStation)
    {
        std::vector<std::string> row{*pStation};
        row.insert(row.end(), fields.begin(), fields.end());
        Out(FormatPlainCsvLine(row));
    }
    else
        Out(FormatPlainCsvLine(fields));
}

// The record file; otherwise says why and gives the exit code: 0 when there
// is none yet (no lines to show or send), 2 when it cannot be read.
bool LoadRecord(std::string& strText, int& iCode)
{
    const std::string strPath = ServiceRecordPath();
    int iErrno = 0;
    std::string strReason;
    if (ReadRegularFile(strPath, strText, iErrno, strReason))
        return true;
    Err(iErrno == ENOENT ? "no service record at " + strPath
                         : "cannot read the service record " + strPath + ": " + strReason);
    iCode = iErrno == ENOENT ? CLI_EXIT_OK : CLI_EXIT_FIRMWARE_REFUSED;
    return false;
}

int QueryFile(const CliOptions& options)
{
    std::string strText;
    int iCode = CLI_EXIT_OK;
    if (!LoadRecord(strText, iCode))
        return iCode;
    std::istringstream file(strText);
    std::string strLine;
    bool bHeader = true;
    const std::string strSerial = options.strSerial.utf8_string();
    while (std::getline(file, strLine))
    {
        // A record opened and saved on Windows ends its lines with CR LF.
        if (!strLine.empty() && strLine.back() == '\r')
            strLine.pop_back();
        if (bHeader)
        {
            if (!options.bJson)
                Out(strLine + "\n");
            bHeader = false;
            continue;
        }
        std::vector<std::string> fields;
        if (!ParseServiceRecordLine(strLine, fields) || fields.size() < ServiceRecordColumns().size())
            continue;
        if (RecordLineMatches(fields, strSerial, options.bSince, options.tSince))
            PrintLine(options, fields, nullptr);
    }
    return CLI_EXIT_OK;
}

// How the central record is named in messages: the connection text as
// given (it holds no password, that is refused first), or where libpq looks.
std::string TargetName(const std::string& strTarget)
{
    return strTarget.empty() ? "central record (libpq's environment)" : strTarget;
}

// Asked while the server is waited for: Ctrl+C, a kill or a closed session
// cancels what runs there and ends the wait.
bool StopRequested()
{
    return Interrupted();
}

int StoreFailure(const StoreResult& result, const std::string& strTarget)
{
    switch (result.eStatus)
    {
    case StoreStatus::NotBuiltIn:
        Err(result.strError);
        return CLI_EXIT_USAGE;
    case StoreStatus::BadTarget:
        // Not named: it may hold the password that is the reason.
        Err("central record: " + result.strError);
        return CLI_EXIT_USAGE;
    default:
        Err(TargetName(strTarget) + ": " + result.strError);
        return CLI_EXIT_CENTRAL_RECORD;
    }
}

int QueryStore(const CliOptions& options)
{
    const std::string strTarget = options.strStoreTarget.utf8_string();
    StoreQuery query;
    query.strSerial = options.strSerial.utf8_string();
    query.bSince = options.bSince;
    query.tSince = options.tSince;
    bool bHeader = false;
    auto header = [&]() {
        if (!bHeader && !options.bJson)
            Out(Header(true));
        bHeader = true;
    };
    const StoreResult result = QueryRecordStore(strTarget, query, [&](const std::string& strStation,
                                                                      const std::vector<std::string>& fields) {
        header();
        PrintLine(options, fields, &strStation);
    }, StopRequested);
    if (result.eStatus == StoreStatus::Stopped)
    {
        Err(TargetName(strTarget) + ": interrupted");
        return CLI_EXIT_INTERRUPTED;
    }
    if (result.eStatus != StoreStatus::Ok)
        return StoreFailure(result, strTarget);
    if (result.bNoTable)
    {
        Err(TargetName(strTarget) + ": no service record there yet (no station has pushed one)");
        return CLI_EXIT_OK;
    }
    header();
    return CLI_EXIT_OK;
}

int Push(const CliOptions& options)
{
    const std::string strTarget = options.strStoreTarget.utf8_string();
    // Refused before the file is read: the command line is wrong, not the record.
    const StoreResult check = CheckStoreTarget(strTarget);
    if (check.eStatus != StoreStatus::Ok)
        return StoreFailure(check, strTarget);
    std::string strText;
    int iCode = CLI_EXIT_OK;
    // Without a record yet (the database owner's first push, from a PC that
    // has flashed nothing) the push still creates the table, so that the
    // stations' role can be given its rights on it.
    if (!LoadRecord(strText, iCode) && iCode != CLI_EXIT_OK)
        return iCode;
    const PreparedRecord record = PrepareRecordLines(strText);
    strText.clear();
    if (record.nSkipped != 0)
        Err("warning: " + std::to_string(record.nSkipped) + " lines of " + ServiceRecordPath() +
            " are no record lines and were not sent");
    const std::string strStation =
        options.strStation.empty() ? ShortHostName() : options.strStation.utf8_string();
    const size_t nLines = record.lines.size();
    const bool bSteps = options.eVerbosity == CliVerbosity::Verbose;
    const StoreResult result = PushRecordLines(strTarget, strStation, record.lines, [&](size_t nSent) {
        if (bSteps)
            Err("pushed " + std::to_string(nSent) + " of " + std::to_string(nLines) + " lines");
        return !StopRequested();
    }, kStoreBatchLines, StopRequested);
    const std::string strSent =
        "sent " + std::to_string(result.nNew) + (result.nNew == 1 ? " new line of " : " new lines of ") +
        std::to_string(nLines);
    switch (result.eStatus)
    {
    case StoreStatus::Ok:
        Out(strSent + "\n");
        return CLI_EXIT_OK;
    case StoreStatus::Stopped:
        Out("interrupted after " + std::to_string(result.nSent) + " lines: " + strSent + "\n");
        return CLI_EXIT_INTERRUPTED;
    case StoreStatus::Unreachable:
        if (result.nSent != 0)
        {
            // What was committed stays; the next push sends the rest.
            Err(TargetName(strTarget) + ": " + result.strError + " (" + strSent + " before; the next push "
                "sends the rest)");
            return CLI_EXIT_CENTRAL_RECORD;
        }
        return StoreFailure(result, strTarget);
    default:
        return StoreFailure(result, strTarget);
    }
}

} // namespace

bool RecordLineMatches(const std::vector<std::string>& fields, const std::string& strSerial, bool bSince,
                       std::time_t tSince)
{
    if (!strSerial.empty() && fields[5] != strSerial)
        return false;
    std::time_t tTime = 0;
    return !bSince || (ParseIsoTime(fields[0], tTime) && tTime >= tSince);
}

std::string RecordLineJson(const std::vector<std::string>& fields, const std::string* pStation)
{
    JsonObject object;
    if (pStation)
        object.Add("station", *pStation);
    const std::vector<std::string>& columns = ServiceRecordColumns();
    for (size_t i = 0; i < columns.size(); ++i)
    {
        std::string strKey = columns[i];
        std::replace(strKey.begin(), strKey.end(), ' ', '_');
        object.Add(strKey, fields[i]);
    }
    return object.ToString();
}

std::string ShortHostName()
{
    // The toolkit's call works on both systems (gethostname needs Winsock
    // on Windows); it may or may not leave the domain out.
    const std::string strName = wxGetHostName().utf8_string();
    if (strName.empty())
        return "localhost";
    return strName.substr(0, strName.find('.'));
}

int CommandRecord(const CliOptions& options)
{
    if (options.bPush)
        return Push(options);
    if (options.bFrom)
        return QueryStore(options);
    return QueryFile(options);
}
