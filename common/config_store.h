// Where the persisted settings live: a file under the user's configuration
// directory on Linux (common/config_store_linux.h says where), the registry on
// Windows.
#ifndef U517_COMMON_CONFIG_STORE_H
#define U517_COMMON_CONFIG_STORE_H

#include <wx/string.h>

class wxConfigBase;

// The main window's store on this platform: the file store on Linux
// (config_store_linux.cpp); the toolkit's registry store on Windows, under
// HKEY_CURRENT_USER\Software\<vendor>\<app>, with the machine-wide key of
// the same name consulted on reading (config_store_windows.cpp). The caller
// owns the result; deleting it writes it out.
wxConfigBase* CreateSettingsStore(const wxString& strAppName, const wxString& strVendorName);

#endif
