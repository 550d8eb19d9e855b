// The grammar of the ports file ($XDG_CONFIG_HOME/517Utility/ports.conf),
// shared by the program, which reads it, and the simulator, which pins its
// own line in it: both must see the same pins in the same lines.
//
//   # COM7 is the FTDI cable
//   COM7=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0
//   AutoDetect=0   # only the pins
//
// Blank lines and comment lines (# first) are skipped, whatever bytes a
// comment holds. A value may be followed by " # comment". Every other line
// must be UTF-8 text. A line that is meant as a pin or as AutoDetect but
// cannot be read as one (COM01=, COM 1=, COM1 /dev/..., COM1: ..., a
// relative path, AutoDetect=maybe) makes the whole file unusable: skipping
// it would hand its number, or the whole default table, back to the
// defaults the user meant to keep out. Lines with other keys are skipped.
#ifndef U517_COMMON_PORTS_FILE_H
#define U517_COMMON_PORTS_FILE_H

#include <map>
#include <string>

struct PortsFileLine
{
    enum class Kind
    {
        Skipped,      // blank, a comment, an empty pin (COM7=) or another key
        AutoDetect,   // bAutoDetect
        Pin,          // uiNumber = strPath
        Unusable,     // strReason
    };
    Kind eKind = Kind::Skipped;
    bool bAutoDetect = true;
    unsigned uiNumber = 0;
    std::string strPath;
    std::string strReason;   // "AutoDetect is neither 0 nor 1", ...
};

// One line, without its line end (a trailing carriage return is blank).
PortsFileLine ParsePortsFileLine(const std::string& strLine);

struct PortsFileContent
{
    bool bAutoDetect = true;
    std::map<unsigned, std::string> pins;   // the last pin of a number counts
};

// The file's text, a UTF-8 byte-order mark allowed. False, with the reason
// ("line 3: ..."; "it is not a text file"), when it cannot be used.
bool ParsePortsFileText(const std::string& strText, PortsFileContent& content, std::string& strReason);

#endif
