// The Help menu: the manual found in the working directory, beside the
// program or in the build tree, the message that it is not installed or that
// no viewer could be started, the web site handed to the browser, and the About
// box with the product's name, version, copyright, web site and icon. The
// desktop's launcher is replaced by a script that records what it was asked
// to open.
#include "main_window_fixture.h"

#include "app/product_info.h"

#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <wx/filename.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using guitest::Str;

namespace {

const char kNotInstalled[] = "The 517 User Manual is not installed.  Please re-install the "
                             "application using the Ulvenor 517 Utility installer.";

class HelpMenu : public MainWindowFixture
{
protected:
    void SetUp() override
    {
        char szCwd[4096];
        ASSERT_NE(getcwd(szCwd, sizeof szCwd), nullptr);
        m_strOldCwd = szCwd;
        m_strOldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        if (const char* pszBrowser = std::getenv("BROWSER"))
            m_strOldBrowser = pszBrowser;
        unsetenv("BROWSER");

        m_strWork = testsupport::MakeTempDir("u517work");
        m_strBin = testsupport::MakeTempDir("u517bin");
        m_strRecord = m_strBin + "/opened";
        ASSERT_EQ(chdir(m_strWork.c_str()), 0);
    }

    void TearDown() override
    {
        MainWindowFixture::TearDown();
        if (chdir(m_strOldCwd.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << m_strOldCwd;
        setenv("PATH", m_strOldPath.c_str(), 1);
        if (!m_strOldBrowser.empty())
            setenv("BROWSER", m_strOldBrowser.c_str(), 1);
        chmod((m_strWork + "/517_manual.pdf").c_str(), 0600);
        testsupport::RemoveTree(m_strWork);
        testsupport::RemoveTree(m_strBin);
    }

    // The desktop's opener (xdg-open) becomes a script that records its
    // arguments; with bLauncher false there is no opener at all.
    void InstallLauncher(bool bLauncher)
    {
        if (bLauncher)
        {
            const std::string strScript = m_strBin + "/xdg-open";
            std::ofstream(strScript) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << m_strRecord
                                     << ".part'\nmv '" << m_strRecord << ".part' '" << m_strRecord
                                     << "'\n";
            ASSERT_EQ(chmod(strScript.c_str(), 0755), 0);
        }
        // Only the tool the script needs beside it: the machine's own opener
        // (xdg-utils) must not be found.
        const std::string strMv = m_strBin + "/mv";
        if (access(strMv.c_str(), X_OK) != 0)
        {
            ASSERT_EQ(symlink("/bin/mv", strMv.c_str()), 0);
        }
        setenv("PATH", m_strBin.c_str(), 1);
    }

    // What the opener was asked to open, once it has run; empty when it was
    // not started within the time.
    std::string Opened(std::chrono::milliseconds wait)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        do
        {
            guitest::PumpEvents();
            std::ifstream in(m_strRecord);
            if (in)
            {
                std::stringstream text;
                text << in.rdbuf();
                return text.str();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return std::string();
    }

    void Command(wx517UtilityFrame& frame, long lId)
    {
        wxCommandEvent command(wxEVT_MENU, lId);
        command.SetEventObject(&frame);
        frame.ProcessWindowEvent(command);
    }

    std::string m_strOldCwd, m_strOldPath, m_strOldBrowser;
    std::string m_strWork, m_strBin, m_strRecord;
};

// How the manual's place in the working directory is filled.
enum class Manual
{
    Document,
    Missing,
    Directory,
    DanglingLink,
    Unreadable,
};

struct ManualCase
{
    const char* pszName;
    Manual manual;
    bool bOpens;
};

const ManualCase kManualCases[] = {
    {"DocumentOpens", Manual::Document, true},
    {"MissingGivesTheMessage", Manual::Missing, false},
    {"DirectoryGivesTheMessage", Manual::Directory, false},
    {"DanglingLinkGivesTheMessage", Manual::DanglingLink, false},
    {"UnreadableGivesTheMessage", Manual::Unreadable, false},
};

class HelpManual : public HelpMenu, public ::testing::WithParamInterface<ManualCase>
{
};

TEST_P(HelpManual, OpensTheDocumentInTheWorkingDirectoryOrSaysItIsNotInstalled)
{
    const ManualCase& c = GetParam();
    const std::string strManual = m_strWork + "/517_manual.pdf";
    switch (c.manual)
    {
    case Manual::Document:
        std::ofstream(strManual) << "%PDF-1.4\n";
        break;
    case Manual::Missing:
        break;
    case Manual::Directory:
        ASSERT_EQ(mkdir(strManual.c_str(), 0755), 0);
        break;
    case Manual::DanglingLink:
        ASSERT_EQ(symlink("gone.pdf", strManual.c_str()), 0);
        break;
    case Manual::Unreadable:
        if (geteuid() == 0)
            GTEST_SKIP() << "root reads a file whatever its mode";
        std::ofstream(strManual) << "%PDF-1.4\n";
        ASSERT_EQ(chmod(strManual.c_str(), 0), 0);
        break;
    }
    InstallLauncher(true);
    wx517UtilityFrame& frame = OpenWindow();
    if (!c.bOpens)
        m_Dialogs.Expect(wxID_OK);

    Command(frame, wx517UtilityFrame::ID_MENU_MANUAL);

    if (c.bOpens)
    {
        EXPECT_TRUE(m_Dialogs.Dialogs().empty());
        const std::string strOpened = Opened(std::chrono::seconds(10));
        // The document as named in the working directory, or its full path.
        EXPECT_TRUE(strOpened == "517_manual.pdf\n" || strOpened == strManual + "\n")
            << "the opener got: " << strOpened;
        return;
    }
    ASSERT_EQ(m_Dialogs.Dialogs().size(), 1u);
    const guitest::ShownDialog& shown = m_Dialogs.Dialogs()[0];
    EXPECT_EQ(shown.strClass, "wxMessageDialog");
    EXPECT_EQ(Str(shown.strTitle), "Message");
    EXPECT_EQ(Str(shown.strMessage), kNotInstalled);
    EXPECT_EQ(shown.lStyle & (wxOK | wxCANCEL | wxYES_NO), wxOK);
    EXPECT_TRUE(shown.lStyle & wxCENTRE);
    EXPECT_EQ(Opened(std::chrono::milliseconds(300)), "") << "the opener was started";
}

INSTANTIATE_TEST_SUITE_P(HelpMenu, HelpManual, ::testing::ValuesIn(kManualCases),
                         [](const ::testing::TestParamInfo<ManualCase>& info) {
                             return std::string(info.param.pszName);
                         });

// Where the manual is looked for: the working directory, then the installed
// data directory beside the executable's (<prefix>/bin ->
// <prefix>/share/517utility), then, for a program run from the build tree,
// <build>/doc. Each case builds a small tree; the working directory is the
// fixture's own.
struct LookupCase
{
    const char* pszName;
    std::vector<std::string> files;   // below the tree; "cwd/..." below the working directory
    const char* pszExeDir;            // below the tree
    const char* pszFound;             // below the tree or "cwd/...", "" for none
};

TEST_F(HelpMenu, ManualIsLookedUpInTheWorkingDirectoryThenBesideTheProgramThenInTheBuildTree)
{
    const LookupCase cases[] = {
        {"working directory first", {"cwd/517_manual.pdf", "usr/share/517utility/517_manual.pdf"},
         "usr/bin", "cwd/517_manual.pdf"},
        {"installed data directory", {"usr/share/517utility/517_manual.pdf"}, "usr/bin",
         "usr/share/517utility/517_manual.pdf"},
        {"installed under another prefix", {"opt/u517/share/517utility/517_manual.pdf"}, "opt/u517/bin",
         "opt/u517/share/517utility/517_manual.pdf"},
        {"the old documentation directory does not count", {"usr/share/doc/517utility/517_manual.pdf"},
         "usr/bin", ""},
        {"build tree", {"build/CMakeCache.txt", "build/doc/517_manual.pdf"}, "build/app",
         "build/doc/517_manual.pdf"},
        {"a doc directory that is no build tree", {"build/doc/517_manual.pdf"}, "build/app", ""},
        {"installed copy before the build tree's",
         {"build/CMakeCache.txt", "build/doc/517_manual.pdf", "build/share/517utility/517_manual.pdf"},
         "build/app", "build/share/517utility/517_manual.pdf"},
        {"a directory in the manual's place", {"usr/share/517utility/517_manual.pdf/"}, "usr/bin", ""},
        {"nowhere", {}, "usr/bin", ""},
    };
    for (const LookupCase& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        const std::string strTree = testsupport::MakeTempDir("u517tree");
        for (const std::string& strFile : c.files)
        {
            const bool bDir = strFile.back() == '/';
            const std::string strPath = strFile.rfind("cwd/", 0) == 0 ? m_strWork + strFile.substr(3)
                                                                       : strTree + "/" + strFile;
            wxFileName::Mkdir(wxFileName(strPath).GetPath(), 0755, wxPATH_MKDIR_FULL);
            if (!bDir)
                std::ofstream(strPath) << "%PDF-1.4\n";
        }
        wxFileName::Mkdir(strTree + "/" + c.pszExeDir, 0755, wxPATH_MKDIR_FULL);

        const std::string strFound = Str(FindUserManual(strTree + "/" + c.pszExeDir));

        std::string strExpected = c.pszFound;
        if (strExpected.rfind("cwd/", 0) == 0)
            strExpected = m_strWork + strExpected.substr(3);
        else if (!strExpected.empty())
            strExpected = strTree + "/" + strExpected;
        EXPECT_EQ(strFound, strExpected);
        testsupport::RemoveTree(strTree);
        testsupport::RemoveTree(m_strWork);
        ASSERT_EQ(mkdir(m_strWork.c_str(), 0700), 0);
    }
}

// When no viewer can be started the user is told where the manual lies:
// without an opener at all, and with one that finds no application for it.
TEST_F(HelpMenu, ManualWithoutAViewerNamesTheDocument)
{
    const std::string strManual = m_strWork + "/517_manual.pdf";
    std::ofstream(strManual) << "%PDF-1.4\n";
    const std::string strExpected = "No program could be started to show the 517 User Manual.\n"
                                    "Open it with a PDF viewer: " + strManual;
    for (const bool bOpener : {false, true})
    {
        SCOPED_TRACE(bOpener ? "the opener finds no application" : "no opener");
        if (bOpener)
        {
            // xdg-open's answer when no application for the type is known.
            const std::string strScript = m_strBin + "/xdg-open";
            std::ofstream(strScript) << "#!/bin/sh\nexit 3\n";
            ASSERT_EQ(chmod(strScript.c_str(), 0755), 0);
        }
        setenv("PATH", m_strBin.c_str(), 1);
        m_Dialogs.Reset();
        wx517UtilityFrame& frame = OpenWindow();
        m_Dialogs.Expect(wxID_OK);
        Command(frame, wx517UtilityFrame::ID_MENU_MANUAL);
        ASSERT_TRUE(guitest::PumpUntil([&] { return !m_Dialogs.Dialogs().empty(); }, 10))
            << "no message";
        ASSERT_EQ(m_Dialogs.Dialogs().size(), 1u);
        EXPECT_EQ(Str(m_Dialogs.Dialogs()[0].strTitle), "Message");
        EXPECT_EQ(Str(m_Dialogs.Dialogs()[0].strMessage), strExpected);
        CloseWindow();
    }
}

TEST_F(HelpMenu, WebsiteGoesToTheBrowser)
{
    InstallLauncher(true);
    wx517UtilityFrame& frame = OpenWindow();
    Command(frame, wx517UtilityFrame::ID_MENU_WEBSITE);
    EXPECT_EQ(Opened(std::chrono::seconds(10)), std::string(kWebsiteUrl) + "\n");
    EXPECT_TRUE(m_Dialogs.Dialogs().empty());
}

TEST_F(HelpMenu, WebsiteWithoutABrowserNeitherBlocksNorComplains)
{
    InstallLauncher(false);
    wx517UtilityFrame& frame = OpenWindow();
    const auto start = std::chrono::steady_clock::now();
    Command(frame, wx517UtilityFrame::ID_MENU_WEBSITE);
    guitest::PumpEvents();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(m_Dialogs.Dialogs().empty());
}

// The toolkit shows the About box with the desktop's own dialog (a GTK about
// dialog, not modal); the test reads it back through GTK's C interface,
// looked up at run time, as the program links GTK only through the toolkit.
struct GtkAbout
{
    struct GList
    {
        void* data;
        GList* next;
        GList* prev;
    };
    GList* (*list_toplevels)();
    void (*list_free)(GList*);
    const char* (*type_name)(void*);
    const char* (*program_name)(void*);
    const char* (*version)(void*);
    const char* (*comments)(void*);
    const char* (*copyright)(void*);
    const char* (*website)(void*);
    const char* (*website_label)(void*);
    void* (*logo)(void*);
    int (*pixbuf_width)(void*);
    int (*pixbuf_height)(void*);
    int (*visible)(void*);
    void (*respond)(void*, int);

    bool Load()
    {
        return Find(list_toplevels, "gtk_window_list_toplevels") && Find(list_free, "g_list_free") &&
               Find(type_name, "g_type_name_from_instance") &&
               Find(program_name, "gtk_about_dialog_get_program_name") &&
               Find(version, "gtk_about_dialog_get_version") &&
               Find(comments, "gtk_about_dialog_get_comments") &&
               Find(copyright, "gtk_about_dialog_get_copyright") &&
               Find(website, "gtk_about_dialog_get_website") &&
               Find(website_label, "gtk_about_dialog_get_website_label") &&
               Find(logo, "gtk_about_dialog_get_logo") &&
               Find(pixbuf_width, "gdk_pixbuf_get_width") &&
               Find(pixbuf_height, "gdk_pixbuf_get_height") &&
               Find(visible, "gtk_widget_get_visible") && Find(respond, "gtk_dialog_response");
    }
    // The visible about dialogs.
    std::vector<void*> Dialogs()
    {
        std::vector<void*> found;
        GList* pList = list_toplevels();
        for (GList* p = pList; p; p = p->next)
            if (std::string(type_name(p->data)) == "GtkAboutDialog" && visible(p->data))
                found.push_back(p->data);
        list_free(pList);
        return found;
    }

private:
    template <typename F> static bool Find(F& f, const char* pszName)
    {
        f = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, pszName));
        return f != nullptr;
    }
};

std::string Text(const char* psz) { return psz ? psz : "(none)"; }

TEST_F(HelpMenu, AboutShowsNameVersionDescriptionCopyrightWebSiteAndTheIcon)
{
    GtkAbout gtk;
    ASSERT_TRUE(gtk.Load()) << "GTK's about dialog functions are not in the process";
    wx517UtilityFrame& frame = OpenWindow();
    ASSERT_TRUE(gtk.Dialogs().empty());

    Command(frame, wx517UtilityFrame::ID_MENU_ABOUT);
    guitest::PumpEvents();

    std::vector<void*> dialogs = gtk.Dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    void* pAbout = dialogs[0];
    EXPECT_EQ(Text(gtk.program_name(pAbout)), "Ulvenor 517 Utility");
    EXPECT_EQ(Text(gtk.version(pAbout)), "1.0");
    EXPECT_EQ(Text(gtk.comments(pAbout)), "Ulvenor 517 Utility");
    // The toolkit shows "(C)" as the copyright sign.
    std::string strCopyright = kCopyright;
    const size_t uiSign = strCopyright.find("(C)");
    if (uiSign != std::string::npos)
        strCopyright.replace(uiSign, 3, "\xC2\xA9");
    EXPECT_EQ(Text(gtk.copyright(pAbout)), strCopyright);
    EXPECT_EQ(Text(gtk.website(pAbout)), kWebsiteUrl);
    EXPECT_EQ(Text(gtk.website_label(pAbout)), kWebsiteUrl);
    void* pLogo = gtk.logo(pAbout);
    ASSERT_NE(pLogo, nullptr);
    EXPECT_EQ(gtk.pixbuf_width(pLogo), 64);
    EXPECT_EQ(gtk.pixbuf_height(pLogo), 64);
    EXPECT_TRUE(m_Dialogs.Dialogs().empty());

    // Closed as its Close button does (GTK_RESPONSE_CLOSE), so that the
    // toolkit forgets it.
    gtk.respond(pAbout, -7);
    guitest::PumpEvents();
    EXPECT_TRUE(gtk.Dialogs().empty());
}

} // namespace
