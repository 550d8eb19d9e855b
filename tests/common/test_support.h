// Shared test fixtures: pseudo-terminal pairs, a private configuration
// directory with a ports file, and the simulated device as a child process.
// No test ever opens a real serial device of the machine.
#ifndef U517_TESTS_TEST_SUPPORT_H
#define U517_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <sys/types.h>

namespace testsupport {

// A pseudo-terminal pair in raw mode. The slave path can be pinned to a COM
// number; the test plays the device on the master side.
class PtyPair
{
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master() const { return m_master; }
    const std::string& slavePath() const { return m_slavePath; }

    // Write all bytes to the master side.
    void write(const std::vector<unsigned char>& bytes);
    // Read from the master until n bytes arrived or the time-out passed.
    std::vector<unsigned char> read(size_t n, int timeoutMs);
    // Close the master (the cable is pulled).
    void closeMaster();

private:
    int m_master = -1;
    int m_slaveKeeper = -1;   // keeps the slave side configured while unused
    std::string m_slavePath;
};

// Sets an environment variable, or removes it (null value), for the scope.
class EnvOverride
{
public:
    EnvOverride(const char* pszName, const char* pszValue);
    ~EnvOverride();
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    std::string m_strName;
    std::string m_strOld;
    bool m_bHadOld = false;
};

// Points XDG_CONFIG_HOME at a fresh temporary directory for the fixture's
// lifetime and writes the ports file in it; U517_LOCK_DIR points at an empty
// directory in it, and XDG_DATA_HOME at its data/ subdirectory, so that the
// service record stays private too.
class TempConfigHome
{
public:
    TempConfigHome();
    ~TempConfigHome();
    const std::string& path() const { return m_dir; }
    std::string portsFile() const;
    std::string configFile() const;   // 517Utility.conf
    std::string lockDir() const;      // U517_LOCK_DIR for the fixture's lifetime
    std::string serviceRecordFile() const;
    // Rewrites the ports file: AutoDetect=0 and the given pins.
    void pin(const std::vector<std::pair<unsigned, std::string>>& pins);
    void writeFile(const std::string& relative, const std::string& content) const;
    std::string readFile(const std::string& relative) const;

private:
    std::string m_dir;
    EnvOverride m_config;
    EnvOverride m_data;
    EnvOverride m_lockDir;
};

// Another program holding a port the way a terminal program does: a child
// process that opens the device without flock or lock file, sets 9600 bits
// per second in canonical mode with echo (unless told not to) and, when
// asked, the exclusive flag. Its process name is the given one, so the
// program under test sees it as, say, minicom.
class PortHolderProcess
{
public:
    struct Options
    {
        std::string name = "minicom";
        bool canonical9600 = true;
        bool exclusive = false;
    };
    PortHolderProcess(const std::string& device, const Options& options);
    explicit PortHolderProcess(const std::string& device) : PortHolderProcess(device, Options()) {}
    ~PortHolderProcess();
    PortHolderProcess(const PortHolderProcess&) = delete;
    PortHolderProcess& operator=(const PortHolderProcess&) = delete;

    pid_t pid() const { return m_pid; }

    struct Report
    {
        std::string input;      // what the holder could read now (it is consumed)
        bool exclusive = false; // the exclusive flag as the holder sees it
    };
    Report report();

private:
    pid_t m_pid = -1;
    int m_command = -1;
    int m_answer = -1;
};

// The simulated device, started as a child process. Arguments are passed as
// they are; the device path is read from the first line of its output.
class SimProcess
{
public:
    explicit SimProcess(const std::vector<std::string>& args);
    ~SimProcess();
    const std::string& devicePath() const { return m_devicePath; }
    pid_t pid() const { return m_pid; }
    // Sends SIGTERM and waits; returns the exit status as from waitpid.
    int stop();
    // Everything the simulator wrote to its standard output after the first line.
    std::string output();

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_devicePath;
    std::string m_rest;
};

// Path of a built executable next to the test binaries (517sim, 517utility).
std::string BuiltProgram(const std::string& name);

// A file's bytes as they are; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

std::string MakeTempDir(const std::string& prefix);
void RemoveTree(const std::string& path);
// The names in a directory, without "." and "..", sorted; empty when it
// cannot be read.
std::vector<std::string> DirectoryEntries(const std::string& path);

// For a FIFO put where the program expects a file: success when it is still
// a FIFO and nothing was written into it. reader: a descriptor the test
// opened on it for reading (O_NONBLOCK) and that is closed here, or -1.
::testing::AssertionResult FifoUntouched(const std::string& path, int reader);

} // namespace testsupport

#endif
