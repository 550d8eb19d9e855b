/*
 * Gives a benchmark a throwaway settings directory, a simulated device or a bare pseudo-terminal
 * to talk to, and functions that move bytes and reduce timings. A ConfigHome has to exist before
 * code that reads its two environment variables runs; WritePorts can then map COM numbers to a
 * path such as Sim::Device() or Pty::SlavePath(). Pty and OpenRaw yield non-blocking descriptors,
 * so that WriteAll and ReadExactly wait in poll() and not inside the transfer.
 */
#include "bench_support.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifndef U517_SIM_PATH
#error U517_SIM_PATH must name the built 517sim
#endif

namespace bench {

namespace {

int RemoveEntry(const char* pszPath, const struct stat*, int, struct FTW*)
{
    // A non-zero result ends the nftw() walk, so the first entry that cannot be removed leaves the
    // rest in place.
    return remove(pszPath);
}

} // namespace

ConfigHome::ConfigHome()
{
    char szTemplate[] = "/tmp/u517benchXXXXXX";
    if (mkdtemp(szTemplate))
        m_strDir = szTemplate;
    mkdir((m_strDir + "/517Utility").c_str(), 0700);
    setenv("XDG_CONFIG_HOME", m_strDir.c_str(), 1);
    // The program's UUCP locks stay in here too, never in the machine's /var/lock.
    mkdir((m_strDir + "/lock").c_str(), 0755);
    setenv("U517_LOCK_DIR", (m_strDir + "/lock").c_str(), 1);
}

ConfigHome::~ConfigHome()
{
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("U517_LOCK_DIR");
    // FTW_DEPTH visits a directory after its contents, when remove() can succeed on it; FTW_PHYS
    // keeps the walk from following symbolic links out of the tree.
    if (!m_strDir.empty())
        nftw(m_strDir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void ConfigHome::WritePorts(bool bAutoDetect, const std::vector<std::pair<unsigned, std::string>>& pins) const
{
    std::ofstream out(m_strDir + "/517Utility/ports.conf", std::ios::trunc);
    out << "AutoDetect=" << (bAutoDetect ? 1 : 0) << "\n";
    // The pair {3, "/dev/pts/4"} becomes the line COM3=/dev/pts/4.
    for (const auto& pin : pins)
        out << "COM" << pin.first << "=" << pin.second << "\n";
}

Sim::Sim(const std::vector<std::string>& args)
{
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> argv = {U517_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> apszArgv;
    // The pointers refer into argv's strings, so argv must not change from here until execv() has
    // run.
    for (auto& s : argv)
        apszArgv.push_back(&s[0]);
    apszArgv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0)
    {
        // The copy on descriptor 1 does not inherit O_CLOEXEC, so it survives execv() while both
        // original pipe ends close.
        dup2(aiPipe[1], 1);
        execv(apszArgv[0], apszArgv.data());
        _exit(127);
    }
    // With the parent's write end closed, read() reports end of file once the child is gone;
    // otherwise the reader thread would never finish.
    close(aiPipe[1]);
    m_iOut = aiPipe[0];
    if (m_pid < 0)
        return;
    // The first line is the device path.
    std::string strLine;
    char c;
    // Reading byte by byte takes nothing past the newline, so the later output is left for the
    // reader thread. If execv() fails, the pipe ends at once, the path stays empty and Ok() is
    // false.
    while (read(m_iOut, &c, 1) == 1 && c != '\n')
        strLine += c;
    m_strDevice = strLine;
    m_Reader = std::thread([this] {
        char acBuffer[4096];
        for (;;)
        {
            const ssize_t n = read(m_iOut, acBuffer, sizeof acBuffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_strOutput.append(acBuffer, static_cast<size_t>(n));
        }
    });
}

Sim::~Sim()
{
    Stop();
}

void Sim::Stop()
{
    // The test matters beyond a second call: kill() with a pid of -1 would signal every process it
    // may reach.
    if (m_pid > 0)
    {
        kill(m_pid, SIGTERM);
        int iStatus;
        waitpid(m_pid, &iStatus, 0);
        m_pid = -1;
    }
    // The child's end lets the reader see end of file and return. The descriptor is closed only
    // after the join, because the thread still reads from it. The collected output stays available
    // afterwards.
    if (m_Reader.joinable())
        m_Reader.join();
    if (m_iOut >= 0)
        close(m_iOut);
    m_iOut = -1;
}

std::string Sim::Output()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_strOutput;
}

Pty::Pty()
{
    m_iMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char szName[128];
    if (m_iMaster < 0 || grantpt(m_iMaster) != 0 || unlockpt(m_iMaster) != 0 ||
        ptsname_r(m_iMaster, szName, sizeof szName) != 0)
    {
        if (m_iMaster >= 0)
            close(m_iMaster);
        m_iMaster = -1;
        return;
    }
    m_strSlave = szName;
    termios tio{};
    tcgetattr(m_iMaster, &tio);
    cfmakeraw(&tio);
    tcsetattr(m_iMaster, TCSANOW, &tio);
    // The line discipline is the slave's: raw once, so nothing is echoed.
    const int iSlave = open(szName, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (iSlave >= 0)
    {
        tcgetattr(iSlave, &tio);
        cfmakeraw(&tio);
        tcsetattr(iSlave, TCSANOW, &tio);
        close(iSlave);
    }
    fcntl(m_iMaster, F_SETFL, fcntl(m_iMaster, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty()
{
    if (m_iMaster >= 0)
        close(m_iMaster);
}

int OpenRaw(const std::string& strPath)
{
    const int fd = open(strPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    // These follow cfmakeraw(), which sets VMIN itself. With both at zero a read without input may
    // return 0, which ReadExactly takes as "nothing yet", not as end of file.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

bool WriteAll(int fd, const uint8_t* pucBytes, size_t uiCount)
{
    while (uiCount > 0)
    {
        const ssize_t n = write(fd, pucBytes, uiCount);
        if (n > 0)
        {
            pucBytes += n;
            uiCount -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // The poll result is not needed, as the next write() decides. There is no overall limit: a
        // peer that never drains the line keeps this loop running.
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
    }
    return true;
}

bool ReadExactly(int fd, uint8_t* pucBytes, size_t uiCount, int iTimeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
    size_t uiGot = 0;
    while (uiGot < uiCount)
    {
        const ssize_t n = read(fd, pucBytes + uiGot, uiCount - uiGot);
        if (n > 0)
        {
            uiGot += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // The deadline is checked only after a read brought nothing, so waiting bytes are taken
        // even with a time-out of 0. On failure the bytes read so far remain in the buffer, but
        // their number is not reported.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
    }
    return true;
}

Stats Summarise(std::vector<double> values)
{
    Stats s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    double dSum = 0;
    for (double v : values)
        dSum += v;
    s.mean = dSum / static_cast<double>(values.size());
    const size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    // Nearest rank.
    const size_t uiRank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n)));
    // For 200 values the rank is 198, index 197; for 50 it is 49.5 rounded up to 50, index 49.
    // Below 100 values this is therefore the maximum.
    s.p99 = values[std::min(n - 1, uiRank == 0 ? 0 : uiRank - 1)];
    s.min = values.front();
    s.max = values.back();
    return s;
}

std::string Machine()
{
    std::string strModel = "unknown CPU";
    std::ifstream cpu("/proc/cpuinfo");
    std::string strLine;
    while (std::getline(cpu, strLine))
    {
        if (strLine.rfind("model name", 0) == 0)
        {
            const size_t uiColon = strLine.find(':');
            if (uiColon != std::string::npos)
                strModel = strLine.substr(uiColon + 2);
            break;
        }
    }
    utsname u{};
    uname(&u);
    return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs, " + strModel + ", Linux " + u.release;
}

} // namespace bench
