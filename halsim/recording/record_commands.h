// The recordings and the log that the shell keeps while they run.
#ifndef HALSIM_RECORD_COMMANDS_H
#define HALSIM_RECORD_COMMANDS_H

#include <string>
#include <vector>

namespace halsim {

class Shell;

// Ends the log and finishes every recording, as `log stop` and `record
// stop` do; returns the failures, each naming its file and the system's
// reason. Every way the shell ends comes through here (before the modules
// go); a second call finds nothing left to do.
std::vector<std::string> finish_recordings(Shell &shell);

} // namespace halsim

#endif
