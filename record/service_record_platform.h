// What the service record needs of the operating system: where the file
// lies, the local time with its offset, and one append that never mixes with
// another program's. One implementation file per operating system.
#ifndef U517_RECORD_SERVICE_RECORD_PLATFORM_H
#define U517_RECORD_SERVICE_RECORD_PLATFORM_H

#include <ctime>
#include <string>

// The local time and its offset from UTC in seconds (east positive).
void LocalTimeOf(std::time_t tTime, std::tm& local, long& lOffsetSeconds);

// Seconds since the epoch of a broken-down UTC time.
std::time_t UtcTimeOf(std::tm& parts);

// Appends strText (whole lines) to strFile, creating the directory and the
// file, with the header line first, when needed.
bool AppendServiceRecordText(const std::string& strFile, const std::string& strText, std::string& strError);

#endif
