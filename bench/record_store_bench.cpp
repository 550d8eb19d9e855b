// The central record: how fast `517cli record push` sends a large record,
// and how long `517cli record --from --serial` takes on that table.
//
//   record_store_bench [LINES] [RUNS]     (100000 lines, 3 runs by default)
//
// It starts its own PostgreSQL server (scripts/pg-test-server.sh: a Unix
// socket in a temporary directory, fsync off) and measures against
// references on the same server in the same run:
//   - push of LINES new lines (the whole program: read, prepare, batches of
//     5000 with the key check) against a plain COPY of the same rows into a
//     table without key or index, from this process in one transaction;
//   - a push again with nothing new, against the same plain COPY;
//   - record --from --serial (indexed) against record --serial on the local
//     file of the same lines.
// Lines beginning with "TABLE|" are collected by bench/run.sh.
#include "bench_support.h"

#include "record/record_store.h"
#include "record/service_record.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using bench::Clock;
using bench::Seconds;

int Run(const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    if (pid == 0)
    {
        if (!freopen("/dev/null", "w", stdout))
            _exit(126);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Exec(PGconn* pConn, const std::string& sql)
{
    PGresult* res = PQexec(pConn, sql.c_str());
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK;
    if (!ok)
        std::fprintf(stderr, "%s: %s", sql.c_str(), PQresultErrorMessage(res));
    PQclear(res);
    return ok;
}

// The reference: the same rows as COPY text into a table with the same
// columns and no key, index or conflict check.
double PlainCopy(PGconn* pConn, const std::vector<StoreLine>& lines)
{
    std::string data;
    for (const StoreLine& line : lines)
    {
        data += "bench";
        for (const std::string& field : line.fields)
        {
            data += '\t';
            for (const char c : field)
                data += c == '\t' || c == '\\' ? ' ' : c;
        }
        data += '\n';
    }
    Exec(pConn, "DROP TABLE IF EXISTS plain_copy");
    Exec(pConn, "CREATE TABLE plain_copy (station text, \"time\" text, tool text, port text, device_path text, "
                "model text, serial_number text, version_before text, firmware_file text, image_version text, "
                "image_crc text, result text, message text)");
    const auto start = Clock::now();
    Exec(pConn, "BEGIN");
    PGresult* res = PQexec(pConn, "COPY plain_copy FROM STDIN");
    PQclear(res);
    PQputCopyData(pConn, data.data(), static_cast<int>(data.size()));
    PQputCopyEnd(pConn, nullptr);
    while ((res = PQgetResult(pConn)))
        PQclear(res);
    Exec(pConn, "COMMIT");
    return Seconds(Clock::now() - start);
}

double Timed(const std::vector<std::string>& args, int& code)
{
    const auto start = Clock::now();
    code = Run(args);
    return Seconds(Clock::now() - start);
}

} // namespace

int main(int argc, char** argv)
{
    const int nLines = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int nRuns = argc > 2 ? std::atoi(argv[2]) : 3;
    char szDir[] = "/tmp/u517pgbenchXXXXXX";
    if (!mkdtemp(szDir))
        return 1;
    const std::string dir = szDir;
    // The server may run as the postgres user (when this runs as root).
    chmod(szDir, 0755);
    const std::string server = dir + "/server";
    const std::string script = U517_PG_SCRIPT;
    if (Run({"/bin/bash", script, "start", server}) != 0)
    {
        std::fprintf(stderr, "the PostgreSQL server did not start (%s)\n", script.c_str());
        Run({"/bin/rm", "-rf", dir});
        return 1;
    }
    const std::string target = "host=" + server + " port=5432 user=postgres dbname=postgres";
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    Run({"/bin/mkdir", "-p", dir + "/data/517Utility"});

    // A line's year: 5000 units, each flashed 20 times, a minute apart.
    std::string text = FormatServiceRecordLine(ServiceRecordColumns());
    for (int i = 0; i < nLines; ++i)
    {
        ServiceRecord r;
        r.strTime = IsoTimeWithOffset(1796083200 + 60 * static_cast<std::time_t>(i));
        r.strTool = "cli";
        r.strPort = "COM5";
        r.strDevicePath = "/dev/ttyUSB0";
        r.strModel = "517";
        r.strSerial = "SN" + std::to_string(1000000 + i % 5000);
        r.strVersionBefore = "01.02-03";
        r.strFirmwareFile = "fw-1.3.zip";
        r.strImageVersion = "01.03";
        r.strImageCrc = "D151";
        r.strResult = "ok";
        r.strMessage = "Successfully Uploaded Firmware Image.";
        text += FormatServiceRecordLine(r);
    }
    std::ofstream(dir + "/data/517Utility/service-record.csv") << text;
    const std::vector<StoreLine> lines = PrepareRecordLines(text).lines;

    PGconn* pConn = PQconnectdb(target.c_str());
    if (PQstatus(pConn) != CONNECTION_OK)
    {
        std::fprintf(stderr, "%s", PQerrorMessage(pConn));
        PQfinish(pConn);
        Run({"/bin/bash", script, "stop", server});
        Run({"/bin/rm", "-rf", dir});
        return 1;
    }
    std::vector<double> push, again, plain, from, local;
    const std::string cli = U517_CLI_PATH;
    bool ok = true;
    for (int run = 0; run < nRuns && ok; ++run)
    {
        Exec(pConn, "DROP TABLE IF EXISTS service_record");
        int code = 0;
        push.push_back(Timed({cli, "record", "push", target, "-q"}, code));
        ok = ok && code == 0;
        again.push_back(Timed({cli, "record", "push", target, "-q"}, code));
        ok = ok && code == 0;
        plain.push_back(PlainCopy(pConn, lines));
        for (int q = 0; q < 5; ++q)
        {
            const std::string serial = "SN" + std::to_string(1000000 + (run * 5 + q) * 97 % 5000);
            from.push_back(Timed({cli, "record", "--from", target, "--serial", serial}, code));
            ok = ok && code == 0;
            local.push_back(Timed({cli, "record", "--serial", serial}, code));
            ok = ok && code == 0;
        }
    }
    PQfinish(pConn);
    Run({"/bin/bash", script, "stop", server});
    Run({"/bin/rm", "-rf", dir});
    if (!ok)
    {
        std::fprintf(stderr, "a 517cli run failed\n");
        return 1;
    }
    const double p = bench::Summarise(push).median, a = bench::Summarise(again).median,
                 c = bench::Summarise(plain).median, f = bench::Summarise(from).median,
                 l = bench::Summarise(local).median;
    std::printf("%s\n%d lines, %d runs (medians); queries: 5 serial numbers a run, each with 20 lines\n",
                bench::Machine().c_str(), nLines, nRuns);
    std::printf("TABLE|11 record push, %d new lines|%.0f lines/s|plain COPY %.0f lines/s|%.2f|\n", nLines,
                nLines / p, nLines / c, p / c);
    std::printf("TABLE|11 record push again, nothing new|%.3f s|plain COPY %.3f s|%.2f|\n", a, c, a / c);
    std::printf("TABLE|11 record --from --serial (indexed)|%.1f ms|local file %.1f ms|%.2f|\n", f * 1e3, l * 1e3,
                f / l);
    return 0;
}
