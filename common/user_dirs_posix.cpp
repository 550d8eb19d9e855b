/*
 * Finds the user's configuration folder from the environment or the password database, and wraps
 * the POSIX calls that make folders and resolve paths. AppConfigDirectory builds on
 * UserConfigBase, which tries XdgBaseDirectory first; an empty string passed up the chain means no
 * place was found. Only MakeDirectories creates folders, so a returned configuration path may not
 * exist yet.
 */
#include "common/user_dirs.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::string XdgBaseDirectory(const char* pszVariable, const char* pszUnderHome)
{
    std::string strBase;
    const char* pszValue = std::getenv(pszVariable);
    const char* pszHome = std::getenv("HOME");
    if (pszValue && pszValue[0] == '/')
        strBase = pszValue;
    else if (pszHome && pszHome[0] != '\0')
        strBase = std::string(pszHome) + "/" + pszUnderHome;
    else
        return std::string();
    // The size test keeps the root: "/cfg//" becomes "/cfg", but "/" stays.
    while (strBase.size() > 1 && strBase.back() == '/')
        strBase.pop_back();
    return strBase;
}

std::string UserConfigBase()
{
    std::string strBase = XdgBaseDirectory("XDG_CONFIG_HOME", ".config");
    if (!strBase.empty())
        return strBase;
    // Without HOME the account's home directory still gives the place.
    long lSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(lSize > 0 ? static_cast<size_t>(lSize) : 16384);
    struct passwd entry;
    struct passwd* pEntry = nullptr;
    // A user without an entry gives result 0 with pEntry null, so both are tested. The entry's
    // strings lie in buffer, hence the copy below.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &pEntry) != 0 || !pEntry ||
        !pEntry->pw_dir || pEntry->pw_dir[0] != '/')
        return std::string();
    strBase = pEntry->pw_dir;
    while (strBase.size() > 1 && strBase.back() == '/')
        strBase.pop_back();
    // A home of "/" is emptied first, giving "/.config" rather than "//.config".
    return (strBase == "/" ? std::string() : strBase) + "/.config";
}

std::string AppConfigDirectory()
{
    const std::string strBase = UserConfigBase();
    return strBase.empty() ? strBase : strBase + "/517Utility";
}

bool MakeDirectories(const std::string& strPath, int& iErrno, std::string& strFailed)
{
    for (size_t uiSlash = 0; uiSlash != std::string::npos;)
    {
        // "/a/b" yields "/a", then "/a/b": npos makes substr take the whole path and ends the
        // loop.
        uiSlash = strPath.find('/', uiSlash + 1);
        const std::string strPart = strPath.substr(0, uiSlash);
        if (strPart.empty() || strPart == "/")
            continue;
        if (mkdir(strPart.c_str(), 0700) != 0 && errno != EEXIST)
        {
            // Saved before the string assignment, which could change errno.
            iErrno = errno;
            strFailed = strPart;
            return false;
        }
    }
    iErrno = 0;
    return true;
}

std::string DirectoryOf(const std::string& strPath)
{
    const size_t uiSlash = strPath.rfind('/');
    if (uiSlash == std::string::npos)
        return ".";
    return uiSlash == 0 ? "/" : strPath.substr(0, uiSlash);
}

std::string RealPath(const std::string& strPath)
{
    // With a null buffer realpath allocates the result, which must be freed here.
    char* pszReal = realpath(strPath.c_str(), nullptr);
    if (!pszReal)
        return std::string();
    std::string strReal(pszReal);
    std::free(pszReal);
    return strReal;
}
