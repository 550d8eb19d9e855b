/*
 * Turns port names into numbers and back, with 0 as the parsers' common failure result.
 */
#include "common/com_number.h"

unsigned ParseComDigits(const std::string& strDigits)
{
    // A leading zero would give two names to one port (COM7 and COM07).
    if (strDigits.empty() || strDigits.size() > 3 || strDigits[0] == '0')
        return 0;
    unsigned uiValue = 0;
    for (char c : strDigits)
    {
        if (c < '0' || c > '9')
            return 0;
        // At most three digits get here, so the value peaks at 999 and cannot wrap.
        uiValue = uiValue * 10 + static_cast<unsigned>(c - '0');
    }
    return uiValue <= kHighestComNumber ? uiValue : 0;
}

unsigned ParseComName(const std::string& strName)
{
    if (strName.size() < 4)
        return 0;
    for (size_t i = 0; i < 3; ++i)
    {
        // Setting bit 0x20 turns 'C' into 'c'; no other character matches.
        if ((strName[i] | 0x20) != "com"[i])
            return 0;
    }
    return ParseComDigits(strName.substr(3));
}

std::string FormatComName(unsigned uiNumber)
{
    return "COM" + std::to_string(uiNumber);
}
