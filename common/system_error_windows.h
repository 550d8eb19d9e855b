// Windows only: a GetLastError() code with the message the system has for it.
#ifndef U517_COMMON_SYSTEM_ERROR_WINDOWS_H
#define U517_COMMON_SYSTEM_ERROR_WINDOWS_H

#include "common/system_error.h"

SystemError SystemErrorOf(unsigned long ulCode);

#endif
