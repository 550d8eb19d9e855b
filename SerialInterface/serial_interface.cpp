// The port list, naming, line-setting tables, and the open/transfer logic of
// the serial port. Everything that touches the operating system goes through
// serial_platform.h.
#include "SerialInterface/serial_interface.h"
#include "SerialInterface/serial_platform.h"
#include "common/com_number.h"
#include "common/timing_trace.h"

#include <wx/debug.h>
#include <wx/event.h>
#include <wx/log.h>
#include <wx/strconv.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <utility>

// Debug assertions name the condition and this source file the same way
// whatever directory the program was built in; like all the toolkit's debug
// assertions they report and let the program go on.
#if wxDEBUG_LEVEL
#define SERIAL_ASSERT(cond, condText, msg)                                            \
    do {                                                                              \
        if (!(cond) && wxTheAssertHandler)                                            \
            wxOnAssert("SerialInterface/serial_interface", __LINE__, __func__,        \
                       condText, msg);                                                \
    } while (0)
#else
#define SERIAL_ASSERT(cond, condText, msg) do { } while (0)
#endif

namespace {

const char* const kBaudRateTexts[] = {"1200", "2400", "4800", "9600", "19200", "38400",
                                      "57600", "115200", "230400", "460800", "921600"};
const char* const kDataBitsTexts[] = {"7-Bits", "8-Bits"};
const char* const kParityTexts[] = {"None", "Even", "Odd"};
const char* const kStopBitsTexts[] = {"1-Bit", "2-Bits"};

constexpr unsigned kBaudRateCount = sizeof kBaudRateTexts / sizeof kBaudRateTexts[0];
constexpr unsigned kDataBitsCount = sizeof kDataBitsTexts / sizeof kDataBitsTexts[0];
constexpr unsigned kParityCount = sizeof kParityTexts / sizeof kParityTexts[0];
constexpr unsigned kStopBitsCount = sizeof kStopBitsTexts / sizeof kStopBitsTexts[0];

constexpr unsigned kHighestPortNumber = 254;
// Port paths are at most 10 characters; anything of 256 or more is a caller
// error (the device name buffer holds 255 characters and its terminator).
constexpr size_t kMaxPathLength = 256;
constexpr unsigned kDriverBufferBytes = 4096;

// Probe settings of the enumeration: 115200 8N1.
constexpr int kProbeBaudRateIndex = 7;
constexpr int kProbeDataBitsIndex = 1;
constexpr int kProbeParityIndex = 0;
constexpr int kProbeStopBitsIndex = 0;

constexpr int kReceiveTimeoutFloorMs = 25;

// The number at the start of a table text ("8-Bits" -> 8).
long LeadingNumber(const char* szText)
{
    return std::strtol(szText, nullptr, 10);
}

bool IsAsciiDigit(wxUniChar c)
{
    return c >= '0' && c <= '9';
}

bool IsAsciiAlnum(wxUniChar c)
{
    return IsAsciiDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Longest prefix of digits only or of non-digits only, by its first character.
size_t LeadingRunLength(const wxString& str)
{
    if (str.empty())
        return 0;
    const bool bDigits = IsAsciiDigit(str[0]);
    size_t uiLength = 1;
    while (uiLength < str.length() && IsAsciiDigit(str[uiLength]) == bDigits)
        ++uiLength;
    return uiLength;
}

// Index as the Open arguments want it: -1 when outside its table.
int IndexOrInvalid(unsigned uiIndex, unsigned uiCount)
{
    return uiIndex < uiCount ? static_cast<int>(uiIndex) : -1;
}

// A device the system could not describe: probed at every update.
bool IsUncertainIdentity(const std::string& strIdentity)
{
    return !strIdentity.empty() && strIdentity[0] == '?';
}

int64_t ElapsedMilliseconds(int64_t llStartUs)
{
    return (serial_platform::MonotonicMicroseconds() - llStartUs) / 1000;
}

// Noted by the platform layer at a failure, taken by this file into the
// failure record: per thread, as the probes of the window and the workers
// of a station run on threads of their own.
thread_local SystemError t_LastSystemError;

} // namespace

void serial_platform::NoteSystemError(const SystemError& error)
{
    t_LastSystemError = error;
}

SystemError serial_platform::TakeSystemError()
{
    SystemError error;
    std::swap(error, t_LastSystemError);
    return error;
}

int serial_platform::MillisecondsUntil(int64_t llDeadlineUs)
{
    const int64_t llLeftUs = llDeadlineUs - MonotonicMicroseconds();
    if (llLeftUs <= 0)
        return 0;
    const int64_t llLeftMs = (llLeftUs + 999) / 1000;
    return llLeftMs > 1000000 ? 1000000 : static_cast<int>(llLeftMs);
}

// ---------------------------------------------------------------------------
// Tables and naming

wxString BaudRateIndexToText(unsigned uiIndex)
{
    return uiIndex < kBaudRateCount ? wxString(kBaudRateTexts[uiIndex]) : wxString();
}

wxString DataBitsIndexToText(unsigned uiIndex)
{
    return uiIndex < kDataBitsCount ? wxString(kDataBitsTexts[uiIndex]) : wxString();
}

wxString StopBitsIndexToText(unsigned uiIndex)
{
    return uiIndex < kStopBitsCount ? wxString(kStopBitsTexts[uiIndex]) : wxString();
}

long BaudRateIndexToValue(unsigned uiIndex)
{
    long lValue = -1;
    if (!BaudRateIndexToText(uiIndex).ToLong(&lValue, 10))
        return -1;
    return lValue;
}

long DataBitsIndexToValue(unsigned uiIndex)
{
    return uiIndex < kDataBitsCount ? LeadingNumber(kDataBitsTexts[uiIndex]) : -1;
}

long StopBitsIndexToValue(unsigned uiIndex)
{
    return uiIndex < kStopBitsCount ? LeadingNumber(kStopBitsTexts[uiIndex]) : -1;
}

int BaudRateToIndex(long lBaudRate)
{
    for (unsigned uiIndex = 0; uiIndex < kBaudRateCount; ++uiIndex)
    {
        if (LeadingNumber(kBaudRateTexts[uiIndex]) == lBaudRate)
            return static_cast<int>(uiIndex);
    }
    return -1;
}

wxString SerialPortNumberToPath(unsigned uiNumber)
{
    const wxString strShort = wxString::Format("com%u", uiNumber);
    if (uiNumber < 10)
        return strShort;
    return wxString::Format("\\\\.\\%s", strShort);
}

wxString SerialPortPathToName(const wxString& strPath)
{
    if (strPath.empty())
        return wxString();
    const wxString strUpper = strPath.Upper();
    size_t uiStart = 0;
    while (uiStart < strUpper.length() && !IsAsciiAlnum(strUpper[uiStart]))
        ++uiStart;
    return strUpper.Mid(uiStart);
}

int CompareSerialPortNames(const wxString& strFirst, const wxString& strSecond)
{
    // Natural order: digit runs compare by value, so COM9 comes before COM10.
    wxString x = SerialPortPathToName(strFirst);
    wxString y = SerialPortPathToName(strSecond);
    for (;;)
    {
        if (x.empty() && y.empty())
            return 0;
        const size_t uiRunX = LeadingRunLength(x);
        const size_t uiRunY = LeadingRunLength(y);
        const wxString strRunX = x.Left(uiRunX);
        const wxString strRunY = y.Left(uiRunY);
        x.erase(0, uiRunX);
        y.erase(0, uiRunY);

        if (!strRunX.empty() && !strRunY.empty() && IsAsciiDigit(strRunX[0]) && IsAsciiDigit(strRunY[0]))
        {
            unsigned long ulX = 0;
            unsigned long ulY = 0;
            if (!strRunX.ToULong(&ulX, 10))
                ulX = 0;
            if (!strRunY.ToULong(&ulY, 10))
                ulY = 0;
            if (ulX != ulY)
                return ulX < ulY ? -1 : 1;
            continue;
        }
        const int iOrder = strRunX.Cmp(strRunY);
        if (iOrder != 0)
            return iOrder;
    }
}

// ---------------------------------------------------------------------------
// Why a port did not open

wxString SerialOpenFailureReason(const SerialPortProbeFailure& failure)
{
    serial_platform::PortHolder holder;
    holder.lPid = failure.lHolderPid;
    holder.strProgram = failure.strHolder;
    const wxString strReason = serial_platform::OpenFailureReason(failure.iErrno, holder, !failure.strDevice.empty());
    const std::string strSystem = DescribeSystemError(failure.system);
    return strSystem.empty() ? strReason : strReason + " " + wxString::FromUTF8(strSystem);
}

SerialFault SerialFaultOf(int iErrno)
{
    switch (iErrno)
    {
    case 0:
        return SerialFault::None;
    // EIO: a device node with no hardware behind it (a built-in port
    // without a UART) or a line that went away under a transfer.
    case EIO:
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENAMETOOLONG:
        return SerialFault::Gone;
    case EBUSY:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return SerialFault::Busy;
    case EACCES:
    case EPERM:
        return SerialFault::Denied;
    case ENOTTY:
    case EXDEV:
        return SerialFault::NotSerial;
    case EINVAL:
        return SerialFault::Refused;
    default:
        return SerialFault::Io;
    }
}

namespace {

// A transfer that a driver error ended is a fault even where the system gave
// no number for it.
SerialFault TransferFault(int iErrno)
{
    return iErrno != 0 ? SerialFaultOf(iErrno) : SerialFault::Io;
}

} // namespace

wxString DescribeSerialOpenFailure(const SerialPortProbeFailure& failure)
{
    if (failure.uiNumber == 0)
        return "No serial port is selected.";
    const wxString strPort = FormatComName(failure.uiNumber);
    const wxString strReason = SerialOpenFailureReason(failure);
    if (failure.strDevice.empty())
        return strPort + ": " + strReason;
    return strPort + " (" + failure.strDevice + "): " + strReason;
}

// ---------------------------------------------------------------------------
// Port list and line settings

SerialInterface::SerialInterface()
    : m_uiBaudRateIndex(7),
      m_uiDataBitsIndex(1),
      m_uiParityIndex(0),
      m_uiStopBitsIndex(0),
      m_pPort(nullptr),
      m_eTransferFault(SerialFault::None),
      m_bPortMapLoaded(false),
      m_LastOpenFailure{0, wxString(), SERIAL_OK, 0},
      m_bProbing(false)
{
}

SerialInterface::~SerialInterface()
{
    // The owner closes the port after each operation; this only matters when
    // the object goes away with the port still open.
    m_bHeldOpen = false;
    Close(false);
}

void SerialInterface::LoadPortMap()
{
    m_PortMap = PortMap::Load();
    m_bPortMapLoaded = true;
}

unsigned SerialInterface::EnumerateSerialPorts(bool bSelectFirst, const std::set<unsigned>& leaveAlone)
{
    // A probe of an open object would report success without opening
    // anything and then close the port that is open: close it first so that
    // the list only holds ports that really opened.
    SERIAL_ASSERT(!IsOpen(), "!IsOpen()", "enumerating while the port is open closes it");
    Close(true);

    m_aAvailableSerialPortPaths.Clear();
    m_aProbeFailures.clear();
    m_PortIdentities.clear();
    m_uiLastProbeCount = 0;
    // The ports file is read once per enumeration, so a new pin is seen at
    // the next refresh and a number without a device costs nothing.
    LoadPortMap();

    for (unsigned uiNumber = 1; uiNumber <= kHighestPortNumber; ++uiNumber)
    {
        if (!leaveAlone.count(uiNumber))
            ProbePortNumber(uiNumber, PortIdentity(uiNumber));
    }

    m_aAvailableSerialPortPaths.Sort(CompareSerialPortNames);
    if (!m_aAvailableSerialPortPaths.IsEmpty() && bSelectFirst)
        SelectSerialPort(0);
    return GetNumberOfAvailableSerialPorts();
}

unsigned SerialInterface::UpdateSerialPorts()
{
    SERIAL_ASSERT(!IsOpen(), "!IsOpen()", "updating the list while the port is open closes it");
    Close(true);
    m_uiLastProbeCount = 0;
    LoadPortMap();

    for (unsigned uiNumber = 1; uiNumber <= kHighestPortNumber; ++uiNumber)
    {
        const std::string strIdentity = PortIdentity(uiNumber);
        const auto known = m_PortIdentities.find(uiNumber);
        const std::string strKnown = known == m_PortIdentities.end() ? std::string() : known->second;
        if (strIdentity == strKnown && !IsUncertainIdentity(strIdentity))
            continue;
        // What the number was is no longer what it is: forget its last
        // result, whichever list holds it, and look again.
        const wxString strPath = SerialPortNumberToPath(uiNumber);
        const int iListed = m_aAvailableSerialPortPaths.Index(strPath);
        if (iListed != wxNOT_FOUND)
            m_aAvailableSerialPortPaths.RemoveAt(static_cast<size_t>(iListed));
        m_aProbeFailures.erase(std::remove_if(m_aProbeFailures.begin(), m_aProbeFailures.end(),
                                              [uiNumber](const SerialPortProbeFailure& failure) {
                                                  return failure.uiNumber == uiNumber;
                                              }),
                               m_aProbeFailures.end());
        m_PortIdentities.erase(uiNumber);
        ProbePortNumber(uiNumber, strIdentity);
    }

    m_aAvailableSerialPortPaths.Sort(CompareSerialPortNames);
    std::sort(m_aProbeFailures.begin(), m_aProbeFailures.end(),
              [](const SerialPortProbeFailure& a, const SerialPortProbeFailure& b) { return a.uiNumber < b.uiNumber; });
    return GetNumberOfAvailableSerialPorts();
}

std::string SerialInterface::PortIdentity(unsigned uiNumber) const
{
    const wxString strDevice = m_PortMap.DeviceForNumber(uiNumber);
    if (strDevice.empty())
        return std::string();
    const std::string strIdentity = serial_platform::DeviceIdentity(strDevice);
    if (strIdentity.empty())
        return std::string();
    if (IsUncertainIdentity(strIdentity))
        return strIdentity;
    // A number pinned to another path is another port, even to the same device.
    return strDevice.utf8_string() + "\n" + strIdentity;
}

void SerialInterface::ProbePortNumber(unsigned uiNumber, const std::string& strIdentity)
{
    // The identity is taken before the probe: a device that changes while it
    // is probed differs from it at the next update and is probed again.
    if (!strIdentity.empty())
        m_PortIdentities[uiNumber] = strIdentity;
    else
        return;   // no device: nothing to open, and nothing to say about it
    ++m_uiLastProbeCount;
    // Each probe puts the port back as it found it when it closes, and
    // nothing is purged: a probe must not cost anyone their data.
    m_bProbing = true;
    const wxString strPath = SerialPortNumberToPath(uiNumber);
    const int iResult = Open(strPath, kProbeBaudRateIndex, kProbeDataBitsIndex,
                             kProbeParityIndex, kProbeStopBitsIndex);
    if (iResult < 0)
    {
        if (m_LastOpenFailure.iErrno != ENOENT)
            m_aProbeFailures.push_back(m_LastOpenFailure);
    }
    else
    {
        m_aAvailableSerialPortPaths.Add(strPath);
        Close(false);
    }
    m_bProbing = false;
}

unsigned SerialInterface::GetNumberOfAvailableSerialPorts() const
{
    SERIAL_ASSERT(m_aAvailableSerialPortPaths.GetCount() < 255,
                  "m_aAvailableSerialPortPaths.GetCount() < 255", "more ports than numbers probed");
    return static_cast<unsigned>(m_aAvailableSerialPortPaths.GetCount());
}

wxString SerialInterface::GetSerialPortName(unsigned uiIndex) const
{
    if (uiIndex >= m_aAvailableSerialPortPaths.GetCount() || uiIndex > kHighestPortNumber)
        return wxString();
    return SerialPortPathToName(m_aAvailableSerialPortPaths[uiIndex]);
}

bool SerialInterface::SelectSerialPort(unsigned uiIndex)
{
    SERIAL_ASSERT(uiIndex < m_aAvailableSerialPortPaths.GetCount(),
                  "uiIndex < m_aAvailableSerialPortPaths.GetCount()", "no such list entry");
    if (uiIndex >= m_aAvailableSerialPortPaths.GetCount())
        return false;
    m_strSelectedSerialPortPath = m_aAvailableSerialPortPaths[uiIndex];
    return true;
}

bool SerialInterface::SelectSerialPortByName(const wxString& strName)
{
    if (strName.empty())
        return false;
    for (size_t uiIndex = 0; uiIndex < m_aAvailableSerialPortPaths.GetCount(); ++uiIndex)
    {
        if (SerialPortPathToName(m_aAvailableSerialPortPaths[uiIndex]) == strName)
            return SelectSerialPort(static_cast<unsigned>(uiIndex));
    }
    return false;
}

wxString SerialInterface::GetSelectedSerialPortName() const
{
    return SerialPortPathToName(m_strSelectedSerialPortPath);
}

int SerialInterface::GetSelectedSerialPortIndex() const
{
    if (m_strSelectedSerialPortPath.empty())
        return -1;
    for (size_t uiIndex = 0; uiIndex < m_aAvailableSerialPortPaths.GetCount(); ++uiIndex)
    {
        if (m_aAvailableSerialPortPaths[uiIndex] == m_strSelectedSerialPortPath)
            return static_cast<int>(uiIndex);
    }
    return -1;
}

bool SerialInterface::SetBaudRateIndex(unsigned uiIndex)
{
    if (uiIndex >= kBaudRateCount)
        return false;
    m_uiBaudRateIndex = uiIndex;
    return true;
}

bool SerialInterface::SetDataBitsIndex(unsigned uiIndex)
{
    if (uiIndex >= kDataBitsCount)
        return false;
    m_uiDataBitsIndex = uiIndex;
    return true;
}

bool SerialInterface::SetParityIndex(unsigned uiIndex)
{
    if (uiIndex >= kParityCount)
        return false;
    m_uiParityIndex = uiIndex;
    return true;
}

bool SerialInterface::SetStopBitsIndex(unsigned uiIndex)
{
    if (uiIndex >= kStopBitsCount)
        return false;
    m_uiStopBitsIndex = uiIndex;
    return true;
}

// ---------------------------------------------------------------------------
// The open port

int SerialInterface::Open(const wxString& strPath, int iBaudRateIndex, int iDataBitsIndex,
                          int iParityIndex, int iStopBitsIndex)
{
    m_LastOpenFailure = SerialPortProbeFailure{SerialPortPathToNumber(strPath), wxString(), SERIAL_OK, 0};
    serial_platform::TakeSystemError();
    // Every failure below is recorded with its reason beside the code, and
    // with what the system said about it, if anything.
    auto refuse = [this](int iCode, int iErrno) {
        m_LastOpenFailure.iResult = iCode;
        m_LastOpenFailure.iErrno = iErrno;
        m_LastOpenFailure.system = serial_platform::TakeSystemError();
        // Settings that cannot be applied are refused whatever the driver
        // said; everything else goes by what the system reported.
        const bool bSettings = iCode <= SERIAL_ERROR_BAUD_RATE && iCode >= SERIAL_ERROR_LINE_SETTINGS;
        m_LastOpenFailure.eFault = bSettings ? SerialFault::Refused : SerialFaultOf(iErrno);
        return iCode;
    };
    if (strPath.empty())
        return refuse(SERIAL_ERROR_EMPTY_PATH, ENOENT);
    if (IsOpen())
        return SERIAL_OK;
    // Probes of the enumeration are many and not part of an operation.
    u517_timing::Span span(m_bProbing ? nullptr : "Open");

    SERIAL_ASSERT(strPath.Length() < kMaxPathLength, "sizeof(wPath) > strPath.Length()",
                  "port path too long");
    if (strPath.Length() >= kMaxPathLength)
        return refuse(SERIAL_ERROR_OPEN_FAILED, ENAMETOOLONG);

    if (!m_bPortMapLoaded)
        LoadPortMap();
    const wxString strDevice = m_PortMap.DeviceForNumber(SerialPortPathToNumber(strPath));
    if (strDevice.empty())
        return refuse(SERIAL_ERROR_OPEN_FAILED, ENOENT);
    m_LastOpenFailure.strDevice = strDevice;

    // A port that another program holds fails like a port that does not
    // open at all (-2), with the holder beside the code.
    int iErrno = 0;
    serial_platform::PortHolder holder;
    m_pPort = serial_platform::OpenDevice(
        strDevice, m_bProbing ? serial_platform::OpenPurpose::Probe : serial_platform::OpenPurpose::Use,
        iErrno, holder);
    if (!m_pPort)
    {
        m_LastOpenFailure.lHolderPid = holder.lPid;
        m_LastOpenFailure.strHolder = holder.strProgram;
        return refuse(SERIAL_ERROR_OPEN_FAILED, iErrno);
    }

    // From here on every failure releases the port, so that a failed Open
    // always leaves the object closed.
    auto fail = [this, &refuse](int iCode, int iFailErrno) {
        serial_platform::CloseDevice(m_pPort);
        m_pPort = nullptr;
        return refuse(iCode, iFailErrno);
    };

    serial_platform::LineSettings settings;
    settings.lBaudRate = BaudRateIndexToValue(static_cast<unsigned>(iBaudRateIndex));
    if (settings.lBaudRate < 0)
        return fail(SERIAL_ERROR_BAUD_RATE, EINVAL);
    switch (iParityIndex)
    {
    case 0: settings.eParity = serial_platform::Parity::None; break;
    case 1: settings.eParity = serial_platform::Parity::Even; break;
    case 2: settings.eParity = serial_platform::Parity::Odd; break;
    default: return fail(SERIAL_ERROR_PARITY, EINVAL);
    }
    // Any stop-bits index but the one for two stop bits gives one.
    settings.uiStopBits = iStopBitsIndex == 1 ? 2 : 1;
    const long lDataBits = DataBitsIndexToValue(static_cast<unsigned>(iDataBitsIndex));
    if (lDataBits < 0)
        return fail(SERIAL_ERROR_DATA_BITS, EINVAL);
    settings.uiDataBits = static_cast<unsigned>(lDataBits);

    if (!serial_platform::ApplyLineSettings(*m_pPort, settings, iErrno))
        return fail(SERIAL_ERROR_LINE_SETTINGS, iErrno);
    if (!serial_platform::CreateCompletionEvent(*m_pPort, iErrno))
        return fail(SERIAL_ERROR_EVENT, iErrno);
    if (!serial_platform::SetImmediateTimeouts(*m_pPort, iErrno))
        return fail(SERIAL_ERROR_TIMEOUTS, iErrno);
    if (!serial_platform::SetBufferSizes(*m_pPort, kDriverBufferBytes, kDriverBufferBytes, iErrno))
        return fail(SERIAL_ERROR_BUFFERS, iErrno);
    return SERIAL_OK;
}

bool SerialInterface::OpenSelectedSerialPort()
{
    if (IsOpen())
        return true;
    // A device operation sees the ports file as it is now.
    LoadPortMap();
    return Open(m_strSelectedSerialPortPath,
                IndexOrInvalid(m_uiBaudRateIndex, kBaudRateCount),
                IndexOrInvalid(m_uiDataBitsIndex, kDataBitsCount),
                IndexOrInvalid(m_uiParityIndex, kParityCount),
                IndexOrInvalid(m_uiStopBitsIndex, kStopBitsCount)) >= 0;
}

void SerialInterface::Purge()
{
    if (IsOpen())
        serial_platform::Purge(*m_pPort);
}

size_t SerialInterface::DiscardInput()
{
    if (!IsOpen())
        return 0;
    // Read rather than flush: what the driver already holds is exactly what
    // arrived before now, and a device that never stops talking cannot keep
    // this loop going for more than a bounded amount.
    const size_t uiLimit = 1u << 20;
    unsigned char aucScratch[4096];
    size_t uiDropped = 0;
    while (uiDropped < uiLimit)
    {
        size_t uiGot = 0;
        int iErrno = 0;
        // Deadline now: only what is there already.
        if (!serial_platform::ReadBytes(*m_pPort, aucScratch, sizeof aucScratch,
                                        serial_platform::MonotonicMicroseconds(), uiGot, iErrno) ||
            uiGot == 0)
            break;
        uiDropped += uiGot;
    }
    return uiDropped;
}

void SerialInterface::HoldOpen(bool bHold)
{
    m_bHeldOpen = bHold;
    if (!bHold)
        Close(true);
}

size_t SerialInterface::TakeInput(std::vector<uint8_t>& bytes, size_t uiMax)
{
    m_eTransferFault = SerialFault::None;
    size_t uiTaken = 0;
    unsigned char aucChunk[4096];
    while (m_pPort && uiTaken < uiMax)
    {
        size_t uiGot = 0;
        int iErrno = 0;
        // Deadline now: only what is there already.
        if (!serial_platform::ReadBytes(*m_pPort, aucChunk, std::min(sizeof aucChunk, uiMax - uiTaken),
                                        serial_platform::MonotonicMicroseconds(), uiGot, iErrno))
        {
            m_eTransferFault = TransferFault(iErrno);
            break;
        }
        if (uiGot == 0)
            break;
        bytes.insert(bytes.end(), aucChunk, aucChunk + uiGot);
        uiTaken += uiGot;
    }
    return uiTaken;
}

void SerialInterface::Close(bool bPurge)
{
    if (!IsOpen())
        return;
    if (m_bHeldOpen)
    {
        if (bPurge)
            Purge();
        return;
    }
    u517_timing::Span span(m_bProbing ? nullptr : "Close");
    if (bPurge)
        Purge();
    serial_platform::CloseDevice(m_pPort);
    m_pPort = nullptr;
}

void SerialInterface::SleepMilliseconds(unsigned uiMilliseconds)
{
    serial_platform::SleepMilliseconds(uiMilliseconds);
}

namespace {

// 1.25 (write) or 1.5 (receive) times the nominal transfer time of n
// characters, rounded to whole milliseconds.
int TransferTimeoutMs(long lDataBits, long lStopBits, long lBaudRate, unsigned long ulBytes,
                      float fFactorMs)
{
    const float fCharSeconds = static_cast<float>(static_cast<double>(lDataBits + 2 + lStopBits)
                                                  / static_cast<double>(lBaudRate));
    const double dMs = static_cast<double>(fCharSeconds * static_cast<float>(ulBytes) * fFactorMs) + 0.5;
    return dMs >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(dMs);
}

} // namespace

int SerialInterface::ComputeWriteTimeoutMs(unsigned long ulBytes) const
{
    return TransferTimeoutMs(DataBitsIndexToValue(m_uiDataBitsIndex), StopBitsIndexToValue(m_uiStopBitsIndex),
                             BaudRateIndexToValue(m_uiBaudRateIndex), ulBytes, 1250.0f);
}

int SerialInterface::ComputeReceiveTimeoutMs(unsigned long ulBytes) const
{
    const int iTimeoutMs = TransferTimeoutMs(DataBitsIndexToValue(m_uiDataBitsIndex),
                                             StopBitsIndexToValue(m_uiStopBitsIndex),
                                             BaudRateIndexToValue(m_uiBaudRateIndex), ulBytes, 1500.0f);
    return iTimeoutMs < kReceiveTimeoutFloorMs ? kReceiveTimeoutFloorMs : iTimeoutMs;
}

int SerialInterface::Write(const wxString& strTxData, int iTimeoutMs)
{
    m_eTransferFault = SerialFault::None;
    m_uiInputBeforeSent = 0;
    m_TransferSystemError = SystemError();
    serial_platform::TakeSystemError();
    const size_t uiLength = strTxData.length();
    if (iTimeoutMs == 0)
        iTimeoutMs = ComputeWriteTimeoutMs(uiLength);

    unsigned char* pBuffer = static_cast<unsigned char*>(std::calloc(uiLength + 1, 1));
    if (!pBuffer)
        return SERIAL_ERROR_NO_MEMORY;
    // One character per byte. A character above 0xFF has no byte: such a
    // string is not sent at all rather than sent altered.
    for (size_t uiIndex = 0; uiIndex < uiLength; ++uiIndex)
    {
        const wxUniChar::value_type code = strTxData[uiIndex].GetValue();
        if (code > 0xFF)
        {
            SERIAL_ASSERT(code <= 0xFF, "strTxData[i] <= 0xFF", "not a byte string");
            std::free(pBuffer);
            return 0;
        }
        pBuffer[uiIndex] = static_cast<unsigned char>(code);
    }

    const int64_t llStartUs = serial_platform::MonotonicMicroseconds();
    const int64_t llDeadlineUs = llStartUs + static_cast<int64_t>(iTimeoutMs) * 1000;
    size_t uiTotal = 0;
    size_t uiRemaining = uiLength;
    for (;;)
    {
        // Checked before the first attempt too: a time-out of 0 sends nothing.
        if (ElapsedMilliseconds(llStartUs) >= iTimeoutMs || uiRemaining == 0)
            break;
        size_t uiWritten = 0;
        int iErrno = 0;
        // A closed port sends nothing, at once.
        if (!m_pPort)
            break;
        const bool bWritten =
            serial_platform::WriteBytes(*m_pPort, pBuffer + uiTotal, uiRemaining, llDeadlineUs, uiWritten, iErrno);
        // Nothing reads while a write lasts, so a later count is the larger.
        m_uiInputBeforeSent = std::max(m_uiInputBeforeSent, serial_platform::InputBeforeSent(*m_pPort));
        if (!bWritten)
        {
            m_eTransferFault = TransferFault(iErrno);
            m_TransferSystemError = serial_platform::TakeSystemError();
            break;
        }
        if (uiWritten == 0)
        {
            SleepMilliseconds(1);
            continue;
        }
        uiRemaining -= uiWritten;
        uiTotal += uiWritten;
    }
    std::free(pBuffer);
    U517_TIMING("Write: %lu of %lu bytes in %.3f ms", static_cast<unsigned long>(uiTotal),
                static_cast<unsigned long>(uiLength),
                static_cast<double>(serial_platform::MonotonicMicroseconds() - llStartUs) / 1000.0);
    return uiTotal > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(uiTotal);
}

int SerialInterface::Transmit(const wxString& strTxData, const SerialStopRequest* pStopRequest,
                              wxEvent* pEvent, wxEvtHandler* pHandler, int iTimeoutMs, int iAttempts)
{
    const long long llLength = static_cast<long long>(strTxData.length());
    int iResult = -1;
    for (;;)
    {
        if (pStopRequest && pStopRequest->IsStopRequested())
            return SERIAL_ERROR_STOPPED;
        if (iResult == llLength || iAttempts <= 0)
            return iResult;
        if (pEvent && pHandler)
            wxQueueEvent(pHandler, pEvent->Clone());
        iResult = strTxData.empty() ? 0 : Write(strTxData, iTimeoutMs);
        --iAttempts;
    }
}

int SerialInterface::Receive(wxString& strRxData, bool bRaw, unsigned long ulExpectedResponseLength,
                             int iTimeoutMs)
{
    m_eTransferFault = SerialFault::None;
    m_TransferSystemError = SystemError();
    serial_platform::TakeSystemError();
    const size_t uiHave = strRxData.Length();
    SERIAL_ASSERT(uiHave < ulExpectedResponseLength, "strRxData.Length() < ulExpectedResponseLength",
                  "nothing left to receive");
    // Nothing is missing: nothing can arrive.
    if (uiHave >= ulExpectedResponseLength)
        return SERIAL_ERROR_NO_DATA;
    const unsigned long ulWanted = ulExpectedResponseLength - uiHave;
    if (iTimeoutMs == 0)
        iTimeoutMs = ComputeReceiveTimeoutMs(ulWanted);

    // The size with its terminating zero, computed in size_t: where unsigned
    // long is as wide (Linux) the largest request wraps to 0 and fails here;
    // where it is narrower (Windows) it cannot wrap.
    const size_t uiBufferBytes = static_cast<size_t>(ulWanted) + 1;
    if (uiBufferBytes == 0)
        return -1;
    unsigned char* pBuffer = static_cast<unsigned char*>(std::calloc(uiBufferBytes, 1));
    if (!pBuffer)
        return -1;

    const int64_t llStartUs = serial_platform::MonotonicMicroseconds();
    const int64_t llDeadlineUs = llStartUs + static_cast<int64_t>(iTimeoutMs) * 1000;
    size_t uiTotal = 0;
    for (;;)
    {
        if (ElapsedMilliseconds(llStartUs) >= iTimeoutMs || uiTotal >= ulWanted)
            break;
        size_t uiGot = 0;
        int iErrno = 0;
        if (!m_pPort)
            break;
        // Never more than is still missing, so that the next message's bytes
        // stay for the next call (in the driver, or read ahead by the
        // platform and discarded by a purge alike). A driver error (the line has gone) ends the
        // wait at once: nothing more will come.
        if (!serial_platform::ReadBytes(*m_pPort, pBuffer + uiTotal, ulWanted - uiTotal, llDeadlineUs, uiGot,
                                        iErrno))
        {
            m_eTransferFault = TransferFault(iErrno);
            m_TransferSystemError = serial_platform::TakeSystemError();
            break;
        }
        if (uiGot > 0)
            uiTotal += uiGot;
        else
            SleepMilliseconds(1);
    }
    U517_TIMING("Receive: %lu of %lu bytes in %.3f ms", static_cast<unsigned long>(uiTotal), ulWanted,
                static_cast<double>(serial_platform::MonotonicMicroseconds() - llStartUs) / 1000.0);

    if (uiTotal == 0)
    {
        std::free(pBuffer);
        return SERIAL_ERROR_NO_DATA;
    }

    if (bRaw)
    {
        wxString strBytes;
        strBytes.reserve(uiTotal);
        for (size_t uiIndex = 0; uiIndex < uiTotal; ++uiIndex)
            strBytes.append(1, wxUniChar(static_cast<unsigned>(pBuffer[uiIndex])));
        strRxData += strBytes;
    }
    else if (pBuffer[0] != 0)
    {
        // Text up to the first NUL (the buffer has a zero after the last
        // byte), in the system's multibyte encoding, without surrounding
        // white space.
        wxString strText(reinterpret_cast<const char*>(pBuffer), wxConvLibc);
        strText.Trim(true);
        strText.Trim(false);
        strRxData += strText;
    }
    std::free(pBuffer);
    return uiTotal > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(uiTotal);
}
