// The production station: 517cli flashing unit after unit on one or more
// ports, one worker per port. Each port is held for the whole run and looked
// at for a unit (a model-number request with a short wait, a few times a
// second); a unit that answers is read, flashed, verified and recorded, and
// the port waits for the next. Repeat
// mode (--repeat with one --port) is a station of one port; its views
// (cli_station_view.h) show the events as repeat mode's lines, a table, a
// line or a JSON object per event.
#ifndef U517_CLI_STATION_H
#define U517_CLI_STATION_H

#include <chrono>
#include <memory>
#include <set>
#include <vector>

struct CliOptions;
struct FirmwareImage;

// Whether an upload's options ask for the station (--ports, --all-ports).
bool IsStation(const CliOptions& options);

// Where the station learns about ports that appear with --all-ports. This
// one looks at the port listing at a low rate; a watcher of the system's
// device notifications can take its place.
class PortArrivals
{
public:
    virtual ~PortArrivals() = default;
    // The COM numbers that can be opened now, of those not in served (the
    // ports the station drives, which are left alone). A port that another
    // program holds is not among them.
    virtual std::vector<unsigned> AvailablePorts(const std::set<unsigned>& served) = 0;
    // Returns after upTo, or earlier when the ports may have changed.
    virtual void WaitForChange(std::chrono::milliseconds upTo) = 0;
    // Whether the listing is worth probing again: false while nothing has
    // told of a change (each probe opens every port that is not the station's).
    virtual bool MayHaveChanged() = 0;
};

// Probes the listing when the system's port notifications (PortWatcher) tell of a
// change, and seldom otherwise; polls when there are no notifications.
std::unique_ptr<PortArrivals> MakeWatchingPortArrivals();

class Station
{
public:
    Station(const CliOptions& options, const FirmwareImage& image);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Resolves the ports (--ports, --all-ports, or repeat mode's one port)
    // before the confirmation; an exit code other than 0 (after the message)
    // when they cannot be used.
    int Prepare();
    // Runs until --count units were flashed or an interrupt, then prints the
    // summary per port. Returns 130 when an interrupt cut a unit short,
    // else the exit code of the first unit that failed, or 0 when none did
    // (an interrupt between units is how a shift ends).
    int Run();

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

#endif
