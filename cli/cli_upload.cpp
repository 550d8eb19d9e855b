#include "cli/cli_commands.h"

#include "SerialInterface/serial_interface.h"
#include "cli/cli_operation.h"
#include "cli/cli_output.h"
#include "cli/cli_station.h"
#include "cli/cli_terminal.h"
#include "cli/cli_unit.h"
#include "device/operation_record.h"
#include "firmware/firmware_image.h"

namespace {

// The first Read before an upload; a failure is recorded like the upload's.
// A 517 that passed the device check is read, even when it did not give its
// version or serial number: it is flashed unless an option needs them.
bool ReadBefore(const CliOptions& options, SerialInterface& serial, const FirmwareImage& image,
                OperationRun& read, int& iCode)
{
    read = RunOperation(serial, FirmwareImage(), OPERATION_READ_DEVICE_INFO);
    if (AnsweredAsA517(read))
        return true;
    UnitOutcome unit;
    unit.record = DescribeOperation("cli", serial, read.info, &image, options.strFile);
    unit.record.strResult = read.Stopped() ? "interrupted" : "failed";
    unit.record.strMessage = read.Stopped() ? "interrupted" : read.Message();
    unit.iCode = iCode = read.ExitCode();
    AppendRecord(unit.record);
    ReportUnit(options, image, unit);
    return false;
}

bool Confirm(const CliOptions& options)
{
    if (options.bYes)
        return true;
    if (!IsTerminal(0))
    {
        Err("the confirmation needs a terminal: give --yes to upload without it");
        return false;
    }
    Out("Upload to Device? [y/N] ");
    std::string strAnswer;
    const bool bAnswered = ReadTerminalLine(strAnswer);
    if (Interrupted())
    {
        Out("\n");
        return false;
    }
    return bAnswered && (strAnswer == "y" || strAnswer == "Y" || strAnswer == "yes");
}

} // namespace

int CommandUpload(const CliOptions& options)
{
    FirmwareImage image;
    if (!LoadArchive(options, image))
        return CLI_EXIT_FIRMWARE_REFUSED;
    // The port first: a refusal is better before the question than after it.
    SerialInterface serial;
    Station station(options, image);
    if (const int iCode = options.bRepeat ? station.Prepare() : SelectPort(options, serial, true))
        return iCode;
    // The question needs the image's figures even with -q.
    if (!options.bJson && (!g_Style.bQuiet || !options.bYes))
        Line("Successfully loaded firmware image:\n" + Utf8(FormatFirmwareConfirmation(image)));
    if (!Confirm(options))
    {
        Err("upload cancelled");
        return Interrupted() ? CLI_EXIT_INTERRUPTED : CLI_EXIT_USAGE;
    }
    if (options.bRepeat)
    {
        g_Style.bStamped = !options.bJson;
        return station.Run();
    }

    // One open for the read, the upload and its verification: no other
    // program gets the line in between.
    serial.HoldOpen(true);
    OperationRun read;
    int iCode = CLI_EXIT_OK;
    if (!ReadBefore(options, serial, image, read, iCode))
        return iCode;
    UnitOutcome unit;
    UnitPrinter printer;
    if (!SettledBeforeFlashing(options, serial, image, read, unit))
        unit = FlashUnit(options, serial, image, read.info, printer);
    ReportUnit(options, image, unit);
    return unit.iCode;
}
