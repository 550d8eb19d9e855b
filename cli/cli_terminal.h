// What 517cli needs to know about the terminal it writes to.
#ifndef U517_CLI_TERMINAL_H
#define U517_CLI_TERMINAL_H

// The width of the terminal on iFd in columns: from the terminal itself,
// else from COLUMNS, else 80. Asked again for every redraw, so that a
// resized window is followed.
unsigned TerminalColumns(int iFd);

#endif
