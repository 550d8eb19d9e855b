// The central record against a real PostgreSQL server that CTest starts for
// these tests (scripts/pg-test-server.sh: a Unix socket in a temporary
// directory, no network). Each test has a database of its own.
#include "cli/cli_test_support.h"
#include "record/record_store.h"
#include "record/service_record.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using clitest::CliChild;
using clitest::CliRun;
using clitest::FinishCli;
using clitest::StartCli;

// The lines' text for the local record file, header first.
std::string RecordText(const std::vector<ServiceRecord>& records)
{
    std::string text = FormatServiceRecordLine(ServiceRecordColumns());
    for (const ServiceRecord& r : records)
        text += FormatServiceRecordLine(r);
    return text;
}

ServiceRecord Line(const std::string& time, const std::string& serial, const std::string& message = "ok")
{
    ServiceRecord r;
    r.strTime = time;
    r.strTool = "cli";
    r.strPort = "COM5";
    r.strDevicePath = "/dev/ttyUSB0";
    r.strModel = "517";
    r.strSerial = serial;
    r.strVersionBefore = "01.02-03";
    r.strFirmwareFile = "fw-1.3.zip";
    r.strImageVersion = "01.03";
    r.strImageCrc = "D151";
    r.strResult = "ok";
    r.strMessage = message;
    return r;
}

// With env entries added to 517cli's environment.
CliRun RunCli(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    return FinishCli(StartCli(args, env));
}

using testsupport::ReadWholeFile;

// A connection for the test's own checks, and the statements it runs.
class Db
{
public:
    explicit Db(const std::string& conninfo) : m_pConn(PQconnectdb(conninfo.c_str()))
    {
        EXPECT_EQ(PQstatus(m_pConn), CONNECTION_OK) << PQerrorMessage(m_pConn);
    }
    ~Db() { PQfinish(m_pConn); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // The first value of the first row ("" when none).
    std::string Value(const std::string& sql)
    {
        PGresult* res = PQexec(m_pConn, sql.c_str());
        const ExecStatusType status = PQresultStatus(res);
        EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) << sql << ": "
                                                                              << PQresultErrorMessage(res);
        std::string value = status == PGRES_TUPLES_OK && PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : "";
        PQclear(res);
        return value;
    }

private:
    PGconn* m_pConn;
};

// A server at a Unix socket that takes connections and then never answers:
// not at all (Silent), or only the start-up, so that the client's first
// statement waits (AfterStartUp). It notes what the client sent.
class FakeServer
{
public:
    enum class Mode { Silent, AfterStartUp };

    FakeServer(const std::string& dir, int port, Mode mode) : m_mode(mode)
    {
        m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        m_path = dir + "/.s.PGSQL." + std::to_string(port);
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_path.c_str());
        EXPECT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << m_path;
        EXPECT_EQ(listen(m_listener, 8), 0);
        EXPECT_EQ(pipe2(m_stop, O_CLOEXEC), 0);
        m_thread = std::thread([this] { Serve(); });
    }
    ~FakeServer()
    {
        EXPECT_EQ(write(m_stop[1], "x", 1), 1);
        m_thread.join();
        for (int fd : {m_listener, m_stop[0], m_stop[1]})
            close(fd);
        unlink(m_path.c_str());
    }

    bool Connected() const { return m_connected; }
    bool QueryReceived() const { return m_query; }
    bool CancelReceived() const { return m_cancel; }

private:
    struct Client
    {
        std::string pending;   // the start-up packet as far as it came
        bool started = false;
    };

    void Serve()
    {
        std::vector<pollfd> fds{{m_stop[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
        std::vector<Client> clients(2);
        while (poll(fds.data(), fds.size(), -1) >= 0 && !(fds[0].revents & POLLIN))
        {
            if (fds[1].revents & POLLIN)
            {
                fds.push_back({accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
                clients.emplace_back();
                m_connected = true;
            }
            for (size_t i = 2; i < fds.size(); ++i)
            {
                char buffer[4096];
                const ssize_t got = fds[i].revents & POLLIN ? read(fds[i].fd, buffer, sizeof buffer) : 0;
                if (got > 0)
                    Take(fds[i].fd, clients[i], std::string(buffer, static_cast<size_t>(got)));
                else if (fds[i].revents)
                {
                    close(fds[i].fd);   // the client has gone
                    fds[i].fd = -1;
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i)
            if (fds[i].fd >= 0)
                close(fds[i].fd);
    }

    // The start-up packet (its length, then the protocol or the cancel
    // code); whatever follows it is a statement.
    void Take(int fd, Client& client, const std::string& bytes)
    {
        if (client.started)
        {
            m_query = true;
            return;
        }
        client.pending += bytes;
        if (client.pending.size() < 8 ||
            client.pending.size() < ntohl(*reinterpret_cast<const uint32_t*>(client.pending.data())))
            return;
        client.started = true;
        if (ntohl(*reinterpret_cast<const uint32_t*>(client.pending.data() + 4)) == 80877102)
            m_cancel = true;   // and its connection is left open, as a server that hangs would
        else if (m_mode == Mode::AfterStartUp)
        {
            // Authentication ok, the key for a cancel, ready for a query.
            static const char kWelcome[] = "R\0\0\0\x08\0\0\0\0" "K\0\0\0\x0c\0\0\x02\x05\0\0\x05\x17"
                                           "Z\0\0\0\x05I";
            EXPECT_EQ(write(fd, kWelcome, sizeof kWelcome - 1), static_cast<ssize_t>(sizeof kWelcome - 1));
        }
    }

    Mode m_mode;
    std::string m_path;
    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<bool> m_connected{false}, m_query{false}, m_cancel{false};
};

class RecordStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* dir = std::getenv("U517_PG_TEST_DIR");
        ASSERT_TRUE(dir && *dir) << "U517_PG_TEST_DIR is not set: run through ctest, which starts the server";
        m_host = dir;
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_db = "t_" + test;
        for (char& c : m_db)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        Db admin(Conninfo("postgres"));
        admin.Value("DROP DATABASE IF EXISTS " + m_db + " WITH (FORCE)");
        admin.Value("CREATE DATABASE " + m_db);

        m_dir = testsupport::MakeTempDir("u517store");
        m_data = std::make_unique<testsupport::EnvOverride>("XDG_DATA_HOME", (m_dir + "/data").c_str());
    }
    void TearDown() override
    {
        m_data.reset();
        testsupport::RemoveTree(m_dir);
    }

    std::string Conninfo(const std::string& db, const std::string& user = "postgres") const
    {
        return "host=" + m_host + " port=5432 user=" + user + " dbname=" + db;
    }
    std::string Target() const { return Conninfo(m_db); }
    std::string RecordFile() const { return m_dir + "/data/517Utility/service-record.csv"; }
    void WriteRecord(const std::string& text) const
    {
        ASSERT_EQ(system(("mkdir -p " + m_dir + "/data/517Utility").c_str()), 0);
        std::ofstream(RecordFile(), std::ios::binary) << text;
    }
    std::string Rows(const std::string& where = "true")
    {
        Db db(Target());
        return db.Value("SELECT count(*) FROM service_record WHERE " + where);
    }

    std::string m_host;
    std::string m_db;
    std::string m_dir;
    std::unique_ptr<testsupport::EnvOverride> m_data;
};

TEST(RecordStoreLines, InvalidUtf8AndNulBecomeReplacementCharacters)
{
    const std::string r = "\xEF\xBF\xBD";
    const struct
    {
        std::string in, out;
    } cases[] = {
        {"SN1234567", "SN1234567"},
        {"\xC3\x9Cnit \xE2\x82\xAC \xF0\x9D\x84\x9E", "\xC3\x9Cnit \xE2\x82\xAC \xF0\x9D\x84\x9E"},   // Ü € 𝄞
        {"a\xFF" "b", "a" + r + "b"},                     // a byte that starts nothing
        {"a\xE2\x82", "a" + r},                           // cut off at the end
        {"\xE2\x82" "b", r + "b"},                        // cut off before ASCII
        {"\xC0\xAF", r + r},                              // overlong '/'
        {"\xED\xA0\x80", r + r + r},                      // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},              // above U+10FFFF
        {std::string("a\0b", 3), "a" + r + "b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ValidUtf8(c.in), c.out) << c.in;
}

TEST(RecordStoreLines, IdenticalLinesAreNumberedAndBrokenOnesSkipped)
{
    const ServiceRecord a = Line("2026-12-01T10:00:00+01:00", "SN1");
    const ServiceRecord b = Line("not a time", "=SN2");
    const std::string text = RecordText({a, b, a, a}) + "\"broken\n" + "too,few\n" + FormatServiceRecordLine(b).substr(0, 20);
    const PreparedRecord record = PrepareRecordLines(text);
    ASSERT_EQ(record.lines.size(), 4u);
    EXPECT_EQ(record.nSkipped, 2u);   // the unfinished last line is not counted: it is being written
    const int ordinals[] = {0, 0, 1, 2};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(record.lines[i].iOrdinal, ordinals[i]) << i;
    EXPECT_TRUE(record.lines[0].bTime);
    EXPECT_EQ(record.lines[0].tTime, 1796115600);   // 2026-12-01T09:00:00Z
    EXPECT_FALSE(record.lines[1].bTime);
    EXPECT_EQ(record.lines[1].fields[5], "=SN2");    // as recorded, the apostrophe taken off
    EXPECT_EQ(record.lines[1].strLine + "\n", FormatServiceRecordLine(b));
}

// Quotes, commas, line breaks turned into spaces, non-ASCII serial numbers
// and identical lines: pushed once through libpq's environment and once by
// URL, stored once, and --from gives back what the file holds.
// A record opened and saved on Windows (CR LF line ends) gives the lines as
// they were written: a quoted last field, every field quoted, and the same
// text for a line as before, so that it is not sent again.
TEST(RecordStoreLines, LinesEndedWithCrLfAreReadAsWritten)
{
    std::string text = RecordText({Line("2026-12-01T10:00:00+01:00", "SN1"),
                                   Line("2026-12-02T10:00:00+01:00", "SN2", "No Response, then \"gone\"")});
    text += "\"2026-12-03T10:00:00+01:00\",\"cli\",\"COM5\",\"/dev/ttyUSB0\",\"517\",\"SN3\",\"01.02-03\","
            "\"fw-1.3.zip\",\"01.03\",\"D151\",\"ok\",\"ok\"\n";
    std::string crlf;
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const PreparedRecord asWritten = PrepareRecordLines(text);
    const PreparedRecord fromWindows = PrepareRecordLines(crlf);
    ASSERT_EQ(asWritten.lines.size(), 3u);
    ASSERT_EQ(fromWindows.lines.size(), 3u);
    EXPECT_EQ(fromWindows.nSkipped, 0u);
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(fromWindows.lines[i].strLine, asWritten.lines[i].strLine);
        EXPECT_EQ(fromWindows.lines[i].fields, asWritten.lines[i].fields);
    }
    EXPECT_EQ(fromWindows.lines[1].fields[11], "No Response, then \"gone\"");
    EXPECT_EQ(fromWindows.lines[2].fields[5], "SN3");
    EXPECT_EQ(fromWindows.lines[2].fields[11], "ok");
}

TEST_F(RecordStore, PushingTwiceStoresEveryLineOnceAndLeavesTheFileAlone)
{
    const std::vector<ServiceRecord> records = {
        Line("2026-12-01T10:00:00+01:00", "SN1", "say \"hi\", then\nbye"),
        Line("2026-12-01T10:00:00+01:00", "SN1", "say \"hi\", then\nbye"),   // the same line again
        Line("2026-12-02T10:00:00+01:00", "\xC3\x9C" "NIT-\xE2\x82\xAC", "tab\there, back\\slash"),
        Line("2026-12-03T10:00:00+01:00", "+49", "=1+1"),
    };
    const std::string text = RecordText(records) + "SN\xFF,broken \"line\n";
    WriteRecord(text);

    const CliRun first = RunCli({"record", "push", "--station", "bench-1"},
                                {"PGHOST=" + m_host, "PGPORT=5432", "PGUSER=postgres", "PGDATABASE=" + m_db});
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out, "sent 4 new lines of 4\n");
    EXPECT_NE(first.err.find("warning: 1 lines of " + RecordFile()), std::string::npos) << first.err;
    const CliRun again = RunCli({"record", "push", Target(), "--station", "bench-1"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, "sent 0 new lines of 4\n");
    EXPECT_EQ(Rows(), "4");
    EXPECT_EQ(ReadWholeFile(RecordFile()), text);

    const CliRun query = RunCli({"record", "--from", Target()});
    EXPECT_EQ(query.code, 0) << query.err;
    std::string expected = "station," + FormatPlainCsvLine(ServiceRecordColumns());
    for (const ServiceRecord& r : records)
    {
        std::vector<std::string> row{"bench-1"};
        std::vector<std::string> fields;
        const std::string line = FormatServiceRecordLine(r);
        ASSERT_TRUE(ParseServiceRecordLine(line.substr(0, line.size() - 1), fields));
        row.insert(row.end(), fields.begin(), fields.end());
        expected += FormatPlainCsvLine(row);
    }
    EXPECT_EQ(query.out, expected);
}

// Two stations start at once on a server without the table: one creates it,
// the other waits for it, neither fails, each line of each station is there
// once. A few rounds, as the two meet at the table's creation only by chance.
// The database owner's first push, from a PC without a record of its own,
// creates the table, so that the stations' role can be given its rights.
TEST_F(RecordStore, AFirstPushWithoutARecordCreatesTheTable)
{
    const CliRun first = RunCli({"record", "push", Target()});
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out, "sent 0 new lines of 0\n");
    EXPECT_EQ(first.err, "517cli: no service record at " + RecordFile() + "\n");
    EXPECT_EQ(Rows(), "0");
    Db db(Target());
    EXPECT_EQ(db.Value("SELECT has_table_privilege('service_record', 'INSERT')"), "t");
}

// A record saved on Windows, every field quoted and CR LF line ends, is
// pushed line by line, and a line pushed before is not sent again.
TEST_F(RecordStore, ARecordSavedOnWindowsIsPushedAsWritten)
{
    std::string windows = "\"time\",\"tool\",\"port\",\"device path\",\"model\",\"serial number\","
                          "\"version before\",\"firmware file\",\"image version\",\"image crc\",\"result\","
                          "\"message\"\r\n";
    const auto line = [](const char* serial) {
        return std::string("\"2026-12-01T10:00:00+01:00\",\"cli\",\"COM5\",\"/dev/ttyUSB0\",\"517\",\"") +
               serial + "\",\"01.02-03\",\"fw-1.3.zip\",\"01.03\",\"D151\",\"ok\",\"ok\"\r\n";
    };
    WriteRecord(windows + line("SN1") + line("SN2"));
    const CliRun first = RunCli({"record", "push", Target()});
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out, "sent 2 new lines of 2\n");
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(Rows("serial_number = 'SN2' AND message = 'ok'"), "1");

    WriteRecord(windows + line("SN1") + line("SN2") + line("SN3"));
    const CliRun next = RunCli({"record", "push", Target()});
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(next.out, "sent 1 new line of 3\n");
    EXPECT_EQ(Rows(), "3");
}

TEST_F(RecordStore, TwoStationsPushingAtOnce)
{
    std::vector<ServiceRecord> records;
    for (int i = 0; i < 3000; ++i)
        records.push_back(Line("2026-12-01T10:00:00+01:00", "SN" + std::to_string(i % 50)));
    WriteRecord(RecordText(records));
    for (int round = 0; round < 4; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            Db db(Target());
            db.Value("DROP TABLE IF EXISTS service_record");
        }
        const CliChild a = StartCli({"record", "push", Target(), "--station", "a"});
        const CliChild b = StartCli({"record", "push", Target(), "--station", "b"});
        const CliRun runA = FinishCli(a), runB = FinishCli(b);
        EXPECT_EQ(runA.code, 0) << runA.err;
        EXPECT_EQ(runB.code, 0) << runB.err;
        EXPECT_EQ(runA.out, "sent 3000 new lines of 3000\n");
        EXPECT_EQ(runB.out, "sent 3000 new lines of 3000\n");
        EXPECT_EQ(Rows("station = 'a'"), "3000");
        EXPECT_EQ(Rows("station = 'b'"), "3000");
        Db db(Target());
        EXPECT_EQ(db.Value("SELECT obj_description('service_record'::regclass, 'pg_class')"), "schema 1");
    }
}

// The server ends the connection after the first batch: that batch stays,
// the push says the connection is lost, and the next push completes it.
TEST_F(RecordStore, AConnectionKilledMidPushIsCompletedByTheNext)
{
    std::vector<ServiceRecord> records;
    for (int i = 0; i < 1000; ++i)
        records.push_back(Line("2026-12-01T10:00:00+01:00", "SN" + std::to_string(i % 7)));
    const PreparedRecord record = PrepareRecordLines(RecordText(records));
    ASSERT_EQ(record.lines.size(), 1000u);

    Db admin(Target());
    int batches = 0;
    const StoreResult cut = PushRecordLines(Target(), "s1", record.lines, [&](size_t) {
        if (++batches == 1)
        {
            EXPECT_EQ(admin.Value("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                  "WHERE application_name = '517cli' AND datname = '" + m_db + "'"),
                      "1");
        }
        return true;
    }, 100);
    EXPECT_EQ(cut.eStatus, StoreStatus::Unreachable);
    EXPECT_EQ(cut.nSent, 100u);
    EXPECT_EQ(cut.nNew, 100u);
    EXPECT_FALSE(cut.strError.empty());
    EXPECT_EQ(Rows(), "100");

    const StoreResult rest = PushRecordLines(Target(), "s1", record.lines, nullptr, 100);
    EXPECT_EQ(rest.eStatus, StoreStatus::Ok) << rest.strError;
    EXPECT_EQ(rest.nNew, 900u);
    EXPECT_EQ(Rows(), "1000");
    EXPECT_EQ(admin.Value("SELECT count(DISTINCT (line_sha256, ordinal)) FROM service_record"), "1000");
}

// Ctrl+C during a push: the batch in flight is cancelled (or was just
// committed), the push stops with 130 and the next one sends the rest.
TEST_F(RecordStore, InterruptStopsBetweenBatches)
{
    std::vector<ServiceRecord> records;
    for (int i = 0; i < 30000; ++i)
        records.push_back(Line("2026-12-01T10:00:00+01:00", "SN" + std::to_string(i % 11)));
    WriteRecord(RecordText(records));
    bool sent = false;
    const CliRun run = FinishCli(StartCli({"record", "push", Target(), "-v"}), [&](pid_t pid, const CliRun& sofar) {
        if (!sent && sofar.err.find("pushed 5000 of 30000 lines") != std::string::npos)
        {
            kill(pid, SIGINT);
            sent = true;
        }
    });
    EXPECT_EQ(run.code, 130) << run.out << run.err;
    EXPECT_EQ(run.out.rfind("interrupted after ", 0), 0u) << run.out;
    const long stored = std::stol(Rows());
    EXPECT_GE(stored, 5000);
    EXPECT_LT(stored, 30000);
    EXPECT_EQ(stored % 5000, 0);
    const CliRun rest = RunCli({"record", "push", Target(), "-q"});
    EXPECT_EQ(rest.code, 0) << rest.err;
    EXPECT_EQ(rest.out, "sent " + std::to_string(30000 - stored) + " new lines of 30000\n");
}

// No server behind the socket path (as when it is down), a user the server
// does not know, and one without the table's privileges: exit code 8 with
// the server's reason, and the local record as it was.
TEST_F(RecordStore, UnreachableOrRefusedExitsWith8AndKeepsTheFile)
{
    const std::string text = RecordText({Line("2026-12-01T10:00:00+01:00", "SN1")});
    WriteRecord(text);
    {
        Db db(Target());
        db.Value("DROP ROLE IF EXISTS nobody_517");
        db.Value("CREATE ROLE nobody_517 LOGIN");
        db.Value("REVOKE CREATE ON SCHEMA public FROM PUBLIC");
    }
    const struct
    {
        std::string target;
        const char* reason;
    } cases[] = {
        {"host=" + m_dir + " port=5432 user=postgres dbname=" + m_db, "cannot connect"},
        {Conninfo(m_db, "no_such_user"), "no_such_user"},
        {Conninfo(m_db, "nobody_517"), "permission denied"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.target);
        const CliRun push = RunCli({"record", "push", c.target});
        EXPECT_EQ(push.code, 8);
        EXPECT_EQ(push.out, "");
        EXPECT_EQ(push.err.rfind("517cli: " + c.target + ": ", 0), 0u) << push.err;
        EXPECT_NE(push.err.find(c.reason), std::string::npos) << push.err;
        EXPECT_EQ(ReadWholeFile(RecordFile()), text);
        const CliRun query = RunCli({"record", "--from", c.target, "--serial", "SN1"});
        // No table yet for the role without privileges: nothing to deny.
        EXPECT_EQ(query.code, c.reason == std::string("permission denied") ? 0 : 8) << query.err;
    }
}

// A table of another schema (a later version's, or someone else's table of
// that name) is neither written to nor read as if it were this one.
TEST_F(RecordStore, ATableOfAnotherSchemaIsRefused)
{
    WriteRecord(RecordText({Line("2026-12-01T10:00:00+01:00", "SN1")}));
    ASSERT_EQ(RunCli({"record", "push", Target()}).code, 0);
    {
        Db db(Target());
        db.Value("COMMENT ON TABLE service_record IS 'schema 2'");
    }
    WriteRecord(RecordText({Line("2026-12-01T10:00:00+01:00", "SN1"), Line("2026-12-02T10:00:00+01:00", "SN2")}));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"record", "push", Target()}, std::vector<std::string>{"record", "--from", Target()}})
    {
        SCOPED_TRACE(args[1]);
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.code, 8);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("'schema 2'"), std::string::npos) << run.err;
    }
    EXPECT_EQ(Rows(), "1");
}

// The role the README shows: SELECT and INSERT on the one table (and the
// database's TEMPORARY, which PUBLIC has by default) push and query; the
// table was made by its owner.
TEST_F(RecordStore, ALeastPrivilegeRolePushesAndQueries)
{
    WriteRecord(RecordText({Line("2026-12-01T10:00:00+01:00", "SN1")}));
    ASSERT_EQ(RunCli({"record", "push", Target(), "--station", "owner"}).code, 0);
    {
        Db db(Target());
        db.Value("DROP ROLE IF EXISTS station_517");
        db.Value("CREATE ROLE station_517 LOGIN");
        db.Value("REVOKE CREATE ON SCHEMA public FROM PUBLIC");
        db.Value("GRANT SELECT, INSERT ON service_record TO station_517");
    }
    const CliRun push = RunCli({"record", "push", Conninfo(m_db, "station_517"), "--station", "s2"});
    EXPECT_EQ(push.code, 0) << push.err;
    EXPECT_EQ(push.out, "sent 1 new line of 1\n");
    const CliRun query = RunCli({"record", "--from", Conninfo(m_db, "station_517"), "--json"});
    EXPECT_EQ(query.code, 0) << query.err;
    std::istringstream lines(query.out);
    std::string line;
    int n = 0;
    for (; std::getline(lines, line); ++n)
        EXPECT_NE(line.find("\"serial_number\":\"SN1\""), std::string::npos) << line;
    EXPECT_EQ(n, 2);
}

// --from answers the local record's questions across every station.
TEST_F(RecordStore, FromQueriesEveryStationWithSerialSinceAndJson)
{
    WriteRecord(RecordText({Line("2026-12-01T10:00:00+01:00", "SN1"), Line("2026-12-10T10:00:00+01:00", "SN2")}));
    ASSERT_EQ(RunCli({"record", "push", Target(), "--station", "a"}).code, 0);
    WriteRecord(RecordText({Line("2026-12-14T23:30:00-02:00", "SN1"), Line("2026-12-05T10:00:00Z", "\xC3\x9C" "1")}));
    ASSERT_EQ(RunCli({"record", "push", Target(), "--station", "b"}).code, 0);

    const struct
    {
        std::vector<std::string> args;
        std::vector<std::string> stationTimes;   // in the order printed
    } cases[] = {
        {{}, {"a 2026-12-01T10:00:00+01:00", "b 2026-12-05T10:00:00Z", "a 2026-12-10T10:00:00+01:00",
              "b 2026-12-14T23:30:00-02:00"}},
        {{"--serial", "SN1"}, {"a 2026-12-01T10:00:00+01:00", "b 2026-12-14T23:30:00-02:00"}},
        {{"--serial", "\xC3\x9C" "1"}, {"b 2026-12-05T10:00:00Z"}},
        {{"--since", "2026-12-10T09:00Z"}, {"a 2026-12-10T10:00:00+01:00", "b 2026-12-14T23:30:00-02:00"}},
        {{"--serial", "SN1", "--since", "2026-12-15T01:00Z"}, {"b 2026-12-14T23:30:00-02:00"}},   // 01:30Z
        {{"--serial", "SN9"}, {}},
    };
    for (const auto& c : cases)
        for (const bool json : {false, true})
        {
            std::vector<std::string> args{"record", "--from", Target()};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (json)
                args.push_back("--json");
            SCOPED_TRACE(args.size() > 3 ? args[3] + (json ? " --json" : "") : std::string(json ? "--json" : ""));
            const CliRun run = RunCli(args);
            EXPECT_EQ(run.code, 0) << run.err;
            std::istringstream lines(run.out);
            std::string line;
            if (!json)
            {
                std::getline(lines, line);
                EXPECT_EQ(line + "\n", "station," + FormatPlainCsvLine(ServiceRecordColumns()));
            }
            std::vector<std::string> got;
            while (std::getline(lines, line))
            {
                if (json)
                {
                    const size_t s = line.find("{\"station\":\"") + 12, t = line.find("\"time\":\"") + 8;
                    got.push_back(line.substr(s, line.find('"', s) - s) + " " + line.substr(t, line.find('"', t) - t));
                }
                else
                {
                    std::vector<std::string> fields;
                    ASSERT_TRUE(ParseServiceRecordLine(line, fields)) << line;
                    got.push_back(fields[0] + " " + fields[1]);
                }
            }
            EXPECT_EQ(got, c.stationTimes);
        }
}

// A password on the command line is refused before anything is read or
// sent, and not repeated in the message; nor is any part of a connection
// text that does not parse, as the password may be where it went wrong.
TEST_F(RecordStore, APasswordInTheConnectionTextIsRefused)
{
    WriteRecord(RecordText({Line("2026-12-01T10:00:00+01:00", "SN1")}));
    const std::string refused = "~/.pgpass", unreadable = "the connection text cannot be read";
    const struct
    {
        std::string target;
        const std::string& reason;
    } cases[] = {
        {"postgresql://postgres:s3cr3t@localhost/" + m_db, refused},
        {Target() + " password=s3cr3t", refused},
        {"postgresql:///" + m_db + "?host=" + m_host + "&password=s3cr3t", refused},
        {Target() + " sslpassword=s3cr3t", refused},   // the client key's password
        {"postgresql://tech:s3cr3t%zz@localhost/" + m_db, unreadable},
        {"postgresql://tech:s3cr3t@[::1/" + m_db, unreadable},
        {Target() + " user=tech s3cr3t", unreadable},
        {Target() + " password='s3cr3t", unreadable},
    };
    for (const auto& c : cases)
        for (const std::vector<std::string>& args : {std::vector<std::string>{"record", "push", c.target},
                                                     std::vector<std::string>{"record", "--from", c.target}})
        {
            SCOPED_TRACE(args[1] + " " + c.target);
            const CliRun run = RunCli(args);
            EXPECT_EQ(run.code, 1);
            EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("s3cr3t"), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find(c.target), std::string::npos) << run.err;
        }
    Db db(Target());
    EXPECT_EQ(db.Value("SELECT count(*) FROM pg_tables WHERE tablename = 'service_record'"), "0");
}

// Bounds small enough for a test.
StoreLimits ShortLimits()
{
    StoreLimits limits;
    limits.iConnectSeconds = 2;
    limits.iStatementSeconds = 1;
    limits.iLockSeconds = 1;
    limits.iSilenceSeconds = 1;
    return limits;
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A server that takes the connection and never answers, before its start-up
// or after it: the push ends within its bound, says why, and a statement it
// gave up on is cancelled on the server.
TEST_F(RecordStore, AServerThatNeverAnswersIsGivenUpOn)
{
    const PreparedRecord record = PrepareRecordLines(RecordText({Line("2026-12-01T10:00:00+01:00", "SN1")}));
    const struct
    {
        FakeServer::Mode mode;
        const char* reason;
        bool cancel;
    } cases[] = {
        {FakeServer::Mode::Silent, "cannot connect: no answer within 2 s", false},
        {FakeServer::Mode::AfterStartUp, "no answer from the server within 2 s", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.reason);
        FakeServer server(m_dir, 5433, c.mode);
        const Clock::time_point start = Clock::now();
        const StoreResult result = PushRecordLines("host=" + m_dir + " port=5433 user=postgres dbname=x", "s1",
                                                   record.lines, nullptr, kStoreBatchLines, nullptr, ShortLimits());
        const double seconds = SecondsSince(start);
        EXPECT_EQ(result.eStatus, StoreStatus::Unreachable);
        EXPECT_EQ(result.strError, c.reason);
        EXPECT_GE(seconds, 1.9);
        EXPECT_LT(seconds, 10.0);   // the bound, and at most 2 s for the cancel
        EXPECT_TRUE(server.Connected());
        EXPECT_EQ(server.CancelReceived(), c.cancel);
    }
}

// Ctrl+C, a kill and a closed session while the server does not answer end
// the push or the query at once, with 130, 143 or 129; a statement that runs
// is cancelled on the server.
TEST_F(RecordStore, ASignalEndsAWaitForTheServerAtOnce)
{
    WriteRecord(RecordText({Line("2026-12-01T10:00:00+01:00", "SN1")}));
    const struct
    {
        FakeServer::Mode mode;
        int signal;
        bool push;
    } cases[] = {
        {FakeServer::Mode::Silent, SIGTERM, true},
        {FakeServer::Mode::AfterStartUp, SIGINT, true},
        {FakeServer::Mode::AfterStartUp, SIGHUP, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.push ? " during a push" : " during --from"));
        FakeServer server(m_dir, 5433, c.mode);
        const std::string target = "host=" + m_dir + " port=5433 user=postgres dbname=x";
        bool sent = false;
        Clock::time_point sentAt;
        const CliRun run = FinishCli(StartCli(c.push ? std::vector<std::string>{"record", "push", target}
                                                     : std::vector<std::string>{"record", "--from", target}),
                                     [&](pid_t pid, const CliRun&) {
                                         const bool waiting = c.mode == FakeServer::Mode::Silent
                                                                  ? server.Connected()
                                                                  : server.QueryReceived();
                                         if (!sent && waiting)
                                         {
                                             kill(pid, c.signal);
                                             sent = true;
                                             sentAt = Clock::now();
                                         }
                                     }, 20000);
        ASSERT_TRUE(sent);
        EXPECT_LT(SecondsSince(sentAt), 5.0);   // at most 2 s for the cancel
        EXPECT_EQ(run.code, 128 + c.signal) << run.out << run.err;
        if (c.push)
            EXPECT_EQ(run.out, "interrupted after 0 lines: sent 0 new lines of 1\n");
        else
            EXPECT_EQ(run.err, "517cli: " + target + ": interrupted\n");
        EXPECT_EQ(server.CancelReceived(), c.mode == FakeServer::Mode::AfterStartUp);
    }
}

// A table that another session holds locked: the push waits for the lock
// only so long (lock_timeout, where the server sets none), and a signal
// during the wait cancels the statement, which then waits no more.
TEST_F(RecordStore, ALockedTableIsWaitedForOnlySoLong)
{
    WriteRecord(RecordText({Line("2026-12-01T10:00:00+01:00", "SN1")}));
    ASSERT_EQ(RunCli({"record", "push", Target()}).code, 0);
    WriteRecord(RecordText({Line("2026-12-01T10:00:00+01:00", "SN1"), Line("2026-12-02T10:00:00+01:00", "SN2")}));
    const PreparedRecord record = PrepareRecordLines(ReadWholeFile(RecordFile()));
    Db locker(Target());
    locker.Value("BEGIN");
    locker.Value("LOCK TABLE service_record IN ACCESS EXCLUSIVE MODE");

    StoreLimits limits = ShortLimits();
    limits.iStatementSeconds = 60;   // so that the lock's bound is the one that ends it
    const Clock::time_point start = Clock::now();
    const StoreResult timedOut =
        PushRecordLines(Target(), "s1", record.lines, nullptr, kStoreBatchLines, nullptr, limits);
    EXPECT_EQ(timedOut.eStatus, StoreStatus::Unreachable);
    EXPECT_NE(timedOut.strError.find("lock timeout"), std::string::npos) << timedOut.strError;
    EXPECT_LT(SecondsSince(start), 8.0);

    Db admin(Target());
    const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE application_name = '517cli' "
                                "AND wait_event_type = 'Lock'";
    bool sent = false;
    const CliRun run = FinishCli(StartCli({"record", "push", Target()}), [&](pid_t pid, const CliRun&) {
        if (!sent && admin.Value(waiting) == "1")
        {
            kill(pid, SIGTERM);
            sent = true;
        }
    }, 20000);
    ASSERT_TRUE(sent);
    EXPECT_EQ(run.code, 143) << run.out << run.err;
    // The lock is still held; the cancelled statement no longer waits for it.
    const Clock::time_point ended = Clock::now();
    while (admin.Value(waiting) != "0" && SecondsSince(ended) < 5.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(admin.Value(waiting), "0");
    locker.Value("ROLLBACK");
    EXPECT_EQ(Rows(), "1");
}

} // namespace
