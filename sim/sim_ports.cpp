#include "sim/sim_ports.h"

#include "common/atomic_file.h"
#include "common/com_number.h"
#include "common/ports_file.h"
#include "common/user_dirs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The COM number a line pins, read as the program reads it, and its path;
// 0 for any other line (a line the program cannot read pins nothing here
// either, and is left as it is).
unsigned PinnedNumber(const std::string& strLine, bool bFirst, std::string& strPath)
{
    const bool bBom = bFirst && strLine.compare(0, 3, "\xEF\xBB\xBF") == 0;
    const PortsFileLine line = ParsePortsFileLine(bBom ? strLine.substr(3) : strLine);
    if (line.eKind != PortsFileLine::Kind::Pin)
        return 0;
    strPath = line.strPath;
    return line.uiNumber;
}

// Reads the file, lets edit() rework its lines, and when it changed them
// replaces the file in one rename so that a reader never sees half a file.
// The directory's lock keeps two simulators from losing each other's pins.
// Without bCreate a missing directory is left missing (nothing to unpin).
template <typename Edit>
bool RewritePortsFile(bool bCreate, std::string& strError, std::string& strProblem, Edit edit)
{
    const std::string strDirectory = AppConfigDirectory();
    if (strDirectory.empty())
    {
        strError = "no home directory to keep the ports file in";
        return false;
    }
    struct stat info;
    if (!bCreate && stat(strDirectory.c_str(), &info) != 0)
        return true;
    int iErrno = 0;
    std::string strFailed;
    if (!MakeDirectories(strDirectory, iErrno, strFailed))
    {
        strError = "cannot create " + strDirectory + ": " + std::strerror(iErrno);
        return false;
    }
    const int iLock = open(strDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iLock >= 0)
        flock(iLock, LOCK_EX);

    const std::string strFile = strDirectory + "/ports.conf";
    std::vector<std::string> lines;
    {
        std::ifstream in(strFile);
        for (std::string strLine; std::getline(in, strLine);)
            lines.push_back(strLine);
    }
    if (!edit(lines))
    {
        if (iLock >= 0)
            close(iLock);
        return true;
    }

    std::ostringstream text;
    for (const std::string& strLine : lines)
        text << strLine << '\n';
    const std::string strContent = text.str();
    PortsFileContent content;
    if (!ParsePortsFileText(strContent, content, strProblem))
        strProblem = strFile + " cannot be used (" + strProblem + "): the program probes no port until it is fixed";
    const bool bDone = WriteFileAtomically(strFile, strContent, iErrno);
    if (!bDone)
        strError = "cannot write " + strFile + ": " + std::strerror(iErrno);
    if (iLock >= 0)
        close(iLock);
    return bDone;
}

} // namespace

std::string SimPortsFilePath()
{
    const std::string strDirectory = AppConfigDirectory();
    return strDirectory.empty() ? strDirectory : strDirectory + "/ports.conf";
}

bool PinSimPort(unsigned uiCom, const std::string& strPath, std::string& strError, std::string& strProblem)
{
    return RewritePortsFile(true, strError, strProblem, [&](std::vector<std::string>& lines) {
        const std::string strPin = FormatComName(uiCom) + "=" + strPath;
        bool bPlaced = false;
        std::vector<std::string> kept;
        for (size_t i = 0; i < lines.size(); ++i)
        {
            std::string strValue;
            if (PinnedNumber(lines[i], i == 0, strValue) != uiCom)
                kept.push_back(lines[i]);
            else if (!bPlaced)
            {
                kept.push_back(strPin);
                bPlaced = true;
            }
        }
        if (!bPlaced)
            kept.push_back(strPin);
        lines.swap(kept);
        return true;
    });
}

bool UnpinSimPort(unsigned uiCom, const std::string& strPath, std::string& strError)
{
    std::string strProblem;
    return RewritePortsFile(false, strError, strProblem, [&](std::vector<std::string>& lines) {
        std::vector<std::string> kept;
        for (size_t i = 0; i < lines.size(); ++i)
        {
            std::string strValue;
            if (PinnedNumber(lines[i], i == 0, strValue) != uiCom || strValue != strPath)
                kept.push_back(lines[i]);
        }
        const bool bChanged = kept.size() != lines.size();
        lines.swap(kept);
        return bChanged;
    });
}
