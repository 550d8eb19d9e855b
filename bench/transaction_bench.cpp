// One block transaction, unpaced over a pseudo-terminal: the exchange the
// worker runs for every 128-byte block (SendAndGetEkompMessage of a 132-byte
// EKO_SET_PROG_FLASH answered by 517sim with EKO_ACK), beside a bare round
// trip of the same bytes (141 out, 9 back) over a pseudo-terminal pair with a
// trivial peer process, measured in the same run. The exchange's
// transactions alternate between a Read's way of taking a reply and the
// upload's, which also checks that nothing began to arrive before the
// request had gone: the cost of those checks per block, in the same
// conditions.
//
//   transaction_bench [transactions]      (default 3000 of each)
//
// Lines beginning with "TABLE|" are collected by bench/run.sh.
#include "bench_support.h"

#include "SerialInterface/serial_interface.h"
#include "protocol/ekomp.h"
#include "protocol/ekomp_exchange.h"

#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const unsigned kCom = 5;
const int kWarmUp = 100;

std::vector<uint8_t> Message(uint16_t usOpcode, const std::vector<uint8_t>& data, uint8_t ucDestination)
{
    EkompMessage message;
    const uint16_t usLength = BuildEkompMessage(ucDestination, ucDestination == EKOMP_ADDRESS_DEVICE
                                                                   ? EKOMP_ADDRESS_HOST : EKOMP_ADDRESS_DEVICE,
                                                usOpcode, data.data(), static_cast<uint16_t>(data.size()),
                                                message, false);
    return std::vector<uint8_t>(message, message + usLength);
}

std::vector<uint8_t> BlockData(uint32_t ulBlock)
{
    const uint32_t ulOffset = (ulBlock % 1024) * 128;
    std::vector<uint8_t> data = {static_cast<uint8_t>(ulOffset), static_cast<uint8_t>(ulOffset >> 8),
                                 static_cast<uint8_t>(ulOffset >> 16), static_cast<uint8_t>(ulOffset >> 24)};
    for (int i = 0; i < 128; ++i)
        data.push_back(static_cast<uint8_t>(ulBlock + i * 3));
    return data;
}

// Microseconds of each block transaction through the exchange, every other
// one with the upload's checks (into checked); both empty on failure.
std::vector<double> ExchangeTimes(int iCount, std::vector<double>& checked)
{
    std::vector<double> times;
    bench::ConfigHome config;
    bench::Sim sim({});
    if (!sim.Ok())
        return times;
    config.WritePorts(false, {{kCom, sim.Device()}});
    SerialInterface serial;
    if (serial.EnumerateSerialPorts(true) != 1 || !serial.OpenSelectedSerialPort())
        return times;
    serial.Purge();
    EkompExchange exchange(serial, nullptr, 1);
    uint8_t* pResponse = nullptr;
    const uint8_t aucStart[4] = {0, 0, 0x00, 0x04};   // CRC 0, 1024 blocks
    bool bOk = exchange.SendAndGetEkompMessage(EKO_SET_PROG_START, aucStart, 4, &pResponse, "", EKO_ACK, -1, 0) ==
               EKOMP_EXCHANGE_EXPECTED_REPLY;
    for (int i = 0; bOk && i < kWarmUp + iCount; ++i)
    {
        const std::vector<uint8_t> data = BlockData(static_cast<uint32_t>(i));
        const bool bChecked = i % 2 != 0;
        exchange.SetUnaskedRepliesFail(bChecked);
        const auto t0 = bench::Clock::now();
        bOk = exchange.SendAndGetEkompMessage(EKO_SET_PROG_FLASH, data.data(), static_cast<uint16_t>(data.size()),
                                              &pResponse, "Uploading firmware...", EKO_ACK, 0, 0) ==
              EKOMP_EXCHANGE_EXPECTED_REPLY;
        const auto t1 = bench::Clock::now();
        if (i >= kWarmUp)
            (bChecked ? checked : times).push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::free(pResponse);
    serial.Close(true);
    if (!bOk)
    {
        times.clear();
        checked.clear();
    }
    return times;
}

// The same bytes with nothing in between: write 141, the peer reads them and
// writes 9, wait for the 9 with poll().
std::vector<double> BareTimes(int iCount)
{
    std::vector<double> times;
    bench::Pty pty;
    if (!pty.Ok())
        return times;
    const std::vector<uint8_t> ack = Message(EKO_ACK, {}, EKOMP_ADDRESS_HOST);
    const pid_t pid = fork();
    if (pid == 0)
    {
        // The peer: a request of 141 bytes in, an acknowledgement out.
        uint8_t aucRequest[141];
        for (;;)
        {
            if (!bench::ReadExactly(pty.Master(), aucRequest, sizeof aucRequest, 10000) ||
                !bench::WriteAll(pty.Master(), ack.data(), ack.size()))
                _exit(0);
        }
    }
    const int fd = bench::OpenRaw(pty.SlavePath());
    bool bOk = fd >= 0 && pid > 0;
    uint8_t aucReply[9];
    for (int i = 0; bOk && i < kWarmUp + iCount; ++i)
    {
        const std::vector<uint8_t> request = Message(EKO_SET_PROG_FLASH, BlockData(static_cast<uint32_t>(i)),
                                                     EKOMP_ADDRESS_DEVICE);
        const auto t0 = bench::Clock::now();
        bOk = bench::WriteAll(fd, request.data(), request.size()) &&
              bench::ReadExactly(fd, aucReply, sizeof aucReply, 3000) &&
              std::memcmp(aucReply, ack.data(), sizeof aucReply) == 0;
        const auto t1 = bench::Clock::now();
        if (i >= kWarmUp)
            times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (fd >= 0)
        close(fd);
    if (pid > 0)
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    if (!bOk)
        times.clear();
    return times;
}

} // namespace

int main(int argc, char** argv)
{
    wxInitializer init;
    if (!init.IsOk())
        return 2;
    // As in the program's release build: debug traces are made and dropped.
    wxLog::SetLogLevel(wxLOG_Info);
    const int iCount = argc > 1 ? std::max(10, std::atoi(argv[1])) : 3000;

    const std::vector<double> bare = BareTimes(iCount);
    std::vector<double> checked;
    const std::vector<double> exchange = ExchangeTimes(2 * iCount, checked);
    if (bare.empty() || exchange.empty())
    {
        std::fprintf(stderr, "transaction benchmark failed (%s)\n", bare.empty() ? "bare round trip" : "exchange");
        return 1;
    }
    const bench::Stats b = bench::Summarise(bare), e = bench::Summarise(exchange);
    std::printf("%d block transactions each, unpaced pseudo-terminal, after %d warm-up ones\n", iCount, kWarmUp);
    std::printf("bare round trip 141+9 bytes: mean %8.1f us  median %8.1f us  p99 %8.1f us  max %8.1f us\n",
                b.mean, b.median, b.p99, b.max);
    std::printf("SendAndGetEkompMessage:      mean %8.1f us  median %8.1f us  p99 %8.1f us  max %8.1f us\n",
                e.mean, e.median, e.p99, e.max);
    std::printf("overhead per transaction: mean %.1f us, p99 %.1f us over the bare round trip\n", e.mean - b.mean,
                e.p99 - b.p99);
    const bench::Stats c = bench::Summarise(checked);
    std::printf("the same with the upload's checks: mean %8.1f us  median %8.1f us  p99 %8.1f us  max %8.1f us\n",
                c.mean, c.median, c.p99, c.max);
    std::printf("TABLE|2 block transaction, mean|%.1f us|bare %.1f us|%.2f|\n", e.mean, b.mean, e.mean / b.mean);
    std::printf("TABLE|2 block transaction, p99|%.1f us|bare %.1f us|%.2f|\n", e.p99, b.p99, e.p99 / b.p99);
    std::printf("TABLE|2 upload's checks per block, median|%.1f us|without %.1f us|%.3f|\n", c.median, e.median,
                c.median / e.median);
    return 0;
}
