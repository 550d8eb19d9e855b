// The settings store on Windows: the registry, through the toolkit's own
// store for the platform. The user's values lie under
// HKEY_CURRENT_USER\Software\<vendor>\<app>; the machine-wide key of the same
// name is consulted on reading.
#include "app/config_store.h"

#include <wx/config.h>
#include <wx/log.h>

wxConfigBase* CreateSettingsStore(const wxString& strAppName, const wxString& strVendorName)
{
    // A key that cannot be opened gives the defaults; nothing to report.
    wxLogNull noLog;
    return new wxConfig(strAppName, strVendorName, wxEmptyString, wxEmptyString, wxCONFIG_USE_GLOBAL_FILE);
}
