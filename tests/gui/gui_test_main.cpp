// Test entry for the GUI suites: a wxApp initialised without a window, the
// toolkit's assertions turned into test failures, and a watchdog that ends
// the process when one test runs too long (a modal dialog that no scripted
// answer met would wait for a user who never comes).
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr std::chrono::seconds kTestTimeLimit(60);

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg)
{
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "wx assertion in " << func.utf8_str().data() << ": " << cond.utf8_str().data() << " "
        << msg.utf8_str().data();
}

// Like the program's own application object: image handlers registered, no
// command line of its own (gtest has taken its flags already).
class GuiTestApp : public wxApp
{
public:
    bool OnInit() override
    {
        wxInitAllImageHandlers();
        return true;
    }
};

class Watchdog : public ::testing::EmptyTestEventListener
{
public:
    Watchdog() : m_Thread([this] { Run(); }) {}
    ~Watchdog() override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bStop = true;
        }
        m_Wake.notify_all();
        m_Thread.join();
    }

    void OnTestStart(const ::testing::TestInfo& info) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_strTest = std::string(info.test_suite_name()) + "." + info.name();
        m_Start = std::chrono::steady_clock::now();
        m_bRunning = true;
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bRunning = false;
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        while (!m_bStop)
        {
            m_Wake.wait_for(lock, std::chrono::seconds(1));
            if (m_bRunning && std::chrono::steady_clock::now() - m_Start > kTestTimeLimit)
            {
                std::fprintf(stderr,
                             "\nWATCHDOG: %s has run longer than %lld s; a modal dialog without a "
                             "scripted answer may be waiting. Aborting.\n",
                             m_strTest.c_str(), static_cast<long long>(kTestTimeLimit.count()));
                std::fflush(stderr);
                std::abort();
            }
        }
    }

    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::string m_strTest;
    std::chrono::steady_clock::time_point m_Start;
    bool m_bRunning = false;
    bool m_bStop = false;
    std::thread m_Thread;   // last: starts when the rest is ready
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Test discovery lists the tests; it needs no display.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    wxApp::SetInstance(new GuiTestApp);
    if (!wxEntryStart(argc, argv))
    {
        std::fprintf(stderr, "The GUI tests need a display: run them under xvfb-run -a.\n");
        return 1;
    }
    wxSetAssertHandler(FailOnAssert);
    if (!wxTheApp->CallOnInit())
    {
        std::fprintf(stderr, "The test application did not initialise.\n");
        wxEntryCleanup();
        return 1;
    }

    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    Watchdog* pWatchdog = new Watchdog;
    listeners.Append(pWatchdog);
    int iResult;
    {
        // An active main loop for the whole run, as the program has: a dialog
        // that brings a temporary loop of its own (the progress dialog) would
        // otherwise delete it while a wxYield is running inside it.
        wxGUIEventLoop loop;
        wxEventLoopActivator activeLoop(&loop);
        iResult = RUN_ALL_TESTS();
    }
    delete listeners.Release(pWatchdog);

    wxTheApp->OnExit();
    wxEntryCleanup();
    return iResult;
}
