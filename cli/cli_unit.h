// One unit's turn in 517cli, as repeat mode on one port and the station on
// several share it: read the unit, decide whether it is to be flashed,
// flash and verify it, record it. Internal to 517cli.
#ifndef U517_CLI_UNIT_H
#define U517_CLI_UNIT_H

#include "cli/cli_operation.h"
#include "cli/cli_progress.h"
#include "record/service_record.h"

#include <functional>
#include <mutex>
#include <set>
#include <cstdint>
#include <string>

class SerialInterface;
struct CliOptions;
struct FirmwareImage;

// Appends the line to the service record; a failure is a warning only.
void AppendRecord(const ServiceRecord& record);

// The refusal of a unit whose serial number is not the one --expect-serial
// asks for, or empty when it is (or none was asked for).
std::string UnexpectedUnit(const CliOptions& options, const DeviceInfo& info);

struct UnitOutcome
{
    int iCode = CLI_EXIT_OK;
    ServiceRecord record;
    std::string strVersionAfter;
    double dSeconds = 0;
    bool bFlashed = true;   // false: refused or already current
};

// Whether the Read found a 517 that can be flashed: it passed the device
// check, even when its version or serial number did not come (a unit whose
// application is broken may answer only what its boot loader knows).
bool AnsweredAsA517(const OperationRun& read);

// What is decided from the unit's identity alone, before anything is
// written to it (--expect-serial, --skip-current, and whether the Read gave
// what they need). True, with the unit recorded, when it is not to be
// flashed.
bool SettledBeforeFlashing(const CliOptions& options, SerialInterface& serial, const FirmwareImage& image,
                           const OperationRun& read, UnitOutcome& unit);

// What happens while one unit is uploaded, for whoever shows it.
class UnitObserver
{
public:
    virtual ~UnitObserver() = default;
    // The outcome as of each event of the upload: for the blocks acknowledged.
    virtual void OnProgress(const DeviceOutcome& outcome) = 0;
    // The upload has ended; bTaken: the device took the image, and it is
    // read again now to verify it.
    virtual void OnUploadEnded(bool bTaken) = 0;
};

// Uploads the image to the unit whose identity was just read (before),
// verifies its version after the restart and records the result.
UnitOutcome FlashUnit(const CliOptions& options, SerialInterface& serial, const FirmwareImage& image,
                      const DeviceInfo& before, UnitObserver& observer);

// The progress bar or lines of a single upload (also of repeat mode), and
// "Successfully Uploaded Firmware Image." when the device took the image.
class UnitPrinter : public UnitObserver
{
public:
    void OnProgress(const DeviceOutcome& outcome) override { m_Printer.OnProgress(outcome); }
    void OnUploadEnded(bool bTaken) override;

private:
    ProgressPrinter m_Printer;
};

// A unit as a line names it: by its serial number, if it has one.
std::string UnitName(const std::string& strSerial);

// "Verified: device SN reports 01.03", for a unit that came out well.
std::string VerifiedText(const std::string& strSerial, const UnitOutcome& unit);
// "SN failed: No Response (Code: 4:0304)", for one that did not.
std::string FailedUnitText(const std::string& strSerial, const UnitOutcome& unit);

// Prints how one unit came out: its JSON object, the "Verified:" line, or
// the failure on standard error.
void ReportUnit(const CliOptions& options, const FirmwareImage& image, const UnitOutcome& unit);

// The units a run has flashed and verified: they are done for the run, on
// whichever port they turn up again. Shared by the ports of a station.
class VerifiedUnits
{
public:
    bool Contains(const std::string& strSerial) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_serials.count(strSerial) != 0;
    }
    void Add(const std::string& strSerial)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_serials.insert(strSerial);
    }

private:
    mutable std::mutex m_Mutex;
    std::set<std::string> m_serials;
};

// Which unit on one fixture is to be flashed. A unit that failed is not
// done: it is flashed again once it has been off the port (a look found
// nothing) or another unit came in between, but not while it sits there as
// it failed, which would flash it over and over. A unit without a serial
// number cannot be told from the next one: its presence decides, one upload
// each time it arrives. What stays on the fixture is not read again: a unit
// is read when it arrives, and once more after it was flashed.
class FixtureUnits
{
public:
    enum class Look
    {
        New,        // flash it
        Verified,   // done in this run: seen for the first time since it came
        Same,       // the unit that was there at the last look
    };
    explicit FixtureUnits(VerifiedUnits& verified) : m_Verified(verified) {}

    // Whether a device that answers with usModel is what the last look found
    // (and read since): nothing to do about it.
    bool StillThere(uint16_t usModel) const
    {
        if (m_bReadAgain)
            return false;
        return usModel == DEVICE_MODEL_517 ? m_eLast == Seen::Unit : m_eLast == Seen::Other && m_usLastModel == usModel;
    }
    // A 517 answered; strSerial is empty when it has none or did not give it.
    Look Found(const std::string& strSerial)
    {
        const bool bSame = m_eLast == Seen::Unit && strSerial == m_strLastSeen;
        m_bReadAgain = false;
        m_eLast = Seen::Unit;
        m_strLastSeen = strSerial;
        if (bSame)
            return Look::Same;
        return !strSerial.empty() && m_Verified.Contains(strSerial) ? Look::Verified : Look::New;
    }
    // A device that is no 517 answered: true when it has just arrived.
    bool FoundOther(uint16_t usModel)
    {
        const bool bArrived = m_eLast != Seen::Other || m_usLastModel != usModel;
        m_eLast = Seen::Other;
        m_usLastModel = usModel;
        return bArrived;
    }
    // Nothing answered (or the port could not be opened); true when
    // something had been there.
    bool Empty()
    {
        const bool bLeft = m_eLast != Seen::Nothing;
        m_eLast = Seen::Nothing;
        return bLeft;
    }
    // The unit's turn is over. It is read once more at the next look: the
    // unit there may be another one by then.
    void Flashed(const std::string& strSerial, bool bVerified)
    {
        if (bVerified && !strSerial.empty())
            m_Verified.Add(strSerial);
        m_bReadAgain = true;
    }

private:
    enum class Seen { Nothing, Unit, Other };
    VerifiedUnits& m_Verified;
    Seen m_eLast = Seen::Nothing;
    std::string m_strLastSeen;
    uint16_t m_usLastModel = 0;
    bool m_bReadAgain = false;
};

#endif
