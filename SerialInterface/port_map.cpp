// What every operating system names the same way: a port path's COM number.
#include "SerialInterface/port_map.h"

#include "common/com_number.h"

unsigned SerialPortPathToNumber(const wxString& strPath)
{
    // Both spellings of a port path: com3 and \\.\com12 (and the same with
    // upper-case letters, which name the same port); digits without sign or
    // leading zero.
    wxString strShort = strPath;
    strShort.StartsWith("\\\\.\\", &strShort);
    return ParseComName(std::string(strShort.utf8_str()));
}
