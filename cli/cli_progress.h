// The progress of one upload as 517cli shows it: a bar redrawn in place on a
// terminal, a plain line at each tenth otherwise, a JSON object per block
// with --json. Internal to 517cli.
#ifndef U517_CLI_PROGRESS_H
#define U517_CLI_PROGRESS_H

#include "cli/cli_format.h"
#include "cli/cli_output.h"
#include "device/device_worker.h"

#include <climits>

class ProgressPrinter
{
public:
    ProgressPrinter();

    // The outcome as of the worker's latest event: how many of the blocks
    // the device has acknowledged.
    void OnProgress(const DeviceOutcome& outcome);
    // The upload has ended.
    void Finish();
    // How long the blocks took, once they were all acknowledged; empty
    // before.
    std::string UploadTime() const;

private:
    void Show(unsigned uiDone, unsigned uiBlocks);

    bool m_bQuiet;
    bool m_bTerminal;
    bool m_bDrawn = false;
    bool m_bStarted = false;
    unsigned m_uiLastShown = UINT_MAX;
    UploadProgress m_Last;   // as of the latest block
    CliClock::time_point m_start = CliClock::now();
};

#endif
