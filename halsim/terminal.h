// The prompt on a terminal (see terminal.cpp).
#ifndef HALSIM_TERMINAL_H
#define HALSIM_TERMINAL_H

namespace halsim {

class Shell;

// Reads commands at a prompt until end of input, quit, or a signal other
// than SIGINT. History: the file HALSIM_HISTORY names (empty: none), else
// ~/.halsim_history; a file that cannot be read or written costs only the
// history.
void run_terminal(Shell &shell);

} // namespace halsim

#endif
