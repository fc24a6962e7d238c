// A Value Change Dump read back: each variable's changes as numbers, with
// the names halsim gives them (its scope, a point, its reference; halsim's
// own "signals" scope adds nothing), so that a recording of halsim and the
// same file after another tool rewrote it read alike.
#ifndef HALSIM_VCD_TRACE_H
#define HALSIM_VCD_TRACE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "halhost/value.h"

namespace halsim {

struct TraceSignal {
    std::string name;
    halhost::Type type; // as it would be recorded: a wire bit, an integer of 32 bits or fewer s32, else float
    // Times in ns, rising; values as numbers, x and z as NaN. Only changes:
    // a value written again is not kept.
    std::vector<std::uint64_t> times;
    std::vector<double> values;

    // The value at t; NaN before the first change.
    double at(std::uint64_t t) const;
};

struct Trace {
    std::string path;
    std::vector<TraceSignal> signals; // in the order of their declarations
    std::uint64_t end_ns = 0;         // the last time stamp
};

// Throws halhost::Error naming the file, the line and what is wrong there.
Trace parse_vcd(std::string_view text, const std::string &path);
Trace read_vcd(const std::string &path);

} // namespace halsim

#endif
