// The one serial-port object of the program: the list of ports that can be
// opened, the selected port and line settings, and the open port itself with
// timed writes and reads. Port paths keep the COM naming of the device's
// documentation (com3, \\.\com12); each COM number is resolved to a device
// file through the ports file (see port_map.h) when it is opened.
#ifndef U517_SERIAL_INTERFACE_H
#define U517_SERIAL_INTERFACE_H

#include "SerialInterface/port_map.h"
#include "common/system_error.h"

#include <wx/arrstr.h>
#include <wx/string.h>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class wxEvent;
class wxEvtHandler;

namespace serial_platform {
struct Port;
}

enum SerialResult : int
{
    SERIAL_OK = 0,
    SERIAL_ERROR_EMPTY_PATH = -1,
    SERIAL_ERROR_OPEN_FAILED = -2,
    SERIAL_ERROR_BAUD_RATE = -3,
    SERIAL_ERROR_PARITY = -4,
    SERIAL_ERROR_DATA_BITS = -5,
    SERIAL_ERROR_LINE_SETTINGS = -6,
    SERIAL_ERROR_EVENT = -7,
    SERIAL_ERROR_TIMEOUTS = -8,
    SERIAL_ERROR_BUFFERS = -9,
    SERIAL_ERROR_NO_MEMORY = -11,
    SERIAL_ERROR_NO_DATA = -12,
    SERIAL_ERROR_STOPPED = -13,
};

// Asked before every transmit attempt; answering true abandons it.
class SerialStopRequest
{
public:
    virtual ~SerialStopRequest() = default;
    virtual bool IsStopRequested() const = 0;
};

// What went wrong with a port, by kind rather than by an operating system's
// error number: for a failed open, and for a transfer that a driver error
// ended (the adapter unplugged).
enum class SerialFault
{
    None,
    Gone,        // no such device, or it went away
    Busy,        // another program holds it
    Denied,      // no permission
    NotSerial,   // no serial line of its own
    Refused,     // the driver refused the line settings
    Io,          // the driver failed
};

// The kind of an errno-style number, the one reading of it for every part:
// the port dialog's list of failures and the failure records alike.
SerialFault SerialFaultOf(int iErrno);

// A device that exists but could not be opened during the last enumeration,
// so that its COM number was not listed: the why behind a missing port.
// The same record describes the last failed Open of a device operation.
struct SerialPortProbeFailure
{
    unsigned uiNumber;     // COM number
    wxString strDevice;    // device file the number resolved to
    int iResult;           // Open's result code
    int iErrno;            // errno-style error number (EACCES, EBUSY, ...) on every system
    long lHolderPid = 0;   // for a port in use: the program holding it, when known
    wxString strHolder{};
    SerialFault eFault = SerialFault::None;
    // What the operating system itself said, where it said more than the
    // kind (Windows: its error code and message); empty otherwise.
    SystemError system{};
};

class SerialInterface
{
public:
    SerialInterface();
    ~SerialInterface();
    SerialInterface(const SerialInterface&) = delete;
    SerialInterface& operator=(const SerialInterface&) = delete;

    // Port list and selection (GUI thread). Numbers in leaveAlone are not
    // probed and not listed: ports this program is driving already, which a
    // probe's open could take away from it for a moment.
    unsigned EnumerateSerialPorts(bool bSelectFirst, const std::set<unsigned>& leaveAlone = {});
    // Brings the list up to date after the system's devices changed (an
    // adapter plugged in or pulled, a ports file edited): the ports file is
    // read again and only the numbers whose device is new, gone or another
    // one since the last look are probed; every other number keeps its last
    // result, so that a port another program uses is not even looked at
    // again. The selection stays as it is. Returns the number of listed ports.
    unsigned UpdateSerialPorts();
    // How many devices the last enumeration or update probed.
    unsigned GetLastProbeCount() const { return m_uiLastProbeCount; }
    unsigned GetNumberOfAvailableSerialPorts() const;
    wxString GetSerialPortName(unsigned uiIndex) const;
    bool SelectSerialPort(unsigned uiIndex);
    bool SelectSerialPortByName(const wxString& strName);
    // Selects a port path without an enumeration: a command-line tool that
    // is told its port must not probe the others, which tools on the same
    // bench may be using.
    void SelectSerialPortPath(const wxString& strPath) { m_strSelectedSerialPortPath = strPath; }
    const wxString& GetSelectedSerialPortPath() const { return m_strSelectedSerialPortPath; }
    wxString GetSelectedSerialPortName() const;
    int GetSelectedSerialPortIndex() const;

    bool SetBaudRateIndex(unsigned uiIndex);
    bool SetDataBitsIndex(unsigned uiIndex);
    bool SetParityIndex(unsigned uiIndex);
    bool SetStopBitsIndex(unsigned uiIndex);
    unsigned GetBaudRateIndex() const { return m_uiBaudRateIndex; }
    unsigned GetDataBitsIndex() const { return m_uiDataBitsIndex; }
    unsigned GetParityIndex() const { return m_uiParityIndex; }
    unsigned GetStopBitsIndex() const { return m_uiStopBitsIndex; }

    // The open port (the device worker, and the probe of the enumeration).
    int Open(const wxString& strPath, int iBaudRateIndex, int iDataBitsIndex,
             int iParityIndex, int iStopBitsIndex);
    bool OpenSelectedSerialPort();
    bool IsOpen() const { return m_pPort != nullptr; }
    // Keeps the port open from one operation to the next: Close then only
    // purges (when asked), and OpenSelectedSerialPort finds the port open. A
    // run that serves a fixture for hours holds its port, so that no other
    // program, nor a second run, takes the line between two operations.
    // HoldOpen(false) lets go of it and closes it.
    void HoldOpen(bool bHold);
    bool IsHeldOpen() const { return m_bHeldOpen; }
    void Purge();
    // Drops whatever has arrived and not been read, leaving output alone.
    // Returns the number of bytes dropped.
    size_t DiscardInput();
    // Appends to bytes up to uiMax bytes that have arrived and not been
    // read, without waiting for more; returns how many. A driver error sets
    // the transfer fault as a Receive does.
    size_t TakeInput(std::vector<uint8_t>& bytes, size_t uiMax);
    void Close(bool bPurge);
    int Write(const wxString& strTxData, int iTimeoutMs);
    int Transmit(const wxString& strTxData, const SerialStopRequest* pStopRequest,
                 wxEvent* pEvent, wxEvtHandler* pHandler, int iTimeoutMs, int iAttempts);
    int Receive(wxString& strRxData, bool bRaw, unsigned long ulExpectedResponseLength,
                int iTimeoutMs);
    static void SleepMilliseconds(unsigned uiMilliseconds);
    // The driver error that ended the last Write or Receive early (the line
    // went away mid-transfer); None when it ended by its count or time-out.
    // A Receive that gets nothing before such an error returns at once.
    SerialFault GetTransferFault() const { return m_eTransferFault; }
    // How many of the bytes waiting to be read are known to have arrived
    // before the last Write's last byte had left this computer, so that no
    // answer to what it wrote can be among them: the waiting input counted
    // while the driver still held some of that output. 0 where the driver
    // passes output on at once (a pseudo-terminal) or does not say.
    size_t GetInputBeforeSent() const { return m_uiInputBeforeSent; }
    // What the operating system said about that error, where it said more
    // than the kind (Windows); empty otherwise.
    const SystemError& GetTransferSystemError() const { return m_TransferSystemError; }

    // Time-outs computed from the line settings, in milliseconds.
    int ComputeWriteTimeoutMs(unsigned long ulBytes) const;
    int ComputeReceiveTimeoutMs(unsigned long ulBytes) const;

    // Devices of the last enumeration that exist but failed to open, in COM
    // number order (a number without a device file is not among them).
    const std::vector<SerialPortProbeFailure>& GetProbeFailures() const { return m_aProbeFailures; }
    // Why the last Open failed (iResult 0 after a successful one).
    const SerialPortProbeFailure& GetLastOpenFailure() const { return m_LastOpenFailure; }
    // Why the ports file could not be used at the last enumeration or open;
    // empty when it was read (or is absent). A ports file that cannot be
    // used resolves no number at all.
    const wxString& GetPortsFileError() const { return m_PortMap.GetError(); }

private:
    wxArrayString m_aAvailableSerialPortPaths;
    wxString m_strSelectedSerialPortPath;
    unsigned m_uiBaudRateIndex;
    unsigned m_uiDataBitsIndex;
    unsigned m_uiParityIndex;
    unsigned m_uiStopBitsIndex;
    serial_platform::Port* m_pPort;   // null when closed
    SerialFault m_eTransferFault;
    size_t m_uiInputBeforeSent = 0;
    SystemError m_TransferSystemError;

    // COM number to device file, from the ports file: loaded once per
    // enumeration and by OpenSelectedSerialPort; Open uses the latest one.
    PortMap m_PortMap;
    bool m_bPortMapLoaded;
    SerialPortProbeFailure m_LastOpenFailure;
    std::vector<SerialPortProbeFailure> m_aProbeFailures;
    bool m_bProbing;   // Open is probing for the enumeration: leave the port as found
    bool m_bHeldOpen = false;

    // Per COM number that had a device at the last look: its path and what
    // the system said about it (serial_platform::DeviceIdentity).
    std::map<unsigned, std::string> m_PortIdentities;
    unsigned m_uiLastProbeCount = 0;

    void LoadPortMap();
    std::string PortIdentity(unsigned uiNumber) const;
    // Probes one number and files the result as listed or failed; a number
    // without a device (empty identity) is not opened at all.
    void ProbePortNumber(unsigned uiNumber, const std::string& strIdentity);
};

// Why a port did not open, as the end of a sentence ("in use by minicom
// (pid 4242).", "permission denied. Add your user to the dialout group ..."),
// followed by what the system said where it said more ("System error 31:
// A device attached to the system is not functioning.").
wxString SerialOpenFailureReason(const SerialPortProbeFailure& failure);
// The port, its device file and the reason: "COM5 (/dev/ttyUSB0): in use by
// minicom (pid 4242)."
wxString DescribeSerialOpenFailure(const SerialPortProbeFailure& failure);

// Table conversions.
wxString BaudRateIndexToText(unsigned uiIndex);
wxString DataBitsIndexToText(unsigned uiIndex);
wxString StopBitsIndexToText(unsigned uiIndex);
long BaudRateIndexToValue(unsigned uiIndex);
long DataBitsIndexToValue(unsigned uiIndex);
long StopBitsIndexToValue(unsigned uiIndex);
int BaudRateToIndex(long lBaudRate);

// Naming.
wxString SerialPortNumberToPath(unsigned uiNumber);   // 3 -> com3, 12 -> \\.\com12
wxString SerialPortPathToName(const wxString& strPath);
int CompareSerialPortNames(const wxString& strFirst, const wxString& strSecond);

#endif
