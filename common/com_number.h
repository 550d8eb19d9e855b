// The one spelling of a COM number that every part accepts: the ports file,
// the stored settings, 517cli's arguments and 517sim's --com all read a port
// the same way, so a name one of them writes the others find again.
#ifndef U517_COMMON_COM_NUMBER_H
#define U517_COMMON_COM_NUMBER_H

#include <string>

constexpr unsigned kHighestComNumber = 254;

// "7" -> 7: decimal 1..254, no sign, no space, no leading zero; 0 otherwise.
unsigned ParseComDigits(const std::string& strDigits);

// 7 -> "COM7": the one way every part writes a port's name.
std::string FormatComName(unsigned uiNumber);

// "COM7" (the letters in any case) -> 7; 0 for anything else ("COM07",
// " COM7", "COM7x", "COM0", "COM255").
unsigned ParseComName(const std::string& strName);

#endif
