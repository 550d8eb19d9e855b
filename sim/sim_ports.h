// Pinning a COM number to the simulator's device path in the user's ports
// file, so that the program offers the simulated device as that port.
#ifndef U517_SIM_PORTS_H
#define U517_SIM_PORTS_H

#include <string>

// $XDG_CONFIG_HOME/517Utility/ports.conf, or ~/.config/517Utility/ports.conf;
// empty when neither variable gives a place.
std::string SimPortsFilePath();

// Sets COMn=strPath, replacing any earlier pin of n and keeping every other
// line; creates the directory and the file when needed. The file is read as
// the program reads it (common/ports_file.h); when the program cannot use it
// (another line is unusable), strProblem says why, so that the simulator
// can warn that its pin is not seen.
bool PinSimPort(unsigned uiCom, const std::string& strPath, std::string& strError, std::string& strProblem);
// Removes the pin of n, but only while it still names strPath: a pin that
// someone rewrote in the meantime is theirs.
bool UnpinSimPort(unsigned uiCom, const std::string& strPath, std::string& strError);

#endif
