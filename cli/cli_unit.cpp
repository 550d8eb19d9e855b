/*
 * Takes one unit from the identity a Read gave to a recorded, printable result.
 * SettledBeforeFlashing decides from that identity alone; when it answers false, the caller goes
 * on to FlashUnit, which uploads, reads the restarted device until it answers, and judges its
 * serial number and version. Both fill a UnitOutcome and append its record themselves, so a caller
 * must not append it again. ReportUnit and the text functions turn the finished outcome into
 * output. The ports of a station may run this at the same time; the record file they share is
 * guarded by a mutex in AppendRecord.
 */
#include "cli/cli_unit.h"

#include "cli/cli_commands.h"
#include "cli/cli_operation.h"
#include "cli/cli_output.h"
#include "cli/cli_progress.h"
#include "SerialInterface/serial_interface.h"
#include "device/operation_record.h"
#include "firmware/firmware_image.h"

#include <mutex>
#include <thread>

namespace {

// Used twice: noted by UnitPrinter once the device took the image, and recorded as the message of
// a unit whose version was then verified.
const char kUploadedText[] = "Successfully Uploaded Firmware Image.";
// How long the device may take to answer again after an upload (it restarts).
const auto kVerifyPeriod = std::chrono::seconds(10);
// The pause between two Reads. The deadline is looked at after a Read, so one Read is made in any
// case and the last may end later than kVerifyPeriod.
const auto kVerifyPause = std::chrono::milliseconds(500);

// The image keeps the major version in the low byte and the minor in the high one: m_usVersion
// 0x0301 matches a device with major 1 and minor 3, provided its build equals the image's
// revision.
bool DeviceHasImageVersion(const DeviceInfo& info, const FirmwareImage& image)
{
    const unsigned uiMajor = image.m_usVersion & 0xFFu, uiMinor = image.m_usVersion >> 8u;
    return info.m_ucVersionMajor == uiMajor && info.m_ucVersionMinor == uiMinor &&
           info.m_ucVersionBuild == image.m_ucRevision;
}

std::string SerialText(const std::string& strSerial)
{
    return strSerial.empty() ? std::string("no serial number") : "serial number " + strSerial;
}

} // namespace

void AppendRecord(const ServiceRecord& record)
{
    // The ports of a station finish units at the same time; one line at a
    // time, and the first one writes the header alone.
    static std::mutex recordMutex;
    // Held until the function returns, so the warning of a failed append is written under it too.
    std::lock_guard<std::mutex> lock(recordMutex);
    std::string strError;
    if (!AppendServiceRecord(ServiceRecordPath(), record, strError))
        Err("warning: the service record was not written: " + strError);
}

// A unit without a serial number is refused as "unknown" when one is expected, since an empty text
// differs from the expected one. The comparison is exact, case included.
std::string UnexpectedUnit(const CliOptions& options, const DeviceInfo& info)
{
    const std::string strExpected = Utf8(options.strExpectSerial);
    const std::string strSerial = DeviceSerial(info);
    if (strExpected.empty() || strSerial == strExpected)
        return std::string();
    return "not the expected unit: serial number " + (strSerial.empty() ? "unknown" : strSerial) + ", expected " +
           strExpected;
}

// A failed Read still counts when the model number came and is the 517's, unless the Read was
// stopped or the port itself failed.
bool AnsweredAsA517(const OperationRun& read)
{
    return read.Succeeded() || (read.info.m_bModelNumberValid && read.info.m_usModelNumber == DEVICE_MODEL_517 &&
                                !read.Stopped() && read.ExitCode() != CLI_EXIT_PORT);
}

// On false, unit is left untouched and nothing is recorded.
bool SettledBeforeFlashing(const CliOptions& options, SerialInterface& serial, const FirmwareImage& image,
                           const OperationRun& read, UnitOutcome& unit)
{
    const DeviceInfo& before = read.info;
    // An option that needs what the unit did not give cannot be kept: the
    // unit is refused before anything is written to it.
    std::string strUnmet;
    if (!options.strExpectSerial.empty() && !before.m_bSerialNumberValid)
        strUnmet = "--expect-serial needs the serial number, which the unit did not give: ";
    else if (options.bSkipCurrent && !before.m_bVersionValid)
        strUnmet = "--skip-current needs the firmware version, which the unit did not give: ";
    // The order is the precedence: a missing value comes before a wrong serial number, and that
    // before "already current". So a unit that is not the expected one is refused even if it
    // already has the image's version.
    const std::string strRefusal = strUnmet.empty() ? UnexpectedUnit(options, before) : std::string();
    const bool bCurrent = strUnmet.empty() && options.bSkipCurrent && DeviceHasImageVersion(before, image);
    if (strUnmet.empty() && strRefusal.empty() && !bCurrent)
        return false;
    unit.bFlashed = false;
    unit.record = DescribeOperation("cli", serial, before, &image, options.strFile);
    if (!strUnmet.empty())
    {
        unit.iCode = read.ExitCode();
        unit.record.strResult = "failed";
        unit.record.strMessage = strUnmet + read.Message();
    }
    else if (!strRefusal.empty())
    {
        unit.iCode = CLI_EXIT_NOT_517;
        unit.record.strResult = "failed";
        unit.record.strMessage = strRefusal;
    }
    else
    {
        // iCode keeps its initial CLI_EXIT_OK here, so ReportUnit prints this unit as verified;
        // bFlashed, false, adds that it was not flashed again.
        unit.strVersionAfter = Utf8(FormatDeviceVersion(before));
        unit.record.strResult = "ok";
        unit.record.strMessage = "already on " + unit.strVersionAfter + ": verified, not flashed again";
    }
    AppendRecord(unit.record);
    return true;
}

// Upload and verify one unit whose identity was just read (before).
UnitOutcome FlashUnit(const CliOptions& options, SerialInterface& serial, const FirmwareImage& image,
                      const DeviceInfo& before, UnitObserver& observer)
{
    UnitOutcome unit;
    const CliClock::time_point start = CliClock::now();
    unit.record = DescribeOperation("cli", serial, before, &image, options.strFile);

    const OperationRun upload = RunOperation(serial, image, OPERATION_UPLOAD_FIRMWARE,
                                             [&](const DeviceOutcome& outcome) { observer.OnProgress(outcome); });
    // Called however the upload ended, and before the verification, so that the observer can close
    // its progress display before the wait for the restart.
    observer.OnUploadEnded(upload.Succeeded());

    // Asked before Succeeded(), so that a requested stop is recorded as "interrupted" and not as a
    // failure.
    if (upload.Stopped())
    {
        unit.iCode = CLI_EXIT_INTERRUPTED;
        unit.record.strResult = "interrupted";
        unit.record.strMessage = "upload stopped after block " +
                                 std::to_string(upload.Outcome().m_uiBlocksAcknowledged) + " of " +
                                 std::to_string(upload.Outcome().m_uiBlocks) + "; the port is closed";
    }
    else if (!upload.Succeeded())
    {
        unit.iCode = upload.ExitCode();
        unit.record.strResult = "failed";
        unit.record.strMessage = upload.Message();
    }
    else
    {
        // The device restarts with the new firmware: ask again until it
        // answers or the period is over.
        const CliClock::time_point deadline = CliClock::now() + kVerifyPeriod;
        OperationRun check;
        for (;;)
        {
            check = RunOperation(serial, FirmwareImage(), OPERATION_READ_DEVICE_INFO);
            // A Read that succeeded ends the loop first, so a stop request that arrives during it
            // does not discard its answer.
            if (check.Succeeded() || Interrupted() || CliClock::now() >= deadline)
                break;
            // A held port that stopped working (an adapter in the unit that
            // went with its restart) is opened afresh by the next Read.
            if (check.ExitCode() == CLI_EXIT_PORT && serial.IsHeldOpen())
            {
                serial.HoldOpen(false);
                serial.HoldOpen(true);
            }
            std::this_thread::sleep_for(kVerifyPause);
        }
        const std::string strBefore = DeviceSerial(before), strAfter = DeviceSerial(check.info);
        // Without a serial number from before there is nothing to compare, and the version alone
        // decides. If there was one and the device now gives none, that counts as another unit.
        if (check.Succeeded() && before.m_bSerialNumberValid && strAfter != strBefore)
        {
            // Another unit on the fixture now: whatever its version says,
            // it says nothing about the unit that was flashed.
            unit.iCode = CLI_EXIT_VERIFY;
            unit.record.strResult = "verify failed";
            unit.record.strMessage = "verify failed: device reports " + SerialText(strAfter) + ", the flashed unit " +
                                     (strBefore.empty() ? "had none" : "is " + strBefore);
        }
        else if (check.Succeeded())
        {
            const DeviceInfo& after = check.info;
            unit.strVersionAfter = Utf8(FormatDeviceVersion(after));
            if (DeviceHasImageVersion(after, image))
            {
                unit.record.strResult = "ok";
                unit.record.strMessage = kUploadedText;
            }
            else
            {
                unit.iCode = CLI_EXIT_VERIFY;
                unit.record.strResult = "verify failed";
                unit.record.strMessage =
                    "verify failed: device reports " + unit.strVersionAfter + ", image is " +
                    Utf8(FormatFirmwareVersion(image));
            }
            // A unit that gave no serial number before the upload may give one with the new
            // firmware; the record then names it, whether or not the version matched.
            if (unit.record.strSerial.empty())
                unit.record.strSerial = DeviceSerial(after);
        }
        else if (check.Stopped() || Interrupted())
        {
            unit.iCode = CLI_EXIT_INTERRUPTED;
            unit.record.strResult = "interrupted";
            unit.record.strMessage = "interrupted while verifying";
        }
        else
        {
            unit.iCode = CLI_EXIT_VERIFY;
            unit.record.strResult = "verify failed";
            unit.record.strMessage = "verify failed: " + check.Message();
        }
    }
    // Covers the upload, the restart and the verification; a unit settled before flashing keeps 0.
    unit.dSeconds = Seconds(CliClock::now() - start);
    AppendRecord(unit.record);
    return unit;
}

std::string UnitName(const std::string& strSerial)
{
    return strSerial.empty() ? std::string("(no serial number)") : strSerial;
}

// With JSON, failures and interruptions too become one object on a line, told apart by "result"
// and "exit_code". Without it, the exit code selects the form.
void ReportUnit(const CliOptions& options, const FirmwareImage& image, const UnitOutcome& unit)
{
    if (options.bJson)
    {
        JsonObject object;
        if (options.bRepeat)
            object.Add("time", IsoTimeWithOffset(std::time(nullptr)));
        object.Add("port", unit.record.strPort).Add("device", unit.record.strDevicePath);
        AddImage(object, options, image)
            .Add("model", unit.record.strModel)
            .Add("serial", unit.record.strSerial)
            .Add("version_before", unit.record.strVersionBefore)
            .Add("version_after", unit.strVersionAfter)
            .Add("result", unit.record.strResult)
            .Add("message", unit.record.strMessage)
            .Add("exit_code", static_cast<long>(unit.iCode))
            .Add("seconds", unit.dSeconds);
        Line(object.ToString());
    }
    else if (unit.iCode == CLI_EXIT_OK)
        Line(VerifiedText(unit.record.strSerial, unit));
    else if (unit.iCode == CLI_EXIT_INTERRUPTED)
        Line("interrupted: " + unit.record.strMessage);
    else
        ErrAbout(unit.record.strPort, unit.record.strMessage);
}

std::string VerifiedText(const std::string& strSerial, const UnitOutcome& unit)
{
    return "Verified: device " + UnitName(strSerial) + " reports " + unit.strVersionAfter +
           (unit.bFlashed ? "" : " (already current, not flashed again)");
}

// For example, "failed" and "No Response" give "SN failed: No Response", while a message starting
// with "verify failed:" follows the name as it is.
std::string FailedUnitText(const std::string& strSerial, const UnitOutcome& unit)
{
    // A message that names its result already ("verify failed: ...") is not
    // preceded by it again.
    const std::string& strResult = unit.record.strResult;
    const std::string& strMessage = unit.record.strMessage;
    // The colon is part of the comparison: "interrupted while verifying" does not begin with
    // "interrupted:", so it still gets its result in front. A message shorter than the result
    // compares as different.
    const bool bNamed = strMessage.compare(0, strResult.size() + 1, strResult + ":") == 0;
    return UnitName(strSerial) + " " + (bNamed ? strMessage : strResult + ": " + strMessage);
}

void UnitPrinter::OnUploadEnded(bool bTaken)
{
    // Finished before any note is printed, and also after a failed upload, so that later lines do
    // not run into the progress display.
    m_Printer.Finish();
    if (bTaken && !g_Style.bJson)
    {
        const std::string strTime = m_Printer.UploadTime();
        if (!strTime.empty())
            Note(strTime);
        Note(kUploadedText);
    }
}
