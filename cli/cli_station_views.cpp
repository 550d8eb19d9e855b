/*
 * Turns the events of a station's ports into what the operator sees, in one of four forms: repeat
 * mode's lines, log lines, JSON objects or a table redrawn in place. PortState::Apply folds an
 * event into the port's phase, details and counts, and has to run before a view's OnEvent, since
 * the views read the block counts, the serial number and the start time from that state. The text
 * and JSON views write as events arrive, while the table only marks itself stale and draws on the
 * next Redraw. MakeStationView picks the form, and OnEnd writes the totals. Text for the table
 * passes through helpers that keep each row on one screen line.
 */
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
    // A failed unit may be put back on the fixture, so only that branch names it; a verified one
    // needs no second try.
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
    // The first name brings the lead-in and later ones a comma: COM5 and COM6 give "waiting for a
    // unit; the same device as COM5, COM6". With no names the text stays as it is.
    for (size_t i = 0; i < event.sameDevice.size(); ++i)
        strText += (i ? ", " : "; the same device as ") + event.sameDevice[i];
    return strText;
}

// std::getline makes no extra entry for a final line break, so "a\nb\n" gives two lines and an
// empty text gives none. A blank line in the middle stays as an empty string.
std::vector<std::string> SplitLines(const std::string& strText)
{
    std::vector<std::string> lines;
    std::istringstream in(strText);
    for (std::string strLine; std::getline(in, strLine);)
    {
        // A line written on Windows, or a message that carried one.
        if (!strLine.empty() && strLine.back() == '\r')
            strLine.pop_back();
        lines.push_back(strLine);
    }
    return lines;
}

std::string FirstLine(const std::string& strText)
{
    const std::vector<std::string> lines = SplitLines(strText);
    // The check is needed because an empty text splits into no lines at all, and front() on an
    // empty vector is undefined.
    return lines.empty() ? std::string() : lines.front();
}

// Each control character a space: on a terminal a tab, a line break or an
// escape sequence in a device's serial number or a message would move the
// cursor under the table.
std::string Printable(std::string strText)
{
    // The cast matters where char is signed: bytes of UTF-8 characters would be negative there,
    // compare below 0x20 and be blanked. Each byte is replaced by one byte, so the length stays
    // the same.
    for (char& c : strText)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return strText;
}

// The first uiColumns characters of UTF-8 text (a character per column).
std::string CutToColumns(const std::string& strText, size_t uiColumns)
{
    size_t uiSeen = 0;
    for (size_t i = 0; i < strText.size(); ++i)
    {
        // Bytes of the form 10xxxxxx continue a character and aren't counted, so a cut can only
        // fall before a character's first byte and never splits one.
        if ((static_cast<unsigned char>(strText[i]) & 0xc0) == 0x80)
            continue;   // inside a character
        // The comparison uses the count before this character. With 3 columns and "abcde" it first
        // matches at "d", and "abc" is returned; with 0 columns it matches at once and the result
        // is empty.
        if (uiSeen++ == uiColumns)
            return strText.substr(0, i);
    }
    return strText;
}

// One physical line of a terminal uiColumns wide, short of its last column:
// a line that reaches it wraps on many terminals, and the redraw would then
// go up one line too few.
std::string FitLine(const std::string& strText, unsigned uiColumns)
{
    // A width of 80 leaves 79 characters. Widths 0 and 1 both give an empty line; without the
    // test, 0 - 1 would wrap to a huge unsigned number and nothing would be cut.
    return CutToColumns(Printable(strText), uiColumns > 1 ? uiColumns - 1 : 0);
}

std::string PortSummary(const PortState& port)
{
    return FormatUnitTotals(port.uiOk, port.uiFailed, port.uiInterrupted);
}

// What a log line says in place of a port when it is about the whole run.
const char* const kAllPorts = "all ports";

// Repeat mode on one port: the lines of a single upload (the progress bar
// on a terminal, "Verified: ..."), each after the local time, with the
// prompts for the next unit between them; with --json an object per unit.
class RepeatView : public StationView
{
public:
    // Both arguments are kept as references, so the options and the image have to outlive the
    // view.
    RepeatView(const CliOptions& options, const FirmwareImage& image) : m_Options(options), m_Image(image) {}

    void OnEvent(const PortState& port, const PortEvent& event) override
    {
        const bool bText = !m_Options.bJson;
        switch (event.eKind)
        {
        case PortEventKind::Waiting:
            // Prompts are for a person, so JSON output leaves them out.
            if (bText)
                Note(event.bFirst ? std::string("connect the first unit") : NextUnitName(event));
            break;
        case PortEventKind::PortError:
            // A port error goes through ErrAbout with JSON too, unlike a device that is no 517,
            // which becomes an object there.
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
            // Each unit gets a fresh printer, so nothing of the previous unit's progress carries
            // over. Before the first UnitBegun the pointer is null, which is why the next two
            // cases test it.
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
            // A Result event must carry pUnit: it is dereferenced here, in the other views and in
            // PortState::Apply without a test.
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
            // With JSON the summary is one object on one line, and the plain "interrupted" line
            // below is not reached.
            Line(JsonObject().AddRaw("summary", RepeatSummaryJson(results)).ToString());
            return;
        }
        // Said only when the interrupt came between units; if it cut one short, this line is left
        // out.
        if (Interrupted() && !bUnitInterrupted)
            Line("interrupted");
        // The summary is one text of several lines; splitting it passes each of them to Line on
        // its own.
        for (const std::string& strLine : SplitLines(FormatRepeatSummary(results)))
            Line(strLine);
    }

private:
    const CliOptions& m_Options;
    const FirmwareImage& m_Image;
    std::unique_ptr<UnitPrinter> m_pPrinter;
};

// The station's text for an event in its log; it may have several lines.
std::string StationEventText(const PortState& port, const PortEvent& event)
{
    // An empty result means the event has nothing to say in the log, and LinesView::Say then
    // writes nothing.
    switch (event.eKind)
    {
    case PortEventKind::Waiting: return event.bFirst ? FirstWaitingText(event) : NextUnitName(event);
    case PortEventKind::PortError:
        return std::string(event.bHeld ? "held by another program: " : "cannot be used: ") + event.strMessage;
    case PortEventKind::AlreadyFlashed: return AlreadyFlashedText(event);
    case PortEventKind::NotA517: return NotA517Text(event);
    case PortEventKind::UnitBegun: return "flashing unit " + UnitName(event.strSerial);
    // The serial number comes from the port's state, where Apply stored it at UnitBegun. A failed
    // upload gives no text here; the Result event tells of the failure.
    case PortEventKind::UploadEnded: return event.bOk ? "verifying unit " + UnitName(port.strSerial) : std::string();
    case PortEventKind::Result:
    {
        const UnitOutcome& unit = *event.pUnit;
        if (unit.iCode == CLI_EXIT_OK)
            return VerifiedText(event.strSerial, unit);
        return FailedUnitText(event.strSerial, unit);
    }
    case PortEventKind::Progress:
    case PortEventKind::PortWorks:
    case PortEventKind::Empty:
    case PortEventKind::Stopped:
        break;
    }
    return std::string();
}

// Piped, without --json: each line after the time and the port (or "all
// ports"), also each line of a message of several, so that a search for a
// port finds every line about it.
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
        // StationEventText returns nothing for Progress, so a line appears only at the blocks
        // IsProgressLinePoint picks; at the others the text stays empty and Say drops it.
        if (event.eKind == PortEventKind::Progress && IsProgressLinePoint(port.uiBlock, port.uiBlocks))
        {
            UploadProgress progress;
            progress.uiDone = port.uiBlock;
            progress.uiBlocks = port.uiBlocks;
            // The start time was set by Apply at UnitBegun, so the seconds cover this unit and not
            // the whole run.
            progress.dSeconds = Seconds(CliClock::now() - port.unitStart);
            strText = FormatProgressLine(progress);
        }
        Say(port.strName, strText);
    }
    void OnInterrupt() override { Say(kAllPorts, "interrupted: every port stops at the next block boundary"); }
    void OnNoPortYet() override
    {
        if (!m_bQuiet)
            Say(kAllPorts, "no port is available yet: waiting for ports to appear");
    }
    void OnEnd(const std::list<PortState>& ports, const std::vector<UnitResult>& results, bool) override
    {
        if (Interrupted())
            Say(kAllPorts, "interrupted");
        for (const PortState& port : ports)
            Say(port.strName, PortSummary(port));
        // RepeatSummaryLines has to return at least one line, as front() is taken unchecked. Only
        // that line stands for the whole run; the failures follow from the results, so that each
        // is written under its own port. Interrupted units aren't listed there, only counted in
        // the port totals.
        Say(kAllPorts, RepeatSummaryLines(results).front());
        for (const UnitResult& unit : results)
            if (!unit.bOk && !unit.bInterrupted)
                Say(unit.strPort, FailedSummaryText(unit));
    }

private:
    static void Say(const std::string& strPort, const std::string& strText)
    {
        // EachLine gets the time and port as a prefix for the lines of the text. The quiet flag
        // isn't looked at here, so the interrupt notice and the final summary appear with -q as
        // well.
        if (!strText.empty())
            Out(EachLine(LocalTimeStamp() + strPort + ": ", strText));
    }

    bool m_bQuiet;
};

// --json: one object per event, the time and the port first.
class JsonView : public StationView
{
public:
    explicit JsonView(bool bQuiet) : m_bQuiet(bQuiet) {}

    void OnEvent(const PortState& port, const PortEvent& event) override
    {
        // Each case fills in only its own fields, and Print puts the time and port in front. A
        // case that returns instead of breaking writes no object.
        JsonObject object;
        switch (event.eKind)
        {
        case PortEventKind::Waiting:
            object.Add("event", "waiting");
            if (!event.sameDevice.empty())
            {
                // Builds the array by hand, with each name quoted: COM5 and COM6 give
                // ["COM5","COM6"]. It is already JSON, hence AddRaw, and the key is absent when
                // there are no such names.
                std::string strNames;
                for (const std::string& strName : event.sameDevice)
                    strNames += (strNames.empty() ? "" : ",") + JsonQuote(strName);
                object.AddRaw("same_device", "[" + strNames + "]");
            }
            break;
        case PortEventKind::NotA517: object.Add("event", "not_517").Add("model", event.strModel); break;
        case PortEventKind::PortError:
            object.Add("event", "port_error").Add("message", event.strMessage).Add("held", event.bHeld);
            break;
        case PortEventKind::AlreadyFlashed: object.Add("event", "already_flashed").Add("serial", event.strSerial); break;
        case PortEventKind::UnitBegun:
            object.Add("event", "unit").Add("serial", event.strSerial).Add("version_before", event.strVersionBefore);
            break;
        case PortEventKind::Progress:
            // Block objects are the only ones -q suppresses in this view; the other events are
            // written either way.
            if (m_bQuiet)
                return;
            object.Add("event", "block").Add("serial", port.strSerial).Add("block", static_cast<long>(port.uiBlock))
                .Add("blocks", static_cast<long>(port.uiBlocks));
            break;
        case PortEventKind::UploadEnded:
            // Without a successful upload there is no verification to announce.
            if (!event.bOk)
                return;
            object.Add("event", "verifying").Add("serial", port.strSerial);
            break;
        case PortEventKind::Result:
        {
            const UnitOutcome& unit = *event.pUnit;
            // The block total is read from the port's state, as the last Progress event left it,
            // while the other fields come from the event and the unit's outcome.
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
        // The object for the whole run is written directly rather than through Print, so it has no
        // time or port; a reader can tell it by its "summary" key.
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
    // Drawing is left to Redraw, so a burst of progress events from several ports costs one
    // rewrite of the table, not one per block.
    void OnEvent(const PortState&, const PortEvent&) override { m_bDirty = true; }
    void OnInterrupt() override { m_bDirty = true; }
    // This line isn't counted in m_uiDrawnLines. It has to come before the first Redraw, where it
    // stays above the table; later it would leave the cursor one line lower than the next redraw
    // expects.
    void OnNoPortYet() override { Out("no port is available yet: waiting for ports to appear\n"); }

    // Back to the table's first line, each line rewritten and cleared to its
    // end. Every line is one line on the screen, whatever a message holds,
    // so that going up by the lines drawn reaches the first one.
    void Redraw(const std::list<PortState>& ports, bool bFinished) override
    {
        // The last call draws even when nothing changed, because the footer loses its Ctrl+C hint
        // then.
        if (!m_bDirty && !bFinished)
            return;
        m_bDirty = false;
        const unsigned uiColumns = TerminalColumns(1);
        std::string strOut;
        // The cursor rests on the line below the table, since each row ends in a line break. Two
        // ports make four lines (header, two rows, totals), so the next redraw goes up four. The
        // count is still that of the previous drawing, which keeps this right when a port has been
        // added since.
        if (m_uiDrawnLines > 0)
            strOut += "\r\x1b[" + std::to_string(m_uiDrawnLines) + "A";
        std::vector<std::string> lines{StationTableHeader(uiColumns)};
        unsigned uiOk = 0, uiFailed = 0, uiInterrupted = 0;
        for (const PortState& port : ports)
        {
            lines.push_back(StationTableRow(port, uiColumns));
            uiOk += port.uiOk;
            uiFailed += port.uiFailed;
            uiInterrupted += port.uiInterrupted;
        }
        lines.push_back(FitLine(FormatUnitTotals(uiOk, uiFailed, uiInterrupted) +
                                    (bFinished       ? ""
                                     : Interrupted() ? "; stopping at the next block"
                                                     : "; Ctrl+C to stop"),
                                uiColumns));
        // Clearing to the end of the line removes what is left of a longer earlier text, for
        // example when "unavailable" gives way to "empty".
        for (const std::string& strLine : lines)
            strOut += strLine + "\x1b[K\n";
        m_uiDrawnLines = static_cast<unsigned>(lines.size());
        // The whole table goes out in one call, so the cursor movement and the rows stay together.
        Out(strOut);
    }

    void OnEnd(const std::list<PortState>& ports, const std::vector<UnitResult>& results, bool) override
    {
        for (const PortState& port : ports)
            Out(port.strName + ": " + PortSummary(port) + "\n");
        Out(FormatRepeatSummary(results));
    }

private:
    // Starts true so that the first Redraw shows the table before any event has come.
    bool m_bDirty = true;
    unsigned m_uiDrawnLines = 0;
};

// The table's columns: the port, its state and the unit keep their places;
// the details take what is left of the line.
std::string TableColumns(const std::string& strPort, const std::string& strState, const std::string& strUnit,
                         const std::string& strDetails, unsigned uiColumns)
{
    // Pads a field to its width: "COM3" in 7 gets three spaces. A field that fills or exceeds its
    // width gets one space, so it pushes the rest to the right but never runs into the next field.
    // When the fields fit, the details start after 7 + 12 + 11 = 30 characters.
    const auto pad = [](const std::string& strField, size_t uiWidth) {
        const std::string strText = Printable(strField);
        return strText.size() < uiWidth ? strText + std::string(uiWidth - strText.size(), ' ') : strText + " ";
    };
    return FitLine(pad(strPort, 7) + pad(strState, 12) + pad(strUnit, 11) + strDetails, uiColumns);
}

} // namespace

std::string StationTableHeader(unsigned uiColumns)
{
    return TableColumns("port", "state", "unit", "details", uiColumns);
}

std::string StationTableRow(const PortState& port, unsigned uiColumns)
{
    std::string strDetails = port.strDetail;
    // The block count replaces the stored details only while flashing and once a Progress event
    // has given the total; until then the row shows the details UnitBegun cleared, not "block 0 of
    // 0".
    if (port.ePhase == PortPhase::Flashing && port.uiBlocks != 0)
        strDetails = "block " + std::to_string(port.uiBlock) + " of " + std::to_string(port.uiBlocks);
    return TableColumns(port.strName, PhaseText(port.ePhase), port.strSerial, FirstLine(strDetails), uiColumns);
}

const char* PhaseText(PortPhase ePhase)
{
    // There is no default case, so a compiler can warn when a phase is added without a text. The
    // return after the switch covers a value outside the enumeration.
    switch (ePhase)
    {
    case PortPhase::Waiting: return "waiting";
    case PortPhase::Empty: return "empty";
    case PortPhase::Flashing: return "flashing";
    case PortPhase::Verifying: return "verifying";
    case PortPhase::Done: return "done";
    case PortPhase::Failed: return "failed";
    case PortPhase::NotA517: return "not a 517";
    case PortPhase::Held: return "held";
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
        // After a result the unit is still there: done or failed until it
        // is taken off.
        if (event.bFirst)
            ePhase = PortPhase::Waiting;
        break;
    case PortEventKind::PortError:
        // The short reason is preferred for the narrow table, with the message's first line as the
        // fallback. The serial number goes because the unit on this port is no longer known.
        ePhase = event.bHeld ? PortPhase::Held : PortPhase::Unavailable;
        strSerial.clear();
        strDetail = FirstLine(event.strReason.empty() ? event.strMessage : event.strReason);
        break;
    case PortEventKind::PortWorks:
        // The port may come back under another COM name, and rows and log lines use the new one
        // from here on.
        if (!event.strPort.empty())
            strName = event.strPort;
        // Only an error phase is reset. A port that was, say, Done keeps its phase and details if
        // this event comes.
        if (ePhase == PortPhase::Held || ePhase == PortPhase::Unavailable)
        {
            ePhase = PortPhase::Waiting;
            strDetail.clear();
        }
        break;
    case PortEventKind::Empty:
        ePhase = PortPhase::Empty;
        strSerial.clear();
        strDetail.clear();
        break;
    case PortEventKind::NotA517:
        ePhase = PortPhase::NotA517;
        // The model takes the place of the serial number, so it appears in the table's unit
        // column.
        strSerial = "model " + event.strModel;
        strDetail.clear();
        break;
    case PortEventKind::AlreadyFlashed:
        // The port shows as done, but uiOk isn't raised: the unit was counted when its own result
        // came.
        ePhase = PortPhase::Done;
        strSerial = event.strSerial;
        strDetail = "flashed in this run; connect the next unit";
        break;
    case PortEventKind::UnitBegun:
        ePhase = PortPhase::Flashing;
        strSerial = event.strSerial;
        strDetail.clear();
        // Both counts go back to zero so that the row can't show the previous unit's blocks before
        // the first Progress event.
        uiBlock = uiBlocks = 0;
        unitStart = CliClock::now();
        break;
    case PortEventKind::Progress:
        // The outcome holds running totals, so they are assigned and not added up.
        uiBlock = event.outcome.m_uiBlocksAcknowledged;
        uiBlocks = event.outcome.m_uiBlocks;
        break;
    case PortEventKind::UploadEnded:
        // After a failed upload the phase stays Flashing until the Result event sets the final
        // one.
        if (event.bOk)
            ePhase = PortPhase::Verifying;
        break;
    case PortEventKind::Result:
    {
        const UnitOutcome& unit = *event.pUnit;
        if (unit.iCode == CLI_EXIT_OK)
        {
            ePhase = PortPhase::Done;
            // A unit verified without an upload also counts as ok; with version 1.2 its details
            // read "verified 1.2, not flashed again".
            strDetail = "verified " + unit.strVersionAfter + (unit.bFlashed ? "" : ", not flashed again");
            ++uiOk;
        }
        else
        {
            ePhase = PortPhase::Failed;
            // An interrupted unit shows as failed in the table but has its own counter, so the
            // totals keep it apart from real failures.
            strDetail = FirstLine(unit.record.strMessage);
            (unit.iCode == CLI_EXIT_INTERRUPTED ? uiInterrupted : uiFailed)++;
        }
        break;
    }
    case PortEventKind::Stopped:
        // Only the phase changes, so the final table still shows the port's last unit, details and
        // counts.
        ePhase = PortPhase::Stopped;
        break;
    }
}

std::unique_ptr<StationView> MakeStationView(const CliOptions& options, const FirmwareImage& image)
{
    const bool bQuiet = options.eVerbosity == CliVerbosity::Quiet;
    // The order of the tests decides. Repeat mode comes first because RepeatView handles --json
    // itself; JSON comes before the terminal test, so it is never replaced by a table. With -q a
    // terminal gets LinesView too, as TableView has no quiet form. Descriptor 1 is standard
    // output.
    if (!IsStation(options))
        return std::unique_ptr<StationView>(new RepeatView(options, image));
    if (options.bJson)
        return std::unique_ptr<StationView>(new JsonView(bQuiet));
    if (!bQuiet && IsTerminal(1))
        return std::unique_ptr<StationView>(new TableView);
    return std::unique_ptr<StationView>(new LinesView(bQuiet));
}
