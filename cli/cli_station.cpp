#include "cli/cli_station.h"

#include "SerialInterface/port_watch.h"
#include "SerialInterface/serial_interface.h"
#include "cli/cli_commands.h"
#include "cli/cli_fixture.h"
#include "cli/cli_frame_log.h"
#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "cli/cli_ports.h"
#include "cli/cli_station_view.h"
#include "cli/cli_unit.h"
#include "common/com_number.h"
#include "device/operation_record.h"
#include "firmware/firmware_image.h"
#include "record/service_record.h"

#include <atomic>
#include <climits>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = CliClock;

// A fixture is looked at (a short wait for the model number) at this
// pause: often enough that a unit put on it is begun well within a second,
// seldom enough that a port waiting costs the others nothing.
const auto kLookPause = std::chrono::milliseconds(250);
// A port that cannot be taken is tried again at this pause.
const auto kPortRetryPause = std::chrono::milliseconds(500);
// The port listing (--all-ports) is probed again at this pause at most.
const auto kListingPause = std::chrono::milliseconds(1000);
// With the system's notifications the listing is probed when they say a port
// came or went, and otherwise only this seldom: a port that another program
// let go of changes no device node, so nothing tells of it.
const auto kQuietListingPause = std::chrono::seconds(10);
// The live table is redrawn at most this often.
const auto kRedrawPause = std::chrono::milliseconds(200);

// The record's message for a device that is no 517: the window's text.
const char kNotA517Text[] = "The device is not an Ulvenor 517";

std::string PortName(unsigned uiNumber)
{
    return FormatComName(uiNumber);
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

} // namespace

bool IsStation(const CliOptions& options)
{
    return !options.ports.empty() || options.bAllPorts;
}

std::unique_ptr<PortArrivals> MakeWatchingPortArrivals()
{
    return std::make_unique<WatchingPortArrivals>();
}

// A port of the station: the name it was given (taken again by that name
// whenever it is taken), and the other names that lead to its device.
struct StationPort
{
    std::string strArgument;
    unsigned uiNumber = 0;
    std::string strDevice;              // DeviceKey of the device behind it
    std::vector<std::string> sameDevice;   // further COM names of that device
};

struct Station::Impl
{
    Impl(const CliOptions& o, const FirmwareImage& i) : options(o), image(i) {}

    const CliOptions& options;
    const FirmwareImage& image;
    std::unique_ptr<StationView> view;
    std::vector<StationPort> initialPorts;
    std::unique_ptr<PortArrivals> arrivals;

    std::mutex mutex;                 // everything below, and the view
    std::list<PortState> ports;       // stable addresses: each worker keeps its own
    std::vector<UnitResult> results;  // in the order the units finished
    int iFirstFailure = CLI_EXIT_OK;
    bool bUnitInterrupted = false;
    // For --count, which counts verified units: those verified, and those
    // being flashed that may still make up the number.
    long lVerified = 0;
    long lInProgress = 0;

    VerifiedUnits verified;
    std::vector<std::thread> workers;
    std::atomic<unsigned> uiRunning{0};

    // The port's state takes the event, then the view shows it; a result
    // counts for the run.
    void Emit(PortState& port, const PortEvent& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        port.Apply(event);
        if (event.eKind == PortEventKind::Result)
            Count(port, event.strSerial, *event.pUnit);
        view->OnEvent(port, event);
    }

    // With the mutex held.
    void Count(const PortState& port, const std::string& strSerial, const UnitOutcome& unit)
    {
        if (lInProgress > 0)
            --lInProgress;
        if (unit.iCode == CLI_EXIT_OK)
            ++lVerified;
        UnitResult result{strSerial, unit.iCode == CLI_EXIT_OK, unit.record.strMessage, unit.dSeconds};
        result.bInterrupted = unit.iCode == CLI_EXIT_INTERRUPTED;
        result.strPort = port.strName;
        results.push_back(result);
        if (result.bInterrupted)
        {
            bUnitInterrupted = true;
            return;
        }
        if (unit.iCode != CLI_EXIT_OK && iFirstFailure == CLI_EXIT_OK)
            iFirstFailure = unit.iCode;
    }

    void StartWorker(const StationPort& given)
    {
        PortState* pPort;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ports.push_back(PortState());
            pPort = &ports.back();
            pPort->uiNumber = given.uiNumber;
            pPort->strName = PortName(given.uiNumber);
        }
        PortEvent waiting(PortEventKind::Waiting);
        waiting.bFirst = true;
        waiting.sameDevice = given.sameDevice;
        Emit(*pPort, waiting);
        ++uiRunning;
        const std::string strArgument = given.strArgument;
        // Repeat mode on one port says no port in its steps and trace, as a
        // single Read or upload does.
        const std::string strLabel = IsStation(options) ? pPort->strName : std::string();
        workers.emplace_back([this, pPort, strArgument, strLabel] {
            PortLabelScope label(strLabel);
            Serve(*pPort, strArgument);
            --uiRunning;
        });
    }

    bool Ended()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return Interrupted() || (options.lCount > 0 && lVerified >= options.lCount);
    }

    // A unit may begin: false when the units verified and those being
    // flashed make up --count already.
    bool ClaimUnit()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (Interrupted() || (options.lCount > 0 && lVerified + lInProgress >= options.lCount))
            return false;
        ++lInProgress;
        return true;
    }

    void Pause(Clock::duration duration)
    {
        const Clock::time_point until = Clock::now() + duration;
        while (Clock::now() < until && !Ended())
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }

    // One port's unit loop: hold the port, look for a unit now and then,
    // read it, flash and verify it, record it, wait for the next.
    void Serve(PortState& port, const std::string& strArgument)
    {
        FixturePort fixturePort(strArgument);
        FixtureUnits fixture(verified);
        std::string strReported;   // the port error said last, until the port works again
        while (!Ended())
        {
            // A port that cannot be taken (another program holds it, the
            // adapter is gone) is said once until it works again, or until
            // the reason changes.
            FixturePort::TakeFailure failure;
            if (!fixturePort.Take(failure))
            {
                fixture.Empty();
                if (failure.strMessage != strReported)
                {
                    PortEvent error(PortEventKind::PortError);
                    error.strMessage = failure.strMessage;
                    error.strReason = failure.strReason;
                    error.bHeld = failure.bHeld;
                    Emit(port, error);
                }
                strReported = failure.strMessage;
                Pause(kPortRetryPause);
                continue;
            }
            if (!strReported.empty())
            {
                PortEvent works(PortEventKind::PortWorks);
                works.strPort = PortName(fixturePort.Number());
                Emit(port, works);
            }
            strReported.clear();
            if (LookAndServe(port, fixturePort, fixture))
                continue;   // on to the next look at once
            Pause(kLookPause);
        }
        fixturePort.LetGo();
        Emit(port, PortEvent(PortEventKind::Stopped));
    }

    // One look at the fixture and what follows from it. True when the next
    // look is due at once.
    bool LookAndServe(PortState& port, FixturePort& fixturePort, FixtureUnits& fixture)
    {
        SerialInterface& serial = fixturePort.Serial();
        uint16_t usModel = 0;
        const FixturePort::Presence presence = fixturePort.Look(usModel);
        if (presence != FixturePort::Presence::Answered)
        {
            // Said when what was there has gone, and at the first look (only
            // this port's worker changes its state).
            if (fixture.Empty() || port.ePhase == PortPhase::Waiting)
                Emit(port, PortEvent(PortEventKind::Empty));
            if (presence == FixturePort::Presence::PortFailed)
                fixturePort.LetGo();
            return presence == FixturePort::Presence::PortFailed;
        }
        if (fixture.StillThere(usModel))
            return false;
        // Something arrived: read it as a Read does, with its time-outs.
        BeginUnitSteps();
        const OperationRun read =
            usModel == DEVICE_MODEL_517 ? RunOperation(serial, FirmwareImage(), OPERATION_READ_DEVICE_INFO) : OperationRun();
        if (usModel != DEVICE_MODEL_517 || read.Outcome().m_eKind == DeviceOutcomeKind::NotA517)
        {
            const uint16_t usOther = usModel != DEVICE_MODEL_517 ? usModel : read.info.m_usModelNumber;
            if (fixture.FoundOther(usOther))
                NotA517(port, serial, usOther);
            return false;
        }
        if (read.ExitCode() == CLI_EXIT_PORT)
        {
            fixture.Empty();
            fixturePort.LetGo();
            return true;
        }
        if (!AnsweredAsA517(read))
        {
            // Gone again before it was read, or the run is stopping.
            if (fixture.Empty())
                Emit(port, PortEvent(PortEventKind::Empty));
            return false;
        }
        // A unit without a serial number (or one that did not give it) is
        // not told apart from the next: the look decides, one upload per
        // arrival.
        const std::string strSerial = DeviceSerial(read.info);
        const FixtureUnits::Look look = fixture.Found(strSerial);
        if (look == FixtureUnits::Look::New)
        {
            if (!ClaimUnit())
            {
                // Read again at the next look: the unit's turn comes if one
                // being flashed fails.
                fixture.Empty();
                return false;
            }
            FlashOne(port, serial, read, strSerial, fixture);
            // Taking a unit off the fixture takes longer than the pause:
            // nothing is missed by not looking again at once.
        }
        else if (look == FixtureUnits::Look::Verified)
        {
            PortEvent already(PortEventKind::AlreadyFlashed);
            already.strSerial = strSerial;
            Emit(port, already);
        }
        return false;
    }

    // A device that is no 517 arrived: said and recorded once.
    void NotA517(PortState& port, SerialInterface& serial, uint16_t usModel)
    {
        DeviceInfo info;
        ClearDeviceInfo(info);
        info.m_usModelNumber = usModel;
        info.m_bModelNumberValid = true;
        ServiceRecord record = DescribeOperation("cli", serial, info, &image, options.strFile);
        record.strResult = "failed";
        record.strMessage = kNotA517Text;
        AppendRecord(record);
        PortEvent other(PortEventKind::NotA517);
        other.strModel = std::to_string(usModel);
        Emit(port, other);
    }

    // Shows the upload of one unit as events of its port: each block once.
    class UploadEvents : public UnitObserver
    {
    public:
        UploadEvents(Impl& station, PortState& port) : m_Station(station), m_Port(port) {}
        void OnProgress(const DeviceOutcome& outcome) override
        {
            if (outcome.m_uiBlocks == 0 || outcome.m_uiBlocksAcknowledged == m_uiShown)
                return;
            m_uiShown = outcome.m_uiBlocksAcknowledged;
            PortEvent progress(PortEventKind::Progress);
            progress.outcome = outcome;
            m_Station.Emit(m_Port, progress);
        }
        void OnUploadEnded(bool bTaken) override
        {
            PortEvent ended(PortEventKind::UploadEnded);
            ended.bOk = bTaken;
            m_Station.Emit(m_Port, ended);
        }

    private:
        Impl& m_Station;
        PortState& m_Port;
        unsigned m_uiShown = UINT_MAX;
    };

    void FlashOne(PortState& port, SerialInterface& serial, const OperationRun& read, const std::string& strSerial,
                  FixtureUnits& fixture)
    {
        PortEvent begun(PortEventKind::UnitBegun);
        begun.strSerial = strSerial;
        begun.strVersionBefore = Utf8(FormatDeviceVersion(read.info));
        Emit(port, begun);

        UnitOutcome unit;
        UploadEvents events(*this, port);
        if (!SettledBeforeFlashing(options, serial, image, read, unit))
            unit = FlashUnit(options, serial, image, read.info, events);
        fixture.Flashed(strSerial, unit.iCode == CLI_EXIT_OK);

        PortEvent result(PortEventKind::Result);
        result.strSerial = strSerial;
        result.pUnit = &unit;
        Emit(port, result);
        if (unit.iCode == CLI_EXIT_INTERRUPTED || Ended())
            return;
        PortEvent waiting(PortEventKind::Waiting);
        waiting.strSerial = strSerial;
        waiting.bOk = unit.iCode == CLI_EXIT_OK;
        Emit(port, waiting);
    }

    // Whether a port that appeared is one of the station's under another
    // name; if not it is the station's from now on.
    bool IsServed(const StationPort& port, std::set<std::string>& devices)
    {
        return !port.strDevice.empty() && !devices.insert(port.strDevice).second;
    }

    int Run()
    {
        std::set<unsigned> served;
        std::set<std::string> devices;
        for (const StationPort& port : initialPorts)
        {
            served.insert(port.uiNumber);
            devices.insert(port.strDevice);
            StartWorker(port);
        }
        if (initialPorts.empty())
        {
            std::lock_guard<std::mutex> lock(mutex);
            view->OnNoPortYet();
        }
        Clock::time_point nextListing = Clock::now() + kListingPause;
        Clock::time_point nextRedraw = Clock::now();
        bool bInterruptSeen = false;
        while (uiRunning > 0 || (options.bAllPorts && !Ended()))
        {
            if (Interrupted() && !bInterruptSeen)
            {
                bInterruptSeen = true;
                std::lock_guard<std::mutex> lock(mutex);
                view->OnInterrupt();
            }
            if (Clock::now() >= nextRedraw)
            {
                std::lock_guard<std::mutex> lock(mutex);
                view->Redraw(ports, false);
                nextRedraw = Clock::now() + kRedrawPause;
            }
            if (options.bAllPorts && !Ended() && Clock::now() >= nextListing && arrivals->MayHaveChanged())
            {
                // Ports that appeared since the last look join the station,
                // unless they lead to a device it drives already (which is
                // then not probed again).
                const PortMap map = PortMap::Load();
                for (unsigned uiNumber : arrivals->AvailablePorts(served))
                {
                    served.insert(uiNumber);
                    const StationPort port = ListedPort(uiNumber, map);
                    if (!IsServed(port, devices))
                        StartWorker(port);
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
        view->Redraw(ports, true);
        view->OnEnd(ports, results, bUnitInterrupted);
        // A unit cut short needs the operator; otherwise the units decide,
        // and Ctrl+C between units is how a shift ends.
        return bUnitInterrupted ? CLI_EXIT_INTERRUPTED : iFirstFailure;
    }

    static StationPort ListedPort(unsigned uiNumber, const PortMap& map)
    {
        StationPort port;
        port.strArgument = PortName(uiNumber);
        port.uiNumber = uiNumber;
        port.strDevice = DeviceKey(Utf8(map.DeviceForNumber(uiNumber)));
        return port;
    }

    // Ports given or listed; names that lead to a device named before are
    // that port under another name.
    void AddInitialPort(const StationPort& port)
    {
        for (StationPort& known : initialPorts)
        {
            if (!port.strDevice.empty() && port.strDevice == known.strDevice)
            {
                known.sameDevice.push_back(PortName(port.uiNumber));
                return;
            }
        }
        initialPorts.push_back(port);
    }
};

Station::Station(const CliOptions& options, const FirmwareImage& image) : m_pImpl(new Impl(options, image)) {}

Station::~Station() = default;

int Station::Prepare()
{
    Impl& impl = *m_pImpl;
    const CliOptions& options = impl.options;
    impl.view = MakeStationView(options, impl.image);
    const PortMap map = PortMap::Load();
    if (!IsStation(options))
    {
        // Repeat mode: a station of the one port an upload takes.
        SerialInterface serial;
        if (const int iCode = SelectPort(options, serial, true))
            return iCode;
        StationPort port = Impl::ListedPort(SerialPortPathToNumber(serial.GetSelectedSerialPortPath()), map);
        if (!options.strPort.empty())
            port.strArgument = Utf8(options.strPort);
        impl.initialPorts.push_back(port);
        return CLI_EXIT_OK;
    }
    std::map<unsigned, std::string> given;
    for (const wxString& strArgument : options.ports)
    {
        const std::string strPort = Utf8(strArgument);
        const PortArgument resolved = ResolvePortArgument(strPort, map);
        const unsigned uiNumber = resolved.uiNumber;
        if (uiNumber == 0)
        {
            Err(resolved.strError);
            return PortArgumentExitCode(resolved);
        }
        const auto inserted = given.emplace(uiNumber, strPort);
        if (!inserted.second)
        {
            ErrAbout(strPort, "the same port as " + inserted.first->second + " in --ports; each port once");
            return CLI_EXIT_USAGE;
        }
        StationPort port = Impl::ListedPort(uiNumber, map);
        port.strArgument = strPort;
        impl.AddInitialPort(port);
    }
    if (options.bAllPorts)
    {
        impl.arrivals = MakeWatchingPortArrivals();
        for (unsigned uiNumber : impl.arrivals->AvailablePorts({}))
            impl.AddInitialPort(Impl::ListedPort(uiNumber, map));
    }
    return CLI_EXIT_OK;
}

int Station::Run()
{
    return m_pImpl->Run();
}
