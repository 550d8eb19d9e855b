// Help > Manual hands the manual to the desktop; how differs per operating
// system (help_linux.cpp, help_windows.cpp), the rest of the Help menu is
// the same everywhere (help.cpp).
#ifndef U517_APP_HELP_H
#define U517_APP_HELP_H

#include <wx/string.h>

// Opens the manual (an absolute path) in the desktop's default application
// for PDF documents, without waiting for it. When none can be started the
// user gets ShowNoManualViewer's message, now or once the desktop has said so.
void OpenUserManual(const wxString& strManual);

// Tells the user that no program could be started to show the manual, and
// where it lies, so that it can be opened by hand.
void ShowNoManualViewer(const wxString& strManual);

#endif
