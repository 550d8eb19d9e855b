// Helpers shared by the benchmarks: a private configuration directory with a
// ports file, the simulated device as a child process, a raw pseudo-terminal
// pair, and simple statistics. Benchmarks print figures; they never pass or
// fail on time.
#ifndef U517_BENCH_SUPPORT_H
#define U517_BENCH_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <sys/types.h>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Points XDG_CONFIG_HOME at a fresh directory for the object's lifetime, and
// U517_LOCK_DIR at a directory in it.
class ConfigHome
{
public:
    ConfigHome();
    ~ConfigHome();
    ConfigHome(const ConfigHome&) = delete;
    ConfigHome& operator=(const ConfigHome&) = delete;
    const std::string& Path() const { return m_strDir; }
    // Rewrites 517Utility/ports.conf with the AutoDetect switch and the pins.
    void WritePorts(bool bAutoDetect, const std::vector<std::pair<unsigned, std::string>>& pins) const;

private:
    std::string m_strDir;
};

// 517sim as a child process. Its output is read on a thread all the time, so
// that a full pipe never stalls the simulator.
class Sim
{
public:
    explicit Sim(const std::vector<std::string>& args);
    ~Sim();
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;
    bool Ok() const { return !m_strDevice.empty(); }
    const std::string& Device() const { return m_strDevice; }
    pid_t Pid() const { return m_pid; }
    std::string Output();
    void Stop();

private:
    pid_t m_pid = -1;
    int m_iOut = -1;
    std::string m_strDevice;
    std::string m_strOutput;
    std::mutex m_Mutex;
    std::thread m_Reader;
};

// A pseudo-terminal pair with both sides raw; the master stays here, the
// slave path is what a program opens.
class Pty
{
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    bool Ok() const { return m_iMaster >= 0; }
    int Master() const { return m_iMaster; }
    const std::string& SlavePath() const { return m_strSlave; }

private:
    int m_iMaster = -1;
    std::string m_strSlave;
};

// Opens a terminal device raw and non-blocking; -1 on failure.
int OpenRaw(const std::string& strPath);
// Writes everything, waiting with poll() when the driver is full.
bool WriteAll(int fd, const uint8_t* pucBytes, size_t uiCount);
// Reads exactly uiCount bytes, waiting with poll(); false after iTimeoutMs.
bool ReadExactly(int fd, uint8_t* pucBytes, size_t uiCount, int iTimeoutMs);

struct Stats
{
    double mean = 0, median = 0, p99 = 0, min = 0, max = 0;
};
Stats Summarise(std::vector<double> values);

std::string Machine();   // nproc, CPU model, kernel: one line

} // namespace bench

#endif
