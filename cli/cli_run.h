// The commands of 517cli on the core: port list, firmware check, Read and
// Upload through the device worker, the service record.
#ifndef U517_CLI_RUN_H
#define U517_CLI_RUN_H

#include <csignal>

// Set by the interrupt handler; an upload stops after the current block.
extern volatile std::sig_atomic_t g_iCliInterrupted;

// Runs the command line and returns the exit code.
int RunCli(int argc, char** argv);

#endif
