// On Windows the COM number is the device: COMn is \\.\COMn, and the
// system's own port names need no ports file. The pins of the Linux ports
// file have no counterpart here, so the map is the default one everywhere.
#include "SerialInterface/port_map.h"

#include "common/com_number.h"

PortMap PortMap::Load()
{
    return PortMap();
}

PortMap PortMap::LoadFrom(const wxString&)
{
    return PortMap();
}

wxString PortMap::PortsFilePath()
{
    return wxString();
}

wxString PortMap::DeviceForNumber(unsigned uiNumber) const
{
    if (uiNumber == 0 || uiNumber > kHighestComNumber)
        return wxString();
    // The \\.\ form works for every number; the short form only up to COM9.
    return wxString::Format("\\\\.\\COM%u", uiNumber);
}
