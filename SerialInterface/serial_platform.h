// The operating-system calls behind SerialInterface. The port logic (result
// codes, time-outs, transfer loops) lives in serial_interface.cpp and only
// talks to the port through these functions; each operating system supplies
// its own implementation file (serial_interface_linux.cpp on Linux).
// Internal to the serial library.
#ifndef U517_SERIAL_PLATFORM_H
#define U517_SERIAL_PLATFORM_H

#include "common/system_error.h"

#include <wx/string.h>
#include <cstddef>
#include <cstdint>
#include <string>

namespace serial_platform {

// An open port: what each operating system needs to drive it (on Linux the
// file descriptor and the state to put back, on Windows the device handle
// and the completion record of its transfers). Made by OpenDevice, released
// by CloseDevice; the portable layer only passes it on.
struct Port;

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

// Every call that can fail reports an errno-style number (EBUSY, ENOENT,
// EIO, ...) on every operating system: Windows maps its own errors onto
// these, so the portable layer tells the kinds of failure apart one way.
// Where the system has more to say than that number (Windows: its own error
// code and message), the platform notes it before the call returns, and the
// portable layer takes it into the failure record that reaches the user.
// Per thread; taking it clears it (serial_interface.cpp).
void NoteSystemError(const SystemError& error);
SystemError TakeSystemError();

// Why a device did not open, as the end of a sentence, with the remedy this
// operating system offers: each platform words its own (Windows does not say
// who holds a port; Linux advice makes no sense there). bDeviceSet is false
// when the COM number names no device at all.
wxString OpenFailureReason(int iErrno, const PortHolder& holder, bool bDeviceSet);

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
// Null on failure.
Port* OpenDevice(const wxString& strDevice, OpenPurpose ePurpose, int& iErrno, PortHolder& holder);

// What identifies the device behind a path at this moment: where its links
// lead and which device node it is, so that a port list can tell which
// numbers are new, gone or different since it last looked without opening
// any of them. Empty when there is no such device; starting with "?" when the
// system cannot tell (the device is then probed at every look).
std::string DeviceIdentity(const wxString& strDevice);

// Linux: a test's way into the moment between the first look at a device
// path and its open, when udev may re-point a link. Null outside tests.
extern void (*g_pfnBetweenCheckAndOpen)();

// Linux: a test's way to play a line on which output takes time to leave (a
// pseudo-terminal passes it on at once): what WriteBytes takes as still
// queued for output, given the bytes that one write handed to the driver and
// the microseconds since. Null outside tests (the driver is asked).
extern long (*g_pfnQueuedOutput)(size_t uiWritten, int64_t llSinceWriteUs);

// Raw line with the given settings, no flow control, parity errors ignored on
// input, DTR and RTS inactive. False (with the error number) when the driver
// refuses or silently alters any of it.
bool ApplyLineSettings(Port& port, const LineSettings& settings, int& iErrno);

// The completion record of asynchronous transfers; nothing to create where
// transfers are non-blocking calls.
bool CreateCompletionEvent(Port& port, int& iErrno);

// Reads return at once with what has arrived (possibly nothing). Writes are
// bounded by WriteBytes; where the driver has a write time-out of its own it
// is set as a backstop, well beyond any bound that a transfer at line speed
// needs.
bool SetImmediateTimeouts(Port& port, int& iErrno);

// Driver buffer sizes where the platform allows setting them.
bool SetBufferSizes(Port& port, unsigned uiInputBytes, unsigned uiOutputBytes, int& iErrno);

// Aborts pending transfers and discards buffered data in both directions.
void Purge(Port& port);

// Releases the exclusive claim and the device and frees the port object. A
// port opened for a probe first gets back its line settings, modem lines and
// driver flags as they were when it was opened; nothing is flushed.
void CloseDevice(Port* pPort);

// Hands bytes to the driver and waits, until the monotonic deadline
// (microseconds, see MonotonicMicroseconds), until it has taken and sent
// them; it may take only part of them. A driver that takes nothing before
// the deadline (a device that stops reading) is given up on, and uiWritten
// says what went out before. Where a write, once started, completes
// asynchronously (Windows), it is waited for past the deadline until it
// completes, as a USB adapter or a UART driver completes it well after a
// time-out of a millisecond or two: only a device that takes nothing for
// several times the transfer's line time and a second is given up on (the
// write cancelled). False on a driver error (iErrno says which); uiWritten
// may be 0 on true.
bool WriteBytes(Port& port, const unsigned char* pData, size_t uiCount,
                int64_t llDeadlineUs, size_t& uiWritten, int& iErrno);

// How many received bytes were waiting, unread, at the last moment the last
// WriteBytes found some of its own bytes still queued for output: they all
// arrived before the far end could have had the whole of what was written.
// The waiting count is taken before the output count, so it is never one
// from after the output had gone. 0 when the output never showed as queued
// (a pseudo-terminal passes it on at once), which judges nothing.
size_t InputBeforeSent(const Port& port);

// Takes up to uiCount bytes that have already arrived, without waiting for
// more. Where the driver completes even such a read asynchronously (Windows)
// it is collected no later than the deadline (same clock as WriteBytes'),
// cancelled if need be. A platform may take every byte the driver holds in
// one call and hand the rest out to the next calls (a driver read costs much
// more there than a copy); Purge discards those bytes too, so to the caller
// they are still in the driver. False on a driver error, a line that has
// gone (the adapter unplugged, the other end of a pseudo-terminal closed)
// included; uiGot may be 0 on true.
bool ReadBytes(Port& port, unsigned char* pBuffer, size_t uiCount, int64_t llDeadlineUs,
               size_t& uiGot, int& iErrno);

// Sleeps about as long as asked while a port is open for use (Windows
// raises the system's timer resolution for as long as such a port is open).
void SleepMilliseconds(unsigned uiMilliseconds);

// Monotonic clock in microseconds: time-outs must not stretch or shrink when
// the wall clock is set.
int64_t MonotonicMicroseconds();

// Milliseconds from now to a deadline on that clock, rounded up so that a
// wait never ends just before it (at most 1000000); 0 once it has passed.
// The same on every system (serial_interface.cpp).
int MillisecondsUntil(int64_t llDeadlineUs);

} // namespace serial_platform

#endif
