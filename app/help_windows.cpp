// Help > Manual on Windows: the shell opens the document with the program
// associated with its type, as a double click in Explorer would.
#include "app/help.h"

#include <wx/log.h>
#include <wx/utils.h>

void OpenUserManual(const wxString& strManual)
{
    // The toolkit asks the shell for no dialogs of its own (no "Open with"
    // box when nothing is associated with PDF documents), and the shell
    // returns once the program has been started or could not be: the user
    // gets the message that names the document right away.
    wxLogNull noLog;
    if (!wxLaunchDefaultApplication(strManual))
        ShowNoManualViewer(strManual);
}
