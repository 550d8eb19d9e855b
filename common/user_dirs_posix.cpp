#include "common/user_dirs.h"

#include <cstdlib>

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
    while (strBase.size() > 1 && strBase.back() == '/')
        strBase.pop_back();
    return strBase;
}

std::string RealPath(const std::string& strPath)
{
    char* pszReal = realpath(strPath.c_str(), nullptr);
    if (!pszReal)
        return std::string();
    std::string strReal(pszReal);
    std::free(pszReal);
    return strReal;
}
