/*
 * Drives the toolkit from inside a test and takes the user's place at dialogs and in the log. Both
 * pump functions run the same round of pending events, yield and idle handling, one a fixed number
 * of times, the other until a condition holds. Scripted answers form one queue that Enter empties
 * from the front, so a test queues them before the action that shows the dialogs, in the order
 * they will appear.
 */
#include "gui_test_support.h"

#include <chrono>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace guitest {

void PumpEvents()
{
    if (wxTheApp == nullptr)
        return;
    // A few rounds: handling one event may queue another (a close request
    // queues the window's deletion, which happens at idle time).
    for (int i = 0; i < 3; ++i)
    {
        wxTheApp->ProcessPendingEvents();
        wxYield();
        wxTheApp->ProcessIdle();
    }
}

bool PumpUntil(const std::function<bool()>& done, double dSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(dSeconds));
    for (;;)
    {
        wxTheApp->ProcessPendingEvents();
        wxYield();
        wxTheApp->ProcessIdle();
        // Checked after a round and before the deadline, so even a limit of 0 seconds gets one
        // round and one check.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        wxMilliSleep(5);
    }
}

bool ChooseInFileDialog(wxFileDialog& dialog, const wxString& strPath, double dSeconds)
{
    dialog.SetPath(strPath);
    // The comparison is exact: a path reported in another spelling runs into the time limit and
    // gives false.
    return PumpUntil([&] { return dialog.GetPath() == strPath; }, dSeconds);
}

namespace {

std::string TypeName(const wxDialog& dialog)
{
    const char* mangled = typeid(dialog).name();
    int status = 0;
    // The demangler allocates with malloc, hence std::free as the deleter; if it fails, the
    // mangled name is returned.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

} // namespace

DialogRecorder::DialogRecorder()
{
    Register();
}

DialogRecorder::~DialogRecorder()
{
    Unregister();
    if (!m_Answers.empty())
        ADD_FAILURE() << m_Answers.size() << " expected modal dialog(s) never came; "
                      << m_Dialogs.size() << " came";
}

void DialogRecorder::Expect(int iAnswer)
{
    // Wrapped as a callable so that fixed and computed answers share one queue and keep their
    // order.
    m_Answers.push_back([iAnswer](wxDialog&) { return iAnswer; });
}

void DialogRecorder::Expect(Answer answer)
{
    m_Answers.push_back(std::move(answer));
}

void DialogRecorder::Reset()
{
    m_Answers.clear();
    m_Dialogs.clear();
}

int DialogRecorder::Enter(wxDialog* pDialog)
{
    if (pDialog == nullptr)
        return wxID_NONE;
    ShownDialog shown;
    shown.strClass = TypeName(*pDialog);
    shown.strTitle = pDialog->GetTitle();
    shown.lStyle = pDialog->GetWindowStyleFlag();
    if (const wxMessageDialogBase* pMessage = dynamic_cast<const wxMessageDialogBase*>(pDialog))
    {
        shown.strMessage = pMessage->GetMessage();
        shown.strExtendedMessage = pMessage->GetExtendedMessage();
        shown.lStyle = pMessage->GetMessageDialogStyle();
    }

    int iAnswer = wxID_CANCEL;
    if (m_Answers.empty())
    {
        ADD_FAILURE() << "unexpected modal dialog " << shown.strClass << " \""
                      << Str(shown.strTitle) << "\": " << Str(shown.strMessage);
    }
    else
    {
        // Taken off the queue before it runs, so an answer may itself call Expect or open another
        // dialog, which then gets the next answer.
        Answer answer = std::move(m_Answers.front());
        m_Answers.pop_front();
        iAnswer = answer(*pDialog);
        if (iAnswer == wxID_NONE)
        {
            // wxID_NONE would show the dialog for real and block the test.
            ADD_FAILURE() << "a scripted answer returned wxID_NONE for " << shown.strClass;
            iAnswer = wxID_CANCEL;
        }
    }
    shown.iAnswer = iAnswer;
    // Recorded after the answer has run: a dialog opened by the answer stands before this one, and
    // the title and message are those from before the answer.
    m_Dialogs.push_back(shown);
    return iAnswer;
}

LogRecorder::LogRecorder()
{
    m_pPrevious = wxLog::SetActiveTarget(this);
}

LogRecorder::~LogRecorder()
{
    // Messages of other threads are buffered until the main thread flushes.
    wxLog::FlushActive();
    wxLog::SetActiveTarget(m_pPrevious);
}

void LogRecorder::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Messages.push_back({level, msg});
}

std::vector<LogRecorder::Message> LogRecorder::Messages(wxLogLevel maxLevel) const
{
    // Flushed before locking, because delivery goes through DoLogRecord, which takes the same
    // non-recursive mutex.
    wxLog::FlushActive();
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<Message> result;
    // Lower levels are more severe: with wxLOG_Warning (2), errors (1) stay and plain messages (3)
    // are left out.
    for (const Message& m : m_Messages)
        if (m.level <= maxLevel)
            result.push_back(m);
    return result;
}

std::string LogRecorder::Describe(wxLogLevel maxLevel) const
{
    std::string s;
    for (const Message& m : Messages(maxLevel))
        s += "level " + std::to_string(m.level) + ": " + Str(m.strText) + "\n";
    return s;
}

void LogRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Messages.clear();
}

} // namespace guitest
