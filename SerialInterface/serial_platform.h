// The operating-system calls behind SerialInterface. The port logic (result
// codes, time-outs, transfer loops) lives in serial_interface.cpp and only
// talks to the port through these functions; each operating system supplies
// its own implementation file (serial_interface_linux.cpp on Linux).
// Internal to the serial library.
#ifndef U517_SERIAL_PLATFORM_H
#define U517_SERIAL_PLATFORM_H

#include <wx/string.h>
#include <cstddef>
#include <cstdint>

namespace serial_platform {

// File descriptor of an open port; kInvalidHandle when closed.
using Handle = int;
constexpr Handle kInvalidHandle = -1;

enum class Parity { None, Even, Odd };

struct LineSettings
{
    long lBaudRate;      // bits per second, one of the table's values
    unsigned uiDataBits; // 7 or 8
    Parity eParity;
    unsigned uiStopBits; // 1 or 2
};

// Another program (or another port object of this one) that has a device
// open or locked. lPid is 0 when the platform cannot tell who it is; then
// strProgram may say what holds the device instead ("the lock file ...").
struct PortHolder
{
    long lPid = 0;
    wxString strProgram;   // its name, e.g. "minicom"; may be empty
};

enum class OpenPurpose
{
    Use,     // a device operation: the port is configured and left as the operation leaves it
    Probe,   // the enumeration: CloseDevice puts back the settings found at the open
};

// Opens an existing device for exclusive reading and writing without waiting
// for carrier, and claims it for as long as it is open (on Linux with a UUCP
// lock file beside flock and TIOCEXCL). A device that someone else holds is
// refused before it is configured in any way: EBUSY, with the holder filled in
// where known. Other failures: a missing device, no permission, a device that
// is not a terminal, an alias node that stands for some other terminal
// (/dev/tty, /dev/console: EXDEV). For a probe, everything CloseDevice is to restore is
// saved before OpenDevice returns. Where an open is exclusive by itself
// (Windows, share mode 0), a port in use simply fails to open; the holder is
// then left empty.
Handle OpenDevice(const wxString& strDevice, OpenPurpose ePurpose, int& iErrno, PortHolder& holder);

// Linux: a test's way into the moment between the first look at a device
// path and its open, when udev may re-point a link. Null outside tests.
extern void (*g_pfnBetweenCheckAndOpen)();

// Raw line with the given settings, no flow control, parity errors ignored on
// input, DTR and RTS inactive. False (with the error number) when the driver
// refuses or silently alters any of it.
bool ApplyLineSettings(Handle hPort, const LineSettings& settings, int& iErrno);

// The completion record of asynchronous transfers; nothing to create where
// transfers are non-blocking calls.
bool CreateCompletionEvent(Handle hPort, int& iErrno);

// Reads return at once with what has arrived (possibly nothing); writes have
// no driver time-out.
bool SetImmediateTimeouts(Handle hPort, int& iErrno);

// Driver buffer sizes where the platform allows setting them.
bool SetBufferSizes(Handle hPort, unsigned uiInputBytes, unsigned uiOutputBytes, int& iErrno);

// Aborts pending transfers and discards buffered data in both directions.
void Purge(Handle hPort);

// Releases the exclusive claim and the device. A port opened for a probe
// first gets back its line settings, modem lines and driver flags as they
// were when it was opened; nothing is flushed.
void CloseDevice(Handle hPort);

// Hands bytes to the driver. When the driver cannot take any at the moment,
// waits for room until the monotonic deadline (microseconds, see
// MonotonicMicroseconds) and tries once more.
// After bytes were taken, waits (again no later than the deadline) until the
// driver has sent them. False on a driver error; uiWritten may be 0 on true.
bool WriteBytes(Handle hPort, const unsigned char* pData, size_t uiCount,
                int64_t llDeadlineUs, size_t& uiWritten);

// Takes up to uiCount bytes that have already arrived, without waiting.
// False on a driver error; uiGot may be 0 on true.
bool ReadBytes(Handle hPort, unsigned char* pBuffer, size_t uiCount, size_t& uiGot);

void SleepMilliseconds(unsigned uiMilliseconds);

// Monotonic clock in microseconds: time-outs must not stretch or shrink when
// the wall clock is set.
int64_t MonotonicMicroseconds();

} // namespace serial_platform

#endif
