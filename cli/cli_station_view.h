// What the station's unit loop tells, and the views that show it: a table
// redrawn in place on a terminal, a line per event, a JSON object per event,
// and repeat mode's own lines on one port. The loop knows nothing of how it
// is shown. Internal to 517cli.
#ifndef U517_CLI_STATION_VIEW_H
#define U517_CLI_STATION_VIEW_H

#include "cli/cli_format.h"
#include "cli/cli_output.h"
#include "device/device_worker.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

struct CliOptions;
struct FirmwareImage;
struct UnitOutcome;

enum class PortPhase
{
    Waiting,       // not looked at yet
    Empty,         // nothing answers on the fixture
    Flashing,
    Verifying,     // the upload is through; the unit restarts and is read again
    Done,          // the unit on the fixture is verified: swap it
    Failed,        // the unit on the fixture failed (or was cut short)
    NotA517,       // a device answers that is not a 517
    Held,          // another program holds the port
    Unavailable,   // the port cannot be opened otherwise (gone, no permission)
    Stopped,       // the port's loop has ended
};

const char* PhaseText(PortPhase ePhase);

enum class PortEventKind
{
    Waiting,          // for a unit: at the start (bFirst; sameDevice), or after strSerial's result (bOk)
    PortError,        // the port cannot be used (strMessage, strReason, bHeld); said once until it works again
    PortWorks,        // it works again (strPort: its COM name now)
    Empty,            // what was on the fixture has gone
    NotA517,          // a device that is no 517 (strModel) arrived
    AlreadyFlashed,   // strSerial, verified in this run, is on the fixture
    UnitBegun,        // strSerial is being flashed (strVersionBefore)
    Progress,         // the upload's outcome: blocks acknowledged
    UploadEnded,      // bOk: the device took the image and is verified now
    Result,           // *pUnit: how the unit came out
    Stopped,          // the port's loop has ended
};

struct PortEvent
{
    explicit PortEvent(PortEventKind e) : eKind(e) {}

    PortEventKind eKind;
    std::string strSerial;
    std::string strMessage;
    std::string strVersionBefore;
    std::string strPort;
    std::string strModel;
    std::string strReason;   // a port error's, short
    std::vector<std::string> sameDevice;   // other COM names of the port's device
    bool bFirst = false;
    bool bOk = false;
    bool bHeld = false;
    DeviceOutcome outcome{};
    const UnitOutcome* pUnit = nullptr;
};

// One port of the station as its views show it; guarded by the station.
struct PortState
{
    unsigned uiNumber = 0;
    std::string strName;
    PortPhase ePhase = PortPhase::Waiting;
    std::string strSerial;   // the unit's, or "model N" for a device that is no 517
    unsigned uiBlock = 0, uiBlocks = 0;
    CliClock::time_point unitStart = CliClock::now();
    std::string strDetail;   // the last result, or why the port cannot be used; one line
    unsigned uiOk = 0, uiFailed = 0, uiInterrupted = 0;

    // The state after the event.
    void Apply(const PortEvent& event);
};

// The table's header and a port's row, fitted into uiColumns without touching
// the last column: always one line, the details cut first, then the rest.
std::string StationTableHeader(unsigned uiColumns);
std::string StationTableRow(const PortState& port, unsigned uiColumns);

class StationView
{
public:
    virtual ~StationView() = default;
    // Each event, after the port's state has taken it; the station's lock
    // is held, so one view call runs at a time.
    virtual void OnEvent(const PortState& port, const PortEvent& event) = 0;
    // A few times a second, and once more at the end (bFinished).
    virtual void Redraw(const std::list<PortState>&, bool /*bFinished*/) {}
    // Ctrl+C: every port stops at its next block boundary.
    virtual void OnInterrupt() {}
    // --all-ports found no port at the start.
    virtual void OnNoPortYet() {}
    // The run has ended: the summary. bUnitInterrupted: a unit was cut short.
    virtual void OnEnd(const std::list<PortState>& ports, const std::vector<UnitResult>& results,
                       bool bUnitInterrupted) = 0;
};

// The view the options ask for: repeat mode's lines on one port (--port),
// else for a station a JSON object per event (--json), the table (a
// terminal, without -q) or a line per event.
std::unique_ptr<StationView> MakeStationView(const CliOptions& options, const FirmwareImage& image);

#endif
