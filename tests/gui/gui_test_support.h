// Support for GUI tests: the test entry (gui_test_main.cpp) initialises a
// wxApp without showing anything, turns toolkit assertions into test
// failures and aborts a test that runs longer than a minute (an unanswered
// modal dialog would otherwise wait forever). This header gives the tests a
// recorder that answers modal dialogs, a recorder of log messages and a way
// to let queued events, idle handling and delayed deletions happen.
#ifndef U517_TESTS_GUI_TEST_SUPPORT_H
#define U517_TESTS_GUI_TEST_SUPPORT_H

#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/string.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class wxDialog;
class wxFileDialog;

namespace guitest {

// Lets the toolkit run: pending events, GTK's own events, idle handlers and
// the deletion of windows that were destroyed (Destroy() deletes at idle
// time). Call it after showing or closing a window.
void PumpEvents();

// The sample archive shipped with the sources: a tagged image of 24576
// bytes, version 01.02-03, CRC D151.
inline std::string SampleZip()
{
    return U517_SAMPLE_FIRMWARE;
}
// Lets the toolkit deliver events (the worker's among them) until the
// condition holds or the time is up; returns the condition.
bool PumpUntil(const std::function<bool()>& done, double dSeconds);

// Answers a file dialog the way a user's choice of strPath reaches the
// program: the program reads the chosen path back from the GTK chooser,
// which holds a path given to it only once it has loaded its folder. False
// when the chooser does not report the path in time.
bool ChooseInFileDialog(wxFileDialog& dialog, const wxString& strPath, double dSeconds = 10);

// One modal dialog as the program showed it.
struct ShownDialog
{
    std::string strClass;       // dynamic type: wxMessageDialog, wxRichMessageDialog, wxFileDialog ...
    wxString strTitle;          // caption
    wxString strMessage;        // message dialogs only (wxMessageDialogBase)
    wxString strExtendedMessage;
    long lStyle = 0;            // message dialogs: GetMessageDialogStyle(); others: window style
    int iAnswer = 0;            // the identifier the dialog returned
};

// While it exists, every modal dialog (ShowModal of a wxDialog, message box,
// file dialog, generic rich message dialog) is recorded and answered at once
// with the next scripted answer, so that no real dialog ever waits for a
// user. A dialog without a scripted answer fails the running test and is
// answered wxID_CANCEL. Scripted answers left over when the recorder ends
// fail the test too (an expected dialog did not come).
class DialogRecorder : public wxModalDialogHook
{
public:
    // Receives the dialog before it is shown; returns the identifier that
    // ShowModal() returns. It may set up the dialog first (a file dialog's
    // path, a check box).
    using Answer = std::function<int(wxDialog&)>;

    DialogRecorder();
    ~DialogRecorder() override;
    DialogRecorder(const DialogRecorder&) = delete;
    DialogRecorder& operator=(const DialogRecorder&) = delete;

    void Expect(int iAnswer);
    void Expect(Answer answer);

    const std::vector<ShownDialog>& Dialogs() const { return m_Dialogs; }
    size_t PendingAnswers() const { return m_Answers.size(); }
    // Forgets the recorded dialogs and drops the scripted answers.
    void Reset();

protected:
    int Enter(wxDialog* pDialog) override;

private:
    std::deque<Answer> m_Answers;
    std::vector<ShownDialog> m_Dialogs;
};

// While it exists it is the active log target and records every message;
// nothing reaches the GUI log (whose messages would end in a log dialog).
class LogRecorder : public wxLog
{
public:
    struct Message
    {
        wxLogLevel level;
        wxString strText;
    };

    LogRecorder();
    ~LogRecorder() override;
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    // Messages of the given level or more severe (errors, warnings by default):
    // what the GUI log would have shown in a dialog.
    std::vector<Message> Messages(wxLogLevel maxLevel = wxLOG_Warning) const;
    // The same, one per line, for a failure message.
    std::string Describe(wxLogLevel maxLevel = wxLOG_Warning) const;
    void Clear();

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    mutable std::mutex m_Mutex;
    std::vector<Message> m_Messages;
    wxLog* m_pPrevious = nullptr;
};

// Text of a wxString for gtest messages and comparisons.
inline std::string Str(const wxString& s) { return std::string(s.utf8_str()); }

} // namespace guitest

#endif
