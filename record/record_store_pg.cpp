// The central record on a PostgreSQL server, through libpq.
#include "record/record_store.h"

#include "record/service_record.h"

#include <libpq-fe.h>

#include <algorithm>
#include <memory>

namespace {

const char kSchemaComment[] = "schema 1";
// Stations that start at once create the table one after the other. A lock
// of the session, taken before the transaction that looks for the table:
// a transaction that began before the other station's commit would still
// see the table as missing (the server reads its catalog changes in at the
// start of a transaction) and fail to create it.
const char kCreateLock[] = "SELECT pg_advisory_lock(517001)";
const char kCreateUnlock[] = "SELECT pg_advisory_unlock(517001)";
// The table's name as the server resolves it (search_path), and its comment.
const char kTableState[] = "SELECT to_regclass('service_record') IS NOT NULL, "
                           "obj_description(to_regclass('service_record'), 'pg_class')";

// The record's columns as SQL names, in the file's order.
const char* const kColumns[] = {"\"time\"", "tool", "port", "device_path", "model", "serial_number",
                                "version_before", "firmware_file", "image_version", "image_crc",
                                "result", "message"};
const size_t kColumnCount = sizeof kColumns / sizeof kColumns[0];

std::string ColumnList(const char* pszType)
{
    std::string str;
    for (size_t i = 0; i < kColumnCount; ++i)
        str += std::string(i ? ", " : "") + kColumns[i] + pszType;
    return str;
}

struct ConnCloser
{
    void operator()(PGconn* p) const { PQfinish(p); }
};
using Connection = std::unique_ptr<PGconn, ConnCloser>;

struct ResultClearer
{
    void operator()(PGresult* p) const { PQclear(p); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

// libpq's messages end with a newline and continue on tab-indented lines:
// one line for 517cli's message.
std::string OneLine(const char* pszMessage)
{
    std::string str;
    for (const char* p = pszMessage ? pszMessage : ""; *p; ++p)
    {
        const char c = *p == '\n' || *p == '\t' ? ' ' : *p;
        if (c != ' ' || (!str.empty() && str.back() != ' '))
            str += c;
    }
    while (!str.empty() && str.back() == ' ')
        str.pop_back();
    return str;
}

StoreResult Failure(StoreStatus eStatus, const std::string& strError)
{
    StoreResult result;
    result.eStatus = eStatus;
    result.strError = strError;
    return result;
}

// Whether a result is what the command should give; otherwise the error.
bool Ok(const Result& res, ExecStatusType eWanted, PGconn* pConn, std::string& strError)
{
    if (res && PQresultStatus(res.get()) == eWanted)
        return true;
    const char* pszMessage = res ? PQresultErrorMessage(res.get()) : "";
    strError = OneLine(*pszMessage ? pszMessage : PQerrorMessage(pConn));
    if (strError.empty())
        strError = "the server did not answer";
    return false;
}

bool Exec(PGconn* pConn, const char* pszSql, std::string& strError, ExecStatusType eWanted = PGRES_COMMAND_OK)
{
    return Ok(Result(PQexec(pConn, pszSql)), eWanted, pConn, strError);
}

Connection Connect(const std::string& strTarget, StoreResult& result)
{
    // Empty values let libpq take the environment (PGHOST, PGSERVICE, ...);
    // a connection string or URL in dbname is expanded, and the encoding
    // given after it is the one the lines are sent in.
    const char* const keys[] = {"dbname", "fallback_application_name", "client_encoding", nullptr};
    const char* const values[] = {strTarget.c_str(), "517cli", "UTF8", nullptr};
    Connection conn(PQconnectdbParams(keys, values, 1));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK)
    {
        result = Failure(StoreStatus::Unreachable,
                         "cannot connect: " + OneLine(conn ? PQerrorMessage(conn.get()) : "out of memory"));
        return nullptr;
    }
    return conn;
}

// Whether the table exists (bExists) and carries the schema this program
// writes; an error when it is another.
bool TableState(PGconn* pConn, bool& bExists, std::string& strError)
{
    Result res(PQexec(pConn, kTableState));
    if (!Ok(res, PGRES_TUPLES_OK, pConn, strError))
        return false;
    bExists = std::string(PQgetvalue(res.get(), 0, 0)) == "t";
    const std::string strComment = PQgetvalue(res.get(), 0, 1);
    if (bExists && strComment != kSchemaComment)
    {
        strError = "the table service_record is not one this program knows (its comment is '" + strComment +
                   "', expected '" + kSchemaComment + "')";
        return false;
    }
    return true;
}

bool CreateTable(PGconn* pConn, std::string& strError)
{
    bool bExists = false;
    if (!TableState(pConn, bExists, strError))
        return false;
    if (bExists)
        return true;
    // Under the lock: a station that waited finds the table made by the other.
    // On an error the connection is closed, which releases the lock.
    if (!Exec(pConn, kCreateLock, strError, PGRES_TUPLES_OK) || !Exec(pConn, "BEGIN", strError) ||
        !TableState(pConn, bExists, strError))
        return false;
    if (!bExists)
    {
        const std::string strCreate = "CREATE TABLE service_record (station text NOT NULL, "
                                      "line_sha256 bytea NOT NULL, ordinal integer NOT NULL, "
                                      "recorded_at timestamptz, " +
                                      ColumnList(" text NOT NULL") +
                                      ", PRIMARY KEY (station, line_sha256, ordinal))";
        const std::string strComment = std::string("COMMENT ON TABLE service_record IS '") + kSchemaComment + "'";
        if (!Exec(pConn, strCreate.c_str(), strError) || !Exec(pConn, strComment.c_str(), strError) ||
            !Exec(pConn, "CREATE INDEX service_record_serial ON service_record (serial_number)", strError))
            return false;
    }
    return Exec(pConn, "COMMIT", strError) && Exec(pConn, kCreateUnlock, strError, PGRES_TUPLES_OK);
}

// One value for COPY's text format.
void AppendCopyValue(std::string& strRow, const std::string& strValue)
{
    for (const char c : strValue)
    {
        switch (c)
        {
        case '\\': strRow += "\\\\"; break;
        case '\t': strRow += "\\t"; break;
        case '\n': strRow += "\\n"; break;
        case '\r': strRow += "\\r"; break;
        default: strRow += c;
        }
    }
}

std::string CopyRow(const StoreLine& line)
{
    std::string strRow;
    AppendCopyValue(strRow, line.strLine);
    strRow += '\t' + std::to_string(line.iOrdinal) + '\t';
    strRow += line.bTime ? std::to_string(line.tTime) : std::string("\\N");
    for (const std::string& strField : line.fields)
    {
        strRow += '\t';
        AppendCopyValue(strRow, strField);
    }
    strRow += '\n';
    return strRow;
}

// One batch in one transaction: the lines into the session's own table, then
// those the table does not hold yet into it. Adds the new lines to nNew.
bool PushBatch(PGconn* pConn, const std::string& strStation, const std::vector<StoreLine>& lines, size_t nFrom,
               size_t nTo, size_t& nNew, std::string& strError)
{
    if (!Exec(pConn, "BEGIN", strError) ||
        !Exec(pConn, ("COPY u517_push (line, ordinal, epoch, " + ColumnList("") + ") FROM STDIN").c_str(), strError,
              PGRES_COPY_IN))
        return false;
    std::string strData;
    for (size_t i = nFrom; i < nTo; ++i)
    {
        strData += CopyRow(lines[i]);
        if (strData.size() >= 1 << 16 || i + 1 == nTo)
        {
            if (PQputCopyData(pConn, strData.data(), static_cast<int>(strData.size())) != 1)
            {
                strError = OneLine(PQerrorMessage(pConn));
                return false;
            }
            strData.clear();
        }
    }
    if (PQputCopyEnd(pConn, nullptr) != 1)
    {
        strError = OneLine(PQerrorMessage(pConn));
        return false;
    }
    if (!Ok(Result(PQgetResult(pConn)), PGRES_COMMAND_OK, pConn, strError))
        return false;
    // Drain what follows the COPY's result (nothing, unless the connection broke).
    while (PGresult* pRest = PQgetResult(pConn))
        PQclear(pRest);

    const std::string strInsert = "INSERT INTO service_record (station, line_sha256, ordinal, recorded_at, " +
                                  ColumnList("") + ") SELECT $1, sha256(convert_to(line, 'UTF8')), ordinal, "
                                  "to_timestamp(epoch), " + ColumnList("") +
                                  " FROM u517_push ON CONFLICT DO NOTHING";
    const char* const params[] = {strStation.c_str()};
    Result res(PQexecParams(pConn, strInsert.c_str(), 1, nullptr, params, nullptr, nullptr, 0));
    if (!Ok(res, PGRES_COMMAND_OK, pConn, strError))
        return false;
    const size_t nInserted = std::stoul(std::string("0") + PQcmdTuples(res.get()));
    if (!Exec(pConn, "COMMIT", strError))
        return false;
    nNew += nInserted;
    return true;
}

} // namespace

bool RecordStoreBuiltIn()
{
    return true;
}

StoreResult CheckStoreTarget(const std::string& strTarget)
{
    char* pszError = nullptr;
    PQconninfoOption* pOptions = PQconninfoParse(strTarget.c_str(), &pszError);
    if (!pOptions)
    {
        StoreResult result = Failure(StoreStatus::BadTarget, OneLine(pszError ? pszError : "out of memory"));
        PQfreemem(pszError);
        return result;
    }
    bool bPassword = false;
    for (const PQconninfoOption* p = pOptions; p->keyword; ++p)
        if (std::string(p->keyword) == "password" && p->val && *p->val)
            bPassword = true;
    PQconninfoFree(pOptions);
    if (bPassword)
        return Failure(StoreStatus::BadTarget,
                       "a password in the connection string is refused (every user of this machine can read a "
                       "command line): put it in ~/.pgpass, or in a service file with PGSERVICE");
    return StoreResult();
}

StoreResult PushRecordLines(const std::string& strTarget, const std::string& strStation,
                            const std::vector<StoreLine>& lines, const StoreProgress& progress, size_t nBatchLines)
{
    StoreResult result = CheckStoreTarget(strTarget);
    if (result.eStatus != StoreStatus::Ok)
        return result;
    Connection conn = Connect(strTarget, result);
    if (!conn)
        return result;
    PGconn* pConn = conn.get();
    std::string strError;
    const std::string strTemp = "CREATE TEMPORARY TABLE u517_push (line text, ordinal integer, epoch bigint, " +
                                ColumnList(" text") + ") ON COMMIT DELETE ROWS";
    if (!CreateTable(pConn, strError) || !Exec(pConn, strTemp.c_str(), strError))
        return Failure(StoreStatus::Unreachable, strError);
    if (nBatchLines == 0)
        nBatchLines = kStoreBatchLines;
    for (size_t nFrom = 0; nFrom < lines.size(); nFrom += nBatchLines)
    {
        const size_t nTo = std::min(lines.size(), nFrom + nBatchLines);
        if (!PushBatch(pConn, strStation, lines, nFrom, nTo, result.nNew, strError))
        {
            result.eStatus = StoreStatus::Unreachable;
            result.strError = strError;
            return result;
        }
        result.nSent = nTo;
        if (progress && !progress(nTo) && nTo < lines.size())
        {
            result.eStatus = StoreStatus::Stopped;
            return result;
        }
    }
    return result;
}

StoreResult QueryRecordStore(const std::string& strTarget, const StoreQuery& query,
                             const std::function<void(const std::string&, const std::vector<std::string>&)>& onRow)
{
    StoreResult result = CheckStoreTarget(strTarget);
    if (result.eStatus != StoreStatus::Ok)
        return result;
    Connection conn = Connect(strTarget, result);
    if (!conn)
        return result;
    PGconn* pConn = conn.get();
    std::string strError;
    bool bExists = false;
    if (!TableState(pConn, bExists, strError))
        return Failure(StoreStatus::Unreachable, strError);
    if (!bExists)
    {
        result.bNoTable = true;
        return result;
    }
    // Only the conditions asked for, so that the serial number's index is
    // used whatever the plan.
    std::string strSql = "SELECT station, " + ColumnList("") + " FROM service_record WHERE true";
    std::vector<std::string> values;
    if (!query.strSerial.empty())
    {
        values.push_back(query.strSerial);
        strSql += " AND serial_number = $" + std::to_string(values.size());
    }
    if (query.bSince)
    {
        values.push_back(std::to_string(static_cast<long long>(query.tSince)));
        strSql += " AND recorded_at >= to_timestamp($" + std::to_string(values.size()) + "::bigint)";
    }
    strSql += " ORDER BY recorded_at, station, \"time\"";
    std::vector<const char*> params;
    for (const std::string& str : values)
        params.push_back(str.c_str());
    Result res(PQexecParams(pConn, strSql.c_str(), static_cast<int>(params.size()), nullptr, params.data(), nullptr,
                            nullptr, 0));
    if (!Ok(res, PGRES_TUPLES_OK, pConn, strError))
        return Failure(StoreStatus::Unreachable, strError);
    const int nRows = PQntuples(res.get());
    std::vector<std::string> fields(kColumnCount);
    for (int iRow = 0; iRow < nRows; ++iRow)
    {
        for (size_t i = 0; i < kColumnCount; ++i)
            fields[i] = PQgetvalue(res.get(), iRow, static_cast<int>(i + 1));
        onRow(PQgetvalue(res.get(), iRow, 0), fields);
    }
    return result;
}
