// The service record: a CSV file to which every Read and every Upload, from
// the window and from 517cli, appends one line, so that a shop can tell later
// which unit got which firmware.
//
//   $XDG_DATA_HOME/517Utility/service-record.csv (~/.local/share/... when unset)
//   %LOCALAPPDATA%\517Utility\service-record.csv on Windows
//
// Each line is written with one write to a file opened for appending only,
// so two programs appending at once never interleave; the file is created
// with its header already in it, so no line can come before the header.
#ifndef U517_RECORD_SERVICE_RECORD_H
#define U517_RECORD_SERVICE_RECORD_H

#include <ctime>
#include <string>
#include <vector>

struct ServiceRecord
{
    std::string strTime;           // ISO 8601 with offset; filled by Append when empty
    std::string strTool;           // "window" or "cli"
    std::string strPort;           // COM name
    std::string strDevicePath;     // device file behind it
    std::string strModel;
    std::string strSerial;
    std::string strVersionBefore;  // empty when not known
    std::string strFirmwareFile;
    std::string strImageVersion;
    std::string strImageCrc;
    std::string strResult;         // ok, failed, interrupted, verify failed
    std::string strMessage;
};

// Column names of the header line, in order.
const std::vector<std::string>& ServiceRecordColumns();

// $XDG_DATA_HOME/517Utility/service-record.csv, or ~/.local/share/...; empty
// when neither XDG_DATA_HOME (absolute) nor HOME gives a place. On Windows
// under %LOCALAPPDATA%.
std::string ServiceRecordPath();

// The local time as 2026-12-15T07:30:00+01:00; with iMilliseconds (0-999)
// as 2026-12-15T07:30:00.250+01:00.
std::string IsoTimeWithOffset(std::time_t tTime, int iMilliseconds = -1);

// One CSV line with its newline: fields quoted when they hold a comma, a
// quote or a line break; line breaks inside a field become spaces, so that a
// record is one line of the file. A field that begins with = + - @, a tab or
// an apostrophe gets an apostrophe in front, so that a spreadsheet shows it
// as text instead of working it out as a formula (a serial number or file
// name comes from outside).
std::string FormatServiceRecordLine(const std::vector<std::string>& fields);
std::string FormatServiceRecordLine(const ServiceRecord& record);

// The same line without the apostrophes: the values as they are, to show.
std::string FormatPlainCsvLine(const std::vector<std::string>& fields);

// Splits one line of the record (without its newline) into the values that
// were recorded: one leading apostrophe of a field is taken off. False when
// quoting is broken.
bool ParseServiceRecordLine(const std::string& strLine, std::vector<std::string>& fields);

// Appends the record to strFile, creating the directory and the file (with
// its header) when needed. Only a regular file, or a link to one, is written
// to. False with the reason when nothing or only part could be written;
// never blocks on anything but the local file system.
bool AppendServiceRecord(const std::string& strFile, const ServiceRecord& record, std::string& strError);

// ISO 8601 date or time (2026-12-15, 2026-12-15T07:30, 2026-12-15T07:30:00,
// each optionally with Z or an offset such as +01:00; without one, local
// time) to seconds since the epoch. False when the text is not one of these.
bool ParseIsoTime(const std::string& strText, std::time_t& tTime);

#endif
