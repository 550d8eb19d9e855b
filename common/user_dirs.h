// Where a user's files go, and what a path really names. POSIX only: on
// Windows the files live under %LOCALAPPDATA% or in the registry.
#ifndef U517_COMMON_USER_DIRS_H
#define U517_COMMON_USER_DIRS_H

#include <string>

// The XDG base directory in pszVariable (XDG_CONFIG_HOME, XDG_DATA_HOME)
// when it holds an absolute path; a relative or empty value is ignored, as
// the XDG rules say, and $HOME/pszUnderHome (".config", ".local/share") is
// used instead. Trailing slashes are dropped. Empty when neither gives a
// place.
std::string XdgBaseDirectory(const char* pszVariable, const char* pszUnderHome);

// The absolute path strPath leads to, with every symbolic link, "." and ".."
// resolved; empty when it does not exist (or cannot be followed).
std::string RealPath(const std::string& strPath);

#endif
