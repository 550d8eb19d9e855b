// Replacing a file: a process killed at any step leaves the old contents or
// the new ones, a failing step leaves the old file and no litter, and links
// and permission bits survive.
#include "common/atomic_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Every umask() of this program, the writer's included, comes here first:
// setting the umask, even for a moment, changes it for every thread.
std::atomic<int> g_iUmaskCalls{0};

extern "C" mode_t umask(mode_t mask) noexcept
{
    ++g_iUmaskCalls;
    return static_cast<mode_t>(syscall(SYS_umask, mask));
}

namespace {

using testsupport::DirectoryEntries;

const std::string kOld = "Version=1.0\nSerialPort=COM3\n";
const std::string kNew = "Version=1.0\nSerialPort=COM5\nFirmwarePath=/srv/fw\n";

void Put(const std::string& strPath, const std::string& strText)
{
    std::ofstream(strPath, std::ios::binary) << strText;
}

// The file's contents, or "<missing>".
std::string Get(const std::string& strPath)
{
    std::ifstream file(strPath, std::ios::binary);
    if (!file)
        return "<missing>";
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

struct Fixture
{
    Fixture() : strDir(testsupport::MakeTempDir("u517atomic")), strFile(strDir + "/517Utility.conf")
    {
        Put(strFile, kOld);
    }
    ~Fixture() { testsupport::RemoveTree(strDir); }
    std::string strDir;
    std::string strFile;
};

struct StepCase
{
    AtomicWriteStep step;
    const char* pszName;
    bool bNewContents;   // what the target holds once the process died right after the step
};

const StepCase kSteps[] = {
    {AtomicWriteStep::TemporaryCreated, "TemporaryCreated", false},
    {AtomicWriteStep::ContentsWritten, "ContentsWritten", false},
    {AtomicWriteStep::ContentsSynced, "ContentsSynced", false},
    {AtomicWriteStep::Renamed, "Renamed", true},
    {AtomicWriteStep::DirectorySynced, "DirectorySynced", true},
};

TEST(AtomicFile, KilledAtAnyStepLeavesTheOldOrTheNewFileWhole)
{
    for (const StepCase& c : kSteps)
    {
        SCOPED_TRACE(c.pszName);
        Fixture f;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            static AtomicWriteStep killAt;
            killAt = c.step;
            int iErrno = 0;
            WriteFileAtomically(f.strFile, kNew, iErrno, [](AtomicWriteStep s, void*) {
                if (s == killAt)
                    raise(SIGKILL);
                return true;
            });
            _exit(0);
        }
        int iStatus = 0;
        ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL) << "the child was not killed";
        EXPECT_EQ(Get(f.strFile), c.bNewContents ? kNew : kOld);
    }
}

TEST(AtomicFile, FailingStepKeepsTheOldFileAndRemovesTheTemporary)
{
    for (const StepCase& c : kSteps)
    {
        if (c.bNewContents)
            continue;   // past the rename there is nothing left to undo
        SCOPED_TRACE(c.pszName);
        Fixture f;
        static AtomicWriteStep failAt;
        failAt = c.step;
        int iErrno = 0;
        EXPECT_FALSE(WriteFileAtomically(f.strFile, kNew, iErrno,
                                         [](AtomicWriteStep s, void*) { return s != failAt; }));
        EXPECT_NE(iErrno, 0);
        EXPECT_EQ(Get(f.strFile), kOld);
        EXPECT_EQ(DirectoryEntries(f.strDir), std::vector<std::string>{"517Utility.conf"});
    }
}

TEST(AtomicFile, NewFileOrReplacedFileKeepsNothingButTheTarget)
{
    Fixture f;
    int iErrno = 0;
    ASSERT_TRUE(WriteFileAtomically(f.strFile, kNew, iErrno)) << iErrno;
    EXPECT_EQ(Get(f.strFile), kNew);
    const std::string strFresh = f.strDir + "/fresh.conf";
    ASSERT_TRUE(WriteFileAtomically(strFresh, "", iErrno)) << iErrno;
    EXPECT_EQ(Get(strFresh), "");
    EXPECT_EQ(DirectoryEntries(f.strDir), (std::vector<std::string>{"517Utility.conf", "fresh.conf"}));
}

TEST(AtomicFile, PermissionBitsOfTheOldFileAreKept)
{
    for (mode_t mode : {0600, 0640, 0664})
    {
        SCOPED_TRACE(mode);
        Fixture f;
        ASSERT_EQ(chmod(f.strFile.c_str(), mode), 0);
        int iErrno = 0;
        ASSERT_TRUE(WriteFileAtomically(f.strFile, kNew, iErrno));
        struct stat st;
        ASSERT_EQ(stat(f.strFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

TEST(AtomicFile, NewFileGetsTheUmaskWhichIsNeverChanged)
{
    Fixture f;
    const mode_t old = umask(027);
    g_iUmaskCalls = 0;
    int iErrno = 0;
    const bool bWritten = WriteFileAtomically(f.strDir + "/fresh.conf", kNew, iErrno);
    const int iCalls = g_iUmaskCalls;
    umask(old);
    ASSERT_TRUE(bWritten) << iErrno;
    EXPECT_EQ(iCalls, 0) << "the process umask was set";
    struct stat st;
    ASSERT_EQ(stat((f.strDir + "/fresh.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Only a regular file is replaced: a settings file that is (or leads to) a
// FIFO or a device stays what it is; the device case is the same test with
// /dev/null, not run here since a failure would replace /dev/null.
TEST(AtomicFile, AnythingButARegularFileIsLeftAlone)
{
    Fixture f;
    const std::string strFifo = f.strDir + "/fifo";
    ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("fifo", (f.strDir + "/link").c_str()), 0);
    ASSERT_EQ(symlink((f.strDir + "/link").c_str(), (f.strDir + "/chain").c_str()), 0);
    const std::vector<std::string> before = DirectoryEntries(f.strDir);
    for (const char* pszName : {"fifo", "link", "chain"})
    {
        SCOPED_TRACE(pszName);
        int iErrno = 0;
        EXPECT_FALSE(WriteFileAtomically(f.strDir + "/" + pszName, kNew, iErrno));
        EXPECT_EQ(iErrno, EINVAL);
        EXPECT_TRUE(testsupport::FifoUntouched(strFifo, -1));
        EXPECT_EQ(DirectoryEntries(f.strDir), before);
    }
}

// A settings file kept elsewhere (a dotfiles repository) and linked into
// place: the link stays a link, and the file it names gets the new text.
TEST(AtomicFile, SymbolicLinksAreFollowedAndKept)
{
    Fixture f;
    ASSERT_EQ(mkdir((f.strDir + "/dotfiles").c_str(), 0700), 0);
    Put(f.strDir + "/dotfiles/517.conf", kOld);
    const std::string strLink = f.strDir + "/linked.conf";
    const std::string strChain = f.strDir + "/chain.conf";
    ASSERT_EQ(symlink("dotfiles/517.conf", strLink.c_str()), 0);   // relative
    ASSERT_EQ(symlink(strLink.c_str(), strChain.c_str()), 0);       // absolute, to a link

    int iErrno = 0;
    ASSERT_TRUE(WriteFileAtomically(strChain, kNew, iErrno)) << iErrno;
    struct stat st;
    ASSERT_EQ(lstat(strChain.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(strLink.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Get(f.strDir + "/dotfiles/517.conf"), kNew);
    EXPECT_EQ(DirectoryEntries(f.strDir + "/dotfiles"), std::vector<std::string>{"517.conf"});

    // A link to a file not yet made creates that file; a loop is refused.
    const std::string strDangling = f.strDir + "/dangling.conf";
    ASSERT_EQ(symlink("dotfiles/new.conf", strDangling.c_str()), 0);
    ASSERT_TRUE(WriteFileAtomically(strDangling, kNew, iErrno)) << iErrno;
    EXPECT_EQ(Get(f.strDir + "/dotfiles/new.conf"), kNew);
    const std::string strLoop = f.strDir + "/loop.conf";
    ASSERT_EQ(symlink("loop.conf", strLoop.c_str()), 0);
    EXPECT_FALSE(WriteFileAtomically(strLoop, kNew, iErrno));
    EXPECT_EQ(iErrno, ELOOP);
}

} // namespace
