#include "cli/cli_repeat.h"

#include "SerialInterface/serial_interface.h"
#include "cli/cli_operation.h"
#include "cli/cli_output.h"
#include "cli/cli_unit.h"
#include "firmware/firmware_image.h"

#include <sstream>
#include <thread>

namespace {

// A unit is looked for with a Read at this pause.
const auto kPollPause = std::chrono::milliseconds(500);

} // namespace

int RepeatUploads(const CliOptions& options, SerialInterface& serial, const FirmwareImage& image)
{
    // Only a unit that took the image and was verified is done; one that
    // failed is flashed again once it has been reconnected (or another unit
    // came in between), not while it sits on the fixture as it failed.
    VerifiedUnits verified;
    FixtureUnits fixture(verified);
    std::vector<UnitResult> results;
    int iFirstFailure = CLI_EXIT_OK;
    bool bPortReported = false;
    bool bUnitInterrupted = false;
    if (!options.bJson)
        Note("connect the first unit");
    while (!Interrupted() && (options.lCount == 0 || results.size() < static_cast<size_t>(options.lCount)))
    {
        const OperationRun read = RunOperation(serial, FirmwareImage(), OPERATION_READ_DEVICE_INFO);
        if (!read.Succeeded())
        {
            // Silence between units is expected; a port that cannot be
            // opened is worth saying once.
            const bool bPortFailed = read.ExitCode() == CLI_EXIT_PORT;
            if (bPortFailed && !bPortReported)
                ErrAbout(Utf8(serial.GetSelectedSerialPortName()), "waiting for a unit: " + read.Message());
            bPortReported = bPortReported || bPortFailed;
            fixture.Empty();
            std::this_thread::sleep_for(kPollPause);
            continue;
        }
        const std::string strSerial = DeviceSerial(read.info);
        const FixtureUnits::Look look = fixture.Found(strSerial);
        if (look != FixtureUnits::Look::New)
        {
            if (look == FixtureUnits::Look::Verified && !options.bJson)
                Note("unit " + strSerial + " was flashed in this run; connect the next unit");
            std::this_thread::sleep_for(kPollPause);
            continue;
        }
        UnitOutcome unit;
        if (!SettledBeforeFlashing(options, serial, image, read.info, unit))
        {
            if (!options.bJson)
                Note("flashing unit " + strSerial);
            unit = FlashUnit(options, serial, image, read.info);
        }
        ReportUnit(options, image, unit);
        fixture.Flashed(strSerial, unit.iCode == CLI_EXIT_OK);
        if (unit.iCode == CLI_EXIT_INTERRUPTED)
        {
            bUnitInterrupted = true;
            break;
        }
        results.push_back({strSerial, unit.iCode == CLI_EXIT_OK, unit.record.strMessage, unit.dSeconds});
        if (unit.iCode != CLI_EXIT_OK && iFirstFailure == CLI_EXIT_OK)
            iFirstFailure = unit.iCode;
        if (!options.bJson && (options.lCount == 0 || results.size() < static_cast<size_t>(options.lCount)))
            Note(unit.iCode == CLI_EXIT_OK ? std::string("connect the next unit")
                                           : "reconnect unit " + strSerial + " to try again, or connect the next unit");
    }
    if (Interrupted() && !options.bJson && !bUnitInterrupted)
        Line("interrupted");
    if (options.bJson)
        Line(JsonObject().AddRaw("summary", RepeatSummaryJson(results)).ToString());
    else
    {
        std::istringstream summary(FormatRepeatSummary(results));
        for (std::string strLine; std::getline(summary, strLine);)
            Line(strLine);
    }
    return Interrupted() ? CLI_EXIT_INTERRUPTED : iFirstFailure;
}
