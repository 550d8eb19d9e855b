#include "cli/cli_station_view.h"

#include "cli/cli_options.h"
#include "cli/cli_station.h"
#include "cli/cli_terminal.h"
#include "cli/cli_unit.h"

#include <cstdio>
#include <sstream>

namespace {

// The line that tells the operator what to do once a unit is done.
std::string NextUnitName(const PortEvent& event)
{
    return event.bOk ? std::string("connect the next unit")
                     : "reconnect unit " + UnitName(event.strSerial) + " to try again, or connect the next unit";
}

std::string AlreadyFlashedText(const PortEvent& event)
{
    return "unit " + event.strSerial + " was flashed in this run; connect the next unit";
}

std::string NotA517Text(const PortEvent& event)
{
    return "not a 517 (model " + event.strModel + ")";
}

std::string FirstWaitingText(const PortEvent& event)
{
    std::string strText = "waiting for a unit";
    for (size_t i = 0; i < event.sameDevice.size(); ++i)
        strText += (i ? ", " : "; the same device as ") + event.sameDevice[i];
    return strText;
}

std::vector<std::string> SplitLines(const std::string& strText)
{
    std::vector<std::string> lines;
    std::istringstream in(strText);
    for (std::string strLine; std::getline(in, strLine);)
        lines.push_back(strLine);
    return lines;
}

std::string PortSummary(const PortState& port)
{
    std::string strLine = "units flashed: " + std::to_string(port.uiOk) + ", failed: " + std::to_string(port.uiFailed);
    if (port.uiInterrupted)
        strLine += ", interrupted: " + std::to_string(port.uiInterrupted);
    return strLine;
}

// Repeat mode on one port: the lines of a single upload (the progress bar
// on a terminal, "Verified: ..."), each after the local time, with the
// prompts for the next unit between them; with --json an object per unit.
class RepeatView : public StationView
{
public:
    RepeatView(const CliOptions& options, const FirmwareImage& image) : m_Options(options), m_Image(image) {}

    void OnEvent(const PortState& port, const PortEvent& event) override
    {
        const bool bText = !m_Options.bJson;
        switch (event.eKind)
        {
        case PortEventKind::Waiting:
            if (bText)
                Note(event.bFirst ? std::string("connect the first unit") : NextUnitName(event));
            break;
        case PortEventKind::PortError:
            ErrAbout(port.strName, "waiting for a unit: " + event.strMessage);
            break;
        case PortEventKind::AlreadyFlashed:
            if (bText)
                Note(AlreadyFlashedText(event));
            break;
        case PortEventKind::NotA517:
            if (bText)
                ErrAbout(port.strName, NotA517Text(event));
            else
                Line(JsonObject().Add("time", IsoTimeWithOffset(std::time(nullptr))).Add("port", port.strName)
                         .Add("event", "not_517").Add("model", event.strModel).ToString());
            break;
        case PortEventKind::UnitBegun:
            if (bText)
                Note("flashing unit " + UnitName(event.strSerial));
            m_pPrinter.reset(new UnitPrinter);
            break;
        case PortEventKind::Progress:
            if (m_pPrinter)
                m_pPrinter->OnProgress(event.outcome);
            break;
        case PortEventKind::UploadEnded:
            if (m_pPrinter)
                m_pPrinter->OnUploadEnded(event.bOk);
            break;
        case PortEventKind::Result:
            ReportUnit(m_Options, m_Image, *event.pUnit);
            break;
        case PortEventKind::PortWorks:
        case PortEventKind::Empty:
        case PortEventKind::Stopped:
            break;
        }
    }

    void OnEnd(const std::list<PortState>&, const std::vector<UnitResult>& results, bool bUnitInterrupted) override
    {
        if (m_Options.bJson)
        {
            Line(JsonObject().AddRaw("summary", RepeatSummaryJson(results)).ToString());
            return;
        }
        if (Interrupted() && !bUnitInterrupted)
            Line("interrupted");
        for (const std::string& strLine : SplitLines(FormatRepeatSummary(results)))
            Line(strLine);
    }

private:
    const CliOptions& m_Options;
    const FirmwareImage& m_Image;
    std::unique_ptr<UnitPrinter> m_pPrinter;
};

// The station's text for an event, as its line and its table show it.
std::string StationEventText(const PortState& port, const PortEvent& event)
{
    switch (event.eKind)
    {
    case PortEventKind::Waiting: return event.bFirst ? FirstWaitingText(event) : NextUnitName(event);
    case PortEventKind::PortError: return "waiting for a unit: " + event.strMessage;
    case PortEventKind::AlreadyFlashed: return AlreadyFlashedText(event);
    case PortEventKind::NotA517: return NotA517Text(event);
    case PortEventKind::UnitBegun: return "flashing unit " + UnitName(event.strSerial);
    case PortEventKind::UploadEnded: return event.bOk ? "verifying unit " + UnitName(port.strSerial) : std::string();
    case PortEventKind::Result:
    {
        const UnitOutcome& unit = *event.pUnit;
        if (unit.iCode == CLI_EXIT_OK)
            return "Verified: device " + UnitName(event.strSerial) + " reports " + unit.strVersionAfter +
                   (unit.bFlashed ? "" : " (already current, not flashed again)");
        return UnitName(event.strSerial) + " " + unit.record.strResult + ": " + unit.record.strMessage;
    }
    case PortEventKind::Progress:
    case PortEventKind::PortWorks:
    case PortEventKind::Empty:
    case PortEventKind::Stopped:
        break;
    }
    return std::string();
}

// Piped, without --json: one line per event after the time and the port.
class LinesView : public StationView
{
public:
    explicit LinesView(bool bQuiet) : m_bQuiet(bQuiet) {}

    void OnEvent(const PortState& port, const PortEvent& event) override
    {
        // Results, port errors and devices that are no 517 are shown with
        // -q; what is going on is not.
        const bool bNote = event.eKind != PortEventKind::Result && event.eKind != PortEventKind::PortError &&
                           event.eKind != PortEventKind::NotA517;
        if (bNote && m_bQuiet)
            return;
        std::string strText = StationEventText(port, event);
        if (event.eKind == PortEventKind::Progress && IsProgressLinePoint(port.uiBlock, port.uiBlocks))
        {
            UploadProgress progress;
            progress.uiDone = port.uiBlock;
            progress.uiBlocks = port.uiBlocks;
            progress.dSeconds = Seconds(CliClock::now() - port.unitStart);
            strText = FormatProgressLine(progress);
        }
        if (!strText.empty())
            Out(LocalTimeStamp() + port.strName + ": " + strText + "\n");
    }
    void OnInterrupt() override { Out(LocalTimeStamp() + "interrupted: every port stops at the next block boundary\n"); }
    void OnNoPortYet() override
    {
        if (!m_bQuiet)
            Out(LocalTimeStamp() + "no port is available yet: waiting for ports to appear\n");
    }
    void OnEnd(const std::list<PortState>& ports, const std::vector<UnitResult>& results, bool) override
    {
        if (Interrupted())
            Out(LocalTimeStamp() + "interrupted\n");
        for (const PortState& port : ports)
            Out(LocalTimeStamp() + port.strName + ": " + PortSummary(port) + "\n");
        for (const std::string& strLine : SplitLines(FormatRepeatSummary(results)))
            Out(LocalTimeStamp() + strLine + "\n");
    }

private:
    bool m_bQuiet;
};

// --json: one object per event, the time and the port first.
class JsonView : public StationView
{
public:
    explicit JsonView(bool bQuiet) : m_bQuiet(bQuiet) {}

    void OnEvent(const PortState& port, const PortEvent& event) override
    {
        JsonObject object;
        switch (event.eKind)
        {
        case PortEventKind::Waiting:
            object.Add("event", "waiting");
            if (!event.sameDevice.empty())
            {
                std::string strNames;
                for (const std::string& strName : event.sameDevice)
                    strNames += (strNames.empty() ? "" : ",") + JsonQuote(strName);
                object.AddRaw("same_device", "[" + strNames + "]");
            }
            break;
        case PortEventKind::NotA517: object.Add("event", "not_517").Add("model", event.strModel); break;
        case PortEventKind::PortError: object.Add("event", "port_error").Add("message", event.strMessage); break;
        case PortEventKind::AlreadyFlashed: object.Add("event", "already_flashed").Add("serial", event.strSerial); break;
        case PortEventKind::UnitBegun:
            object.Add("event", "unit").Add("serial", event.strSerial).Add("version_before", event.strVersionBefore);
            break;
        case PortEventKind::Progress:
            if (m_bQuiet)
                return;
            object.Add("event", "block").Add("serial", port.strSerial).Add("block", static_cast<long>(port.uiBlock))
                .Add("blocks", static_cast<long>(port.uiBlocks));
            break;
        case PortEventKind::UploadEnded:
            if (!event.bOk)
                return;
            object.Add("event", "verifying").Add("serial", port.strSerial);
            break;
        case PortEventKind::Result:
        {
            const UnitOutcome& unit = *event.pUnit;
            object.Add("event", "result").Add("serial", event.strSerial).Add("model", unit.record.strModel)
                .Add("version_before", unit.record.strVersionBefore).Add("version_after", unit.strVersionAfter)
                .Add("blocks", static_cast<long>(port.uiBlocks)).Add("result", unit.record.strResult)
                .Add("message", unit.record.strMessage).Add("exit_code", static_cast<long>(unit.iCode))
                .Add("seconds", unit.dSeconds);
            break;
        }
        case PortEventKind::PortWorks:
        case PortEventKind::Empty:
        case PortEventKind::Stopped:
            return;
        }
        Print(port, object);
    }
    void OnEnd(const std::list<PortState>& ports, const std::vector<UnitResult>& results, bool) override
    {
        for (const PortState& port : ports)
            Print(port, JsonObject().Add("event", "summary").Add("ok", static_cast<long>(port.uiOk))
                            .Add("failed", static_cast<long>(port.uiFailed))
                            .Add("interrupted", static_cast<long>(port.uiInterrupted)));
        Out(JsonObject().AddRaw("summary", RepeatSummaryJson(results)).ToString() + "\n");
    }

private:
    static void Print(const PortState& port, const JsonObject& object)
    {
        Out(JsonObject()
                .Add("time", IsoTimeWithOffset(std::time(nullptr)))
                .Add("port", port.strName)
                .AddFields(object)
                .ToString() +
            "\n");
    }

    bool m_bQuiet;
};

// On a terminal: a line per port, redrawn in place.
class TableView : public StationView
{
public:
    void OnEvent(const PortState&, const PortEvent&) override { m_bDirty = true; }
    void OnInterrupt() override { m_bDirty = true; }
    void OnNoPortYet() override { Out("no port is available yet: waiting for ports to appear\n"); }

    // Back to the table's first line, each line rewritten and cleared to its
    // end. Each is cut to the terminal's width less one column, so that no
    // line wraps and the count stays right.
    void Redraw(const std::list<PortState>& ports, bool bFinished) override
    {
        if (!m_bDirty && !bFinished)
            return;
        m_bDirty = false;
        const unsigned uiColumns = TerminalColumns(1);
        const size_t uiWidth = uiColumns > 1 ? uiColumns - 1 : 1;
        std::string strOut;
        if (m_uiDrawnLines > 0)
            strOut += "\r\x1b[" + std::to_string(m_uiDrawnLines) + "A";
        std::vector<std::string> lines;
        char szHeader[128];
        std::snprintf(szHeader, sizeof szHeader, "%-7s%-12s%-11s%-20s%s", "port", "state", "unit", "progress",
                      "last result");
        lines.push_back(szHeader);
        unsigned uiOk = 0, uiFailed = 0;
        for (const PortState& port : ports)
        {
            lines.push_back(TableLine(port));
            uiOk += port.uiOk;
            uiFailed += port.uiFailed;
        }
        lines.push_back("units flashed: " + std::to_string(uiOk) + ", failed: " + std::to_string(uiFailed) +
                        (bFinished       ? ""
                         : Interrupted() ? "; stopping at the next block"
                                         : "; Ctrl+C to stop"));
        for (std::string& strLine : lines)
        {
            if (strLine.size() > uiWidth)
                strLine.resize(uiWidth);
            strOut += strLine + "\x1b[K\n";
        }
        m_uiDrawnLines = static_cast<unsigned>(lines.size());
        Out(strOut);
    }

    void OnEnd(const std::list<PortState>& ports, const std::vector<UnitResult>& results, bool) override
    {
        for (const PortState& port : ports)
            Out(port.strName + ": " + PortSummary(port) + "\n");
        Out(FormatRepeatSummary(results));
    }

private:
    static std::string TableLine(const PortState& port)
    {
        std::string strProgress;
        if (port.ePhase == PortPhase::Flashing && port.uiBlocks != 0)
            strProgress = "block " + std::to_string(port.uiBlock) + " of " + std::to_string(port.uiBlocks);
        char szLine[256];
        std::snprintf(szLine, sizeof szLine, "%-7s%-12s%-11s%-20s", port.strName.c_str(), PhaseText(port.ePhase),
                      port.strSerial.c_str(), strProgress.c_str());
        return szLine + port.strLast;
    }

    bool m_bDirty = true;
    unsigned m_uiDrawnLines = 0;
};

} // namespace

const char* PhaseText(PortPhase ePhase)
{
    switch (ePhase)
    {
    case PortPhase::Waiting: return "waiting";
    case PortPhase::Flashing: return "flashing";
    case PortPhase::Verifying: return "verifying";
    case PortPhase::NotA517: return "not a 517";
    case PortPhase::Unavailable: return "unavailable";
    case PortPhase::Stopped: return "stopped";
    }
    return "";
}

void PortState::Apply(const PortEvent& event)
{
    switch (event.eKind)
    {
    case PortEventKind::Waiting:
        ePhase = PortPhase::Waiting;
        break;
    case PortEventKind::PortError:
        ePhase = PortPhase::Unavailable;
        strSerial.clear();
        strLast = event.strMessage;
        break;
    case PortEventKind::PortWorks:
        if (!event.strPort.empty())
            strName = event.strPort;
        if (ePhase == PortPhase::Unavailable)
        {
            ePhase = PortPhase::Waiting;
            strLast.clear();
        }
        break;
    case PortEventKind::Empty:
        if (ePhase == PortPhase::NotA517)
        {
            ePhase = PortPhase::Waiting;
            strSerial.clear();
        }
        break;
    case PortEventKind::NotA517:
        ePhase = PortPhase::NotA517;
        strSerial = "model " + event.strModel;
        break;
    case PortEventKind::AlreadyFlashed:
        ePhase = PortPhase::Waiting;
        strSerial = event.strSerial;
        break;
    case PortEventKind::UnitBegun:
        ePhase = PortPhase::Flashing;
        strSerial = event.strSerial;
        uiBlock = uiBlocks = 0;
        unitStart = CliClock::now();
        break;
    case PortEventKind::Progress:
        uiBlock = event.outcome.m_uiBlocksAcknowledged;
        uiBlocks = event.outcome.m_uiBlocks;
        break;
    case PortEventKind::UploadEnded:
        if (event.bOk)
            ePhase = PortPhase::Verifying;
        break;
    case PortEventKind::Result:
    {
        const UnitOutcome& unit = *event.pUnit;
        ePhase = PortPhase::Waiting;
        strLast = unit.iCode == CLI_EXIT_OK ? unit.record.strResult + " " + unit.strVersionAfter
                                            : unit.record.strResult + ": " + unit.record.strMessage;
        if (unit.iCode == CLI_EXIT_INTERRUPTED)
            ++uiInterrupted;
        else
            (unit.iCode == CLI_EXIT_OK ? uiOk : uiFailed)++;
        break;
    }
    case PortEventKind::Stopped:
        ePhase = PortPhase::Stopped;
        break;
    }
}

std::unique_ptr<StationView> MakeStationView(const CliOptions& options, const FirmwareImage& image)
{
    const bool bQuiet = options.eVerbosity == CliVerbosity::Quiet;
    if (!IsStation(options))
        return std::unique_ptr<StationView>(new RepeatView(options, image));
    if (options.bJson)
        return std::unique_ptr<StationView>(new JsonView(bQuiet));
    if (!bQuiet && IsTerminal(1))
        return std::unique_ptr<StationView>(new TableView);
    return std::unique_ptr<StationView>(new LinesView(bQuiet));
}
