// 517cli's own files on Linux: opened without blocking and checked with
// fstat(), so that a FIFO in a file's place is refused instead of holding
// the program until someone writes to it or reads from it.
#include "cli/cli_files.h"

#include "app/config_store_linux.h"

#include <wx/fileconf.h>
#include <wx/log.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::FILE* OpenLogForAppend(const std::string& strPath, std::string& strError)
{
    // A FIFO without a reader would hold the run before the first frame:
    // opened without blocking, it fails here instead.
    const int iFd = open(strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    struct stat st;
    std::FILE* pFile = nullptr;
    if (iFd < 0 || fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode) || !(pFile = fdopen(iFd, "a")))
    {
        strError = iFd < 0 ? std::strerror(errno) : "not a regular file";
        if (iFd >= 0)
            close(iFd);
        return nullptr;
    }
    return pFile;
}

bool CanOpenRegularFile(const std::string& strPath, std::string& strReason)
{
    const int iFd = open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (iFd < 0)
    {
        strReason = std::strerror(errno);
        return false;
    }
    struct stat st;
    const bool bRegular = fstat(iFd, &st) == 0 && S_ISREG(st.st_mode);
    const bool bDirectory = !bRegular && S_ISDIR(st.st_mode);
    close(iFd);
    if (!bRegular)
        strReason = bDirectory ? std::strerror(EISDIR) : "not a regular file";
    return bRegular;
}

bool ReadRegularFile(const std::string& strPath, std::string& strText, int& iErrno, std::string& strReason)
{
    const auto fail = [&](int iError) {
        iErrno = iError;
        strReason = iError == EINVAL ? "not a regular file" : std::strerror(iError);
        return false;
    };
    struct stat st;
    if (stat(strPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return fail(EINVAL);
    const int iFd = open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (iFd < 0 || fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        const int iError = iFd < 0 ? errno : EINVAL;
        if (iFd >= 0)
            close(iFd);
        return fail(iError);
    }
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
