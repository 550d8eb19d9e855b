// The settings store on Linux: a file under the user's configuration
// directory, with a machine-wide file consulted on reading.
#include "app/config_store.h"

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/utils.h>

wxString UserConfigDirectory(const wxString& strAppName)
{
    // The XDG rule: a relative or empty value is to be ignored.
    wxString strBase;
    if (!wxGetEnv("XDG_CONFIG_HOME", &strBase) || strBase.empty() || !wxIsAbsolutePath(strBase))
        strBase = wxGetHomeDir() + "/.config";
    while (strBase.length() > 1 && strBase.Last() == '/')
        strBase.RemoveLast();
    return strBase + "/" + strAppName;
}

wxString UserConfigFilePath(const wxString& strAppName)
{
    return UserConfigDirectory(strAppName) + "/" + strAppName + ".conf";
}

wxString GlobalConfigFilePath(const wxString& strAppName)
{
    return "/etc/" + strAppName + ".conf";
}

wxFileConfig* CreateConfigStore(const wxString& strAppName, const wxString& strVendorName)
{
    // Nothing about the store is worth a message: a file that cannot be read
    // gives the defaults, a directory that cannot be made leaves the settings
    // unsaved. wxFileConfig would otherwise queue warnings for a log dialog.
    wxLogNull noLog;
    const wxString strDir = UserConfigDirectory(strAppName);
    if (!wxDirExists(strDir))
        wxFileName::Mkdir(strDir, 0700, wxPATH_MKDIR_FULL);
    wxFileConfig* pConfig = new wxFileConfig(strAppName, strVendorName, UserConfigFilePath(strAppName),
                                             GlobalConfigFilePath(strAppName),
                                             wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE);
    // The values are directories and file names: a "$" in one of them is part
    // of the name, not a variable to expand.
    pConfig->SetExpandEnvVars(false);
    return pConfig;
}

wxConfigBase* CreateSettingsStore(const wxString& strAppName, const wxString& strVendorName)
{
    return CreateConfigStore(strAppName, strVendorName);
}
