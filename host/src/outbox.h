// What a period knows about itself while its functions run, so that a
// message printed from one lands in its thread's outbox with its source.
#ifndef HOST_OUTBOX_H
#define HOST_OUTBOX_H

#include <cstdint>

#include "impl.h"

namespace halhost {

struct PeriodContext {
    Thread *thread;
    const char *source; // the function being called
    std::uint64_t period;
    bool printed;
};

// Set by run_period on its own thread, nullptr outside a period.
extern thread_local PeriodContext *current_period __attribute__((tls_model("initial-exec")));

} // namespace halhost

#endif
