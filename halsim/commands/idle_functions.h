// Time that passes while functions sit in no thread: they never run, and a
// person should hear so once.
#ifndef HALSIM_IDLE_FUNCTIONS_H
#define HALSIM_IDLE_FUNCTIONS_H

#include <string_view>

namespace halsim {

class Shell;

// Warns on the error stream, at the current line, which functions are in no
// thread (or that there is no thread at all); quiet while that stays as it
// was last said.
void warn_idle_functions(Shell &sh, std::string_view command);

} // namespace halsim

#endif
