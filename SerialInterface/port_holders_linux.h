// Who holds a terminal device on Linux, and this program's own claim on the
// ports it opens: other processes' open descriptors (/proc/<pid>/fd) and
// UUCP lock files (what minicom, cu and the like write), the lock this
// program writes in turn, and the table of open ports through which a
// termination signal still takes the exclusive flags and locks away.
// Internal to the serial library (serial_interface_linux.cpp).
#ifndef U517_SERIAL_PORT_HOLDERS_LINUX_H
#define U517_SERIAL_PORT_HOLDERS_LINUX_H

#include "SerialInterface/serial_platform.h"

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace serial_platform {

// A terminal as the holder checks see it: its node, the kernel's name for it
// and the path it was reached by.
struct Device
{
    struct stat st;
    std::string strKernelName;   // ttyUSB0: the name this program locks
    std::string strGiven;        // the path from the ports file, a link perhaps
};

// What became of this program's own lock on a device: Taken (ours now),
// NotPossible (no lock can be written; the port is used without one, as the
// other programs do), Held (someone else's live or unreadable lock), Gone
// (the lock vanished while it was being judged).
enum class LockResult { Taken, NotPossible, Held, Gone };

// Where a symbolic link points, as written in it; empty for anything else.
std::string ReadLink(const std::string& strPath);

// A character device that is certainly no terminal (/dev/null, /dev/zero):
// the kernel files it under another class. Pseudo-terminals have no entry
// there; whatever cannot be told is opened and asked.
bool IsCertainlyNotATerminal(const struct stat& st);

// The kernel's own name (ttyUSB0, also when the node was reached through a
// /dev/serial/by-id link), which is what other programs lock. A
// pseudo-terminal has no entry in sysfs and goes by its node's name.
Device DescribeDevice(const struct stat& st, const std::string& strNode, const std::string& strGiven);

// An alias node (/dev/tty, /dev/console, /dev/ptmx) has a device number of
// its own and stands for some other terminal, so no holder of that terminal
// would match it. The well-known ones are refused by their number before
// anything is opened (the console may be a live serial line):
// /dev/tty0 4:0, /dev/tty 5:0, /dev/console 5:1, /dev/ptmx 5:2.
bool IsAliasNumber(dev_t device);

// Any other alias is told by the descriptor: the kernel reports the
// terminal's own number (TIOCGDEV), and a node whose number differs is an
// alias. Where the kernel cannot be asked, only the well-known aliases
// above are told, by the node's own number.
bool IsAliasNode(int fd, const struct stat& opened);

// The question IsAliasNode asks (TIOCGDEV): 0 with the kernel's encoding of
// the terminal's number, or -1. A test's way to make it fail.
extern int (*g_pfnAskTerminalDevice)(int fd, unsigned int* puiEncoded);

// Whether someone holds the device: a lock file that names it and whose
// owner lives or cannot be told, or a process with it open (the descriptor
// iOwnFd of this process left out; -1 for none). The holder is filled in.
bool FindHolder(const Device& device, int iOwnFd, PortHolder& holder);

// Installed with the first open port, for the signals whose default action
// ends the process; a handler the program has set itself is left alone.
void InstallSignalCleanup();

// Creates LCK..<kernel name> with this process's PID, or takes over a stale
// one. Where the directory is missing or not writable the port is used
// without a lock, as the other programs do.
LockResult AcquireLock(const Device& device, int iSlot, PortHolder& holder);

// A free slot for a port being opened, -1 when there is none.
int TakeSlot(int fd);

// Closes a port and then removes its lock. The signal handler forgets the
// descriptor before it is closed (its number may be handed out again at
// once), and the lock before it is removed, so that a signal in between
// cannot remove a lock that another process has taken in the meantime; the
// file is removed only while it still carries our PID.
void CloseInSlot(int fd, int iSlot);

} // namespace serial_platform

#endif
