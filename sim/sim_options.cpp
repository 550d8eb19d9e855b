/*
 * Turns the simulator's command line into a filled SimOptions and holds the help text that goes
 * with it. ParseSimOptions walks the arguments once, brings --name VALUE and --name=VALUE to the
 * same name and value, and picks a branch by name, while the small parsers check numbers, versions
 * and fault specs. Shortcuts such as --silent-after become SimFault entries in the same list as
 * --fault. Nothing is printed or opened here: the caller gets a result code and, on an error, a
 * text, and after an error the options may be half filled.
 */
#include "sim/sim_options.h"

#include "common/com_number.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Ranges and defaults in this text are repeated by hand from ParseFault, the option branches and
// the initial values in SimOptions. Changing one, such as the foreign address 5 or the swap time
// 500, means changing both places.
const char s_szUsage[] =
    "Usage: 517sim [OPTION]...\n"
    "A simulated model 517 device that speaks EKOMP on a pseudo-terminal.\n"
    "The first line of output is the device path to open; the device serves it\n"
    "until SIGINT or SIGTERM, then exits with status 0.\n"
    "\n"
    "Identity:\n"
    "  --model N          model number in the reply to EKO_GET_MODEL_NUMBER\n"
    "                     (0-65535, default 517)\n"
    "  --version A.B.C    firmware version, three numbers 0-255 (default 1.2.3)\n"
    "  --serial TEXT      serial number, at most 10 characters, padded with NUL\n"
    "                     to 10 bytes in the reply (default SIM000517)\n"
    "\n"
    "Line:\n"
    "  --com N            pin COMN (1-254) to the device path in the ports file\n"
    "                     $XDG_CONFIG_HOME/517Utility/ports.conf (default\n"
    "                     ~/.config/517Utility/ports.conf), keeping its other lines;\n"
    "                     the pin is removed at exit if it still names this device\n"
    "  --tty PATH         play the device on this existing terminal instead of a\n"
    "                     new pseudo-terminal: the far end of a virtual\n"
    "                     machine's serial line, or the device side of a USB\n"
    "                     gadget (/dev/ttyGS0). It is set to raw bytes, and its\n"
    "                     path is the device path printed\n"
    "  --baud B           pace the line at B bits per second, 10 bits per byte:\n"
    "                     a request is taken once its last byte would have\n"
    "                     arrived, and replies are sent at that rate\n"
    "                     (default: unpaced)\n"
    "  --reply-delay MS   hold each reply MS milliseconds after its last byte\n"
    "                     has crossed the line, then hand it over whole, as a\n"
    "                     USB serial adapter does whose latency timer is MS\n"
    "                     (an FTDI adapter's default is 16; default here 0)\n"
    "\n"
    "Upload:\n"
    "  --image-out FILE   after an accepted upload, write the received image\n"
    "                     (block count x 128 bytes) to FILE\n"
    "  --restart-ms MS    after an accepted upload the device restarts: no reply\n"
    "                     for MS milliseconds (default 0)\n"
    "  --keep-version     keep reporting --version after an upload; by default\n"
    "                     the device reports the version in the uploaded image's\n"
    "                     tag from then on\n"
    "\n"
    "Several units (a production line):\n"
    "  --units S1,S2,...  serial numbers of units connected one after the other;\n"
    "                     the device starts as S1 (instead of --serial). On\n"
    "                     SIGUSR1 the unit is disconnected: no reply for\n"
    "                     --swap-ms, then the next unit answers, with --version\n"
    "                     again. After the last unit nothing answers any more.\n"
    "                     A serial number may appear twice (reconnected unit);\n"
    "                     an empty one is a unit that reports no serial number.\n"
    "  --swap-ms MS       silence between two units (default 500)\n"
    "\n"
    "Output:\n"
    "  --log              print each message received and sent, in hex, one a line\n"
    "  -h, --help         print this text and exit\n"
    "  Upload results and a closed line are always printed. Whoever starts the\n"
    "  simulator must keep reading its output: a full pipe stalls the device.\n"
    "\n"
    "Faults (--fault may be repeated; several faults may hit one request):\n"
    "  --fault MODE@WHEN\n"
    "    MODE  silent          send no reply\n"
    "          close           close the line instead of replying, as a pulled\n"
    "                          cable does, and exit with status 0\n"
    "          opcode:0xNNNN   reply with this opcode instead, same data\n"
    "          noise:N         send N noise bytes (never 0x1E) before the reply\n"
    "          foreign[:A]     send the reply addressed to A (0-23, default 5)\n"
    "                          before the real reply\n"
    "          badsum          send the reply with a wrong checksum before the\n"
    "                          real reply\n"
    "          delay:MS        wait MS milliseconds before replying\n"
    "          duplicate[:MS]  send the reply twice: back to back, or again MS\n"
    "                          milliseconds after the first one (while the\n"
    "                          device goes on answering)\n"
    "    WHEN  K               request K only\n"
    "          K-M             requests K to M\n"
    "          K+              request K and every later one\n"
    "          all             every request\n"
    "  --reply-opcode K=0xNNNN  the same as --fault opcode:0xNNNN@K\n"
    "  --silent-after N         answer N requests, then none (silent@N+1+)\n"
    "  --close-after N          answer N requests, close the line at the next\n"
    "                           (close@N+1)\n"
    "  --delay MS               the same as --fault delay:MS@all\n"
    "\n"
    "Requests are numbered from 1 and count every complete message with a good\n"
    "checksum addressed to the device (23), answered or not. A read is request 1\n"
    "(model), 2 (version), 3 (serial number). The window's upload of n blocks\n"
    "reads the unit first: 1 (model), 2 (version), 3 (serial number), 4 (upload\n"
    "start), 5 to n+4 (blocks), n+5 (upload end), n+6 (model, to confirm that\n"
    "the replies were in step). 517cli reads the unit (1-3), then uploads:\n"
    "4 (model), 5 (upload start), 6 to n+5 (blocks), n+6 (upload end), n+7\n"
    "(model); its verify reads again; with --repeat or --ports each look for a\n"
    "unit is one more request (the model) before the read. Faults act only on\n"
    "requests that get a reply, except close, which acts on any request.\n"
    "\n"
    "Device behaviour: replies come from address 23 to the request's source.\n"
    "EKO_SET_PROG_START (CRC, block count 1-1024) starts an upload with an image\n"
    "of 0xFF; each EKO_SET_PROG_FLASH stores 128 bytes at its offset; EKO_SET_PROG_END\n"
    "is acknowledged (0x0400) only when every block arrived and the CRC-16/XMODEM\n"
    "of the image, padded with 0xFF to 131072 bytes, equals the announced CRC.\n"
    "Refusals are answered with 0x0401: a start with a block count outside\n"
    "1-1024, a block without an upload, a block whose offset is not a multiple\n"
    "of 128 or lies outside the announced image, and a failed end check.\n"
    "Unknown opcodes, and start or block requests with the wrong data length,\n"
    "get no reply.\n";

// A number in decimal, or in hexadecimal with a 0x prefix; the whole text must
// be the number.
bool ParseNumber(const std::string& strText, uint32_t ulMin, uint32_t ulMax, uint32_t& ulValue)
{
    // strtoull skips leading blanks and accepts a sign, turning "-1" into a huge positive value,
    // so these first characters are refused before it is called. On a refusal ulValue keeps what
    // it held.
    if (strText.empty() || strText[0] == '-' || strText[0] == '+' || strText[0] == ' ')
        return false;
    // The base is chosen here because strtoull with base 0 would read a leading zero as octal;
    // this way "010" is ten. A bare "0x" is tried as decimal and fails at the x.
    int iBase = 10;
    const char* pszDigits = strText.c_str();
    if (strText.size() > 2 && strText[0] == '0' && (strText[1] == 'x' || strText[1] == 'X'))
    {
        iBase = 16;
        pszDigits += 2;
    }
    char* pszEnd = nullptr;
    // strtoull sets errno on overflow but never clears it, so an old value has to go first or a
    // good number would be refused.
    errno = 0;
    const unsigned long long ullValue = std::strtoull(pszDigits, &pszEnd, iBase);
    // An end pointer that has not moved means no digits, and one that stops before the terminator
    // means trailing text, as in "12ms". The range is compared in 64 bits, so 4294967296 is
    // refused instead of becoming 0 in the cast below.
    if (errno != 0 || pszEnd == pszDigits || *pszEnd != '\0' || ullValue < ulMin || ullValue > ulMax)
        return false;
    ulValue = static_cast<uint32_t>(ullValue);
    return true;
}

// Fills the request range of a fault from the text after the @. UINT32_MAX in ulLast stands for no
// end, so typed numbers stop one below it; request numbers start at 1. On failure the fault may be
// partly filled.
bool ParseWhen(const std::string& strWhen, SimFault& fault)
{
    if (strWhen == "all")
    {
        fault.ulFirst = 1;
        fault.ulLast = UINT32_MAX;
        return true;
    }
    // The end of a range is parsed with its start as the lower limit, so the start has to be
    // stored first: "3-5" gives 3 and 5, "4-4" is one request, and "5-3" fails because 3 is below
    // 5.
    const size_t uiDash = strWhen.find('-');
    if (uiDash != std::string::npos)
        return ParseNumber(strWhen.substr(0, uiDash), 1, UINT32_MAX - 1, fault.ulFirst) &&
               ParseNumber(strWhen.substr(uiDash + 1), fault.ulFirst, UINT32_MAX - 1, fault.ulLast);
    if (!strWhen.empty() && strWhen.back() == '+')
    {
        fault.ulLast = UINT32_MAX;
        return ParseNumber(strWhen.substr(0, strWhen.size() - 1), 1, UINT32_MAX - 1, fault.ulFirst);
    }
    if (!ParseNumber(strWhen, 1, UINT32_MAX - 1, fault.ulFirst))
        return false;
    // SimFault starts out open-ended, so a single number has to close the range itself; otherwise
    // "7" would hit request 7 and all later ones.
    fault.ulLast = fault.ulFirst;
    return true;
}

// MODE[:ARG]@WHEN
bool ParseFault(const std::string& strSpec, SimFault& fault)
{
    // The last @ splits the spec, and the range is read before the mode. "foreign:7@2+" gives the
    // range 2 to UINT32_MAX, then mode Foreign with argument 7.
    const size_t uiAt = strSpec.rfind('@');
    if (uiAt == std::string::npos || !ParseWhen(strSpec.substr(uiAt + 1), fault))
        return false;
    const std::string strMode = strSpec.substr(0, uiAt);
    const size_t uiColon = strMode.find(':');
    // Without a colon uiColon is npos and substr takes the whole mode text. The flag is kept apart
    // from the argument text, so that "silent:" with nothing after the colon still counts as
    // having an argument and is refused.
    const std::string strName = strMode.substr(0, uiColon);
    const bool bHasArgument = uiColon != std::string::npos;
    const std::string strArgument = bHasArgument ? strMode.substr(uiColon + 1) : std::string();

    if (strName == "silent" || strName == "close" || strName == "badsum")
    {
        fault.mode = strName == "silent" ? SimFaultMode::Silent
                   : strName == "close"  ? SimFaultMode::Close
                                         : SimFaultMode::BadSum;
        return !bHasArgument;
    }
    // A bare duplicate leaves ulArgument at its initial 0, which means back to back. Times here
    // and in the option branches go up to 3600000 ms, one hour.
    if (strName == "duplicate")
    {
        fault.mode = SimFaultMode::Duplicate;
        return !bHasArgument || ParseNumber(strArgument, 0, 3600000, fault.ulArgument);
    }
    if (strName == "opcode")
    {
        fault.mode = SimFaultMode::Opcode;
        return bHasArgument && ParseNumber(strArgument, 0, 0xFFFF, fault.ulArgument);
    }
    if (strName == "noise")
    {
        fault.mode = SimFaultMode::Noise;
        return bHasArgument && ParseNumber(strArgument, 1, 65536, fault.ulArgument);
    }
    if (strName == "delay")
    {
        fault.mode = SimFaultMode::Delay;
        return bHasArgument && ParseNumber(strArgument, 0, 3600000, fault.ulArgument);
    }
    if (strName == "foreign")
    {
        fault.mode = SimFaultMode::Foreign;
        // The default goes in first, so a bare foreign keeps 5 and a given address overwrites it.
        fault.ulArgument = 5;
        return !bHasArgument || ParseNumber(strArgument, 0, 23, fault.ulArgument);
    }
    return false;
}

// Each pass cuts one part off the front: strRest goes from "1.2.3" to "2.3" to "3". Parts are
// stored as they are read, so a bad third part leaves the first two changed in the caller's array.
bool ParseVersion(const std::string& strText, uint8_t aucVersion[3])
{
    std::string strRest = strText;
    for (int i = 0; i < 3; ++i)
    {
        const size_t uiDot = strRest.find('.');
        if ((i < 2) != (uiDot != std::string::npos))
            return false;
        uint32_t ulPart = 0;
        if (!ParseNumber(strRest.substr(0, uiDot), 0, 255, ulPart))
            return false;
        aucVersion[i] = static_cast<uint8_t>(ulPart);
        strRest = uiDot == std::string::npos ? std::string() : strRest.substr(uiDot + 1);
    }
    return true;
}

} // namespace

const char* SimUsage()
{
    return s_szUsage;
}

// Options are applied from left to right, so a repeated option replaces the earlier value, except
// that faults add up in the list. Help ends the walk at once, while a mistake before it is still
// reported. Options not given are left alone, so the defaults must be in place on entry.
SimParseResult ParseSimOptions(int argc, char** argv, SimOptions& options, std::string& strError)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string strOption = argv[i];
        if (strOption == "-h" || strOption == "--help")
            return SIM_PARSE_HELP;
        if (strOption == "--log")
        {
            options.bLog = true;
            continue;
        }
        if (strOption == "--keep-version")
        {
            options.bKeepVersion = true;
            continue;
        }

        // Every other option takes a value: --name VALUE or --name=VALUE.
        std::string strValue;
        // Only the first = separates name and value, so a value may contain more of them:
        // --reply-opcode=3=0x0304 becomes the value 3=0x0304, which that option splits again.
        const size_t uiEquals = strOption.find('=');
        if (strOption.compare(0, 2, "--") == 0 && uiEquals != std::string::npos)
        {
            strValue = strOption.substr(uiEquals + 1);
            strOption.erase(uiEquals);
        }
        else
        {
            // These names may take their value from the next argument. A new option needs an entry
            // here as well as a branch below; with the branch alone, --name=VALUE would work and
            // --name VALUE would be unknown.
            static const char* const apszWithValue[] = {
                "--com", "--tty", "--model", "--version", "--serial", "--image-out", "--baud",
                "--fault", "--reply-opcode", "--silent-after", "--close-after", "--delay",
                "--units", "--swap-ms", "--restart-ms", "--reply-delay"};
            bool bKnown = false;
            for (const char* pszName : apszWithValue)
                bKnown = bKnown || strOption == pszName;
            if (!bKnown)
            {
                strError = "unknown option '" + strOption + "'";
                return SIM_PARSE_ERROR;
            }
            if (i + 1 >= argc)
            {
                strError = "option '" + strOption + "' needs a value";
                return SIM_PARSE_ERROR;
            }
            // The next argument is taken whatever it looks like: in "--serial --log" the serial
            // number is "--log". The extra step of i keeps the loop from reading it as an option.
            strValue = argv[++i];
        }

        bool bGood = true;
        uint32_t ulNumber = 0;
        if (strOption == "--com")
        {
            // The reader's rule, not ParseNumber's: "007" or "0x7" would
            // pin a name that the window and 517cli do not read as COM7.
            options.uiCom = ParseComDigits(strValue);
            bGood = options.uiCom != 0;
        }
        else if (strOption == "--tty")
        {
            bGood = !strValue.empty() && strValue[0] == '/';
            options.strTty = strValue;
        }
        else if (strOption == "--model")
        {
            bGood = ParseNumber(strValue, 0, 0xFFFF, ulNumber);
            options.usModel = static_cast<uint16_t>(ulNumber);
        }
        else if (strOption == "--version")
            bGood = ParseVersion(strValue, options.aucVersion);
        else if (strOption == "--serial")
        {
            // The limit counts bytes, not characters, so letters outside ASCII use up more of the
            // ten. An empty serial number is accepted.
            bGood = strValue.size() <= 10;
            options.strSerial = strValue;
        }
        else if (strOption == "--units")
        {
            options.units.clear();
            size_t uiStart = 0;
            for (;;)
            {
                const size_t uiComma = strValue.find(',', uiStart);
                // With no comma left, the count is npos minus the start, which substr cuts down to
                // the rest of the text. "A,,B" gives "A", "" and "B"; a trailing comma adds an
                // empty unit as well.
                const std::string strUnit = strValue.substr(uiStart, uiComma - uiStart);
                bGood = bGood && strUnit.size() <= 10;
                options.units.push_back(strUnit);
                if (uiComma == std::string::npos)
                    break;
                uiStart = uiComma + 1;
            }
            // The loop stores at least one unit, so front() has something to return. Of --serial
            // and --units, the one given last decides strSerial.
            if (bGood)
                options.strSerial = options.units.front();
        }
        else if (strOption == "--swap-ms" || strOption == "--restart-ms")
        {
            bGood = ParseNumber(strValue, 0, 3600000, ulNumber);
            (strOption == "--swap-ms" ? options.ulSwapMs : options.ulRestartMs) = ulNumber;
        }
        else if (strOption == "--reply-delay")
        {
            bGood = ParseNumber(strValue, 0, 3600000, ulNumber);
            options.ulReplyDelayMs = ulNumber;
        }
        else if (strOption == "--image-out")
        {
            bGood = !strValue.empty();
            options.strImageOut = strValue;
        }
        else if (strOption == "--baud")
        {
            bGood = ParseNumber(strValue, 50, 100000000, ulNumber);
            options.ulBaud = ulNumber;
        }
        else if (strOption == "--fault")
        {
            SimFault fault;
            bGood = ParseFault(strValue, fault);
            options.faults.push_back(fault);
        }
        else if (strOption == "--reply-opcode")
        {
            const size_t uiSplit = strValue.find('=');
            SimFault fault;
            fault.mode = SimFaultMode::Opcode;
            // For 3=0x0304 the split is at 1, the request is 3 and the opcode 0x0304. A missing =
            // ends the chain before substr is used.
            bGood = uiSplit != std::string::npos &&
                    ParseNumber(strValue.substr(0, uiSplit), 1, UINT32_MAX - 1, fault.ulFirst) &&
                    ParseNumber(strValue.substr(uiSplit + 1), 0, 0xFFFF, fault.ulArgument);
            fault.ulLast = fault.ulFirst;
            options.faults.push_back(fault);
        }
        else if (strOption == "--silent-after" || strOption == "--close-after")
        {
            SimFault fault;
            // The limit is one lower than elsewhere because 1 is added next: the largest N gives
            // UINT32_MAX - 1, still below the open-ended mark. With N = 3, requests 1 to 3 are
            // answered and the fault starts at 4.
            bGood = ParseNumber(strValue, 0, UINT32_MAX - 2, ulNumber);
            fault.ulFirst = ulNumber + 1;
            if (strOption == "--silent-after")
                fault.mode = SimFaultMode::Silent;
            else
            {
                fault.mode = SimFaultMode::Close;
                // Closing hits request N+1 alone, while silence keeps the initial ulLast and has
                // no end.
                fault.ulLast = fault.ulFirst;
            }
            options.faults.push_back(fault);
        }
        else if (strOption == "--delay")
        {
            SimFault fault;
            fault.mode = SimFaultMode::Delay;
            bGood = ParseNumber(strValue, 0, 3600000, fault.ulArgument);
            options.faults.push_back(fault);
        }
        else if (strOption == "--log" || strOption == "--help" || strOption == "--keep-version")
        {
            strError = "option '" + strOption + "' takes no value";
            return SIM_PARSE_ERROR;
        }
        else
        {
            strError = "unknown option '" + strOption + "'";
            return SIM_PARSE_ERROR;
        }

        if (!bGood)
        {
            strError = "bad value '" + strValue + "' for option '" + strOption + "'";
            return SIM_PARSE_ERROR;
        }
    }
    return SIM_PARSE_RUN;
}
