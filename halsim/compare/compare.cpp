/*
 * Compares two recorded traces signal by signal and finds the first time at which each pair stops
 * agreeing. compare_traces fixes the sampling period, the allowed lag and the time span both
 * traces share, then hands each pair of signals with the same name to first_divergence. That tests
 * the moments around each change, in both directions, using matched for the time window and agree
 * for the numeric tolerance. Signals found on one side only are reported as well, with a null
 * pointer for the other. divergence_svg then draws a found divergence with some time on either
 * side.
 */
#include "compare/compare.h"

#include <fnmatch.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "recording/svg_encoder.h"

namespace halsim {

using halhost::Type;
using halhost::Value;

namespace {

// An empty include list admits every name, and an exclude match wins over an include match: with
// include "a*" and exclude "ab*", "ac" is compared and "abc" is not.
bool chosen(const std::string &name, const CompareOptions &o)
{
    auto match = [&](const std::string &glob) { return fnmatch(glob.c_str(), name.c_str(), 0) == 0; };
    if (!o.include.empty() && std::none_of(o.include.begin(), o.include.end(), match))
        return false;
    return std::none_of(o.exclude.begin(), o.exclude.end(), match);
}

bool agree(double a, double b, const CompareOptions &o)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    // Equal infinities must be caught here, because their difference is NaN and would fail the
    // test below.
    if (a == b)
        return true;
    // The two tolerances add up. With abs 0.001 and rel 0.01, 100 and 101 have a margin of 0.001 +
    // 1.01 = 1.011, so they agree.
    const double margin = o.abs_tolerance + o.rel_tolerance * std::max(std::fabs(a), std::fabs(b));
    return std::fabs(a - b) <= margin;
}

// Whether v agrees with some value that other holds within [t - w, t + w].
bool matched(double v, const TraceSignal &other, std::uint64_t t, std::uint64_t w, const CompareOptions &o)
{
    if (other.times.empty())
        return std::isnan(v);
    // The times are unsigned, so the start is held at zero instead of wrapping round.
    const std::uint64_t from = t >= w ? t - w : 0, to = t + w;
    // Before its first value the other is undefined, which only NaN matches.
    if (other.times[0] > from && std::isnan(v))
        return true;
    // The search starts at the last change at or before the window, whose value is still in force
    // when the window opens. With changes at 0, 10 and 20 and from = 15, upper_bound finds 20 and
    // one step back gives 10.
    auto it = std::upper_bound(other.times.begin(), other.times.end(), from);
    std::size_t i = it == other.times.begin() ? 0 : static_cast<std::size_t>(it - other.times.begin()) - 1;
    for (; i < other.times.size() && other.times[i] <= to; ++i)
        if (agree(v, other.values[i], o))
            return true;
    return false;
}

// The greatest common divisor of all change times and both end times: 2000, 3000 and 5000 give
// 1000. A time of 0 leaves the result as it is, and 1 ends the search early since it cannot get
// smaller. If all times are 0 the result is 1, so the period is not zero.
std::uint64_t common_period(const Trace &a, const Trace &b)
{
    std::uint64_t g = 0;
    for (const Trace *t : {&a, &b}) {
        g = std::gcd(g, t->end_ns);
        for (auto &s : t->signals)
            for (std::uint64_t x : s.times) {
                g = std::gcd(g, x);
                if (g == 1)
                    return 1;
            }
    }
    return g ? g : 1;
}

// Only times where a signal changes, or where a change enters or leaves the window, can alter the
// outcome, so only those are tested. Both directions are needed: a short pulse in one signal has
// no counterpart in the other, although the steady value of the other is still found near the
// pulse.
std::optional<std::uint64_t> first_divergence(const TraceSignal &g, const TraceSignal &n, std::uint64_t end,
                                              std::uint64_t w, const CompareOptions &o)
{
    std::vector<std::uint64_t> at;
    at.reserve((g.times.size() + n.times.size()) * (w ? 3 : 1));
    for (const TraceSignal *s : {&g, &n})
        for (std::uint64_t t : s->times) {
            at.push_back(t);
            if (w) {
                at.push_back(t >= w ? t - w : 0);
                at.push_back(t + w);
            }
        }
    std::sort(at.begin(), at.end());
    // Changes shared by both signals, and starts held at zero, give the same time more than once.
    at.erase(std::unique(at.begin(), at.end()), at.end());
    for (std::uint64_t t : at) {
        if (t > end)
            break;
        if (!matched(n.at(t), g, t, w, o) || !matched(g.at(t), n, t, w, o))
            return t;
    }
    return std::nullopt;
}

Value value_of(Type type, double v)
{
    switch (type) {
    case Type::Bit: return Value::bit(v != 0 && !std::isnan(v));
    // Converting NaN to an integer is undefined in C++, so it is passed on as a real.
    case Type::S32: return std::isnan(v) ? Value::real(v) : Value::s32(static_cast<std::int32_t>(v));
    case Type::Float: break;
    }
    return Value::real(v);
}

} // namespace

Comparison compare_traces(const Trace &golden, const Trace &now, const CompareOptions &o)
{
    Comparison c;
    c.period_ns = o.period_ns ? o.period_ns : common_period(golden, now);
    // A negative lag counts as none. With 2 periods of 1000 ns, a value may turn up 2000 ns early
    // or late.
    const std::uint64_t w = static_cast<std::uint64_t>(std::max(0L, o.lag_periods)) * c.period_ns;
    const std::uint64_t end = std::min(golden.end_ns, now.end_ns);
    std::unordered_map<std::string, const TraceSignal *> in_new;
    for (auto &s : now.signals)
        in_new.emplace(s.name, &s);
    std::unordered_map<std::string, bool> in_golden;
    for (auto &g : golden.signals) {
        in_golden.emplace(g.name, true);
        if (!chosen(g.name, o))
            continue;
        auto it = in_new.find(g.name);
        if (it == in_new.end()) {
            // The result points into both traces, so they must outlive it.
            c.divergences.push_back({g.name, &g, nullptr});
            continue;
        }
        ++c.compared;
        if (auto t = first_divergence(g, *it->second, end, w, o))
            c.divergences.push_back({g.name, &g, it->second, *t, g.at(*t), it->second->at(*t)});
    }
    for (auto &n : now.signals)
        if (chosen(n.name, o) && !in_golden.count(n.name))
            c.divergences.push_back({n.name, nullptr, &n});
    const std::uint64_t longer = c.end_ns = std::max(golden.end_ns, now.end_ns);
    // A difference in length within the allowed lag is not reported.
    if (longer - end > w)
        c.length = "GOLDEN ends at " + std::to_string(golden.end_ns) + " ns, NEW at " + std::to_string(now.end_ns) +
                   " ns";
    return c;
}

// Both signals must be present, as both pointers are followed: a divergence for a signal missing
// on one side cannot be drawn. The golden signal's type is used for both tracks.
std::string divergence_svg(const Divergence &d, const Comparison &c, const std::string &golden_label,
                           const std::string &new_label)
{
    const std::uint64_t span = 50 * c.period_ns;
    const std::uint64_t from = d.t_ns >= span ? d.t_ns - span : 0, to = std::min(d.t_ns + span, c.end_ns);
    std::vector<Track> tracks = {{golden_label + " " + d.name, true, d.golden->type},
                                 {new_label + " " + d.name, true, d.golden->type}};
    SvgEncoder svg(tracks, d.name + ": " + golden_label + " and " + new_label + " around the first divergence");
    std::string out;
    const TraceSignal *both[] = {d.golden, d.now};
    for (std::size_t k = 0; k < 2; ++k) {
        const TraceSignal &s = *both[k];
        // Each track opens with the value in force at the left edge; upper_bound then skips a
        // change at exactly that time, so it is not drawn twice.
        svg.change(from, k, value_of(d.golden->type, s.at(from)), out);
        auto it = std::upper_bound(s.times.begin(), s.times.end(), from);
        for (auto i = static_cast<std::size_t>(it - s.times.begin()); i < s.times.size() && s.times[i] <= to; ++i)
            svg.change(s.times[i], k, value_of(d.golden->type, s.values[i]), out);
    }
    svg.mark(d.t_ns, "first divergence");
    svg.finish(to, out);
    return out;
}

} // namespace halsim
