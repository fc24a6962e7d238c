// cyclictest (Debian's rt-tests) as the measure of what the machine itself
// does to a thread woken every period: halsim's figures are read beside it.
#ifndef BENCH_CYCLICTEST_H
#define BENCH_CYCLICTEST_H

#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <algorithm>
#include <utility>
#include <vector>

namespace bench {

struct Wakeups {
    long samples = 0;
    double p99_us = 0;
    double max_us = 0;
    // Periods a thread woken this late would have missed, counted as
    // halsim counts its overruns (a wake-up 2.3 periods late misses 2).
    std::uint64_t missed = 0;
};

// The priority halsim gives its fastest thread.
inline int realtime_priority()
{
    const int max = sched_get_priority_max(SCHED_FIFO);
    return max > 1 ? max - 1 : 1;
}

// One thread, memory locked, CPUs held out of deep idle, woken every
// interval_us for the given number of periods. False when it did not run.
inline bool run_cyclictest(long periods, long interval_us, Wakeups &out)
{
    constexpr long buckets = 20000; // microseconds; later ones are overflows
    const std::string cmd = "cyclictest -q -m -t1 -p" + std::to_string(realtime_priority()) + " -i" +
                            std::to_string(interval_us) + " -l" + std::to_string(periods) + " -h" +
                            std::to_string(buckets) + " 2>/dev/null";
    FILE *pipe = popen(cmd.c_str(), "r");
    if (!pipe)
        return false;
    std::vector<std::pair<long, long>> histogram; // cyclictest -h: microseconds, count
    long overflows = 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        const std::string text(line);
        if (text.rfind("# Max Latencies:", 0) == 0)
            out.max_us = std::strtod(text.c_str() + 16, nullptr);
        if (text.rfind("# Histogram Overflows:", 0) == 0)
            overflows = std::strtol(text.c_str() + 22, nullptr, 10);
        if (text.empty() || text[0] == '#')
            continue;
        std::istringstream in(text);
        long us, n;
        if (in >> us >> n && n > 0)
            histogram.emplace_back(us, n);
    }
    if (pclose(pipe) != 0)
        return false;
    out.samples = overflows;
    for (auto [us, n] : histogram)
        out.samples += n;
    if (out.samples == 0)
        return false;
    const long want = (out.samples * 99 + 99) / 100;
    long seen = 0;
    out.p99_us = out.max_us;
    for (auto [us, n] : histogram) {
        seen += n;
        if (seen >= want) {
            // Upper edge of the bucket, as halsim reports it.
            out.p99_us = std::min(static_cast<double>(us + 1), out.max_us > 0 ? out.max_us : us + 1.0);
            break;
        }
    }
    for (auto [us, n] : histogram)
        out.missed += static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(us / interval_us);
    // Past the histogram: at least as many as its last bucket says.
    out.missed += static_cast<std::uint64_t>(overflows) * static_cast<std::uint64_t>(buckets / interval_us);
    return true;
}

} // namespace bench

#endif
