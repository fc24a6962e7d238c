// Signals that interrupt a command or end halsim. A handler only notes the
// signal and wakes fd(); the shell's thread does the work (stopping threads,
// finishing recordings) where it is safe to.
#ifndef HALSIM_INTERRUPT_H
#define HALSIM_INTERRUPT_H

#include <string>

namespace halsim::interrupt {

// Handlers for SIGINT, SIGTERM, SIGHUP and SIGPIPE, installed without
// SA_RESTART so that a read blocked on a pipe returns.
void install();
// Notes a signal as the handler does (async-signal-safe).
void note(int signo) noexcept;
// The signal noted first since the last clear, or 0. Safe from any thread,
// a realtime one included.
int pending() noexcept;
inline bool requested() noexcept { return pending() != 0; }
void clear() noexcept;
// Readable while a signal is pending; -1 before install.
int fd() noexcept;
// "SIGINT", or "signal N" for others.
std::string name(int signo);

} // namespace halsim::interrupt

#endif
