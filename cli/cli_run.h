// The commands of 517cli on the core: port list, firmware check, Read and
// Upload through the device worker, the service record.
#ifndef U517_CLI_RUN_H
#define U517_CLI_RUN_H

#include <string>
#include <vector>

// Runs the command line (the arguments after the program's name, UTF-8)
// and returns the exit code.
int RunCli(const std::vector<std::string>& arguments);

#endif
