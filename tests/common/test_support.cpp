/*
 * Backs tests with pseudo-terminals, child processes and private directories in place of real
 * hardware and the user's own files. A typical run creates a temporary configuration home, pins a
 * pseudo-terminal path to a COM number in its ports file, and then plays the device from the
 * master side or lets the simulator do so. Setup errors surface as exceptions, while reads with a
 * time limit return what they have. The fixtures own their descriptors, children, directories and
 * environment values, and their destructors give these back. Environment changes affect the whole
 * process, so children started during a fixture's lifetime inherit them.
 */
#include "test_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <dirent.h>
#include <ftw.h>

namespace testsupport {

namespace {
// Call it directly after the failed system call: the message takes its reason from errno, which a
// later call may overwrite.
void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}
}

PtyPair::PtyPair()
{
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal, and
    // O_CLOEXEC keeps the master out of programs started later.
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
        fail("posix_openpt");
    char name[128];
    if (ptsname_r(m_master, name, sizeof name) != 0)
        fail("ptsname_r");
    m_slavePath = name;
    // Raw on the slave side too, so that nothing the program sends is echoed
    // or translated before the test sees it.
    m_slaveKeeper = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slaveKeeper < 0)
        fail("open slave");
    termios tio{};
    tcgetattr(m_slaveKeeper, &tio);
    cfmakeraw(&tio);
    tcsetattr(m_slaveKeeper, TCSANOW, &tio);
    // The keeper must not hold the port: the program opens it exclusively.
    close(m_slaveKeeper);
    m_slaveKeeper = -1;
    // With a non-blocking master, read and write below report EAGAIN instead of hanging, and their
    // loops do the waiting with poll.
    int flags = fcntl(m_master, F_GETFL);
    fcntl(m_master, F_SETFL, flags | O_NONBLOCK);
}

PtyPair::~PtyPair()
{
    closeMaster();
}

// Setting the descriptor to -1 makes a second call harmless, so a test may close the master itself
// and the destructor can still run.
void PtyPair::closeMaster()
{
    if (m_master >= 0)
        close(m_master);
    m_master = -1;
}

void PtyPair::write(const std::vector<unsigned char>& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        // The global qualifier is needed because the member of the same name hides the system
        // call. A write may take just part of the bytes, so the loop goes on from the count
        // already done.
        ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n < 0)
        {
            if (errno == EAGAIN || errno == EINTR)
            {
                // The terminal's buffer is full or a signal came in: wait up to 100 ms for room,
                // then try the same bytes again.
                pollfd p{m_master, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            fail("write master");
        }
        done += static_cast<size_t>(n);
    }
}

// Returns early once n bytes are there, and otherwise returns the shorter result at the deadline,
// so callers check the size. Bytes beyond n stay in the terminal for the next call.
std::vector<unsigned char> PtyPair::read(size_t n, int timeoutMs)
{
    std::vector<unsigned char> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n)
    {
        // Recomputed on each pass, so that many small arrivals share one time limit. The value is
        // cut to whole milliseconds, so 0.7 ms left counts as 0 and ends the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{m_master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        unsigned char buf[512];
        ssize_t got = ::read(m_master, buf, std::min(sizeof buf, n - out.size()));
        if (got > 0)
            out.insert(out.end(), buf, buf + got);
        else if (got < 0 && errno != EAGAIN && errno != EINTR && errno != EIO)
            break;
        else if (got <= 0)
            usleep(2000);   // EIO or hang-up: nobody has the slave open yet
    }
    return out;
}

namespace {

// The time limit applies to each wait for more bytes, not to the whole transfer. A time-out, an
// error or the end of the pipe gives false, and the buffer may then be partly filled.
bool ReadExactly(int fd, void* buffer, size_t n, int timeoutMs)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < n)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        const ssize_t got = ::read(fd, bytes + done, n - done);
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// The holder's side, in the forked child: only system calls from here on.
[[noreturn]] void HoldPort(const std::string& device, const PortHolderProcess::Options& options,
                           int command, int answer)
{
    // The kernel keeps at most 15 characters of this name; longer ones are cut.
    prctl(PR_SET_NAME, options.name.c_str(), 0, 0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY);
    // The child leaves through _exit, so exit handlers and buffered output copied from the parent
    // do not run twice. Each setup step has its own status: 2 for the open, 3 for the line
    // settings, 4 for the exclusive flag, 5 for the ready byte.
    if (fd < 0)
        _exit(2);
    if (options.canonical9600)
    {
        termios tio{};
        tcgetattr(fd, &tio);
        tio.c_iflag = ICRNL | IXON;
        tio.c_oflag = OPOST | ONLCR;
        tio.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
        tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARENB | CSTOPB)) | CS8 | CREAD | HUPCL;
        cfsetispeed(&tio, B9600);
        cfsetospeed(&tio, B9600);
        if (tcsetattr(fd, TCSANOW, &tio) != 0)
            _exit(3);
    }
    if (options.exclusive && ioctl(fd, TIOCEXCL) != 0)
        _exit(4);
    // Sent after the line settings and the exclusive flag are in place, so once the constructor
    // has returned, the port is in its final state.
    const char ready = 'R';
    if (::write(answer, &ready, 1) != 1)
        _exit(5);
    char c;
    // One byte asks for one report. When the parent closes its end, read returns 0 and the holder
    // leaves the loop.
    while (::read(command, &c, 1) == 1)
    {
        // Non-blocking for the time of the draining, so that the loop ends when no input is left;
        // the flag is cleared again afterwards.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        static char input[8192];
        size_t have = 0;
        for (;;)
        {
            const ssize_t got = ::read(fd, input + have, sizeof input - have);
            if (got <= 0)
                break;
            have += static_cast<size_t>(got);
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        int exclusive = 0;
        ioctl(fd, TIOCGEXCL, &exclusive);
        // The length travels in a single byte, so a report carries at most 255 bytes: of 300 bytes
        // read, 255 are sent and 45 are dropped.
        const unsigned char head[2] = {static_cast<unsigned char>(exclusive != 0),
                                       static_cast<unsigned char>(have > 255 ? 255 : have)};
        if (::write(answer, head, 2) != 2 || ::write(answer, input, head[1]) != static_cast<ssize_t>(head[1]))
            _exit(6);
    }
    _exit(0);
}

} // namespace

PortHolderProcess::PortHolderProcess(const std::string& device, const Options& options)
{
    int command[2], answer[2];
    if (pipe2(command, O_CLOEXEC) != 0 || pipe2(answer, O_CLOEXEC) != 0)
        fail("pipe");
    m_pid = fork();
    if (m_pid < 0)
        fail("fork");
    if (m_pid == 0)
    {
        // The child must drop its copy of the command pipe's writing end, or it would never see
        // that pipe close and would not end.
        close(command[1]);
        close(answer[0]);
        HoldPort(device, options, command[0], answer[1]);
    }
    // With the child's ends closed here, a holder that dies during setup shows up as the end of
    // the answer pipe instead of a full five-second wait.
    close(command[0]);
    close(answer[1]);
    m_command = command[1];
    m_answer = answer[0];
    char ready = 0;
    if (!ReadExactly(m_answer, &ready, 1, 5000) || ready != 'R')
        throw std::runtime_error("the port holder did not start on " + device);
}

PortHolderProcess::~PortHolderProcess()
{
    if (m_command >= 0)
        close(m_command);   // the holder ends when its command pipe closes
    if (m_answer >= 0)
        close(m_answer);
    // Must follow the closing of the command pipe, since the wait has no time limit and the holder
    // is still reading from it.
    if (m_pid > 0)
        waitpid(m_pid, nullptr, 0);
}

// Sends one request byte, then reads a two-byte head, the exclusive flag and the length, followed
// by that many bytes of input. An empty input has no third part.
PortHolderProcess::Report PortHolderProcess::report()
{
    const char ask = 'r';
    unsigned char head[2];
    if (::write(m_command, &ask, 1) != 1 || !ReadExactly(m_answer, head, 2, 5000))
        throw std::runtime_error("the port holder did not answer");
    Report r;
    r.exclusive = head[0] != 0;
    r.input.resize(head[1]);
    if (head[1] > 0 && !ReadExactly(m_answer, &r.input[0], head[1], 5000))
        throw std::runtime_error("the port holder's report was cut short");
    return r;
}

std::string MakeTempDir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        fail("mkdtemp");
    return buf.data();
}

void RemoveTree(const std::string& path)
{
    // FTW_DEPTH visits the contents before their directory, which can be removed only when empty.
    // FTW_PHYS removes symbolic links themselves instead of following them out of the tree. A path
    // to a single file works too.
    nftw(path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); },
         16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> DirectoryEntries(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* pDir = opendir(path.c_str()))
    {
        while (dirent* pEntry = readdir(pDir))
        {
            const std::string strName = pEntry->d_name;
            if (strName != "." && strName != "..")
                names.push_back(strName);
        }
        closedir(pDir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

EnvOverride::EnvOverride(const char* pszName, const char* pszValue) : m_strName(pszName)
{
    if (const char* pszOld = std::getenv(pszName))
    {
        // A separate flag, because a variable set to an empty string must come back as empty and
        // not as unset. The old text is copied before setenv may replace it.
        m_bHadOld = true;
        m_strOld = pszOld;
    }
    if (pszValue)
        setenv(pszName, pszValue, 1);
    else
        unsetenv(pszName);
}

EnvOverride::~EnvOverride()
{
    if (m_bHadOld)
        setenv(m_strName.c_str(), m_strOld.c_str(), 1);
    else
        unsetenv(m_strName.c_str());
}

TempConfigHome::TempConfigHome()
    : m_dir(MakeTempDir("u517cfg")),
      m_config("XDG_CONFIG_HOME", m_dir.c_str()),
      m_data("XDG_DATA_HOME", (m_dir + "/data").c_str()),
      // The program's UUCP locks go to a directory of the test's own, so
      // that no test depends on or leaves anything in the machine's /var/lock.
      m_lockDir("U517_LOCK_DIR", (m_dir + "/lock").c_str())
{
    // The folder must exist before pin writes the ports file, since opening a file for writing
    // creates no directories.
    mkdir((m_dir + "/517Utility").c_str(), 0700);
    mkdir(lockDir().c_str(), 0755);
    pin({});
}

TempConfigHome::~TempConfigHome()
{
    // The variables are put back as they were after this, by their overrides.
    RemoveTree(m_dir);
}

std::string TempConfigHome::lockDir() const { return m_dir + "/lock"; }
std::string TempConfigHome::portsFile() const { return m_dir + "/517Utility/ports.conf"; }
std::string TempConfigHome::configFile() const { return m_dir + "/517Utility/517Utility.conf"; }
std::string TempConfigHome::serviceRecordFile() const { return m_dir + "/data/517Utility/service-record.csv"; }

// Replaces the whole file, so earlier pins are gone. A pin of 5 to /dev/pts/3 gives the lines
// AutoDetect=0 and COM5=/dev/pts/3.
void TempConfigHome::pin(const std::vector<std::pair<unsigned, std::string>>& pins)
{
    std::ostringstream s;
    s << "AutoDetect=0\n";
    for (const auto& p : pins)
        s << "COM" << p.first << "=" << p.second << "\n";
    writeFile("517Utility/ports.conf", s.str());
}

void TempConfigHome::writeFile(const std::string& relative, const std::string& content) const
{
    std::ofstream f(m_dir + "/" + relative, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string TempConfigHome::readFile(const std::string& relative) const
{
    return ReadWholeFile(m_dir + "/" + relative);
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string BuiltProgram(const std::string& name)
{
    // The test binaries live in <build>/tests/<area>; programs in <build>/sim and <build>/app.
    char self[4096];
    // readlink adds no terminator, so one byte of the buffer is kept back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        fail("readlink");
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));            // tests/<area>
    std::string build = dir.substr(0, dir.rfind('/'));
    build = build.substr(0, build.rfind('/'));      // <build>
    // The first directory holding an executable of that name wins, in this order.
    for (const char* sub : {"/sim/", "/app/", "/cli/", "/"})
    {
        std::string p = build + sub + name;
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    throw std::runtime_error("built program not found: " + name);
}

SimProcess::SimProcess(const std::vector<std::string>& args)
{
    // Resolved before the fork, so that a missing program throws in the test itself and not in a
    // child.
    std::string program = BuiltProgram("517sim");
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        fail("pipe");
    m_pid = fork();
    if (m_pid < 0)
        fail("fork");
    if (m_pid == 0)
    {
        // A test that crashes must not leave a simulated device behind.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The copy on standard output stays open across execv, while the two original pipe ends
        // close there.
        dup2(pipefd[1], STDOUT_FILENO);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. The pipe then ends without a line, and the parent throws.
        _exit(127);
    }
    close(pipefd[1]);
    m_out = pipefd[0];
    // First line: the device path.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd p{m_out, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        // Read byte by byte, so that whatever follows the first newline stays in the pipe for
        // output().
        char c;
        ssize_t got = ::read(m_out, &c, 1);
        if (got <= 0)
            break;
        if (c == '\n')
        {
            m_devicePath = line;
            return;
        }
        line += c;
    }
    // A destructor does not run for an object whose constructor throws, so the child is ended
    // here.
    stop();
    throw std::runtime_error("517sim did not print its device path");
}

SimProcess::~SimProcess()
{
    stop();
    if (m_out >= 0)
        close(m_out);
}

// Gives the simulator five seconds to end after SIGTERM, then kills it. Later calls find no
// process and return -1, so keep the first result if the status matters.
int SimProcess::stop()
{
    if (m_pid <= 0)
        return -1;
    kill(m_pid, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(m_pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            break;
        }
        usleep(10000);
    }
    m_pid = -1;
    return status;
}

std::string SimProcess::output()
{
    if (m_out >= 0)
    {
        char buf[4096];
        for (;;)
        {
            pollfd p{m_out, POLLIN, 0};
            // A running simulator gets 50 ms to say more; after stop() its output is already in
            // the pipe and no wait is needed. Text is added to what earlier calls collected, so
            // each call returns everything so far.
            if (poll(&p, 1, m_pid > 0 ? 50 : 0) <= 0)
                break;
            ssize_t got = ::read(m_out, buf, sizeof buf);
            if (got <= 0)
                break;
            m_rest.append(buf, static_cast<size_t>(got));
        }
    }
    return m_rest;
}

::testing::AssertionResult FifoUntouched(const std::string& path, int reader)
{
    char byte;
    // An empty non-blocking FIFO gives 0 without a writer and -1 with one; neither counts as
    // written.
    const bool written = reader >= 0 && read(reader, &byte, 1) > 0;
    if (reader >= 0)
        close(reader);
    struct stat st;
    // lstat does not follow links, so a symbolic link put in the FIFO's place fails the check even
    // if it leads to a FIFO.
    if (lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
        return ::testing::AssertionFailure() << path << " is no FIFO any more";
    if (written)
        return ::testing::AssertionFailure() << "something was written into " << path;
    return ::testing::AssertionSuccess();
}

} // namespace testsupport
