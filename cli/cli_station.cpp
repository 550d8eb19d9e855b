#include "cli/cli_station.h"

#include "SerialInterface/port_watch.h"
#include "SerialInterface/serial_interface.h"
#include "cli/cli_format.h"
#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "cli/cli_ports.h"
#include "cli/cli_terminal.h"
#include "cli/cli_unit.h"
#include "common/com_number.h"
#include "device/operation_record.h"
#include "firmware/firmware_image.h"
#include "record/service_record.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = CliClock;

// A unit is looked for with a Read at this pause: often enough that a unit
// put on the fixture is noticed at once, seldom enough that a port waiting
// costs the others nothing.
const auto kUnitPollPause = std::chrono::milliseconds(500);
// The port listing (--all-ports) is probed again at this pause at most.
const auto kListingPause = std::chrono::milliseconds(1000);
// With the system's notifications the listing is probed when they say a port
// came or went, and otherwise only this seldom: a port that another program
// let go of changes no device node, so nothing tells of it.
const auto kQuietListingPause = std::chrono::seconds(10);
// The live table is redrawn at most this often.
const auto kRedrawPause = std::chrono::milliseconds(200);

std::string PortName(unsigned uiNumber)
{
    return "COM" + std::to_string(uiNumber);
}

class PollingPortArrivals : public PortArrivals
{
public:
    std::vector<unsigned> AvailablePorts(const std::set<unsigned>& served) override
    {
        SerialInterface serial;
        serial.EnumerateSerialPorts(false, served);
        std::vector<unsigned> numbers;
        for (unsigned i = 0; i < serial.GetNumberOfAvailableSerialPorts(); ++i)
            numbers.push_back(ParseComName(Utf8(serial.GetSerialPortName(i))));
        return numbers;
    }
    void WaitForChange(std::chrono::milliseconds upTo) override
    {
        // Nothing tells this one about a change: the caller looks again.
        const Clock::time_point until = Clock::now() + upTo;
        while (!Interrupted() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool MayHaveChanged() override { return true; }
};

// Probes the listing only when the port watcher saw adapters or links come
// or go (or the ports file change), so ports that are not the station's are
// not opened every second; without notifications it polls like the above.
class WatchingPortArrivals : public PollingPortArrivals
{
public:
    WatchingPortArrivals() : m_bWatching(m_Watcher.Start()) {}
    bool MayHaveChanged() override
    {
        if (!m_bWatching)
            return true;
        const Clock::time_point now = Clock::now();
        if (!m_bChanged.exchange(false) && now - m_LastLook < kQuietListingPause)
            return false;
        m_LastLook = now;
        return true;
    }

private:
    std::atomic<bool> m_bChanged{true};
    Clock::time_point m_LastLook = Clock::now();
    PortWatcher m_Watcher{[this] { m_bChanged = true; }};   // after the flag it sets: stopped before it goes
    bool m_bWatching;
};

enum class PortPhase
{
    Waiting,       // no unit, or one that is done
    Flashing,
    Verifying,     // the upload is through; the unit restarts and is read again
    Unavailable,   // the port cannot be opened (in use, gone)
    Stopped,       // the worker has ended
};

const char* PhaseText(PortPhase ePhase)
{
    switch (ePhase)
    {
    case PortPhase::Waiting: return "waiting";
    case PortPhase::Flashing: return "flashing";
    case PortPhase::Verifying: return "verifying";
    case PortPhase::Unavailable: return "unavailable";
    case PortPhase::Stopped: return "stopped";
    }
    return "";
}

// One port of the station as the table shows it; guarded by the station's
// mutex.
struct PortState
{
    unsigned uiNumber = 0;
    std::string strName;
    PortPhase ePhase = PortPhase::Waiting;
    std::string strSerial;
    unsigned uiBlock = 0, uiBlocks = 0;
    std::string strLast;   // the last result, or why the port is unavailable
    unsigned uiOk = 0, uiFailed = 0, uiInterrupted = 0;
};

} // namespace

bool IsStation(const CliOptions& options)
{
    return !options.ports.empty() || options.bAllPorts;
}

std::unique_ptr<PortArrivals> MakeWatchingPortArrivals()
{
    return std::make_unique<WatchingPortArrivals>();
}

struct Station::Impl
{
    Impl(const CliOptions& o, const FirmwareImage& i) : options(o), image(i) {}

    enum class Style { Table, Json, Lines };

    const CliOptions& options;
    const FirmwareImage& image;
    Style eStyle = Style::Lines;
    bool bQuiet = false;
    std::vector<unsigned> initialPorts;
    std::unique_ptr<PortArrivals> arrivals;

    std::mutex mutex;                 // everything below, and the output
    std::list<PortState> ports;       // stable addresses: each worker keeps its own
    std::vector<UnitResult> results;  // in the order the units finished
    int iFirstFailure = CLI_EXIT_OK;
    long lStarted = 0;                // units begun, for --count
    bool bDirty = true;
    bool bFinished = false;
    unsigned uiDrawnLines = 0;

    VerifiedUnits verified;
    std::vector<std::thread> workers;
    std::atomic<unsigned> uiRunning{0};

    // --- output (with the mutex held) ---

    // An event of one port: a JSON object, or in Lines style a line after
    // the time and the port (bNote: one that -q leaves out).
    void Event(const PortState& port, JsonObject object, const std::string& strLine, bool bNote)
    {
        bDirty = true;
        if (eStyle == Style::Json)
        {
            // The time and the port first, then the event's own fields.
            std::string strLine = JsonObject().Add("time", IsoTimeWithOffset(std::time(nullptr)))
                                      .Add("port", port.strName).ToString();
            const std::string strFields = object.ToString();
            if (strFields.size() > 2)
                strLine = strLine.substr(0, strLine.size() - 1) + "," + strFields.substr(1);
            Out(strLine + "\n");
        }
        else if (eStyle == Style::Lines && !(bNote && bQuiet) && !strLine.empty())
            Out(LocalTimeStamp() + port.strName + ": " + strLine + "\n");
    }

    std::string TableLine(const PortState& port) const
    {
        std::string strProgress;
        if (port.ePhase == PortPhase::Flashing && port.uiBlocks != 0)
            strProgress = "block " + std::to_string(port.uiBlock) + " of " + std::to_string(port.uiBlocks);
        char szLine[256];
        std::snprintf(szLine, sizeof szLine, "%-7s%-12s%-11s%-20s", port.strName.c_str(), PhaseText(port.ePhase),
                      port.strSerial.c_str(), strProgress.c_str());
        return szLine + port.strLast;
    }

    // Redraws the table in place: back to its first line, each line
    // rewritten and cleared to its end. Each is cut to the terminal's width
    // less one column, so that no line wraps and the count stays right.
    void Redraw()
    {
        if (eStyle != Style::Table || !bDirty)
            return;
        bDirty = false;
        const unsigned uiColumns = TerminalColumns(1);
        const size_t uiWidth = uiColumns > 1 ? uiColumns - 1 : 1;
        std::string strOut;
        if (uiDrawnLines > 0)
            strOut += "\r\x1b[" + std::to_string(uiDrawnLines) + "A";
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
        uiDrawnLines = static_cast<unsigned>(lines.size());
        Out(strOut);
    }

    // --- the run ---

    void StartWorker(unsigned uiNumber)
    {
        PortState* pPort;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ports.push_back(PortState());
            pPort = &ports.back();
            pPort->uiNumber = uiNumber;
            pPort->strName = PortName(uiNumber);
            Event(*pPort, JsonObject().Add("event", "waiting"), "waiting for a unit", true);
        }
        ++uiRunning;
        workers.emplace_back([this, pPort] {
            Serve(*pPort);
            --uiRunning;
        });
    }

    bool Ended()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return Interrupted() || (options.lCount > 0 && lStarted >= options.lCount);
    }

    // A unit may begin: false when --count units have begun already.
    bool ClaimUnit()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (Interrupted() || (options.lCount > 0 && lStarted >= options.lCount))
            return false;
        ++lStarted;
        return true;
    }

    void Pause(Clock::duration duration)
    {
        const Clock::time_point until = Clock::now() + duration;
        while (Clock::now() < until && !Ended())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // The port opened again after it could not be: its line stops saying why.
    void PortWorks(PortState& port)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (port.ePhase != PortPhase::Unavailable)
            return;
        port.ePhase = PortPhase::Waiting;
        port.strLast.clear();
        bDirty = true;
    }

    void Serve(PortState& port)
    {
        SerialInterface serial;
        serial.SelectSerialPortPath(SerialPortNumberToPath(port.uiNumber));
        FixtureUnits fixture(verified);
        bool bPortReported = false;
        while (!Ended())
        {
            const OperationRun read = RunOperation(serial, FirmwareImage(), OPERATION_READ_DEVICE_INFO);
            if (!read.Succeeded())
            {
                fixture.Empty();
                // Silence between units is expected; a port that cannot be
                // opened (another program holds it, the adapter is gone) is
                // said once until it works again.
                const bool bPortFailed = read.ExitCode() == CLI_EXIT_PORT;
                if (bPortFailed && !bPortReported)
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    port.ePhase = PortPhase::Unavailable;
                    port.strSerial.clear();
                    port.strLast = read.Message();
                    Event(port, JsonObject().Add("event", "port_error").Add("message", read.Message()),
                          "waiting for a unit: " + read.Message(), false);
                }
                else if (!bPortFailed)
                    PortWorks(port);
                bPortReported = bPortFailed;
            }
            else
            {
                bPortReported = false;
                PortWorks(port);
                const std::string strSerial = DeviceSerial(read.info);
                const FixtureUnits::Look look = fixture.Found(strSerial);
                if (look == FixtureUnits::Look::New)
                {
                    if (!ClaimUnit())
                        break;
                    FlashOne(port, serial, read.info, strSerial, fixture);
                    if (Interrupted())
                        break;
                    // Taking a unit off the fixture takes longer than the
                    // pause: nothing is missed by not asking again at once.
                }
                if (look == FixtureUnits::Look::Verified)
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    port.ePhase = PortPhase::Waiting;
                    port.strSerial = strSerial;
                    Event(port, JsonObject().Add("event", "already_flashed").Add("serial", strSerial),
                          "unit " + strSerial + " was flashed in this run; connect the next unit", true);
                }
            }
            Pause(kUnitPollPause);
        }
        std::lock_guard<std::mutex> lock(mutex);
        port.ePhase = PortPhase::Stopped;
        bDirty = true;
    }

    void FlashOne(PortState& port, SerialInterface& serial, const DeviceInfo& before, const std::string& strSerial,
                  FixtureUnits& fixture)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            port.ePhase = PortPhase::Flashing;
            port.strSerial = strSerial;
            port.uiBlock = port.uiBlocks = 0;
            Event(port, JsonObject().Add("event", "unit").Add("serial", strSerial)
                            .Add("version_before", Utf8(FormatDeviceVersion(before))),
                  "flashing unit " + strSerial, true);
        }
        unsigned uiShown = UINT32_MAX;
        const Clock::time_point start = Clock::now();
        const ProgressFunction onProgress = [&](const DeviceOutcome& outcome) {
            if (outcome.m_uiBlocks == 0 || outcome.m_uiBlocksAcknowledged == uiShown)
                return;
            uiShown = outcome.m_uiBlocksAcknowledged;
            std::lock_guard<std::mutex> lock(mutex);
            port.uiBlock = outcome.m_uiBlocksAcknowledged;
            port.uiBlocks = outcome.m_uiBlocks;
            bDirty = true;
            if (eStyle == Style::Json && !bQuiet)
                Event(port, JsonObject().Add("event", "block").Add("serial", strSerial)
                                .Add("block", static_cast<long>(port.uiBlock))
                                .Add("blocks", static_cast<long>(port.uiBlocks)),
                      "", true);
            else if (eStyle == Style::Lines && IsProgressLinePoint(port.uiBlock, port.uiBlocks))
            {
                UploadProgress progress;
                progress.uiDone = port.uiBlock;
                progress.uiBlocks = port.uiBlocks;
                progress.dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
                Event(port, JsonObject(), FormatProgressLine(progress), true);
            }
            if (port.uiBlock == port.uiBlocks)
            {
                port.ePhase = PortPhase::Verifying;
                Event(port, JsonObject().Add("event", "verifying").Add("serial", strSerial),
                      "verifying unit " + strSerial, true);
            }
        };

        UnitOutcome unit;
        if (!SettledBeforeFlashing(options, serial, image, before, unit))
            unit = FlashUnit(options, serial, image, before, &onProgress);
        fixture.Flashed(strSerial, unit.iCode == CLI_EXIT_OK);

        std::lock_guard<std::mutex> lock(mutex);
        const bool bOk = unit.iCode == CLI_EXIT_OK;
        const std::string& strResult = unit.record.strResult;
        port.ePhase = PortPhase::Waiting;
        port.strLast = bOk ? strResult + " " + unit.strVersionAfter : strResult + ": " + unit.record.strMessage;
        JsonObject object;
        object.Add("event", "result").Add("serial", strSerial).Add("model", unit.record.strModel)
            .Add("version_before", unit.record.strVersionBefore).Add("version_after", unit.strVersionAfter)
            .Add("blocks", static_cast<long>(port.uiBlocks)).Add("result", strResult)
            .Add("message", unit.record.strMessage).Add("exit_code", static_cast<long>(unit.iCode))
            .Add("seconds", unit.dSeconds);
        std::string strLine;
        if (bOk)
            strLine = "Verified: device " + strSerial + " reports " + unit.strVersionAfter +
                      (unit.bFlashed ? "" : " (already current, not flashed again)");
        else
            strLine = strSerial + " " + strResult + ": " + unit.record.strMessage;
        if (unit.iCode == CLI_EXIT_INTERRUPTED)
        {
            ++port.uiInterrupted;
            Event(port, object, strLine, false);
            return;
        }
        Event(port, object, strLine, false);
        bOk ? ++port.uiOk : ++port.uiFailed;
        results.push_back({strSerial, bOk, unit.record.strMessage, unit.dSeconds});
        if (!bOk && iFirstFailure == CLI_EXIT_OK)
            iFirstFailure = unit.iCode;
        if (!Interrupted() && (options.lCount == 0 || lStarted < options.lCount))
            Event(port, JsonObject().Add("event", "waiting"),
                  bOk ? std::string("connect the next unit")
                      : "reconnect unit " + strSerial + " to try again, or connect the next unit",
                  true);
    }

    int Run()
    {
        for (unsigned uiNumber : initialPorts)
            StartWorker(uiNumber);
        if (initialPorts.empty() && eStyle != Style::Json && !bQuiet)
        {
            std::lock_guard<std::mutex> lock(mutex);
            Out((eStyle == Style::Lines ? LocalTimeStamp() : std::string()) +
                  "no port is available yet: waiting for ports to appear\n");
        }
        std::set<unsigned> served(initialPorts.begin(), initialPorts.end());
        Clock::time_point nextListing = Clock::now() + kListingPause;
        Clock::time_point nextRedraw = Clock::now();
        bool bInterruptSeen = false;
        while (uiRunning > 0 || (options.bAllPorts && !Ended()))
        {
            if (Interrupted() && !bInterruptSeen)
            {
                bInterruptSeen = true;
                std::lock_guard<std::mutex> lock(mutex);
                bDirty = true;
                if (eStyle == Style::Lines)
                    Out(LocalTimeStamp() + "interrupted: every port stops at the next block boundary\n");
            }
            if (Clock::now() >= nextRedraw)
            {
                std::lock_guard<std::mutex> lock(mutex);
                Redraw();
                nextRedraw = Clock::now() + kRedrawPause;
            }
            if (options.bAllPorts && !Ended() && Clock::now() >= nextListing && arrivals->MayHaveChanged())
            {
                // Ports that appeared since the last look join the station.
                for (unsigned uiNumber : arrivals->AvailablePorts(served))
                {
                    if (served.insert(uiNumber).second)
                        StartWorker(uiNumber);
                }
                nextListing = Clock::now() + kListingPause;
            }
            if (options.bAllPorts)
                arrivals->WaitForChange(std::chrono::milliseconds(50));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (std::thread& worker : workers)
            worker.join();

        std::lock_guard<std::mutex> lock(mutex);
        bDirty = bFinished = true;
        Redraw();
        Summarise();
        return Interrupted() ? CLI_EXIT_INTERRUPTED : iFirstFailure;
    }

    void Summarise()
    {
        if (eStyle == Style::Lines && Interrupted())
            Out(LocalTimeStamp() + "interrupted\n");
        for (const PortState& port : ports)
        {
            std::string strLine = "units flashed: " + std::to_string(port.uiOk) +
                                  ", failed: " + std::to_string(port.uiFailed);
            if (port.uiInterrupted)
                strLine += ", interrupted: " + std::to_string(port.uiInterrupted);
            if (eStyle == Style::Json)
                Event(port, JsonObject().Add("event", "summary").Add("ok", static_cast<long>(port.uiOk))
                                .Add("failed", static_cast<long>(port.uiFailed))
                                .Add("interrupted", static_cast<long>(port.uiInterrupted)),
                      "", false);
            else
                Out((eStyle == Style::Lines ? LocalTimeStamp() : std::string()) + port.strName + ": " + strLine + "\n");
        }
        if (eStyle == Style::Json)
        {
            Out(JsonObject().AddRaw("summary", RepeatSummaryJson(results)).ToString() + "\n");
            return;
        }
        const std::string strSummary = FormatRepeatSummary(results);
        size_t uiStart = 0;
        while (uiStart < strSummary.size())
        {
            size_t uiEnd = strSummary.find('\n', uiStart);
            if (uiEnd == std::string::npos)
                uiEnd = strSummary.size();
            Out((eStyle == Style::Lines ? LocalTimeStamp() : std::string()) + strSummary.substr(uiStart, uiEnd - uiStart) +
                  "\n");
            uiStart = uiEnd + 1;
        }
    }
};

Station::Station(const CliOptions& options, const FirmwareImage& image) : m_pImpl(new Impl(options, image)) {}

Station::~Station() = default;

int Station::Prepare()
{
    Impl& impl = *m_pImpl;
    const CliOptions& options = impl.options;
    const PortMap map = PortMap::Load();
    std::map<unsigned, std::string> given;
    for (const wxString& strArgument : options.ports)
    {
        std::string strError;
        const std::string strPort = Utf8(strArgument);
        const unsigned uiNumber = ResolvePortArgument(strPort, map, strError);
        if (uiNumber == 0)
        {
            Err(strError);
            // As for --port: a path or adapter that is not there is a port
            // problem, a misspelt COM name a usage error.
            return strPort[0] == '/' || strPort.compare(0, 4, "usb:") == 0 ? CLI_EXIT_PORT : CLI_EXIT_USAGE;
        }
        const auto inserted = given.emplace(uiNumber, strPort);
        if (!inserted.second)
        {
            ErrAbout(strPort, "the same port as " + inserted.first->second + " in --ports; each port once");
            return CLI_EXIT_USAGE;
        }
        impl.initialPorts.push_back(uiNumber);
    }
    if (options.bAllPorts)
    {
        impl.arrivals = MakeWatchingPortArrivals();
        impl.initialPorts = impl.arrivals->AvailablePorts({});
    }
    impl.bQuiet = options.eVerbosity == CliVerbosity::Quiet;
    impl.eStyle = options.bJson                                      ? Impl::Style::Json
                  : !impl.bQuiet && IsTerminal(1) ? Impl::Style::Table
                                                                     : Impl::Style::Lines;
    return CLI_EXIT_OK;
}

int Station::Run()
{
    return m_pImpl->Run();
}
