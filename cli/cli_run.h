// The commands of 517cli on the core: port list, firmware check, Read and
// Upload through the device worker, the service record.
#ifndef U517_CLI_RUN_H
#define U517_CLI_RUN_H

#include "cli/cli_format.h"
#include "cli/cli_terminal.h"
#include "device/device_worker.h"

#include <string>
#include <vector>

class wxThreadEvent;

// One device operation as 517cli follows its events: the outcome each of them
// carries gives the exit code and the upload's progress. Of the texts only
// the window's message for a failure is kept, to show and to record.
class OperationEvents
{
public:
    void Take(const wxThreadEvent& event);

    const DeviceOutcome& Outcome() const { return m_Outcome; }
    bool Succeeded() const { return m_Outcome.m_eKind == DeviceOutcomeKind::Succeeded; }
    bool Stopped() const { return m_Outcome.m_eKind == DeviceOutcomeKind::Stopped; }
    CliExitCode ExitCode() const { return ExitCodeForOutcome(m_Outcome.m_eKind); }
    // The first failure's text, as the window shows it; empty when the
    // operation succeeded or was stopped.
    std::string Message() const;

private:
    DeviceOutcome m_Outcome;
    bool m_bFailureSeen = false;
    std::string m_strFailure;
};

// Runs the command line (the arguments after the program's name, UTF-8)
// and returns the exit code.
int RunCli(const std::vector<std::string>& arguments);

#endif
