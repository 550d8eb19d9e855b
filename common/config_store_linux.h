// The settings file on Linux: a wxFileConfig at
// $XDG_CONFIG_HOME/517Utility/517Utility.conf (~/.config/517Utility/... when
// the variable is unset, empty or not an absolute path), with
// /etc/517Utility.conf as the machine-wide file that is consulted on reading.
// The ports file (SerialInterface/port_map.h) lies in the same directory.
#ifndef U517_COMMON_CONFIG_STORE_LINUX_H
#define U517_COMMON_CONFIG_STORE_LINUX_H

#include "common/config_store.h"

class wxFileConfig;

// $XDG_CONFIG_HOME/<app>, or ~/.config/<app>.
wxString UserConfigDirectory(const wxString& strAppName);
// <UserConfigDirectory>/<app>.conf
wxString UserConfigFilePath(const wxString& strAppName);
// /etc/<app>.conf
wxString GlobalConfigFilePath(const wxString& strAppName);

// Creates the user's directory when it is missing and opens the store. Never
// shows or logs anything: a missing, empty or unreadable file simply gives an
// empty store. The caller owns the result; deleting it writes it out (through
// a temporary file that replaces the old one only once it is complete and on
// the disk; a symbolic link is kept and the file it leads to replaced).
wxFileConfig* CreateConfigStore(const wxString& strAppName, const wxString& strVendorName);

#endif
