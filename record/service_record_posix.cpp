// The service record's file on Linux: appends with one write() on a
// descriptor opened with O_APPEND, a file created with its header already in
// it through a temporary file and link(). Only a regular file (or a link to
// one) is written: a FIFO would block the open or the write, and a device
// would take the line for itself.
#include "record/service_record.h"
#include "record/service_record_platform.h"

#include "common/regular_path.h"
#include "common/user_dirs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kAppDirectory[] = "517Utility";
const char kFileName[] = "service-record.csv";

// Writes all of it with one write(); a short write is a failure (the file
// system is full), not something to continue, since a continuation could
// land after another program's line.
bool WriteOnce(int iFd, const std::string& strText, const std::string& strFile, std::string& strError)
{
    ssize_t iWritten;
    do
        iWritten = write(iFd, strText.data(), strText.size());
    while (iWritten < 0 && errno == EINTR);
    if (iWritten == static_cast<ssize_t>(strText.size()))
        return true;
    strError = strFile + ": " + (iWritten < 0 ? std::strerror(errno) : "short write (file system full?)");
    return false;
}

// Creates the file with its header in it, atomically: the header goes into a
// private temporary file, which is then linked under the record's name. The
// link fails when the file exists, so whoever loses the race simply appends.
bool CreateWithHeader(const std::string& strFile, std::string& strError)
{
    std::string strTemp = strFile + ".XXXXXX";
    const int iFd = mkstemp(&strTemp[0]);
    if (iFd < 0)
    {
        strError = strTemp + ": " + std::strerror(errno);
        return false;
    }
    fchmod(iFd, 0644);
    const bool bWritten = WriteOnce(iFd, FormatServiceRecordLine(ServiceRecordColumns()), strTemp, strError);
    const bool bClosed = close(iFd) == 0;
    bool bResult = false;
    if (bWritten && bClosed)
    {
        if (link(strTemp.c_str(), strFile.c_str()) == 0 || errno == EEXIST)
            bResult = true;
        else
            strError = strFile + ": " + std::strerror(errno);
    }
    else if (bWritten)
        strError = strTemp + ": " + std::strerror(errno);
    unlink(strTemp.c_str());
    return bResult;
}

} // namespace

std::string ServiceRecordPath()
{
    const std::string strBase = XdgBaseDirectory("XDG_DATA_HOME", ".local/share");
    if (strBase.empty())
        return std::string();
    return strBase + "/" + kAppDirectory + "/" + kFileName;
}

void LocalTimeOf(std::time_t tTime, std::tm& local, long& lOffsetSeconds)
{
    localtime_r(&tTime, &local);
    lOffsetSeconds = local.tm_gmtoff;
}

std::time_t UtcTimeOf(std::tm& parts)
{
    return timegm(&parts);
}

bool AppendServiceRecordText(const std::string& strFile, const std::string& strText, std::string& strError)
{
    int iErrno = 0;
    std::string strFailed;
    if (!MakeDirectories(DirectoryOf(strFile), iErrno, strFailed))
    {
        strError = strFailed + ": " + std::strerror(iErrno);
        return false;
    }

    // Only a regular file is opened at all: no device (opening a serial
    // line raises its modem lines), no FIFO (it would block).
    const int iFlags = O_WRONLY | O_APPEND;
    int iFd = OpenRegularPath(strFile, iFlags, 0, iErrno);
    if (iFd < 0 && iErrno == ENOENT)
    {
        if (!CreateWithHeader(strFile, strError))
            return false;
        iFd = OpenRegularPath(strFile, iFlags, 0, iErrno);
    }
    if (iFd < 0)
    {
        strError = iErrno == EINVAL || iErrno == EISDIR || iErrno == ENXIO ? strFile + ": not a regular file"
                                                                           : strFile + ": " + std::strerror(iErrno);
        return false;
    }
    bool bResult = WriteOnce(iFd, strText, strFile, strError);
    if (close(iFd) != 0 && bResult)
    {
        strError = strFile + ": " + std::strerror(errno);
        bResult = false;
    }
    return bResult;
}
