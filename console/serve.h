// The console as the shell runs it: the serve command, and --serve.
#ifndef HALSIM_CONSOLE_SERVE_H
#define HALSIM_CONSOLE_SERVE_H

#include <string>

#include "interpreter/shell.h"

namespace halsim::console {

// Adds serve [ADDR:]PORT [read-only] | serve stop to the shell's commands.
void add_serve_command(Shell &shell);

} // namespace halsim::console

#endif
