/*
 * Builds the part of a service record that the port, the device identity and the image supply.
 * Model, serial number and version each depend on their own valid flag, so a partial read still
 * records what did arrive. Without an image the firmware fields keep their initial values.
 */
#include "device/operation_record.h"

#include "SerialInterface/serial_interface.h"
#include "device/device_worker.h"
#include "firmware/firmware_image.h"

wxString FormatDeviceVersion(const DeviceInfo& info)
{
    if (!info.m_bVersionValid)
        return wxString();
    return FormatVersion(info.m_ucVersionMajor, info.m_ucVersionMinor, info.m_ucVersionBuild);
}

ServiceRecord DescribeOperation(const char* pszTool, const SerialInterface& serial,
                                const DeviceInfo& info, const FirmwareImage* pImage,
                                const wxString& strFirmwareFile)
{
    ServiceRecord record;
    record.strTool = pszTool;
    record.strPort = serial.GetSelectedSerialPortName().utf8_string();
    const unsigned uiNumber = SerialPortPathToNumber(serial.GetSelectedSerialPortPath());
    record.strDevicePath = PortMap::Load().DeviceForNumber(uiNumber).utf8_string();
    if (info.m_bModelNumberValid)
        record.strModel = std::to_string(info.m_usModelNumber);
    // The conversion stops at the first zero byte, so the array must hold one. ISO 8859-1 has a
    // character for every byte value, so odd bytes cannot make it fail.
    if (info.m_bSerialNumberValid)
        record.strSerial = wxString(info.m_szSerialNumber, wxConvISO8859_1).utf8_string();
    record.strVersionBefore = FormatDeviceVersion(info).utf8_string();
    if (pImage)
    {
        record.strFirmwareFile = strFirmwareFile.utf8_string();
        record.strImageVersion = FormatFirmwareVersion(*pImage).utf8_string();
        record.strImageCrc = wxString::Format("%04X", static_cast<unsigned>(pImage->m_usCrc)).utf8_string();
    }
    return record;
}
