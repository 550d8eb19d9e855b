// Command line of 517sim: the simulated device's identity, line pacing,
// logging and the faults it plays on request.
#ifndef U517_SIM_OPTIONS_H
#define U517_SIM_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

enum class SimFaultMode
{
    Silent,    // no reply
    Close,     // close the line instead of replying, then exit
    Opcode,    // reply with another opcode (argument), same data
    Noise,     // argument bytes of noise before the reply
    Foreign,   // a copy of the reply for another address (argument) before it
    BadSum,    // a copy of the reply with a wrong checksum before it
    Delay,     // argument milliseconds before the reply
    Duplicate, // the reply twice: back to back, or argument milliseconds after it
};

// A fault that hits the requests numbered first..last (1-based, counting
// every well-formed message addressed to the device).
struct SimFault
{
    SimFaultMode mode = SimFaultMode::Silent;
    uint32_t ulArgument = 0;
    uint32_t ulFirst = 1;
    uint32_t ulLast = UINT32_MAX;

    bool Hits(uint32_t ulRequest) const { return ulRequest >= ulFirst && ulRequest <= ulLast; }
};

struct SimOptions
{
    unsigned uiCom = 0;                  // 0: no pin in the ports file
    std::string strTty;                  // an existing terminal to serve; empty: a new pseudo-terminal
    uint16_t usModel = 517;
    uint8_t aucVersion[3] = {1, 2, 3};
    std::string strSerial = "SIM000517";   // nine characters: shown whole
    std::string strImageOut;
    uint32_t ulBaud = 0;                 // 0: unpaced
    uint32_t ulReplyDelayMs = 0;         // a USB adapter's latency timer: each reply held this long
    std::vector<std::string> units;      // serial numbers, one unit after another (SIGUSR1)
    uint32_t ulSwapMs = 500;             // silence between two units
    uint32_t ulRestartMs = 0;            // silence after an accepted upload
    bool bKeepVersion = false;           // the version stays after an upload
    bool bLog = false;
    std::vector<SimFault> faults;
};

enum SimParseResult
{
    SIM_PARSE_RUN = 0,
    SIM_PARSE_HELP = 1,     // --help: the text was printed, exit 0
    SIM_PARSE_ERROR = 2,    // strError names the bad option
};

SimParseResult ParseSimOptions(int argc, char** argv, SimOptions& options, std::string& strError);
const char* SimUsage();

#endif
