// The service record line of one device operation, as far as the operation
// itself knows it: the port, the device's identity as read, the firmware.
// The window and 517cli add the result and the message.
#ifndef U517_DEVICE_OPERATION_RECORD_H
#define U517_DEVICE_OPERATION_RECORD_H

#include "record/service_record.h"

#include <wx/string.h>

class SerialInterface;
struct DeviceInfo;
struct FirmwareImage;

// The device's version as the window shows it: 01.02, or 01.02-03; empty
// when the version was not read.
wxString FormatDeviceVersion(const DeviceInfo& info);

// pImage and strFirmwareFile only for an upload. The device path is the file
// the selected port's COM number stands for in the ports file.
ServiceRecord DescribeOperation(const char* pszTool, const SerialInterface& serial,
                                const DeviceInfo& info, const FirmwareImage* pImage,
                                const wxString& strFirmwareFile);

#endif
