// The settings store on Linux: a file under the user's configuration
// directory, with a machine-wide file consulted on reading; shared by the
// window and 517cli, which takes the window's last port from the same file.
#include "common/config_store_linux.h"
#include "common/atomic_file.h"
#include "common/user_dirs.h"

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/utils.h>

#include <string>

wxString UserConfigDirectory(const wxString& strAppName)
{
    return wxString::FromUTF8(UserConfigBase()) + "/" + strAppName;
}

wxString UserConfigFilePath(const wxString& strAppName)
{
    return UserConfigDirectory(strAppName) + "/" + strAppName + ".conf";
}

wxString GlobalConfigFilePath(const wxString& strAppName)
{
    return "/etc/" + strAppName + ".conf";
}

namespace {

// The toolkit's own save deletes the old file before it renames the new one
// into place and never flushes either to the disk, so a crash at the wrong
// moment loses the settings altogether. This store writes its text through
// WriteFileAtomically instead: the old file or the new one, never neither.
class SettingsFileStore : public wxFileConfig
{
public:
    SettingsFileStore(const wxString& strAppName, const wxString& strVendorName)
        : wxFileConfig(strAppName, strVendorName, UserConfigFilePath(strAppName),
                       GlobalConfigFilePath(strAppName),
                       wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE),
          m_strFile(UserConfigFilePath(strAppName))
    {
        // The base class would save once more, its own way, when destroyed.
        DisableAutoSave();
    }

    ~SettingsFileStore() override { Flush(); }

    bool Flush(bool = false) override
    {
        wxMemoryOutputStream text;
        // Save() also marks the store clean, so nothing writes it twice.
        if (!Save(text, wxConvUTF8))
            return false;
        const size_t uiLength = text.GetLength();
        std::string strContents(uiLength, '\0');
        if (uiLength > 0)
            text.CopyTo(&strContents[0], uiLength);
        int iErrno = 0;
        return WriteFileAtomically(std::string(m_strFile.fn_str()), strContents, iErrno);
    }

private:
    wxString m_strFile;
};

} // namespace

wxFileConfig* CreateConfigStore(const wxString& strAppName, const wxString& strVendorName)
{
    // Nothing about the store is worth a message: a file that cannot be read
    // gives the defaults, a directory that cannot be made leaves the settings
    // unsaved. wxFileConfig would otherwise queue warnings for a log dialog.
    wxLogNull noLog;
    const wxString strDir = UserConfigDirectory(strAppName);
    if (!wxDirExists(strDir))
        wxFileName::Mkdir(strDir, 0700, wxPATH_MKDIR_FULL);
    wxFileConfig* pConfig = new SettingsFileStore(strAppName, strVendorName);
    // The values are directories and file names: a "$" in one of them is part
    // of the name, not a variable to expand.
    pConfig->SetExpandEnvVars(false);
    return pConfig;
}

wxConfigBase* CreateSettingsStore(const wxString& strAppName, const wxString& strVendorName)
{
    return CreateConfigStore(strAppName, strVendorName);
}
