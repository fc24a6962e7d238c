// Two recordings of the same run compared within tolerances: numbers within
// an absolute or relative margin, a value allowed to come up to a lag
// earlier or later, names chosen by globs. For each signal, where it first
// diverges.
#ifndef HALSIM_COMPARE_H
#define HALSIM_COMPARE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compare/vcd_trace.h"

namespace halsim {

struct CompareOptions {
    double abs_tolerance = 0;
    double rel_tolerance = 0; // of the larger magnitude of the two
    long lag_periods = 0;
    std::uint64_t period_ns = 0; // 0: the largest that divides every time stamp of both
    std::vector<std::string> include = {}, exclude = {}; // globs; no include means every name
};

struct Divergence {
    std::string name;
    // Set when the signal is in both: the first time at which a value of
    // one has no counterpart in the other, and both values then.
    const TraceSignal *golden = nullptr, *now = nullptr;
    std::uint64_t t_ns = 0;
    double golden_value = 0, new_value = 0;
};

struct Comparison {
    std::size_t compared = 0; // names in both, chosen by the globs
    std::uint64_t period_ns = 0;
    std::uint64_t end_ns = 0; // of the longer
    std::vector<Divergence> divergences; // in the order of GOLDEN's names, then those only in NEW
    std::optional<std::string> length; // the two end too far apart
};

Comparison compare_traces(const Trace &golden, const Trace &now, const CompareOptions &options);

// Both traces of a divergence, 50 periods either side of it, as a timing
// diagram (the SVG recording's).
std::string divergence_svg(const Divergence &d, const Comparison &c, const std::string &golden_label,
                           const std::string &new_label);

} // namespace halsim

#endif
