// The settings store on Windows: the registry, through the toolkit's own
// store for the platform. The user's values lie under
// HKEY_CURRENT_USER\Software\<vendor>\<app>; the machine-wide key of the same
// name is consulted on reading.
#include "common/config_store.h"

#include <wx/log.h>
#include <wx/msw/regconf.h>

namespace {

// The toolkit's registry store reports a value that it cannot read (a DWORD
// where text belongs, say) or write as an error, which comes up in an error
// box once the program is idle. A setting that cannot be read is as good as
// a missing one, and one that cannot be written stays as it was: neither is
// worth a message. The settings are all text.
class QuietRegistryStore : public wxRegConfig
{
public:
    QuietRegistryStore(const wxString& strAppName, const wxString& strVendorName)
        : wxRegConfig(strAppName, strVendorName, wxEmptyString, wxEmptyString, wxCONFIG_USE_GLOBAL_FILE)
    {
        // A folder such as "%TEMP%\fw" or "$HOME" is a name like any other:
        // it comes back as it was saved, as it does from the Linux file.
        SetExpandEnvVars(false);
    }

protected:
    bool DoReadString(const wxString& strKey, wxString* pstrValue) const override
    {
        wxLogNull noLog;
        return wxRegConfig::DoReadString(strKey, pstrValue);
    }

    bool DoWriteString(const wxString& strKey, const wxString& strValue) override
    {
        wxLogNull noLog;
        return wxRegConfig::DoWriteString(strKey, strValue);
    }
};

} // namespace

wxConfigBase* CreateSettingsStore(const wxString& strAppName, const wxString& strVendorName)
{
    // A key that cannot be opened gives the defaults; nothing to report.
    wxLogNull noLog;
    return new QuietRegistryStore(strAppName, strVendorName);
}
