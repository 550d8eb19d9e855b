/*
 * Shows upload progress as JSON objects, as a bar redrawn in place on a terminal, or as separate
 * lines elsewhere. OnProgress keeps the latest counts and time even in quiet mode, so UploadTime
 * works without anything having been shown. Finish must follow the last redraw so that later
 * output starts on a new line.
 */
#include "cli/cli_progress.h"

#include "cli/cli_format.h"
#include "cli/cli_terminal.h"

ProgressPrinter::ProgressPrinter() : m_bQuiet(g_Style.bQuiet), m_bTerminal(!g_Style.bJson && IsTerminal(1)) {}

void ProgressPrinter::OnProgress(const DeviceOutcome& outcome)
{
    if (outcome.m_uiBlocks == 0)
        return;   // the device has not accepted the upload yet
    if (!m_bStarted)
        m_start = CliClock::now();   // the first block goes out now
    m_bStarted = true;
    m_Last.uiDone = outcome.m_uiBlocksAcknowledged;
    m_Last.uiBlocks = outcome.m_uiBlocks;
    m_Last.dSeconds = Seconds(CliClock::now() - m_start);
    // A report that repeats the last shown count draws nothing, though m_Last has already taken
    // its elapsed time.
    if (outcome.m_uiBlocksAcknowledged != m_uiLastShown)
        Show(outcome.m_uiBlocksAcknowledged, outcome.m_uiBlocks);
}

void ProgressPrinter::Finish()
{
    if (m_bTerminal && m_bDrawn && !m_bQuiet)
        Out("\n");
    // Cleared so that a second call prints no further newline.
    m_bDrawn = false;
}

std::string ProgressPrinter::UploadTime() const
{
    // Without the zero check, 0 of 0 blocks would pass as a complete upload.
    return m_Last.uiBlocks != 0 && m_Last.uiDone == m_Last.uiBlocks ? FormatUploadTime(m_Last) : std::string();
}

void ProgressPrinter::Show(unsigned uiDone, unsigned uiBlocks)
{
    if (m_bQuiet)
        return;
    UploadProgress progress;
    progress.uiDone = uiDone;
    progress.uiBlocks = uiBlocks;
    progress.dSeconds = Seconds(CliClock::now() - m_start);
    m_uiLastShown = uiDone;
    if (g_Style.bJson)
        Line(JsonObject().Add("event", "block").Add("block", static_cast<long>(uiDone))
                 .Add("blocks", static_cast<long>(uiBlocks)).Add("seconds", progress.dSeconds).ToString());
    else if (m_bTerminal)
    {
        const unsigned uiColumns = TerminalColumns(1);
        const std::string strBar = FitProgressBar(progress, uiColumns);
        // Goes through Out because Line would end the line, and the next "\r" could then no longer
        // overwrite the bar.
        Out("\r" + strBar + RedrawTail(1, strBar.size(), uiColumns));
        m_bDrawn = true;
    }
    else if (IsProgressLinePoint(uiDone, uiBlocks))
        Line(FormatProgressLine(progress));
}
