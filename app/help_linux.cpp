// Help > Manual on Linux: the desktop's opener, xdg-open, in the background.
#include "app/help.h"

#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/process.h>
#include <wx/utils.h>

namespace {

// xdg-open ends once it has handed the document over; when it ends with a
// failure (no application for PDF documents, say) the user learns where the
// manual lies instead of waiting for a viewer that never comes.
class ManualOpener : public wxProcess
{
public:
    explicit ManualOpener(const wxString& strManual) : m_strManual(strManual) {}

    void OnTerminate(int, int iStatus) override
    {
        if (iStatus != 0)
            ShowNoManualViewer(m_strManual);
        delete this;
    }

private:
    wxString m_strManual;
};

} // namespace

void OpenUserManual(const wxString& strManual)
{
    wxString strOpener;
    wxString strPath;
    if (!wxGetEnv("PATH", &strPath) || !wxFindFileInPath(&strOpener, strPath, "xdg-open"))
    {
        ShowNoManualViewer(strManual);
        return;
    }
    ManualOpener* pOpener = new ManualOpener(strManual);
    const wchar_t* apszArgs[] = {strOpener.wc_str(), strManual.wc_str(), nullptr};
    // The toolkit must not show its own log dialog when the start fails.
    wxLogNull noLog;
    if (wxExecute(apszArgs, wxEXEC_ASYNC, pOpener) == 0)
    {
        delete pOpener;
        ShowNoManualViewer(strManual);
    }
}
