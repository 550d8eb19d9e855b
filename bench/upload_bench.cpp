// The paced upload: a full 131072-byte image (1024 blocks) through the real
// device worker to 517sim pacing its line at 115200 bits per second, against
// the line's own limit (the wire time of every byte in both directions).
// Beside it, in the same run, a minimal stop-and-wait client that waits for
// each reply with poll() sends the same bytes to the same kind of simulator:
// what the simulator and the pseudo-terminal cost without the program.
// Also the program's CPU time during the upload as a share of the wall time,
// and its peak resident memory.
//
//   upload_bench [runs] [--timer-slack NS]
//
// runs: default 3; the median run is reported. --timer-slack sets this
// thread's timer slack (PR_SET_TIMERSLACK) before the worker runs in it: an
// experiment on how much of the overhead the slack added to every 1 ms
// sleep explains. The program itself keeps the system's default.
//
// The same upload once more through 517cli, the command-line tool, as a
// production line runs it (upload FILE.zip --port COM5 --yes): the whole
// process from start to exit, which also reads the device before the upload
// and again afterwards to verify the version; its limit includes the wire
// time of those two reads.
//
// Then the worker's upload again with the simulator holding each reply as a
// USB adapter does whose latency timer is 1 ms, and 16 ms (an FTDI
// adapter's default, which Windows keeps unless the user changes it).
//
// Lines beginning with "TABLE|" are collected by bench/run.sh.
#include "bench_support.h"

#include "SerialInterface/serial_interface.h"
#include "device/device_worker.h"
#include "firmware/firmware_image.h"
#include "protocol/ekomp.h"

#include <wx/event.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

const long kBaud = 115200;
const unsigned kCom = 5;

// Stands where the window would be: keeps the last event and counts failures.
// Also times the upload's end: from the last block's step event (posted just
// before that block is sent) to the final event.
class Sink : public wxEvtHandler
{
public:
    void QueueEvent(wxEvent* pEvent) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (auto* pThreadEvent = dynamic_cast<wxThreadEvent*>(pEvent))
        {
            ++m_uiEvents;
            m_iLastProgress = pThreadEvent->GetInt();
            m_strLast = pThreadEvent->GetString().utf8_string();
            if (pThreadEvent->GetExtraLong() == -1)
                ++m_uiFailures;
            else if (m_iLastProgress == 100)
                m_tFinal = bench::Clock::now();
            else if (m_strLast.rfind("Uploading firmware... ", 0) == 0)
                m_tLastBlock = bench::Clock::now();
        }
        delete pEvent;
    }
    unsigned m_uiEvents = 0, m_uiFailures = 0;
    int m_iLastProgress = 0;
    std::string m_strLast;
    bench::Clock::time_point m_tLastBlock, m_tFinal;
    std::mutex m_Mutex;
};

bool MakeImage(FirmwareImage& image)
{
    ClearFirmwareImage(image);
    image.m_ulImageLength = FIRMWARE_IMAGE_LIMIT;
    image.m_ulBufferLength = FIRMWARE_IMAGE_LIMIT;
    image.m_pucBuffer = static_cast<uint8_t*>(std::malloc(FIRMWARE_IMAGE_LIMIT));
    if (!image.m_pucBuffer)
        return false;
    uint32_t x = 517;
    for (uint32_t i = 0; i < FIRMWARE_IMAGE_LIMIT; ++i)
    {
        x = x * 1103515245u + 12345u;
        image.m_pucBuffer[i] = static_cast<uint8_t>(x >> 16);
    }
    static const uint8_t tag[31] = {'*', 'F', 'i', 'L', 'e', 'T', 'a', 'G', '*', 0,
                                    '5', '1', '7', 0, 0, 0, 0, 0,
                                    'X', 'm', 'e', 'g', 'a', 0, 0, 0, 0, 0, 1, 2, 0};
    std::memcpy(image.m_pucBuffer + 0x100, tag, sizeof tag);
    return ValidateFirmwareImage(image);
}

// Every request of the upload, in order, with the length of its reply.
struct Exchange
{
    std::vector<uint8_t> request;
    size_t uiReply;
};

std::vector<Exchange> UploadExchanges(const FirmwareImage& image)
{
    std::vector<Exchange> list;
    auto add = [&](uint16_t usOpcode, const std::vector<uint8_t>& data, size_t uiReply) {
        EkompMessage message;
        const uint16_t usLength = BuildEkompMessage(EKOMP_ADDRESS_DEVICE, EKOMP_ADDRESS_HOST, usOpcode,
                                                    data.data(), static_cast<uint16_t>(data.size()), message, false);
        list.push_back({std::vector<uint8_t>(message, message + usLength), uiReply});
    };
    const uint16_t usBlocks = static_cast<uint16_t>(image.m_ulBufferLength / FIRMWARE_UPLOAD_BLOCK);
    add(EKO_GET_MODEL_NUMBER, {}, EKOMP_OVERHEAD + 2);
    add(EKO_SET_PROG_START, {static_cast<uint8_t>(image.m_usCrc), static_cast<uint8_t>(image.m_usCrc >> 8),
                             static_cast<uint8_t>(usBlocks), static_cast<uint8_t>(usBlocks >> 8)},
        EKOMP_OVERHEAD);
    for (uint32_t i = 0; i < usBlocks; ++i)
    {
        const uint32_t ulOffset = i * FIRMWARE_UPLOAD_BLOCK;
        std::vector<uint8_t> data = {static_cast<uint8_t>(ulOffset), static_cast<uint8_t>(ulOffset >> 8),
                                     static_cast<uint8_t>(ulOffset >> 16), static_cast<uint8_t>(ulOffset >> 24)};
        data.insert(data.end(), image.m_pucBuffer + ulOffset, image.m_pucBuffer + ulOffset + FIRMWARE_UPLOAD_BLOCK);
        add(EKO_SET_PROG_FLASH, data, EKOMP_OVERHEAD);
    }
    add(EKO_SET_PROG_END, {}, EKOMP_OVERHEAD);
    return list;
}

double CpuSeconds(const rusage& u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool SameFile(const std::string& strPath, const FirmwareImage& image)
{
    std::ifstream in(strPath, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.size() == image.m_ulBufferLength &&
           std::memcmp(bytes.data(), image.m_pucBuffer, bytes.size()) == 0;
}

struct WorkerRun
{
    bool bOk = false;
    double dWall = 0, dCpu = 0;
    double dEnd = 0;   // the last block and the upload end, seconds
    unsigned uiEvents = 0;
};

// The real worker, in this thread, as the window's worker thread runs it.
// With a reply delay the simulator holds each reply as a USB adapter with
// that latency timer would.
WorkerRun RunWorker(bench::ConfigHome& config, const FirmwareImage& image, unsigned uiReplyDelayMs = 0)
{
    WorkerRun run;
    const std::string strImageOut = config.Path() + "/received.bin";
    std::remove(strImageOut.c_str());
    bench::Sim sim({"--baud", std::to_string(kBaud), "--image-out", strImageOut, "--reply-delay",
                    std::to_string(uiReplyDelayMs)});
    if (!sim.Ok())
        return run;
    config.WritePorts(false, {{kCom, sim.Device()}});
    SerialInterface serial;
    if (serial.EnumerateSerialPorts(true) != 1)
    {
        std::fprintf(stderr, "the simulator's port did not enumerate\n");
        return run;
    }
    DeviceInfo info;
    ClearDeviceInfo(info);
    Sink sink;

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto t0 = bench::Clock::now();
    RunDeviceOperation(serial, image, OPERATION_UPLOAD_FIRMWARE, info, &sink, 1);
    const auto t1 = bench::Clock::now();
    getrusage(RUSAGE_SELF, &after);

    run.dWall = bench::Seconds(t1 - t0);
    run.dCpu = CpuSeconds(after) - CpuSeconds(before);
    run.uiEvents = sink.m_uiEvents;
    run.dEnd = bench::Seconds(sink.m_tFinal - sink.m_tLastBlock);
    run.bOk = sink.m_uiFailures == 0 && sink.m_iLastProgress == 100 && SameFile(strImageOut, image);
    if (!run.bOk)
        std::fprintf(stderr, "worker upload failed: last event \"%s\" %d, %u failures\n",
                     sink.m_strLast.c_str(), sink.m_iLastProgress, sink.m_uiFailures);
    return run;
}

// The worker's Read (model number, version, serial number, from opening the
// port to closing it) against the same paced simulator: the median of nine,
// in milliseconds, or -1. bench/windows/run.py measures the Windows
// program's the same way.
double MedianReadMs(bench::ConfigHome& config)
{
    bench::Sim sim({"--baud", std::to_string(kBaud)});
    if (!sim.Ok())
        return -1;
    config.WritePorts(false, {{kCom, sim.Device()}});
    SerialInterface serial;
    if (serial.EnumerateSerialPorts(true) != 1)
        return -1;
    FirmwareImage none;
    ClearFirmwareImage(none);
    std::vector<double> ms;
    for (int i = 0; i < 9; ++i)
    {
        DeviceInfo info;
        ClearDeviceInfo(info);
        Sink sink;
        const auto t0 = bench::Clock::now();
        RunDeviceOperation(serial, none, OPERATION_READ_DEVICE_INFO, info, &sink, 1);
        ms.push_back(bench::Seconds(bench::Clock::now() - t0) * 1e3);
        if (sink.m_uiFailures != 0 || sink.m_iLastProgress != 100)
            return -1;
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// The image as a firmware archive: one raw entry.
bool WriteArchive(const std::string& strPath, const FirmwareImage& image)
{
    wxFFileOutputStream file(strPath, "wb");
    wxZipOutputStream zip(file);
    if (!zip.PutNextEntry("bench.bin"))
        return false;
    zip.Write(image.m_pucBuffer, image.m_ulImageLength);
    return zip.Close() && file.Close();
}

// 517cli from start to exit; its output goes to a log in the configuration
// directory, as a script would redirect it.
WorkerRun RunCli(bench::ConfigHome& config, const std::string& strArchive, const FirmwareImage& image)
{
    WorkerRun run;
    const std::string strImageOut = config.Path() + "/received-cli.bin";
    std::remove(strImageOut.c_str());
    bench::Sim sim({"--baud", std::to_string(kBaud), "--image-out", strImageOut});
    if (!sim.Ok())
        return run;
    config.WritePorts(false, {{kCom, sim.Device()}});
    const std::string strLog = config.Path() + "/517cli.log";
    const std::string strPort = "COM" + std::to_string(kCom);

    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const auto t0 = bench::Clock::now();
    const pid_t pid = fork();
    if (pid == 0)
    {
        const int fd = open(strLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        execl(U517_CLI_PATH, "517cli", "upload", strArchive.c_str(), "--port", strPort.c_str(), "--yes",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    const auto t1 = bench::Clock::now();
    getrusage(RUSAGE_CHILDREN, &after);
    run.dWall = bench::Seconds(t1 - t0);
    run.dCpu = CpuSeconds(after) - CpuSeconds(before);
    run.bOk = WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 && SameFile(strImageOut, image);
    if (!run.bOk)
    {
        std::ifstream log(strLog);
        std::fprintf(stderr, "517cli upload failed (status %d); its output:\n%s\n", iStatus,
                     std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>()).c_str());
    }
    return run;
}

// The same bytes from a client that sleeps in poll() until the reply is
// there: no polling interval, no per-byte reads.
double RunIdealClient(const std::vector<Exchange>& exchanges)
{
    bench::Sim sim({"--baud", std::to_string(kBaud)});
    if (!sim.Ok())
        return -1;
    const int fd = bench::OpenRaw(sim.Device());
    if (fd < 0)
        return -1;
    uint8_t aucReply[EKOMP_MAX_MESSAGE_LENGTH];
    const auto t0 = bench::Clock::now();
    for (const Exchange& e : exchanges)
    {
        if (!bench::WriteAll(fd, e.request.data(), e.request.size()) ||
            !bench::ReadExactly(fd, aucReply, e.uiReply, 3000))
        {
            close(fd);
            return -1;
        }
    }
    const double dWall = bench::Seconds(bench::Clock::now() - t0);
    close(fd);
    return dWall;
}

// The design's polling interval as it really is here: the mean length of
// SleepMilliseconds(1) (timer slack and wake-up latency included).
double SleepPeriodMs()
{
    const int iCount = 1000;
    const auto t0 = bench::Clock::now();
    for (int i = 0; i < iCount; ++i)
        SerialInterface::SleepMilliseconds(1);
    return bench::Seconds(bench::Clock::now() - t0) * 1e3 / iCount;
}

// The cost of waiting alone: Receive on an open port where nothing arrives,
// polling as it does between a request and its reply. Returns the CPU share
// of one core; negative on failure.
double SilentWaitCpuShare(bench::ConfigHome& config)
{
    bench::Pty pty;
    if (!pty.Ok())
        return -1;
    config.WritePorts(false, {{kCom, pty.SlavePath()}});
    SerialInterface serial;
    if (serial.EnumerateSerialPorts(true) != 1 || !serial.OpenSelectedSerialPort())
        return -1;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto t0 = bench::Clock::now();
    wxString strRx;
    const int iResult = serial.Receive(strRx, true, 1, 3000);
    const double dWall = bench::Seconds(bench::Clock::now() - t0);
    getrusage(RUSAGE_SELF, &after);
    serial.Close(true);
    return iResult == SERIAL_ERROR_NO_DATA ? (CpuSeconds(after) - CpuSeconds(before)) / dWall : -1;
}

} // namespace

int main(int argc, char** argv)
{
    wxInitializer init;
    if (!init.IsOk())
        return 2;
    // As in the program's release build: debug traces are made and dropped.
    wxLog::SetLogLevel(wxLOG_Info);
    int iRuns = 3;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--timer-slack") == 0 && i + 1 < argc)
        {
            const unsigned long ulSlack = std::strtoul(argv[++i], nullptr, 10);
            if (prctl(PR_SET_TIMERSLACK, ulSlack, 0, 0, 0) != 0)
                return 2;
            std::printf("timer slack of this thread set to %lu ns (experiment)\n", ulSlack);
        }
        else
            iRuns = std::max(1, std::atoi(argv[i]));
    }

    FirmwareImage image;
    if (!MakeImage(image))
    {
        std::fprintf(stderr, "cannot build the test image\n");
        return 2;
    }
    const std::vector<Exchange> exchanges = UploadExchanges(image);
    size_t uiWireBytes = 0;
    for (const Exchange& e : exchanges)
        uiWireBytes += e.request.size() + e.uiReply;
    const double dLimit = static_cast<double>(uiWireBytes) * 10.0 / kBaud;

    std::printf("upload of %u bytes (%zu blocks) at %ld bit/s, 10 bits a byte\n",
                image.m_ulBufferLength, exchanges.size() - 3, kBaud);
    std::printf("line limit: %zu bytes on the wire in both directions = %.3f s\n", uiWireBytes, dLimit);

    // 517cli reads the device before and after the upload: model, version
    // and serial number, each request 9 bytes, replies 11, 12 and 19.
    const size_t uiReadBytes = (9 + 11) + (9 + 12) + (9 + 19);
    const double dCliLimit = static_cast<double>(uiWireBytes + 2 * uiReadBytes) * 10.0 / kBaud;

    bench::ConfigHome config;
    setenv("XDG_DATA_HOME", (config.Path() + "/data").c_str(), 1);   // its service record
    const std::string strArchive = config.Path() + "/bench.zip";
    if (!WriteArchive(strArchive, image))
    {
        std::fprintf(stderr, "cannot write the firmware archive\n");
        return 2;
    }
    rusage start{};
    getrusage(RUSAGE_SELF, &start);
    std::vector<double> worker, ideal, cpuShare, cpuSeconds, cli, endPhase;
    unsigned uiEvents = 0;
    bool bAllOk = true;
    for (int i = 0; i < iRuns; ++i)
    {
        const double dIdeal = RunIdealClient(exchanges);
        const WorkerRun run = RunWorker(config, image);
        const WorkerRun cliRun = RunCli(config, strArchive, image);
        if (dIdeal < 0 || !run.bOk || !cliRun.bOk)
        {
            bAllOk = false;
            std::printf("run %d failed (reference %s, worker %s, 517cli %s)\n", i + 1, dIdeal < 0 ? "failed" : "ok",
                        run.bOk ? "ok" : "failed", cliRun.bOk ? "ok" : "failed");
            continue;
        }
        std::printf("run %d: 517cli %.3f s (%.4f x its limit), CPU %.3f s\n", i + 1, cliRun.dWall,
                    cliRun.dWall / dCliLimit, cliRun.dCpu);
        cli.push_back(cliRun.dWall);
        std::printf("run %d: worker %.3f s (%.4f x limit), CPU %.3f s = %.2f%% of one core; "
                    "poll() client %.3f s (%.4f x limit)\n",
                    i + 1, run.dWall, run.dWall / dLimit, run.dCpu, 100.0 * run.dCpu / run.dWall, dIdeal,
                    dIdeal / dLimit);
        std::printf("run %d: the last block and the upload end took %.1f ms\n", i + 1, run.dEnd * 1e3);
        worker.push_back(run.dWall);
        endPhase.push_back(run.dEnd);
        ideal.push_back(dIdeal);
        cpuShare.push_back(run.dCpu / run.dWall);
        cpuSeconds.push_back(run.dCpu);
        uiEvents = run.uiEvents;
    }
    // A USB adapter's latency timer at 1 ms (what Linux sets, and the advice
    // on Windows) and at 16 ms (an FTDI adapter's default): every reply waits
    // that long more.
    const unsigned auiTimers[] = {1, 16};
    std::vector<double> adapter[2];
    for (int i = 0; i < iRuns; ++i)
    {
        for (size_t t = 0; t < 2; ++t)
        {
            const WorkerRun run = RunWorker(config, image, auiTimers[t]);
            if (!run.bOk)
            {
                bAllOk = false;
                std::printf("run %d with the adapter's timer at %u ms failed\n", i + 1, auiTimers[t]);
                continue;
            }
            std::printf("run %d: adapter timer %2u ms: worker %.3f s (%.4f x limit)\n", i + 1, auiTimers[t],
                        run.dWall, run.dWall / dLimit);
            adapter[t].push_back(run.dWall);
        }
    }

    rusage end{};
    getrusage(RUSAGE_SELF, &end);
    if (worker.empty())
        return 1;
    const double dPeriodMs = SleepPeriodMs();
    const double dSilentShare = SilentWaitCpuShare(config);
    const double dReadMs = MedianReadMs(config);

    const bench::Stats w = bench::Summarise(worker), r = bench::Summarise(ideal), c = bench::Summarise(cpuShare),
                       s = bench::Summarise(cpuSeconds);
    const double dPerTransaction = (w.median - r.median) / static_cast<double>(exchanges.size());
    std::printf("median of %zu: worker %.3f s, poll() client %.3f s, limit %.3f s\n", worker.size(), w.median,
                r.median, dLimit);
    std::printf("worker / limit %.4f (goal <= 1.10), poll() client / limit %.4f, worker / poll() client %.4f\n",
                w.median / dLimit, r.median / dLimit, w.median / r.median);
    std::printf("the program's own share: %.3f ms per transaction over the poll() client (%zu transactions)\n",
                dPerTransaction * 1e3, exchanges.size());
    std::printf("SleepMilliseconds(1) lasts %.3f ms here: a reply waits half of that on average before a poll\n"
                "finds it, %.3f s over the upload; poll() client + that = %.3f s (%.4f x limit)\n",
                dPeriodMs, dPeriodMs / 2e3 * exchanges.size(), r.median + dPeriodMs / 2e3 * exchanges.size(),
                (r.median + dPeriodMs / 2e3 * exchanges.size()) / dLimit);
    std::printf("image bytes per line capacity: %.1f%%\n",
                100.0 * image.m_ulBufferLength * 10.0 / kBaud / w.median);
    std::printf("CPU of the process during the upload: median %.2f%% of one core (max %.2f%%); %u events\n",
                100.0 * c.median, 100.0 * c.max, uiEvents);
    if (dSilentShare >= 0)
        std::printf("a silent 3-s Receive (polling only) costs %.2f%% of one core: upload / silent wait %.3f\n",
                    100.0 * dSilentShare, c.median / dSilentShare);
    std::printf("peak RSS %ld KiB (%ld KiB before the first upload)\n", end.ru_maxrss, start.ru_maxrss);

    std::printf("TABLE|1 upload 128 KiB @115200|worker %.3f s|limit %.3f s|%.4f|<= 1.10\n", w.median, dLimit,
                w.median / dLimit);
    const bench::Stats e = bench::Summarise(endPhase);
    std::printf("TABLE|1 last block and upload end|%.1f ms|worker %.3f s|%.4f|\n", e.median * 1e3, w.median,
                e.median / w.median);
    const bench::Stats k = bench::Summarise(cli);
    std::printf("517cli: median %.3f s, limit with its two reads %.3f s, ratio %.4f (goal <= 1.07); "
                "517cli / worker %.4f\n", k.median, dCliLimit, k.median / dCliLimit, k.median / w.median);
    std::printf("TABLE|1 517cli upload 128 KiB @115200|517cli %.3f s|limit %.3f s|%.4f|<= 1.07\n", k.median,
                dCliLimit, k.median / dCliLimit);
    std::printf("TABLE|1 517cli against the worker|517cli %.3f s|worker %.3f s|%.4f|\n", k.median, w.median,
                k.median / w.median);
    // A Read carries 69 bytes: three requests of 9, replies of 11, 12 and 19.
    if (dReadMs > 0)
        std::printf("TABLE|1 Read, worker|%.1f ms|line %.2f ms|%.2f|\n", dReadMs,
                    static_cast<double>(uiReadBytes) * 1e4 / kBaud, dReadMs * kBaud / (uiReadBytes * 1e4));
    std::printf("TABLE|1 same bytes, poll() client|client %.3f s|limit %.3f s|%.4f|\n", r.median, dLimit,
                r.median / dLimit);
    if (!adapter[0].empty() && !adapter[1].empty())
    {
        const double dFast = bench::Summarise(adapter[0]).median, dSlow = bench::Summarise(adapter[1]).median;
        for (size_t t = 0; t < 2; ++t)
        {
            const double dWall = t == 0 ? dFast : dSlow;
            std::printf("adapter timer %2u ms: median %.3f s, %.4f x limit; limit plus the timer on each of "
                        "the %zu replies %.3f s\n", auiTimers[t], dWall, dWall / dLimit, exchanges.size(),
                        dLimit + auiTimers[t] * 1e-3 * static_cast<double>(exchanges.size()));
            std::printf("TABLE|1 upload, USB adapter timer %u ms|worker %.3f s|limit %.3f s|%.4f|\n",
                        auiTimers[t], dWall, dLimit, dWall / dLimit);
        }
        std::printf("TABLE|1 adapter timer 16 ms against 1 ms|%.3f s|%.3f s|%.4f|\n", dSlow, dFast, dSlow / dFast);
    }
    std::printf("TABLE|3 CPU during upload|%.3f s CPU|%.3f s wall|%.4f|< 0.05\n", s.median, w.median, c.median);
    if (dSilentShare > 0)
        std::printf("TABLE|3 CPU share, upload vs silent wait|%.2f%%|silent %.2f%%|%.3f|\n", 100.0 * c.median,
                    100.0 * dSilentShare, c.median / dSilentShare);
    std::printf("TABLE|3 peak RSS|%ld KiB|%ld KiB before|%.3f|\n", end.ru_maxrss, start.ru_maxrss,
                static_cast<double>(end.ru_maxrss) / static_cast<double>(start.ru_maxrss));
    return bAllOk ? 0 : 1;
}
