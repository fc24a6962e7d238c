// The shell's side of the Modbus server: `modbus map PATTERN...`, the
// `serve modbus` words, and --modbus on halsim's command line.
#ifndef HALSIM_MODBUS_COMMANDS_H
#define HALSIM_MODBUS_COMMANDS_H

#include <string>

#include "interpreter/shell.h"

namespace halsim::modbus {

// Adds `modbus map [csv] PATTERN...` to the shell's commands.
void add_modbus_commands(Shell &shell);

// serve modbus [ADDR:]PORT MAP [read-only] [step] | serve modbus stop:
// the words after "modbus". Throws halhost::Error for a person.
void serve_modbus(Shell &shell, const Words &words);
inline constexpr const char *serve_modbus_forms[] = {"[ADDR:]PORT MAP [read-only] [step]", "stop"};

// --modbus [ADDR:]PORT MAP: serves until the shell finishes.
void serve_modbus_option(Shell &shell, const std::string &listen, const std::string &map);

} // namespace halsim::modbus

#endif
