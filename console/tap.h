// The scope's source: samples of some names taken at the end of every
// period of one thread, read by the console's thread.
#ifndef HALSIM_CONSOLE_TAP_H
#define HALSIM_CONSOLE_TAP_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halhost/host.h"

namespace halsim::console {

using SampleFn = std::function<void(std::uint64_t period, std::int64_t time_ns, const double *values)>;

class Tap {
public:
    virtual ~Tap() = default;
    // Hands fn every sample taken since the last drain, oldest first, each
    // value as a double (a bit as 0 or 1); returns the samples dropped.
    virtual std::uint64_t drain(const SampleFn &fn) = 0;
};

// Thread empty: the fastest thread. Throws halhost::Error for an unknown
// thread or name.
std::unique_ptr<Tap> open_tap(halhost::Host &host, const std::string &thread, const std::vector<std::string> &names);

} // namespace halsim::console

#endif
