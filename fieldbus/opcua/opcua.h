// The shell's side of the OPC UA server: the `serve opcua` words and
// --opcua on halsim's command line.
#ifndef HALSIM_OPCUA_H
#define HALSIM_OPCUA_H

#include <string>

#include "interpreter/shell.h"

namespace halsim::opcua {

// serve opcua [ADDR:]PORT [PATTERN...] [read-only] | serve opcua stop: the
// words after "opcua". Throws halhost::Error for a person.
void serve_opcua(Shell &shell, const Words &words);
inline constexpr const char *serve_opcua_forms[] = {"[ADDR:]PORT [PATTERN]... [read-only]", "stop"};

// `serve opcua ...` beside the console's serve.
void add_opcua_commands(Shell &shell);

// --opcua [ADDR:]PORT: every name, until the shell finishes.
void serve_opcua_option(Shell &shell, const std::string &listen);

} // namespace halsim::opcua

#endif
