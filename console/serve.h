// The console as the shell runs it: the serve command, and --serve.
#ifndef HALSIM_CONSOLE_SERVE_H
#define HALSIM_CONSOLE_SERVE_H

#include <string>

#include "interpreter/shell.h"

namespace halsim::console {

// Adds serve [ADDR:]PORT [read-only] | serve stop to the shell's commands.
void add_serve_command(Shell &shell);
// --serve: the same console, stopped when the shell finishes. Throws with a
// message for a person when it cannot serve.
void serve_from_command_line(Shell &shell, const std::string &address, int port, bool read_only);

} // namespace halsim::console

#endif
