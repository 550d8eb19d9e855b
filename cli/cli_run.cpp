#include "cli/cli_run.h"

#include "SerialInterface/adapter_latency.h"
#include "SerialInterface/serial_interface.h"
#include "cli/cli_files.h"
#include "cli/cli_format.h"
#include "cli/cli_options.h"
#include "cli/cli_ports.h"
#include "cli/cli_record.h"
#include "cli/cli_station.h"
#include "cli/cli_terminal.h"
#include "cli/cli_unit.h"
#include "common/com_number.h"
#include "device/device_worker.h"
#include "device/operation_record.h"
#include "firmware/firmware_image.h"
#include "protocol/ekomp_exchange.h"
#include "record/service_record.h"

#include <wx/event.h>
#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

std::atomic<int> g_iCliInterrupted{0};
static_assert(std::atomic<int>::is_always_lock_free, "set in a signal handler");

namespace {

using Clock = std::chrono::steady_clock;

const char kUploadedText[] = "Successfully Uploaded Firmware Image.";
// How long the device may take to answer again after an upload (it restarts).
const auto kVerifyPeriod = std::chrono::seconds(10);
const auto kPollPause = std::chrono::milliseconds(500);

// How much is printed, for the whole run.
struct OutputStyle
{
    bool bQuiet = false;     // only errors and results
    bool bSteps = false;     // the worker's step texts too
    bool bStamped = false;   // each line starts with the local time (repeat mode)
    bool bJson = false;      // steps and progress as JSON objects on standard output
};
OutputStyle g_Style;

// The time in front of a line in repeat mode: a unit's line in a long run
// can then be matched with the service record and the fixture's own log.
std::string Stamp()
{
    return g_Style.bStamped ? IsoTimeWithOffset(std::time(nullptr)) + " " : std::string();
}

void Out(const std::string& strText)
{
    std::fputs(strText.c_str(), stdout);
    std::fflush(stdout);
}

void Line(const std::string& strText)
{
    Out(Stamp() + strText + "\n");
}

// A line that -q leaves out: what is going on, not what came of it.
void Note(const std::string& strText)
{
    if (!g_Style.bQuiet)
        Line(strText);
}

void Err(const std::string& strText)
{
    std::fputs((Stamp() + "517cli: " + strText + "\n").c_str(), stderr);
}

// An error about one file or port, named first.
void ErrAbout(const std::string& strWhat, const std::string& strText)
{
    Err(strWhat.empty() ? strText : strWhat + ": " + strText);
}

std::string Utf8(const wxString& str)
{
    return str.utf8_string();
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

bool Interrupted()
{
    return g_iCliInterrupted != 0;
}

class InterruptStop : public SerialStopRequest
{
public:
    bool IsStopRequested() const override { return Interrupted(); }
};

// Takes the worker's events as they are posted; the operation runs on this
// thread, so each is handled before the worker goes on.
class OperationSink : public wxEvtHandler
{
public:
    OperationSink(OperationEvents& events, const std::function<void(const DeviceOutcome&)>& onProgress)
        : m_Events(events), m_onProgress(onProgress)
    {
    }

    void QueueEvent(wxEvent* pEvent) override
    {
        std::unique_ptr<wxEvent> owned(pEvent);
        if (auto* pThreadEvent = dynamic_cast<wxThreadEvent*>(pEvent))
        {
            if (g_Style.bSteps)
                ShowStep(*pThreadEvent);
            m_Events.Take(*pThreadEvent);
            if (m_onProgress)
                m_onProgress(m_Events.Outcome());
        }
    }

private:
    // Each new step text once: the upload repeats its text for every block.
    void ShowStep(const wxThreadEvent& event)
    {
        const std::string strText = Utf8(event.GetString());
        if (event.GetExtraLong() == -1 || strText.empty() || strText == m_strLastStep)
            return;
        m_strLastStep = strText;
        if (g_Style.bJson)
            Line(JsonObject().Add("event", "step").Add("text", strText).ToString());
        else
            std::fputs((Stamp() + strText + "\n").c_str(), stderr);
    }

    OperationEvents& m_Events;
    const std::function<void(const DeviceOutcome&)>& m_onProgress;
    std::string m_strLastStep;
};

} // namespace

OperationRun RunOperation(SerialInterface& serial, const FirmwareImage& image, uint8_t ucOperation,
                          const ProgressFunction& onProgress)
{
    // Once per port: an upload with --repeat runs many operations. The
    // ports of a station ask from their own threads.
    static std::mutex noticeMutex;
    std::unique_lock<std::mutex> noticeLock(noticeMutex);
    const std::string strAdvice = TakeAdapterLatencyNotice(Utf8(serial.GetSelectedSerialPortName()));
    noticeLock.unlock();
    if (!strAdvice.empty())
        Err("warning: " + strAdvice);
    OperationRun outcome;
    ClearDeviceInfo(outcome.info);
    OperationSink sink(outcome, onProgress);
    InterruptStop stop;
    RunDeviceOperation(serial, image, ucOperation, outcome.info, &sink, 0, &stop);
    return outcome;
}

namespace {

void AppendRecord(ServiceRecord record)
{
    // The ports of a station finish units at the same time; one line at a
    // time, and the first one writes the header alone.
    static std::mutex recordMutex;
    std::lock_guard<std::mutex> lock(recordMutex);
    std::string strError;
    if (!AppendServiceRecord(ServiceRecordPath(), record, strError))
        Err("warning: the service record was not written: " + strError);
}

} // namespace

std::string DeviceSerial(const DeviceInfo& info)
{
    return info.m_bSerialNumberValid ? Utf8(wxString(info.m_szSerialNumber, wxConvISO8859_1)) : std::string();
}

namespace {

// The refusal of a unit whose serial number is not the one asked for, or
// empty when it is (or none was asked for).
std::string UnexpectedUnit(const CliOptions& options, const DeviceInfo& info)
{
    const std::string strExpected = Utf8(options.strExpectSerial);
    const std::string strSerial = DeviceSerial(info);
    if (strExpected.empty() || strSerial == strExpected)
        return std::string();
    return "not the expected unit: serial number " + (strSerial.empty() ? "unknown" : strSerial) + ", expected " +
           strExpected;
}

// The port of a Read or Upload: --port, else the window's last port. A Read
// falls back to the first available port and says so; an upload never does,
// since on a bench with several fixtures another port is another unit.
// Returns an exit code other than 0 on failure.
int SelectPort(const CliOptions& options, SerialInterface& serial, bool bUpload)
{
    if (!options.strPort.empty())
    {
        std::string strError;
        const std::string strArgument = Utf8(options.strPort);
        const unsigned uiNumber = ResolvePortArgument(strArgument, PortMap::Load(), strError);
        if (uiNumber == 0)
        {
            Err(strError);
            // A path or adapter that is not there is a port problem; a
            // misspelt COM name is a usage error.
            return strArgument[0] == '/' || strArgument.compare(0, 4, "usb:") == 0 ? CLI_EXIT_PORT : CLI_EXIT_USAGE;
        }
        serial.SelectSerialPortPath(SerialPortNumberToPath(uiNumber));
        return CLI_EXIT_OK;
    }
    serial.EnumerateSerialPorts(true);
    const wxString strSaved = WindowSavedPort();
    const bool bSaved = !strSaved.empty();
    if (bSaved && serial.SelectSerialPortByName(strSaved))
        return CLI_EXIT_OK;
    if (bUpload)
    {
        if (bSaved)
            ErrAbout(Utf8(strSaved), "the window's port is not available; give --port to upload to another port");
        else
            Err("no port: give --port, or choose the port in the window first");
        return CLI_EXIT_PORT;
    }
    const wxString strUsing = serial.GetSelectedSerialPortName();
    const std::string strFallback = strUsing.empty() ? "and no other port is available"
                                                     : "reading " + Utf8(strUsing) + " instead";
    if (bSaved)
        ErrAbout(Utf8(strSaved), "the window's port is not available; " + strFallback);
    else
        Err("no --port and no port saved by the window; " + strFallback);
    return CLI_EXIT_OK;
}

// --log: every frame in hex, one line each, after the local time to the
// millisecond (a slow reply shows as a gap). Appended, so the traces of a
// day's runs can share one file; each run starts with its command line.
class FrameLogFile : public EkompFrameObserver
{
public:
    bool Open(const std::string& strPath, const std::string& strCommand, std::string& strError)
    {
        m_pFile = OpenLogForAppend(strPath, strError);
        if (!m_pFile)
            return false;
        Write("# " + Utf8(CliVersionLine()) + ":" + strCommand);
        SetEkompFrameObserver(this);
        return true;
    }
    ~FrameLogFile() override
    {
        if (!m_pFile)
            return;
        SetEkompFrameObserver(nullptr);
        std::fclose(m_pFile);
    }

    void OnFrame(bool bSent, const uint8_t* pFrame, size_t uiLength) override
    {
        std::string strLine = bSent ? "> " : "< ";
        char szByte[4];
        for (size_t i = 0; i < uiLength; ++i)
        {
            std::snprintf(szByte, sizeof szByte, i ? " %02x" : "%02x", pFrame[i]);
            strLine += szByte;
        }
        Write(strLine);
    }

private:
    void Write(const std::string& strText)
    {
        const auto now = std::chrono::system_clock::now();
        const long lMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
        std::string strTime = IsoTimeWithOffset(std::chrono::system_clock::to_time_t(now));
        char szMs[8];
        std::snprintf(szMs, sizeof szMs, ".%03ld", lMs);
        strTime.insert(19, szMs);   // after the seconds, before the offset
        // Flushed at once: the trace of a run that hangs or is killed is the
        // one most wanted.
        std::fputs((strTime + " " + strText + "\n").c_str(), m_pFile);
        std::fflush(m_pFile);
    }

    std::FILE* m_pFile = nullptr;
};

// --- ports ---------------------------------------------------------------

int CommandPorts(const CliOptions& options)
{
    SerialInterface serial;
    serial.EnumerateSerialPorts(false);
    // A ports file that cannot be used lists nothing because nothing was
    // probed: that is a failure to say, not an empty list.
    if (const std::string strProblem = Utf8(serial.GetPortsFileError()); !strProblem.empty())
    {
        if (options.bJson)
            Line(JsonObject().Add("result", "failed").Add("message", strProblem)
                     .Add("exit_code", static_cast<long>(CLI_EXIT_PORT)).ToString());
        else
            Err(strProblem);
        return CLI_EXIT_PORT;
    }
    const PortMap map = PortMap::Load();
    struct Row
    {
        std::string strDevice;
        bool bAvailable;
        std::string strReason;
    };
    std::map<unsigned, Row> rows;
    for (unsigned i = 0; i < serial.GetNumberOfAvailableSerialPorts(); ++i)
    {
        const wxString strName = serial.GetSerialPortName(i);
        const unsigned uiNumber = ParseComName(Utf8(strName));
        rows[uiNumber] = {Utf8(map.DeviceForNumber(uiNumber)), true, ""};
    }
    for (const SerialPortProbeFailure& failure : serial.GetProbeFailures())
        rows[failure.uiNumber] = {Utf8(failure.strDevice), false, Utf8(SerialOpenFailureReason(failure))};

    if (rows.empty() && !options.bJson)
        Err("No Serial Ports Found!");
    for (const auto& entry : rows)
    {
        const std::string strPort = "COM" + std::to_string(entry.first);
        const Row& row = entry.second;
        const SerialDeviceDetails details = LookUpSerialDevice(row.strDevice);
        if (options.bJson)
        {
            JsonObject object;
            object.Add("port", strPort).Add("device", row.strDevice).Add("by_id", details.strById)
                .Add("usb_vendor", details.strUsbVendor).Add("usb_product", details.strUsbProduct)
                .Add("usb_serial", details.strUsbSerial).Add("available", row.bAvailable)
                .Add("reason", row.strReason);
            Line(object.ToString());
            continue;
        }
        std::string strLine = strPort + "  " + row.strDevice;
        if (!details.strById.empty())
            strLine += "  by-id " + details.strById;
        if (!details.strUsbVendor.empty())
            strLine += "  USB " + details.strUsbVendor + ":" + details.strUsbProduct;
        if (!details.strUsbSerial.empty())
            strLine += " serial " + details.strUsbSerial;
        strLine += row.bAvailable ? "  available" : "  not available: " + row.strReason;
        Line(strLine);
    }
    return CLI_EXIT_OK;
}

// --- info ----------------------------------------------------------------

// Name of the archive's (only) entry; the loader has checked there is one.
std::string EntryName(const wxString& strPath)
{
    wxLogNull noLog;
    wxFFileInputStream file(strPath, "rb");
    wxZipInputStream zip(file);
    std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
    return entry ? Utf8(entry->GetName(wxPATH_UNIX)) : std::string();
}

// Loads the archive as the window does; on refusal prints the window's
// message and returns false.
bool LoadArchive(const CliOptions& options, FirmwareImage& image)
{
    const std::string strFile = Utf8(options.strFile);
    std::string strText, strReason;
    wxString strMessage;
    // The window's loader takes a file it cannot open for an archive without
    // firmware, which sends the user looking in the wrong place: why the file
    // cannot be opened is said first.
    if (!CanOpenRegularFile(strFile, strReason))
        strText = "cannot be opened: " + strReason;
    else if (LoadFirmwareArchive(image, options.strFile, strMessage))
        return true;
    else   // the window says nothing about a HEX file without an end-of-file record; a script needs a reason
        strText = strMessage.empty() ? "Failed to load firmware" : Utf8(strMessage);
    if (options.bJson)
        Line(JsonObject().Add("file", strFile).Add("result", "refused").Add("message", strText)
                 .Add("exit_code", static_cast<long>(CLI_EXIT_FIRMWARE_REFUSED)).ToString());
    else
        ErrAbout(strFile, strText);
    return false;
}

JsonObject& AddImage(JsonObject& object, const CliOptions& options, const FirmwareImage& image)
{
    return object.Add("file", Utf8(options.strFile))
        .Add("image_version", Utf8(FormatFirmwareVersion(image)))
        .Add("size", static_cast<long>(image.m_ulImageLength))
        .Add("blocks", static_cast<long>(image.m_ulBufferLength / FIRMWARE_UPLOAD_BLOCK))
        .Add("image_crc", Utf8(wxString::Format("%04X", static_cast<unsigned>(image.m_usCrc))));
}

int CommandInfo(const CliOptions& options)
{
    FirmwareImage image;
    if (!LoadArchive(options, image))
        return CLI_EXIT_FIRMWARE_REFUSED;
    const std::string strEntry = EntryName(options.strFile);
    if (options.bJson)
    {
        JsonObject object;
        object.Add("entry", strEntry);
        AddImage(object, options, image).Add("result", "ok");
        Line(object.ToString());
    }
    else
        Line("Entry: " + strEntry + "\n" + Utf8(FormatFirmwareConfirmation(image)));
    return CLI_EXIT_OK;
}

// --- read ----------------------------------------------------------------

int CommandRead(const CliOptions& options)
{
    SerialInterface serial;
    if (const int iCode = SelectPort(options, serial, false))
        return iCode;
    const OperationRun outcome = RunOperation(serial, FirmwareImage(), OPERATION_READ_DEVICE_INFO);

    ServiceRecord record = DescribeOperation("cli", serial, outcome.info, nullptr, wxString());
    record.strResult = outcome.Succeeded() ? "ok" : outcome.Stopped() ? "interrupted" : "failed";
    record.strMessage = outcome.Stopped() ? "interrupted" : outcome.Message();
    int iCode = outcome.ExitCode();
    const std::string strRefusal = outcome.Succeeded() ? UnexpectedUnit(options, outcome.info) : std::string();
    if (!strRefusal.empty())
    {
        record.strResult = "failed";
        record.strMessage = strRefusal;
        iCode = CLI_EXIT_NOT_517;
    }
    AppendRecord(record);

    if (options.bJson)
    {
        JsonObject object;
        object.Add("port", record.strPort).Add("device", record.strDevicePath).Add("model", record.strModel)
            .Add("version", record.strVersionBefore).Add("serial", record.strSerial)
            .Add("result", record.strResult).Add("message", record.strMessage)
            .Add("exit_code", static_cast<long>(iCode));
        Line(object.ToString());
        return iCode;
    }
    if (iCode != CLI_EXIT_OK)
    {
        ErrAbout(record.strPort, record.strMessage);
        return iCode;
    }
    Line("Port: " + record.strPort + " (" + record.strDevicePath + ")\nModel: " + record.strModel +
         "\nVersion: " + record.strVersionBefore + "\nSerial Number: " + record.strSerial);
    return iCode;
}

// --- upload --------------------------------------------------------------

// Shows the progress of the blocks: a bar redrawn in place on a terminal,
// a plain line at each tenth otherwise.
class ProgressPrinter
{
public:
    ProgressPrinter() : m_bQuiet(g_Style.bQuiet), m_bTerminal(!g_Style.bJson && IsTerminal(1)) {}

    // The outcome as of the worker's latest event: how many of the blocks
    // the device has acknowledged.
    void OnProgress(const DeviceOutcome& outcome)
    {
        if (outcome.m_uiBlocks == 0)
            return;   // the device has not accepted the upload yet
        if (!m_bStarted)
            m_start = Clock::now();   // the first block goes out now
        m_bStarted = true;
        if (outcome.m_uiBlocksAcknowledged != m_uiLastShown)
            Show(outcome.m_uiBlocksAcknowledged, outcome.m_uiBlocks);
    }
    // The upload has ended.
    void Finish()
    {
        if (m_bTerminal && m_bDrawn && !m_bQuiet)
            Out("\n");
        m_bDrawn = false;
    }

private:
    void Show(unsigned uiDone, unsigned uiBlocks)
    {
        if (m_bQuiet)
            return;
        UploadProgress progress;
        progress.uiDone = uiDone;
        progress.uiBlocks = uiBlocks;
        progress.dSeconds = Seconds(Clock::now() - m_start);
        m_uiLastShown = uiDone;
        if (g_Style.bJson)
            Line(JsonObject().Add("event", "block").Add("block", static_cast<long>(uiDone))
                     .Add("blocks", static_cast<long>(uiBlocks)).Add("seconds", progress.dSeconds).ToString());
        else if (m_bTerminal)
        {
            const unsigned uiColumns = TerminalColumns(1);
            const std::string strBar = FitProgressBar(progress, uiColumns);
            Out("\r" + strBar + RedrawTail(1, strBar.size(), uiColumns));
            m_bDrawn = true;
        }
        else if (IsProgressLinePoint(uiDone, uiBlocks))
            Line(FormatProgressLine(progress));
    }

    bool m_bQuiet;
    bool m_bTerminal;
    bool m_bDrawn = false;
    bool m_bStarted = false;
    unsigned m_uiLastShown = UINT32_MAX;
    Clock::time_point m_start = Clock::now();
};

bool DeviceHasImageVersion(const DeviceInfo& info, const FirmwareImage& image)
{
    const unsigned uiMajor = image.m_usVersion & 0xFFu, uiMinor = image.m_usVersion >> 8u;
    return info.m_ucVersionMajor == uiMajor && info.m_ucVersionMinor == uiMinor &&
           info.m_ucVersionBuild == image.m_ucRevision;
}

} // namespace

// What is decided from the unit's identity alone, before anything is
// written to it: another unit than expected is refused, and with
// --skip-current a unit on the image's version is done. True (with the unit
// recorded) when the unit is not to be flashed.
bool SettledBeforeFlashing(const CliOptions& options, SerialInterface& serial, const FirmwareImage& image,
                           const DeviceInfo& before, UnitOutcome& unit)
{
    const std::string strRefusal = UnexpectedUnit(options, before);
    const bool bCurrent = options.bSkipCurrent && DeviceHasImageVersion(before, image);
    if (strRefusal.empty() && !bCurrent)
        return false;
    unit.bFlashed = false;
    unit.record = DescribeOperation("cli", serial, before, &image, options.strFile);
    if (!strRefusal.empty())
    {
        unit.iCode = CLI_EXIT_NOT_517;
        unit.record.strResult = "failed";
        unit.record.strMessage = strRefusal;
    }
    else
    {
        unit.strVersionAfter = Utf8(FormatDeviceVersion(before));
        unit.record.strResult = "ok";
        unit.record.strMessage = "already on " + unit.strVersionAfter + ": verified, not flashed again";
    }
    AppendRecord(unit.record);
    return true;
}

// Upload and verify one unit whose identity was just read (before).
UnitOutcome FlashUnit(const CliOptions& options, SerialInterface& serial, const FirmwareImage& image,
                      const DeviceInfo& before, const ProgressFunction* pOnProgress)
{
    UnitOutcome unit;
    const Clock::time_point start = Clock::now();
    unit.record = DescribeOperation("cli", serial, before, &image, options.strFile);

    const bool bPrint = pOnProgress == nullptr;
    ProgressPrinter printer;
    const OperationRun upload =
        RunOperation(serial, image, OPERATION_UPLOAD_FIRMWARE,
                     bPrint ? ProgressFunction([&](const DeviceOutcome& outcome) { printer.OnProgress(outcome); })
                            : *pOnProgress);
    if (bPrint)
        printer.Finish();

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
        if (!options.bJson && bPrint)
            Note(kUploadedText);
        // The device restarts with the new firmware: ask again until it
        // answers or the period is over.
        const Clock::time_point deadline = Clock::now() + kVerifyPeriod;
        OperationRun check;
        for (;;)
        {
            check = RunOperation(serial, FirmwareImage(), OPERATION_READ_DEVICE_INFO);
            if (check.Succeeded() || Interrupted() || Clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(kPollPause);
        }
        if (check.Succeeded())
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
    unit.dSeconds = Seconds(Clock::now() - start);
    AppendRecord(unit.record);
    return unit;
}

namespace {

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
        Line("Verified: device " + unit.record.strSerial + " reports " + unit.strVersionAfter +
             (unit.bFlashed ? "" : " (already current, not flashed again)"));
    else if (unit.iCode == CLI_EXIT_INTERRUPTED)
        Line("interrupted: " + unit.record.strMessage);
    else
        ErrAbout(unit.record.strPort, unit.record.strMessage);
}

// The first Read before an upload; a failure is recorded like the upload's.
bool ReadBefore(const CliOptions& options, SerialInterface& serial, const FirmwareImage& image,
                DeviceInfo& info, int& iCode)
{
    const OperationRun read = RunOperation(serial, FirmwareImage(), OPERATION_READ_DEVICE_INFO);
    info = read.info;
    if (read.Succeeded())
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

int CommandUpload(const CliOptions& options)
{
    FirmwareImage image;
    if (!LoadArchive(options, image))
        return CLI_EXIT_FIRMWARE_REFUSED;
    // The port first: a refusal is better before the question than after it.
    SerialInterface serial;
    Station station(options, image);
    if (const int iCode = IsStation(options) ? station.Prepare() : SelectPort(options, serial, true))
        return iCode;
    // The question needs the image's figures even with -q.
    if (!options.bJson && (!g_Style.bQuiet || !options.bYes))
        Line("Successfully loaded firmware image:\n" + Utf8(FormatFirmwareConfirmation(image)));
    if (!Confirm(options))
    {
        Err("upload cancelled");
        return Interrupted() ? CLI_EXIT_INTERRUPTED : CLI_EXIT_USAGE;
    }
    if (IsStation(options))
        return station.Run();
    if (options.bRepeat)
    {
        g_Style.bStamped = !options.bJson;
        return RepeatUploads(options, serial, image);
    }

    DeviceInfo before;
    int iCode = CLI_EXIT_OK;
    if (!ReadBefore(options, serial, image, before, iCode))
        return iCode;
    UnitOutcome unit;
    if (!SettledBeforeFlashing(options, serial, image, before, unit))
        unit = FlashUnit(options, serial, image, before);
    ReportUnit(options, image, unit);
    return unit.iCode;
}

} // namespace

void OperationEvents::Take(const wxThreadEvent& event)
{
    m_Outcome = event.GetPayload<DeviceOutcome>();
    // The first failure's text is the message, as in the window.
    if (event.GetExtraLong() == -1 && !m_bFailureSeen)
    {
        m_bFailureSeen = true;
        m_strFailure = Utf8(event.GetString());
    }
}

std::string OperationEvents::Message() const
{
    if (Succeeded() || Stopped())
        return std::string();
    return m_strFailure.empty() ? "There was an unexpected error" : m_strFailure;
}

int RunCli(const std::vector<std::string>& arguments)
{
    std::vector<wxString> args;
    for (const std::string& strArgument : arguments)
        args.push_back(wxString::FromUTF8(strArgument));
    CliOptions options;
    wxString strText;
    switch (ParseCliArguments(args, options, strText))
    {
    case CliParse::Help:
        Out(Utf8(strText));
        return CLI_EXIT_OK;
    case CliParse::Error:
        Err(Utf8(strText));
        std::fputs("Try '517cli --help' or '517cli COMMAND --help'.\n", stderr);
        return CLI_EXIT_USAGE;
    case CliParse::Run:
        break;
    }
    g_Style.bQuiet = options.eVerbosity == CliVerbosity::Quiet;
    g_Style.bSteps = options.eVerbosity == CliVerbosity::Verbose;
    g_Style.bJson = options.bJson;
    FrameLogFile log;
    if (!options.strLog.empty())
    {
        std::string strCommand, strError;
        for (const std::string& strArgument : arguments)
            strCommand += " " + strArgument;
        if (!log.Open(Utf8(options.strLog), strCommand, strError))
        {
            ErrAbout(Utf8(options.strLog), "the log cannot be opened: " + strError);
            return CLI_EXIT_USAGE;
        }
    }
    switch (options.eCommand)
    {
    case CliCommand::Ports: return CommandPorts(options);
    case CliCommand::Info: return CommandInfo(options);
    case CliCommand::Read: return CommandRead(options);
    case CliCommand::Upload: return CommandUpload(options);
    case CliCommand::Record: return CommandRecord(options);
    case CliCommand::None: break;
    }
    return CLI_EXIT_USAGE;
}
