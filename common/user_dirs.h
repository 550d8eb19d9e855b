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

// The folder of the program's own files under the user's configuration
// directory: $XDG_CONFIG_HOME/517Utility, else ~/.config/517Utility, where ~
// is $HOME or, without it, the account's home directory from the password
// database. The window, 517cli and 517sim all look here, so a port the
// simulator pins is the port the program finds. Empty only when no home
// directory can be found at all.
std::string AppConfigDirectory();

// The user's configuration directory that AppConfigDirectory lies in.
std::string UserConfigBase();

// mkdir -p: creates strPath and every missing folder above it, with private
// permissions (0700) for what it creates. False with errno's number in
// iErrno, and the folder that could not be made in strFailed.
bool MakeDirectories(const std::string& strPath, int& iErrno, std::string& strFailed);

// dirname: the folder part of strPath ("/a/b" -> "/a", "/b" -> "/", "b" -> ".").
std::string DirectoryOf(const std::string& strPath);

// The absolute path strPath leads to, with every symbolic link, "." and ".."
// resolved; empty when it does not exist (or cannot be followed).
std::string RealPath(const std::string& strPath);

#endif
