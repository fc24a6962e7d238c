// Simulated time that a field-bus client advances: it runs periods of the
// fastest thread and reads how far the machine has come.
#ifndef HALSIM_FIELDBUS_LOCKSTEP_H
#define HALSIM_FIELDBUS_LOCKSTEP_H

#include <cstdint>
#include <functional>

#include "image.h"

namespace halsim::fieldbus {

struct Progress {
    std::uint64_t periods = 0; // of the fastest thread, since it was made
    std::int64_t time_ns = 0;  // simulated time now
};

Progress progress(halhost::Host &host, const Image &image);

// Runs n periods of the fastest thread (every thread as its period falls
// due) and brings the image up to their end. run does the stepping where the
// bus shares the machine with other steppers (default: host.step). Throws
// halhost::Error with the host's reason, such as threads running in real time.
using RunPeriods = std::function<void(long n)>;
void step(halhost::Host &host, Image &image, long n, const RunPeriods &run = {});

} // namespace halsim::fieldbus

#endif
