// What the system knows about a serial device file beyond its name: where
// its links lead, its permanent /dev/serial/by-id name, and for a USB adapter
// the identity the kernel reports. The port dialog's tooltip and 517cli's
// port list show it. One implementation file per operating system.
#ifndef U517_SERIAL_DEVICE_INFO_H
#define U517_SERIAL_DEVICE_INFO_H

#include <string>

struct SerialDeviceDetails
{
    std::string strResolved;       // the device file after following links; empty when it does not exist
    std::string strById;           // full /dev/serial/by-id path, empty when none links to it
    std::string strUsbVendor;      // idVendor, e.g. 0403
    std::string strUsbProduct;     // idProduct, e.g. 6001
    std::string strUsbProductName; // product, e.g. FT232R USB UART
    std::string strUsbSerial;      // serial
};

// Looks the device up under strById (a directory of links, normally
// /dev/serial/by-id) and in sysfs under strSysRoot (normally /sys).
SerialDeviceDetails LookUpSerialDevice(const std::string& strDevice,
                                       const std::string& strById = "/dev/serial/by-id",
                                       const std::string& strSysRoot = "/sys");

#endif
