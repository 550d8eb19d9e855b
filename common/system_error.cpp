/*
 * Puts an error's code before its text, adding a full stop only without text.
 */
#include "common/system_error.h"

std::string DescribeSystemError(const SystemError& error)
{
    if (error.ulCode == 0)
        return std::string();
    const std::string strCode = "System error " + std::to_string(error.ulCode);
    return error.strText.empty() ? strCode + "." : strCode + ": " + error.strText;
}
