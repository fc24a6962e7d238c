// Two ways of doing the same work, timed side by side in one process: sample
// by sample, each pair in alternating order, so that whatever disturbs the
// machine (another build, a frequency step) falls on both alike. Each
// repetition gives the ratio and the difference of the two medians; the
// figures are the least and the median of those over the repetitions.
#ifndef BENCH_PAIRED_H
#define BENCH_PAIRED_H

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

namespace bench {

inline std::int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Spread {
    double min = 0, median = 0;
};

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

inline Spread spread(const std::vector<double> &v)
{
    if (v.empty())
        return {};
    return {*std::min_element(v.begin(), v.end()), median(v)};
}

struct Paired {
    Spread a, b;   // ns per unit of each
    Spread ratio;  // a / b
    Spread diff;   // a - b, ns per unit
    std::vector<double> each_a, each_b; // each repetition's medians
};

struct Shape {
    int repetitions = 15;
    int samples = 21; // pairs per repetition
};

// a() and b() each do `units` units of work per call. A callable that
// returns a double times itself (its own setup left out) and returns ns.
template <class A, class B> Paired alternate(A &&a, B &&b, double units, Shape shape = {})
{
    // Once each first: the caches and the branch predictors see both.
    a();
    b();
    std::vector<double> ra, rb, ratio, diff, ta, tb;
    for (int r = 0; r < shape.repetitions; ++r) {
        ta.clear();
        tb.clear();
        for (int s = 0; s < shape.samples; ++s) {
            auto time = [](auto &f) -> double {
                if constexpr (std::is_same_v<decltype(f()), double>) {
                    return f();
                } else {
                    const std::int64_t t0 = now_ns();
                    f();
                    return static_cast<double>(now_ns() - t0);
                }
            };
            if (s % 2) {
                ta.push_back(time(a));
                tb.push_back(time(b));
            } else {
                tb.push_back(time(b));
                ta.push_back(time(a));
            }
        }
        const double ma = median(ta) / units, mb = median(tb) / units;
        ra.push_back(ma);
        rb.push_back(mb);
        ratio.push_back(mb > 0 ? ma / mb : 0);
        diff.push_back(ma - mb);
    }
    return {spread(ra), spread(rb), spread(ratio), spread(diff), ra, rb};
}

// A cost that the pairing could not tell from nothing reads as such, never
// as a negative number.
inline std::string cost(double ns)
{
    char buf[64];
    if (ns <= 0)
        return "0 (within noise)";
    std::snprintf(buf, sizeof buf, "%.1f", ns);
    return buf;
}

} // namespace bench

#endif
