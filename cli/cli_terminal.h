// What 517cli needs of the terminal (a console on Windows) it runs in: the
// stop request of Ctrl+C and its kind, whether a stream is a terminal, its
// width, and a typed answer that Ctrl+C can cut short. One implementation
// file per operating system.
#ifndef U517_CLI_TERMINAL_H
#define U517_CLI_TERMINAL_H

#include <atomic>
#include <string>
#include <vector>

// Set when the user or the system asks the program to stop; an upload
// stops after the current block, a Read at once. Not 0 once asked: on
// Linux the number of the first signal that asked. An atomic rather than a
// volatile flag: the station's workers read it on threads of their own, and
// a lock-free atomic may be set in a signal handler.
extern std::atomic<int> g_iCliInterrupted;

// Routes the requests to stop into g_iCliInterrupted: Ctrl+C, a kill and a
// closed session on Linux (a closed pipe is an error of the write, not the
// end of the program); Ctrl+C, Ctrl+Break and a closed console window on
// Windows. Also readies standard output and error for the program's text.
void RouteInterrupts();

// The exit status of a run that a stop request ended: on Linux 128 + the
// number of the signal (130 Ctrl+C, 143 SIGTERM, 129 SIGHUP), as a shell
// shows a program that such a signal ended; 130 on Windows, for every kind.
int InterruptedExitStatus();

// The arguments after the program's name, as UTF-8 (on Windows from the
// wide command line: the narrow one loses what its code page lacks).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Whether standard input (iFd 0) or output (1) is an interactive terminal.
bool IsTerminal(int iFd);

// The width of the terminal on iFd in columns: from the terminal itself,
// else from COLUMNS, else 80. Asked again for every redraw, so that a
// resized window is followed.
unsigned TerminalColumns(int iFd);

// What follows "\r" and a line's new text when the line is redrawn in
// place, so that nothing of the old text stays behind: the terminal's
// erase to the end of the line, or, where the console knows no such
// sequence, spaces up to uiColumns - 1.
std::string RedrawTail(int iFd, size_t uiTextLength, unsigned uiColumns);

// Waits for a line typed on standard input (a terminal) and gives it
// without its line end. False when no answer came: Ctrl+C (which returns at
// once, g_iCliInterrupted then set), the end of the input or an error.
bool ReadTerminalLine(std::string& strLine);

#endif
