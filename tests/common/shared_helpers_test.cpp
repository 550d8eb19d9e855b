// The helpers every program shares: one reading of a COM name, one place for
// the user's files, one resolution of a path.
#include "common/com_number.h"
#include "common/user_dirs.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(ComNumber, OneRuleForEveryName)
{
    struct
    {
        const char* text;
        unsigned number;   // 0: refused
    } const cases[] = {
        {"COM1", 1},     {"COM5", 5},    {"com5", 5},     {"Com12", 12},  {"COM254", 254},
        {"COM0", 0},     {"COM255", 0},  {"COM1000", 0},  {"COM007", 0},  {"COM05", 0},
        {" COM5", 0},    {"COM5 ", 0},   {"COM5x", 0},    {"COM+5", 0},   {"COM-5", 0},
        {"COM", 0},      {"CON5", 0},    {"5", 0},        {"", 0},        {"COM\xEF\xBC\x95", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseComName(c.text), c.number) << '"' << c.text << '"';
    // Every name written is read back as its number.
    for (unsigned number : {1u, 9u, 10u, 254u})
        EXPECT_EQ(ParseComName(FormatComName(number)), number);

    // The digits alone, as 517sim's --com takes them: the same rule.
    for (const auto& c : cases)
    {
        const std::string text = c.text;
        if (text.size() > 3 && (text.compare(0, 3, "COM") == 0 || text.compare(0, 3, "com") == 0))
        {
            EXPECT_EQ(ParseComDigits(text.substr(3)), c.number) << '"' << c.text << '"';
        }
    }
}

TEST(UserDirs, AnAbsoluteXdgValueWinsAndAnyOtherFallsBackToHome)
{
    struct
    {
        const char* xdg;    // nullptr: unset
        const char* home;   // nullptr: unset
        const char* expected;
    } const cases[] = {
        {"/x/conf", "/home/u", "/x/conf"},
        {"/x/conf//", "/home/u", "/x/conf"},
        {"/", "/home/u", "/"},
        {nullptr, "/home/u", "/home/u/.config"},
        {"", "/home/u", "/home/u/.config"},
        {"relative/conf", "/home/u", "/home/u/.config"},
        {"~/conf", "/home/u", "/home/u/.config"},
        {"/x/conf", nullptr, "/x/conf"},
        {nullptr, nullptr, ""},
        {"relative", "", ""},
    };
    for (const auto& c : cases)
    {
        testsupport::EnvOverride xdg("XDG_CONFIG_HOME", c.xdg);
        testsupport::EnvOverride home("HOME", c.home);
        EXPECT_EQ(XdgBaseDirectory("XDG_CONFIG_HOME", ".config"), c.expected)
            << (c.xdg ? c.xdg : "(unset)") << ", HOME " << (c.home ? c.home : "(unset)");
    }
    testsupport::EnvOverride data("XDG_DATA_HOME", nullptr);
    testsupport::EnvOverride home("HOME", "/home/u");
    EXPECT_EQ(XdgBaseDirectory("XDG_DATA_HOME", ".local/share"), "/home/u/.local/share");
}

TEST(UserDirs, RealPathFollowsLinksAndFindsNothingForAMissingFile)
{
    testsupport::TempConfigHome dir;
    const std::string base = RealPath(dir.path());   // the temporary directory may itself be behind a link
    ASSERT_FALSE(base.empty());
    ASSERT_EQ(mkdir((base + "/sub").c_str(), 0700), 0);
    dir.writeFile("sub/file", "x");
    ASSERT_EQ(symlink((base + "/sub/file").c_str(), (base + "/link").c_str()), 0);
    ASSERT_EQ(symlink("link", (base + "/chain").c_str()), 0);
    ASSERT_EQ(symlink("missing", (base + "/dangling").c_str()), 0);

    EXPECT_EQ(RealPath(base + "/link"), base + "/sub/file");
    EXPECT_EQ(RealPath(base + "/chain"), base + "/sub/file");
    EXPECT_EQ(RealPath(base + "/sub/../sub/./file"), base + "/sub/file");
    EXPECT_EQ(RealPath(base + "/missing"), "");
    EXPECT_EQ(RealPath(base + "/dangling"), "");
    EXPECT_EQ(RealPath(base + "/sub/file/below"), "");
}

TEST(UserDirs, EveryProgramFindsTheSameConfigFolderEvenWithoutHome)
{
    testsupport::EnvOverride xdg("XDG_CONFIG_HOME", nullptr);
    {
        testsupport::EnvOverride home("HOME", "/home/u");
        EXPECT_EQ(AppConfigDirectory(), "/home/u/.config/517Utility");
    }
    // A shell started without HOME (a service, sudo -i on some systems):
    // the account's home directory, as the window and 517cli take it.
    testsupport::EnvOverride home("HOME", nullptr);
    const struct passwd* pEntry = getpwuid(getuid());
    ASSERT_TRUE(pEntry && pEntry->pw_dir);
    const std::string account = pEntry->pw_dir;
    EXPECT_EQ(AppConfigDirectory(), (account == "/" ? "" : account) + "/.config/517Utility");
}

TEST(UserDirs, DirectoryOfAndMakeDirectories)
{
    struct
    {
        const char* path;
        const char* dir;
    } const cases[] = {
        {"/a/b/c", "/a/b"}, {"/a", "/"}, {"a", "."}, {"a/b", "a"}, {"/", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DirectoryOf(c.path), c.dir) << c.path;

    testsupport::TempConfigHome dir;
    int iErrno = -1;
    std::string failed;
    ASSERT_TRUE(MakeDirectories(dir.path() + "/x/y/z", iErrno, failed)) << failed;
    EXPECT_EQ(iErrno, 0);
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/x/y/z").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Made again: nothing to do, no failure.
    EXPECT_TRUE(MakeDirectories(dir.path() + "/x/y/z", iErrno, failed));

    // A file in the way names the folder that could not be made.
    dir.writeFile("file", "x");
    EXPECT_FALSE(MakeDirectories(dir.path() + "/file/sub", iErrno, failed));
    EXPECT_EQ(iErrno, ENOTDIR);
    EXPECT_EQ(failed, dir.path() + "/file/sub");
}

} // namespace
