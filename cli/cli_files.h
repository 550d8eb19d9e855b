// The files 517cli opens itself, and the window's saved port. A name that
// is not a plain file on a disk (a FIFO on Linux; a pipe, a console or a
// COM port on Windows) is refused before it is read or written: it would
// hold the program, or be a device that must not be touched. One
// implementation file per operating system.
#ifndef U517_CLI_FILES_H
#define U517_CLI_FILES_H

#include <wx/string.h>

#include <cstdio>
#include <string>

// Opens strPath (UTF-8) for appending, creating it; nullptr with the reason
// in strError when it cannot be opened or is not a regular file.
std::FILE* OpenLogForAppend(const std::string& strPath, std::string& strError);

// Whether strPath is a regular file that can be opened for reading, and
// why not ("No such file or directory", "Is a directory", ...).
bool CanOpenRegularFile(const std::string& strPath, std::string& strReason);

// The whole of a regular file. False on failure, with iErrno an errno value
// (EINVAL for a name that is not a regular file; ENOENT when it is missing)
// and the reason in words, as CanOpenRegularFile gives it.
bool ReadRegularFile(const std::string& strPath, std::string& strText, int& iErrno, std::string& strReason);

// The port that the window saved last ("COM5"), from its settings (the
// settings file on Linux, the registry on Windows); empty when none.
wxString WindowSavedPort();

#endif
