// 517cli's own files on Linux: looked at before they are opened and
// checked again after, so that a FIFO in a file's place is refused instead
// of holding the program, and a device (a serial line) is never opened.
#include "cli/cli_files.h"

#include "common/config_store_linux.h"
#include "common/regular_path.h"

#include <wx/fileconf.h>
#include <wx/log.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

std::FILE* OpenLogForAppend(const std::string& strPath, std::string& strError)
{
    int iErrno = 0;
    const int iFd = OpenRegularPath(strPath, O_WRONLY | O_APPEND | O_CREAT, 0644, iErrno);
    std::FILE* pFile = iFd < 0 ? nullptr : fdopen(iFd, "a");
    if (!pFile)
    {
        strError = iFd < 0 && iErrno == EINVAL ? "not a regular file" : std::strerror(iFd < 0 ? iErrno : errno);
        if (iFd >= 0)
            close(iFd);
    }
    return pFile;
}

bool CanOpenRegularFile(const std::string& strPath, std::string& strReason)
{
    int iErrno = 0;
    const int iFd = OpenRegularPath(strPath, O_RDONLY, 0, iErrno);
    if (iFd < 0)
    {
        strReason = iErrno == EINVAL ? "not a regular file" : std::strerror(iErrno);
        return false;
    }
    close(iFd);
    return true;
}

bool ReadRegularFile(const std::string& strPath, std::string& strText, int& iErrno, std::string& strReason)
{
    const auto fail = [&](int iError) {
        iErrno = iError;
        strReason = iError == EINVAL ? "not a regular file" : std::strerror(iError);
        return false;
    };
    int iOpenErrno = 0;
    const int iFd = OpenRegularPath(strPath, O_RDONLY, 0, iOpenErrno);
    if (iFd < 0)
        return fail(iOpenErrno == EISDIR ? EINVAL : iOpenErrno);   // a directory is no regular file either
    char szBuffer[65536];
    ssize_t iGot;
    while ((iGot = read(iFd, szBuffer, sizeof szBuffer)) != 0)
    {
        if (iGot > 0)
            strText.append(szBuffer, static_cast<size_t>(iGot));
        else if (errno != EINTR)
            break;
    }
    const int iError = iGot < 0 ? errno : 0;
    close(iFd);
    if (iError != 0)
        return fail(iError);
    iErrno = 0;
    return true;
}

wxString WindowSavedPort()
{
    const wxString strApp = "517Utility";
    wxLogNull noLog;
    wxFileConfig config(strApp, "", UserConfigFilePath(strApp), GlobalConfigFilePath(strApp),
                        wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE);
    wxString strSaved;
    config.Read("SerialPort", &strSaved);
    return strSaved;
}
