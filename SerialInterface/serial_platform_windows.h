// Windows only: the device handle behind an open port, for the tests that
// read the driver's configuration back. Internal to the serial library.
#ifndef U517_SERIAL_PLATFORM_WINDOWS_H
#define U517_SERIAL_PLATFORM_WINDOWS_H

#include "SerialInterface/serial_platform.h"

#include <windows.h>

namespace serial_platform {

HANDLE NativeHandle(const Port& port);

} // namespace serial_platform

#endif
