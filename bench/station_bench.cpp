// The production station: 517cli flashing 8 simulated units on 8 ports at
// once (upload FILE.zip --ports COM5,...,COM12 --repeat --count 8), each
// simulator pacing its line at 115200 bits per second, against 517cli
// flashing one unit alone the same way (--ports COM5 --count 1), in the same
// run, alternating. The whole process from start to exit each time: wall
// time, and the CPU time of 517cli (getrusage of the child) as a share of
// one core.
//
// Then how soon a unit put on an empty fixture is begun: 517sim swaps in the
// next unit (SIGUSR1, then its swap time) at varying moments after each
// result, so that the unit first answers at every point of the station's
// look cycle; the time from that answer to the station's "unit" event,
// against one Read of a unit that is there (517cli read, start to exit).
// And what waiting costs: the CPU of 517cli with 8 empty fixtures for 10 s,
// against one.
//
//   station_bench [runs] [ports] [units]
//
// runs: default 3, the median is reported; ports: default 8; units put on
// the fixture one after the other for the presence figure: default 12.
// Lines beginning with "TABLE|" are collected by bench/run.sh.
#include "bench_support.h"

#include <wx/init.h>
#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const long kBaud = 115200;
const unsigned kFirstCom = 5;
const size_t kImageBytes = 65536;   // 512 blocks: about 6.7 s on the line

// A raw image with the product tag the loader looks for, as an archive.
bool WriteArchive(const std::string& strPath, size_t uiBytes = kImageBytes)
{
    std::vector<uint8_t> image(uiBytes);
    uint32_t x = 517;
    for (uint8_t& b : image)
    {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    static const uint8_t tag[31] = {'*', 'F', 'i', 'L', 'e', 'T', 'a', 'G', '*', 0,
                                    '5', '1', '7', 0, 0, 0, 0, 0,
                                    'X', 'm', 'e', 'g', 'a', 0, 0, 0, 0, 0, 1, 3, 0};
    std::memcpy(image.data() + 0x100, tag, sizeof tag);
    wxFFileOutputStream file(strPath, "wb");
    wxZipOutputStream zip(file);
    if (!zip.PutNextEntry("bench.bin"))
        return false;
    zip.Write(image.data(), image.size());
    return zip.Close() && file.Close();
}

double CpuSeconds(const rusage& u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct StationRun
{
    bool bOk = false;
    double dWall = 0;
    double dCpu = 0;
};

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// One station run with uiPorts simulators, one unit each.
StationRun RunStation(bench::ConfigHome& config, const std::string& strArchive, unsigned uiPorts)
{
    StationRun run;
    std::vector<std::unique_ptr<bench::Sim>> sims;
    std::vector<std::pair<unsigned, std::string>> pins;
    std::string strPorts;
    for (unsigned i = 0; i < uiPorts; ++i)
    {
        sims.push_back(std::make_unique<bench::Sim>(std::vector<std::string>{
            "--baud", std::to_string(kBaud), "--serial", "BENCH" + std::to_string(i)}));
        if (!sims.back()->Ok())
            return run;
        pins.push_back({kFirstCom + i, sims.back()->Device()});
        strPorts += (i ? ",COM" : "COM") + std::to_string(kFirstCom + i);
    }
    config.WritePorts(false, pins);
    const std::string strLog = config.Path() + "/517cli-station.log";
    const std::string strCount = std::to_string(uiPorts);

    const auto t0 = bench::Clock::now();
    const pid_t pid = fork();
    if (pid == 0)
    {
        const int fd = open(strLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        execl(U517_CLI_PATH, "517cli", "upload", strArchive.c_str(), "--ports", strPorts.c_str(), "--yes",
              "--repeat", "--count", strCount.c_str(), "--json", "-q", static_cast<char*>(nullptr));
        _exit(127);
    }
    int iStatus = 0;
    rusage usage{};
    wait4(pid, &iStatus, 0, &usage);
    run.dWall = bench::Seconds(bench::Clock::now() - t0);
    run.dCpu = CpuSeconds(usage);
    std::ifstream log(strLog);
    const std::string strOutput((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    run.bOk = WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 &&
              Count(strOutput, "\"event\":\"result\"") == uiPorts &&
              Count(strOutput, "\"result\":\"ok\"") == uiPorts;
    if (!run.bOk)
        std::fprintf(stderr, "517cli station on %u ports failed (status %d); its output:\n%s\n", uiPorts, iStatus,
                     strOutput.c_str());
    return run;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// 517cli started with its standard output on a pipe that is read as it comes.
struct CliChild
{
    pid_t pid = -1;
    int iOut = -1;
};

CliChild StartCli(const std::vector<std::string>& args)
{
    CliChild child;
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0)
        return child;
    std::vector<std::string> argv = {U517_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> apszArgv;
    for (auto& str : argv)
        apszArgv.push_back(&str[0]);
    apszArgv.push_back(nullptr);
    child.pid = fork();
    if (child.pid == 0)
    {
        dup2(aiPipe[1], STDOUT_FILENO);
        const int fd = open("/dev/null", O_WRONLY);
        dup2(fd, STDERR_FILENO);
        execv(apszArgv[0], apszArgv.data());
        _exit(127);
    }
    close(aiPipe[1]);
    child.iOut = aiPipe[0];
    return child;
}

// The next whole line from the child, or false when it has ended.
bool NextLine(const CliChild& child, std::string& strPending, std::string& strLine)
{
    for (;;)
    {
        const size_t uiEnd = strPending.find('\n');
        if (uiEnd != std::string::npos)
        {
            strLine = strPending.substr(0, uiEnd);
            strPending.erase(0, uiEnd + 1);
            return true;
        }
        char acBuffer[4096];
        const ssize_t n = read(child.iOut, acBuffer, sizeof acBuffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        strPending.append(acBuffer, static_cast<size_t>(n));
    }
}

struct PresenceRun
{
    bool bOk = false;
    std::vector<double> latencies;   // seconds from a unit's first answer to its "unit" event
    double dRead = 0;                // median of 517cli read on a unit that is there
};

// Units put on an empty fixture one after the other, each at another point
// of the look cycle.
PresenceRun RunPresence(bench::ConfigHome& config, const std::string& strArchive, unsigned uiUnits)
{
    PresenceRun run;
    const unsigned kSwapMs = 300;
    std::string strUnits;
    for (unsigned i = 0; i <= uiUnits; ++i)
        strUnits += (i ? ",P" : "P") + std::to_string(i);
    bench::Sim sim({"--baud", std::to_string(kBaud), "--units", strUnits, "--swap-ms", std::to_string(kSwapMs)});
    if (!sim.Ok())
        return run;
    config.WritePorts(false, {{kFirstCom, sim.Device()}});

    // The reference first, on the first unit, which is there from the start.
    std::vector<double> reads;
    for (int i = 0; i < 5; ++i)
    {
        const auto t0 = bench::Clock::now();
        const CliChild read = StartCli({"read", "--port", "COM" + std::to_string(kFirstCom)});
        std::string strPending, strLine;
        while (NextLine(read, strPending, strLine))
        {
        }
        int iStatus = 0;
        waitpid(read.pid, &iStatus, 0);
        close(read.iOut);
        if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0)
            return run;
        reads.push_back(bench::Seconds(bench::Clock::now() - t0));
    }
    run.dRead = Median(reads);

    const CliChild cli = StartCli({"upload", strArchive, "--ports", "COM" + std::to_string(kFirstCom), "--yes",
                                   "--repeat", "--count", std::to_string(uiUnits + 1), "--json", "-q"});
    std::string strPending, strLine;
    bench::Clock::time_point answered{};
    unsigned uiResults = 0;
    while (NextLine(cli, strPending, strLine))
    {
        if (strLine.find("\"event\":\"unit\"") != std::string::npos && answered != bench::Clock::time_point())
        {
            run.latencies.push_back(bench::Seconds(bench::Clock::now() - answered));
            answered = bench::Clock::time_point();
        }
        if (strLine.find("\"event\":\"result\"") == std::string::npos || uiResults++ == uiUnits)
            continue;
        // The operator takes a while to swap the unit: a different while
        // each time, spread over more than a look cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds((uiResults * 137) % 600));
        kill(sim.Pid(), SIGUSR1);
        answered = bench::Clock::now() + std::chrono::milliseconds(kSwapMs);
    }
    int iStatus = 0;
    waitpid(cli.pid, &iStatus, 0);
    close(cli.iOut);
    run.bOk = WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 && run.latencies.size() == uiUnits;
    if (!run.bOk)
        std::fprintf(stderr, "the presence run failed (status %d, %zu of %u units begun)\n", iStatus,
                     run.latencies.size(), uiUnits);
    return run;
}

// 517cli's CPU share while uiPorts fixtures stay empty for 10 s.
double IdleCpu(bench::ConfigHome& config, const std::string& strArchive, unsigned uiPorts)
{
    std::vector<std::unique_ptr<bench::Sim>> sims;
    std::vector<std::pair<unsigned, std::string>> pins;
    std::string strPorts;
    for (unsigned i = 0; i < uiPorts; ++i)
    {
        sims.push_back(std::make_unique<bench::Sim>(std::vector<std::string>{"--silent-after", "0"}));
        if (!sims.back()->Ok())
            return -1;
        pins.push_back({kFirstCom + i, sims.back()->Device()});
        strPorts += (i ? ",COM" : "COM") + std::to_string(kFirstCom + i);
    }
    config.WritePorts(false, pins);
    const auto t0 = bench::Clock::now();
    const CliChild cli = StartCli({"upload", strArchive, "--ports", strPorts, "--yes", "--repeat", "--json", "-q"});
    std::this_thread::sleep_for(std::chrono::seconds(10));
    kill(cli.pid, SIGINT);
    std::string strPending, strLine;
    while (NextLine(cli, strPending, strLine))
    {
    }
    int iStatus = 0;
    rusage usage{};
    wait4(cli.pid, &iStatus, 0, &usage);
    close(cli.iOut);
    return CpuSeconds(usage) / bench::Seconds(bench::Clock::now() - t0);
}

} // namespace

int main(int argc, char** argv)
{
    wxInitializer init;
    if (!init.IsOk())
        return 2;
    wxLog::SetLogLevel(wxLOG_Info);
    const int iRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const unsigned uiPorts = argc > 2 ? static_cast<unsigned>(std::max(2, std::atoi(argv[2]))) : 8;
    const unsigned uiUnits = argc > 3 ? static_cast<unsigned>(std::max(1, std::atoi(argv[3]))) : 12;

    bench::ConfigHome config;
    setenv("XDG_DATA_HOME", (config.Path() + "/data").c_str(), 1);   // its service record
    const std::string strArchive = config.Path() + "/bench.zip";
    const std::string strSmall = config.Path() + "/small.zip";   // 4 blocks: the presence runs are about waiting
    if (!WriteArchive(strArchive) || !WriteArchive(strSmall, 512))
    {
        std::fprintf(stderr, "cannot write the firmware archive\n");
        return 2;
    }
    std::printf("%s\n", bench::Machine().c_str());
    std::printf("517cli station: %zu-byte image at %ld bit/s; one unit alone, then %u units on %u ports at once\n",
                kImageBytes, kBaud, uiPorts, uiPorts);

    std::vector<double> ratios, oneWall, manyWall, oneCpu, manyCpu;
    for (int i = 0; i < iRuns; ++i)
    {
        // Alternating which goes first, so that a drift in the machine's
        // load falls on both alike.
        StationRun one, many;
        if (i % 2 == 0)
        {
            one = RunStation(config, strArchive, 1);
            many = RunStation(config, strArchive, uiPorts);
        }
        else
        {
            many = RunStation(config, strArchive, uiPorts);
            one = RunStation(config, strArchive, 1);
        }
        if (!one.bOk || !many.bOk)
            return 1;
        std::printf("run %d: one unit %.3f s (CPU %.3f s), %u units %.3f s (CPU %.3f s), ratio %.4f\n", i + 1,
                    one.dWall, one.dCpu, uiPorts, many.dWall, many.dCpu, many.dWall / one.dWall);
        ratios.push_back(many.dWall / one.dWall);
        oneWall.push_back(one.dWall);
        manyWall.push_back(many.dWall);
        oneCpu.push_back(one.dCpu / one.dWall);
        manyCpu.push_back(many.dCpu / many.dWall);
    }
    const double dRatio = Median(ratios);
    std::printf("median: one unit %.3f s, %u units %.3f s, ratio %.4f (goal <= 1.10); 517cli CPU %.2f%% of one core "
                "with %u ports, %.2f%% with one (goal < 10%%)\n",
                Median(oneWall), uiPorts, Median(manyWall), dRatio, Median(manyCpu) * 100, uiPorts,
                Median(oneCpu) * 100);
    std::printf("TABLE|12 station, %u units on %u ports @115200|%.3f s|one unit alone %.3f s|%.4f|<= 1.10\n", uiPorts,
                uiPorts, Median(manyWall), Median(oneWall), dRatio);
    std::printf("TABLE|12 station CPU of 517cli, %u ports|%.2f%% of one core|one port %.2f%%|%.4f|< 0.10\n", uiPorts,
                Median(manyCpu) * 100, Median(oneCpu) * 100, Median(manyCpu));

    std::printf("a unit put on an empty fixture: %u units, each swapped in at another moment\n", uiUnits);
    const PresenceRun presence = RunPresence(config, strSmall, uiUnits);
    if (!presence.bOk)
        return 1;
    const bench::Stats begun = bench::Summarise(presence.latencies);
    std::printf("begun after answering: median %.3f s, max %.3f s, min %.3f s (goal <= 0.7 s); "
                "517cli read of a unit that is there %.3f s\n",
                begun.median, begun.max, begun.min, presence.dRead);
    std::printf("TABLE|14 unit begun after it first answers, max of %u|%.3f s|517cli read %.3f s|%.2f|<= 0.7 s\n",
                uiUnits, begun.max, presence.dRead, begun.max / presence.dRead);
    std::printf("TABLE|14 the same, median|%.3f s|517cli read %.3f s|%.2f||\n", begun.median, presence.dRead,
                begun.median / presence.dRead);

    const double dIdleMany = IdleCpu(config, strSmall, uiPorts), dIdleOne = IdleCpu(config, strSmall, 1);
    if (dIdleMany < 0 || dIdleOne < 0)
        return 1;
    std::printf("waiting for units, 10 s: 517cli CPU %.2f%% of one core with %u empty fixtures, %.2f%% with one\n",
                dIdleMany * 100, uiPorts, dIdleOne * 100);
    std::printf("TABLE|14 CPU of 517cli waiting, %u empty fixtures|%.2f%% of one core|one %.2f%%|%.2f||\n", uiPorts,
                dIdleMany * 100, dIdleOne * 100, dIdleMany / dIdleOne);
    return 0;
}
