// The central record: every station's service record lines in one table of
// a PostgreSQL server, so that "which firmware did unit SN1234567 get, where
// and when" has one answer across a line of stations and laptops.
//
// The local CSV stays the record that every operation writes; a push copies
// its lines into the table afterwards and never blocks an operation. A push
// is idempotent: each line is keyed by station, the SHA-256 of the line and
// an ordinal that tells identical lines of one file apart, so a line pushed
// twice is stored once and a push cut off half-way is completed by the next.
//
// The lines are prepared here on any system; talking to the server is done
// by record_store_pg.cpp (libpq) or, in a build without libpq,
// record_store_none.cpp, which only says that it is not available.
#ifndef U517_RECORD_RECORD_STORE_H
#define U517_RECORD_RECORD_STORE_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// One line of the local record, ready for the server.
struct StoreLine
{
    std::string strLine;              // the line as in the file (valid UTF-8), without its newline
    int iOrdinal = 0;                 // 0 for the first of identical lines, 1 for the second, ...
    std::vector<std::string> fields;  // the record's columns as recorded (apostrophes taken off)
    bool bTime = false;               // whether the time column could be read
    std::int64_t tTime = 0;           // then: seconds since the epoch
};

struct PreparedRecord
{
    std::vector<StoreLine> lines;
    std::size_t nSkipped = 0;   // lines that are no record line (broken quoting, too few columns)
};

// The text with every invalid UTF-8 sequence and every NUL byte replaced by
// U+FFFD: the server refuses both in text, and one bad byte must not keep a
// whole file out of the central record.
std::string ValidUtf8(const std::string& strText);

// The record file's text to lines for the store: the header and a last line
// without its newline (being written as the file is read) are left out.
PreparedRecord PrepareRecordLines(const std::string& strFileText);

enum class StoreStatus
{
    Ok,
    NotBuiltIn,    // this build has no libpq
    BadTarget,     // the connection text cannot be used (a password in it, a syntax error)
    Unreachable,   // server down, connection lost, no answer in time, permission denied, an unknown schema
    Stopped,       // the caller asked to stop (between batches, or while waiting for the server)
};

struct StoreResult
{
    StoreStatus eStatus = StoreStatus::Ok;
    std::string strError;     // what went wrong, for a message
    std::size_t nNew = 0;     // push: lines the table did not have yet
    std::size_t nSent = 0;    // push: lines sent in batches the server committed
    bool bNoTable = false;    // query: the table does not exist (nothing pushed yet)
};

// "517cli: the central record is not available in this build ..." without the
// program's name: what a build without libpq says.
extern const char kRecordStoreNotBuiltIn[];

// Whether this build can reach a server.
bool RecordStoreBuiltIn();

// Checks a connection string or URL without connecting: it must parse, and
// it must hold no password (a password on a command line is seen by every
// user of the machine in the process list, and lands in shell histories and
// logs). Empty text is fine: libpq then takes the environment. The error
// never quotes the text: one that does not parse may hold a password where
// the parser gave up.
StoreResult CheckStoreTarget(const std::string& strTarget);

// How long the server is waited for, so that no push or query hangs: a
// server that accepts and never answers, a table that another session has
// locked, a connection that goes silent.
struct StoreLimits
{
    // Connecting, unless the connection text or PGCONNECT_TIMEOUT sets
    // connect_timeout (which then counts for the whole connection).
    int iConnectSeconds = 10;
    // The server's bounds on each statement and on each wait for a lock
    // (statement_timeout, lock_timeout), where the server or the connection
    // sets none of its own.
    int iStatementSeconds = 60;
    int iLockSeconds = 10;
    // This side's bound on a server that does not answer at all: silence
    // this much longer than the statement bound gives the statement up.
    int iSilenceSeconds = 10;
};

// Asked while the server is waited for, and between batches: true stops the
// call. A statement that is running is cancelled on the server (so that it
// holds no lock on and on), and the call returns Stopped.
using StoreStop = std::function<bool()>;

// How many lines go in one transaction: each batch is committed on its own,
// so a broken connection loses at most the batch in flight.
constexpr std::size_t kStoreBatchLines = 5000;

// Called after each committed batch with the lines sent so far; returning
// false stops the push before the next batch.
using StoreProgress = std::function<bool(std::size_t nSent)>;

// Copies the lines into the table (created when missing), keyed as above.
StoreResult PushRecordLines(const std::string& strTarget, const std::string& strStation,
                            const std::vector<StoreLine>& lines, const StoreProgress& progress,
                            std::size_t nBatchLines = kStoreBatchLines, const StoreStop& stop = nullptr,
                            const StoreLimits& limits = StoreLimits());

struct StoreQuery
{
    std::string strSerial;   // empty: every unit
    bool bSince = false;
    std::time_t tSince = 0;
};

// Calls onRow with each matching line, oldest first: the station and the
// record's columns.
StoreResult QueryRecordStore(const std::string& strTarget, const StoreQuery& query,
                             const std::function<void(const std::string& strStation,
                                                      const std::vector<std::string>& fields)>& onRow,
                             const StoreStop& stop = nullptr, const StoreLimits& limits = StoreLimits());

#endif
