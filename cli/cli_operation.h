// One device operation (Read or Upload) as 517cli runs it: the device worker
// on the selected port, Ctrl+C as its stop request, and its events followed
// for the outcome, the upload's progress and the window's failure message.
#ifndef U517_CLI_OPERATION_H
#define U517_CLI_OPERATION_H

#include "cli/cli_format.h"
#include "device/device_worker.h"

#include <functional>
#include <string>

class SerialInterface;
class wxThreadEvent;
struct FirmwareImage;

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
    DeviceFailureMessage m_Failure;
};

struct OperationRun : OperationEvents
{
    DeviceInfo info{};
};

// Sees the outcome as of each event of an operation: for an upload, how many
// blocks the device has acknowledged.
using ProgressFunction = std::function<void(const DeviceOutcome&)>;

// With -v each step of the worker is shown once per unit: a new unit on
// this thread shows its steps again.
void BeginUnitSteps();

// One run of the device worker on the selected port; Ctrl+C stops it.
// Several may run at once, each on its own port object.
OperationRun RunOperation(SerialInterface& serial, const FirmwareImage& image, uint8_t ucOperation,
                          const ProgressFunction& onProgress = nullptr);

// The serial number the unit reported; empty when it was not read.
std::string DeviceSerial(const DeviceInfo& info);

#endif
