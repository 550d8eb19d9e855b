// The operating system's own word on a failure: its error code and its
// message as the system words them (on Windows GetLastError() and
// FormatMessage). The program reasons in kinds of failure (a port in use, a
// file missing) and words those itself; what it has no words of its own for
// reaches the user with the code and the message that the system documents
// and that support can look up.
#ifndef U517_COMMON_SYSTEM_ERROR_H
#define U517_COMMON_SYSTEM_ERROR_H

#include <string>

struct SystemError
{
    unsigned long ulCode = 0;   // 0: the system gave none
    std::string strText;        // UTF-8, without a line end; may be empty
};

// "System error 1117: The request could not be performed because of an I/O
// device error." (the code alone when the system has no message for it);
// empty for code 0.
std::string DescribeSystemError(const SystemError& error);

#endif
