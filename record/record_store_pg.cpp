// The central record on a PostgreSQL server, through libpq.
#include "record/record_store.h"

#include "record/service_record.h"

#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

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

using Clock = std::chrono::steady_clock;

// How often a wait for the server looks at the stop request; a signal
// usually ends the wait at once.
const int kStopLookMs = 100;
// How long a cancel request may take to reach the server before the
// connection is simply closed: a server that does not answer may not take
// the request either.
const auto kCancelWait = std::chrono::seconds(2);
// libpq's own floor for connect_timeout.
const int kLeastConnectSeconds = 2;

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

// Sends the server a request to cancel what the connection runs, from a
// thread of its own: libpq's cancel connects and then waits for the server
// to hang up, without a time limit. It is waited for only so long; a
// request still under way is left to finish, or to end with the program.
void CancelRunning(PGconn* pConn)
{
    PGcancel* pCancel = PQgetCancel(pConn);
    if (!pCancel)
        return;
    auto sent = std::make_shared<std::promise<void>>();
    std::future<void> done = sent->get_future();
    std::thread([pCancel, sent] {
        char szError[256];
        PQcancel(pCancel, szError, sizeof szError);
        PQfreeCancel(pCancel);
        sent->set_value();
    }).detach();
    done.wait_for(kCancelWait);
}

// One connection and every wait on it: libpq's asynchronous calls with
// poll() on its socket, so that each wait is bounded (the connection by the
// connect bound, each statement by the silence bound) and ends at once when
// the caller asks to stop. A statement given up on is cancelled on the
// server; the connection is not used again after a failure.
class Session
{
public:
    Session(const StoreStop& stop, const StoreLimits& limits)
        : m_stop(stop), m_limits(limits),
          m_silence(std::chrono::seconds(limits.iStatementSeconds + limits.iSilenceSeconds))
    {
    }

    bool Connect(const std::string& strTarget);

    // Runs one statement and gives its result (the last one, as PQexec
    // does), or null with the error kept.
    Result Run(const std::string& strSql, const std::vector<std::string>& params = {});
    // A statement whose result must have the status eWanted.
    bool Exec(const std::string& strSql, ExecStatusType eWanted = PGRES_COMMAND_OK);
    bool Check(const Result& res, ExecStatusType eWanted);
    // Sends COPY ... FROM STDIN's data and its end, and takes the result.
    bool CopyData(const std::string& strData);

    // How the call ends after a failure: stopped, or the server's reason.
    StoreResult Failure() const
    {
        return ::Failure(m_bStopped ? StoreStatus::Stopped : StoreStatus::Unreachable, m_strError);
    }
    // Keeps the reason of a failure and gives false.
    bool Fail(const std::string& strError)
    {
        m_strError = strError.empty() ? std::string("the server did not answer") : strError;
        return false;
    }

private:
    enum class Wait { Ready, Stopped, TimedOut };

    // Waits until the socket is ready for events, the deadline has passed
    // or the caller asks to stop.
    Wait WaitSocket(short events, Clock::time_point deadline, short& revents) const;
    // Gives up on a statement: cancels it on the server, keeps the reason.
    bool GiveUp(Wait eWait);
    bool FailFromConnection() { return Fail(OneLine(PQerrorMessage(m_conn.get()))); }
    // Sends what libpq holds, reading meanwhile as libpq asks.
    bool Flush(Clock::time_point& deadline);
    Result Collect(Clock::time_point deadline);
    // Sets the statement and lock bounds where the server has none.
    bool SetBounds();
    int ConnectSeconds() const;

    StoreStop m_stop;
    StoreLimits m_limits;
    Clock::duration m_silence;
    Connection m_conn;
    std::string m_strError;
    bool m_bStopped = false;
};

Session::Wait Session::WaitSocket(short events, Clock::time_point deadline, short& revents) const
{
    revents = 0;
    for (;;)
    {
        if (m_stop && m_stop())
            return Wait::Stopped;
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return Wait::TimedOut;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd socket{PQsocket(m_conn.get()), events, 0};
        if (socket.fd < 0)
            return Wait::Ready;   // no socket: libpq says why
        const int iReady = poll(&socket, 1, static_cast<int>(std::min<long long>(left, kStopLookMs)));
        // An error of the socket is for libpq to find and report.
        if (iReady > 0 || (iReady < 0 && errno != EINTR))
        {
            revents = socket.revents;
            return Wait::Ready;
        }
    }
}

bool Session::GiveUp(Wait eWait)
{
    m_bStopped = eWait == Wait::Stopped;
    if (PQstatus(m_conn.get()) == CONNECTION_OK)
        CancelRunning(m_conn.get());
    if (m_bStopped)
        return Fail("stopped");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_silence).count();
    return Fail("no answer from the server within " + std::to_string(seconds) + " s");
}

int Session::ConnectSeconds() const
{
    // connect_timeout as the connection text or PGCONNECT_TIMEOUT gives it.
    int iSeconds = 0;
    if (PQconninfoOption* pOptions = PQconninfo(m_conn.get()))
    {
        for (const PQconninfoOption* p = pOptions; p->keyword; ++p)
            if (std::string(p->keyword) == "connect_timeout" && p->val)
                iSeconds = std::atoi(p->val);
        PQconninfoFree(pOptions);
    }
    return iSeconds > 0 ? std::max(iSeconds, kLeastConnectSeconds) : m_limits.iConnectSeconds;
}

bool Session::Connect(const std::string& strTarget)
{
    // Empty values let libpq take the environment (PGHOST, PGSERVICE, ...);
    // a connection string or URL in dbname is expanded, and the encoding
    // given after it is the one the lines are sent in.
    const char* const keys[] = {"dbname", "fallback_application_name", "client_encoding", nullptr};
    const char* const values[] = {strTarget.c_str(), "517cli", "UTF8", nullptr};
    m_conn.reset(PQconnectStartParams(keys, values, 1));
    if (!m_conn)
        return Fail("cannot connect: out of memory");
    const int iSeconds = ConnectSeconds();
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(iSeconds);
    // As if the last poll had asked to write: libpq's rule for the start.
    PostgresPollingStatusType eState =
        PQstatus(m_conn.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (eState != PGRES_POLLING_OK)
    {
        if (eState == PGRES_POLLING_FAILED)
            return Fail("cannot connect: " + OneLine(PQerrorMessage(m_conn.get())));
        short revents = 0;
        const Wait eWait = WaitSocket(eState == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline, revents);
        if (eWait == Wait::Stopped)
        {
            m_bStopped = true;
            return Fail("stopped while connecting");
        }
        if (eWait == Wait::TimedOut)
            return Fail("cannot connect: no answer within " + std::to_string(iSeconds) + " s");
        eState = PQconnectPoll(m_conn.get());
    }
    if (PQsetnonblocking(m_conn.get(), 1) != 0)
        return FailFromConnection();
    return SetBounds();
}

bool Session::SetBounds()
{
    // Each bound the session does not have yet (from the server, the role
    // or the connection's options) is set; the silence bound follows the
    // statement bound in force.
    const Result res = Run("SELECT name, setting, CASE WHEN setting = '0' THEN set_config(name, CASE name "
                           "WHEN 'lock_timeout' THEN $2 ELSE $1 END, false) END FROM pg_settings "
                           "WHERE name IN ('statement_timeout', 'lock_timeout')",
                           {std::to_string(m_limits.iStatementSeconds * 1000),
                            std::to_string(m_limits.iLockSeconds * 1000)});
    if (!Check(res, PGRES_TUPLES_OK))
        return false;
    for (int iRow = 0; iRow < PQntuples(res.get()); ++iRow)
    {
        const long long llMs = std::atoll(PQgetvalue(res.get(), iRow, 1));
        if (std::string(PQgetvalue(res.get(), iRow, 0)) == "statement_timeout" && llMs > 0)
            m_silence = std::chrono::milliseconds(llMs) + std::chrono::seconds(m_limits.iSilenceSeconds);
    }
    return true;
}

bool Session::Flush(Clock::time_point& deadline)
{
    for (;;)
    {
        const int iFlushed = PQflush(m_conn.get());
        if (iFlushed == 0)
            return true;
        if (iFlushed < 0)
            return FailFromConnection();
        // The server may be sending while it takes what is sent: read too,
        // or both sides could wait for each other.
        short revents = 0;
        const Wait eWait = WaitSocket(POLLOUT | POLLIN, deadline, revents);
        if (eWait != Wait::Ready)
            return GiveUp(eWait);
        if ((revents & POLLIN) && !PQconsumeInput(m_conn.get()))
            return FailFromConnection();
        deadline = Clock::now() + m_silence;
    }
}

Result Session::Collect(Clock::time_point deadline)
{
    Result last;
    for (;;)
    {
        while (PQisBusy(m_conn.get()))
        {
            short revents = 0;
            const Wait eWait = WaitSocket(POLLIN, deadline, revents);
            if (eWait != Wait::Ready)
            {
                GiveUp(eWait);
                return nullptr;
            }
            if (!PQconsumeInput(m_conn.get()))
            {
                FailFromConnection();
                return nullptr;
            }
            // It answers: a long result is not cut off at the bound.
            deadline = Clock::now() + m_silence;
        }
        PGresult* pResult = PQgetResult(m_conn.get());
        if (!pResult)
        {
            if (!last)
                FailFromConnection();   // no result at all: the connection broke
            return last;
        }
        last.reset(pResult);
        const ExecStatusType eStatus = PQresultStatus(pResult);
        if (eStatus == PGRES_COPY_IN || eStatus == PGRES_COPY_OUT || eStatus == PGRES_COPY_BOTH)
            return last;
    }
}

Result Session::Run(const std::string& strSql, const std::vector<std::string>& params)
{
    std::vector<const char*> values;
    for (const std::string& str : params)
        values.push_back(str.c_str());
    const int iSent = params.empty() ? PQsendQuery(m_conn.get(), strSql.c_str())
                                     : PQsendQueryParams(m_conn.get(), strSql.c_str(), static_cast<int>(values.size()),
                                                         nullptr, values.data(), nullptr, nullptr, 0);
    if (!iSent)
    {
        FailFromConnection();
        return nullptr;
    }
    Clock::time_point deadline = Clock::now() + m_silence;
    if (!Flush(deadline))
        return nullptr;
    return Collect(deadline);
}

bool Session::Check(const Result& res, ExecStatusType eWanted)
{
    if (!res)
        return false;
    if (PQresultStatus(res.get()) == eWanted)
        return true;
    const char* pszMessage = PQresultErrorMessage(res.get());
    return Fail(OneLine(*pszMessage ? pszMessage : PQerrorMessage(m_conn.get())));
}

bool Session::Exec(const std::string& strSql, ExecStatusType eWanted)
{
    return Check(Run(strSql), eWanted);
}

bool Session::CopyData(const std::string& strData)
{
    Clock::time_point deadline = Clock::now() + m_silence;
    const size_t kPiece = 1 << 16;
    for (size_t nDone = 0; nDone < strData.size();)
    {
        const size_t nPiece = std::min(kPiece, strData.size() - nDone);
        const int iPut = PQputCopyData(m_conn.get(), strData.data() + nDone, static_cast<int>(nPiece));
        if (iPut < 0)
            return FailFromConnection();
        if (iPut == 1)
        {
            nDone += nPiece;
            deadline = Clock::now() + m_silence;
        }
        else if (!Flush(deadline))   // libpq's buffer is full: send it first
            return false;
    }
    for (;;)
    {
        const int iEnd = PQputCopyEnd(m_conn.get(), nullptr);
        if (iEnd == 1)
            break;
        if (iEnd < 0)
            return FailFromConnection();
        if (!Flush(deadline))
            return false;
    }
    // The COPY's result; Collect takes everything up to the end.
    return Flush(deadline) && Check(Collect(deadline), PGRES_COMMAND_OK);
}

// Whether the table exists (bExists) and carries the schema this program
// writes; an error when it is another.
bool TableState(Session& session, bool& bExists)
{
    const Result res = session.Run(kTableState);
    if (!session.Check(res, PGRES_TUPLES_OK))
        return false;
    bExists = std::string(PQgetvalue(res.get(), 0, 0)) == "t";
    const std::string strComment = PQgetvalue(res.get(), 0, 1);
    if (bExists && strComment != kSchemaComment)
        return session.Fail("the table service_record is not one this program knows (its comment is '" +
                            strComment + "', expected '" + kSchemaComment + "')");
    return true;
}

bool CreateTable(Session& session)
{
    bool bExists = false;
    if (!TableState(session, bExists))
        return false;
    if (bExists)
        return true;
    // Under the lock: a station that waited finds the table made by the other.
    // On an error the connection is closed, which releases the lock.
    if (!session.Exec(kCreateLock, PGRES_TUPLES_OK) || !session.Exec("BEGIN") || !TableState(session, bExists))
        return false;
    if (!bExists)
    {
        const std::string strCreate = "CREATE TABLE service_record (station text NOT NULL, "
                                      "line_sha256 bytea NOT NULL, ordinal integer NOT NULL, "
                                      "recorded_at timestamptz, " +
                                      ColumnList(" text NOT NULL") +
                                      ", PRIMARY KEY (station, line_sha256, ordinal))";
        const std::string strComment = std::string("COMMENT ON TABLE service_record IS '") + kSchemaComment + "'";
        if (!session.Exec(strCreate) || !session.Exec(strComment) ||
            !session.Exec("CREATE INDEX service_record_serial ON service_record (serial_number)"))
            return false;
    }
    return session.Exec("COMMIT") && session.Exec(kCreateUnlock, PGRES_TUPLES_OK);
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
bool PushBatch(Session& session, const std::string& strStation, const std::vector<StoreLine>& lines, size_t nFrom,
               size_t nTo, size_t& nNew)
{
    std::string strData;
    for (size_t i = nFrom; i < nTo; ++i)
        strData += CopyRow(lines[i]);
    if (!session.Exec("BEGIN") ||
        !session.Exec("COPY u517_push (line, ordinal, epoch, " + ColumnList("") + ") FROM STDIN", PGRES_COPY_IN) ||
        !session.CopyData(strData))
        return false;

    const std::string strInsert = "INSERT INTO service_record (station, line_sha256, ordinal, recorded_at, " +
                                  ColumnList("") + ") SELECT $1, sha256(convert_to(line, 'UTF8')), ordinal, "
                                  "to_timestamp(epoch), " + ColumnList("") +
                                  " FROM u517_push ON CONFLICT DO NOTHING";
    const Result res = session.Run(strInsert, {strStation});
    if (!session.Check(res, PGRES_COMMAND_OK))
        return false;
    const size_t nInserted = std::stoul(std::string("0") + PQcmdTuples(res.get()));
    if (!session.Exec("COMMIT"))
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
        // libpq's message quotes the text where it gave up, which may be a
        // password (a stray % in it, a missing =, an unclosed [ or quote):
        // none of it is passed on.
        const bool bNoMemory = pszError == nullptr;
        PQfreemem(pszError);
        return Failure(StoreStatus::BadTarget,
                       bNoMemory ? "out of memory"
                                 : "the connection text cannot be read (not shown here: it may hold a password); "
                                   "give keyword=value pairs such as host=db.example dbname=line, or a "
                                   "postgresql:// URL with its special characters percent-encoded");
    }
    // libpq marks the fields whose values are secrets (password,
    // sslpassword) for hiding.
    bool bSecret = false;
    for (const PQconninfoOption* p = pOptions; p->keyword; ++p)
        if (p->dispchar && p->dispchar[0] == '*' && p->val && *p->val)
            bSecret = true;
    PQconninfoFree(pOptions);
    if (bSecret)
        return Failure(StoreStatus::BadTarget,
                       "a password in the connection string is refused (every user of this machine can read a "
                       "command line): put it in ~/.pgpass, or in a service file with PGSERVICE");
    return StoreResult();
}

StoreResult PushRecordLines(const std::string& strTarget, const std::string& strStation,
                            const std::vector<StoreLine>& lines, const StoreProgress& progress, size_t nBatchLines,
                            const StoreStop& stop, const StoreLimits& limits)
{
    StoreResult result = CheckStoreTarget(strTarget);
    if (result.eStatus != StoreStatus::Ok)
        return result;
    Session session(stop, limits);
    const std::string strTemp = "CREATE TEMPORARY TABLE u517_push (line text, ordinal integer, epoch bigint, " +
                                ColumnList(" text") + ") ON COMMIT DELETE ROWS";
    if (!session.Connect(strTarget) || !CreateTable(session) || !session.Exec(strTemp))
        return session.Failure();
    if (nBatchLines == 0)
        nBatchLines = kStoreBatchLines;
    for (size_t nFrom = 0; nFrom < lines.size(); nFrom += nBatchLines)
    {
        const size_t nTo = std::min(lines.size(), nFrom + nBatchLines);
        if (!PushBatch(session, strStation, lines, nFrom, nTo, result.nNew))
        {
            const StoreResult failure = session.Failure();
            result.eStatus = failure.eStatus;
            result.strError = failure.strError;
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
                             const std::function<void(const std::string&, const std::vector<std::string>&)>& onRow,
                             const StoreStop& stop, const StoreLimits& limits)
{
    StoreResult result = CheckStoreTarget(strTarget);
    if (result.eStatus != StoreStatus::Ok)
        return result;
    Session session(stop, limits);
    bool bExists = false;
    if (!session.Connect(strTarget) || !TableState(session, bExists))
        return session.Failure();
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
    const Result res = session.Run(strSql, values);
    if (!session.Check(res, PGRES_TUPLES_OK))
        return session.Failure();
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
