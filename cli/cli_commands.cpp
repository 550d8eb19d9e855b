/*
 * Carries out the ports, info and read commands and supplies the port and archive helpers they
 * share. A Read passes through SelectPort, RunOperation and DescribeOperation, and the resulting
 * ServiceRecord feeds both the stored record and the printed answer. Info loads the archive, then
 * reports the image either as one JSON object or as text. Errors are said where they are found, so
 * callers of SelectPort and LoadArchive return an exit code and print nothing more. With JSON
 * output the exit code is also a field of failure objects and must match the value returned.
 */
#include "cli/cli_commands.h"

#include "SerialInterface/serial_interface.h"
#include "cli/cli_files.h"
#include "cli/cli_operation.h"
#include "cli/cli_output.h"
#include "cli/cli_ports.h"
#include "cli/cli_unit.h"
#include "common/com_number.h"
#include "device/operation_record.h"
#include "firmware/firmware_image.h"
#include "record/service_record.h"

#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <map>
#include <memory>

// Meant for a PortArgument whose uiNumber is 0. Any fault other than NoSuchPort counts as a usage
// error, including one added to the enum later.
int PortArgumentExitCode(const PortArgument& port)
{
    return port.eFault == PortArgument::Fault::NoSuchPort ? CLI_EXIT_PORT : CLI_EXIT_USAGE;
}

int SelectPort(const CliOptions& options, SerialInterface& serial, bool bUpload)
{
    // A port given by name is resolved and selected without enumerating, and the window's saved
    // port is not consulted at all.
    if (!options.strPort.empty())
    {
        const PortArgument port = ResolvePortArgument(Utf8(options.strPort), PortMap::Load());
        // Number 0 marks an argument that resolved to no port; strError then holds the reason.
        if (port.uiNumber == 0)
        {
            Err(port.strError);
            return PortArgumentExitCode(port);
        }
        serial.SelectSerialPortPath(SerialPortNumberToPath(port.uiNumber));
        return CLI_EXIT_OK;
    }
    // Enumeration comes before SelectSerialPortByName, and it also leaves the selection that a
    // Read falls back to when the saved name is not found.
    serial.EnumerateSerialPorts(true);
    const wxString strSaved = WindowSavedPort();
    const bool bSaved = !strSaved.empty();
    if (bSaved && serial.SelectSerialPortByName(strSaved))
        return CLI_EXIT_OK;
    // Two different messages, because a saved port that has gone and a window that never saved one
    // need different action from the user.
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
    // A Read goes on even when strUsing is empty: the warning has been given, and the result is
    // left to the operation that follows.
    return CLI_EXIT_OK;
}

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
    // One line of the listing. The rows below are filled by position, so the field order matters;
    // the three-value forms leave bMissing false.
    struct Row
    {
        std::string strDevice;
        bool bAvailable;
        std::string strReason;
        bool bMissing = false;   // pinned, but no device is there (an unplugged fixture)
    };
    // Keyed by port number, so COM2 is listed before COM10, which sorting by name would reverse.
    // The sources are merged in order: available ports, then probe failures, which replace a row
    // of the same number, then pins, which only fill numbers still absent.
    std::map<unsigned, Row> rows;
    for (unsigned i = 0; i < serial.GetNumberOfAvailableSerialPorts(); ++i)
    {
        const wxString strName = serial.GetSerialPortName(i);
        const unsigned uiNumber = ParseComName(Utf8(strName));
        rows[uiNumber] = {Utf8(map.DeviceForNumber(uiNumber)), true, ""};
    }
    for (const SerialPortProbeFailure& failure : serial.GetProbeFailures())
        rows[failure.uiNumber] = {Utf8(failure.strDevice), false, Utf8(SerialOpenFailureReason(failure))};
    // A pinned number whose device is not there was not probed: listed as
    // missing, with its pin.
    for (const auto& pin : map.GetPins())
        if (rows.find(pin.first) == rows.end())
            rows[pin.first] = {Utf8(pin.second), false, "missing: no device at the pinned path", true};

    // An empty list still ends with CLI_EXIT_OK. Under JSON nothing is printed for it, since the
    // output is one object per port and not an array.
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
            // "pinned" is looked up apart from "missing": a port that is present and available can
            // be pinned too.
            object.Add("port", strPort).Add("device", row.strDevice).Add("by_id", details.strById)
                .Add("usb_vendor", details.strUsbVendor).Add("usb_product", details.strUsbProduct)
                .Add("usb_serial", details.strUsbSerial).Add("available", row.bAvailable)
                .Add("missing", row.bMissing).Add("pinned", map.GetPins().count(entry.first) != 0)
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
        // A missing row's reason already begins with "missing:", so it is printed as it stands,
        // for example "COM7  /dev/ttyUSB3  missing: no device at the pinned path". Other failures
        // get the "not available:" prefix.
        strLine += row.bAvailable ? "  available"
                   : row.bMissing ? "  " + row.strReason
                                  : "  not available: " + row.strReason;
        Line(strLine);
    }
    return CLI_EXIT_OK;
}

// --- info ----------------------------------------------------------------

namespace {

// Name of the archive's (only) entry; the loader has checked there is one.
std::string EntryName(const wxString& strPath)
{
    // Declared first so that wxWidgets' own log messages are silenced while the streams open and
    // read; a failure shows only as an empty name.
    wxLogNull noLog;
    wxFFileInputStream file(strPath, "rb");
    wxZipInputStream zip(file);
    // GetNextEntry hands over ownership of the entry, hence the unique_ptr; it is null when there
    // is no entry to read.
    std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
    return entry ? Utf8(entry->GetName(wxPATH_UNIX)) : std::string();
}

} // namespace

// The image is usable only after true. On false the reason has been printed, and the JSON form
// already names CLI_EXIT_FIRMWARE_REFUSED, so a caller should return that same code.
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

// Appends to the caller's object and returns it, so further fields can be chained on. Size comes
// from the image length but blocks from the buffer length, which are separate fields: a
// 131072-byte buffer gives 1024 blocks. The CRC is a string of four hex digits, so 0x0A3F keeps
// its leading zero as "0A3F".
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
    // Opens the archive a second time, for the name alone; this follows LoadArchive because
    // EntryName relies on its checks.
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
    // Relies on CLI_EXIT_OK being 0. A Read that stops here has no operation to describe, so no
    // record is appended.
    if (const int iCode = SelectPort(options, serial, false))
        return iCode;
    // A Read sends no firmware, so an empty image fills the parameter.
    const OperationRun outcome = RunOperation(serial, FirmwareImage(), OPERATION_READ_DEVICE_INFO);

    ServiceRecord record = DescribeOperation("cli", serial, outcome.info, nullptr, wxString());
    record.strResult = outcome.Succeeded() ? "ok" : outcome.Stopped() ? "interrupted" : "failed";
    record.strMessage = outcome.Stopped() ? "interrupted" : outcome.Message();
    int iCode = outcome.ExitCode();
    // The unit is checked only after a successful Read, since otherwise there is no complete
    // device information to judge. A refusal turns the success into a failure with its own exit
    // code.
    const std::string strRefusal = outcome.Succeeded() ? UnexpectedUnit(options, outcome.info) : std::string();
    if (!strRefusal.empty())
    {
        record.strResult = "failed";
        record.strMessage = strRefusal;
        iCode = CLI_EXIT_NOT_517;
    }
    // Appended after the refusal has been applied, so the record and the printed result agree;
    // failed and interrupted Reads are recorded as well.
    AppendRecord(record);

    // JSON output has the same fields for success and failure, whereas the text form prints the
    // device's details only on success.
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

