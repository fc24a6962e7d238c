// What the host adds to a period: 1, 10, 100 and 1,000 latch instances in
// one thread, stepped, next to a plain loop in a shared library that calls
// the same functions in the thread's order, the two alternated sample by
// sample (bench/paired.h). Prints the host's fixed cost a period (a stepped
// period at one instance less the plain loop), the per-call ratio beyond
// it, and the fixed cost of a period stepped by a step call of its own.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "halhost/host.h"
#include "paired.h"
#include "plain_loop.h"

namespace {

const int sizes[] = {1, 10, 100, 1000};

void build(int n)
{
    auto &host = halhost::Host::get();
    host.reset(8u << 20);
    host.set_module_path({HALSIM_MODULE_DIR});
    host.load("halt_keeper", {"count=" + std::to_string(n)});
    host.newthread("servo", 1000000, false);
    for (int i = 0; i < n; ++i)
        host.addf("halt-keeper." + std::to_string(i), "servo");
}

std::vector<PlainCall> thread_order(halhost::Host &host)
{
    std::map<std::string, PlainCall> by_name;
    for (const auto &f : host.functs())
        by_name[f.name] = {f.fn, f.arg};
    std::vector<PlainCall> calls;
    const auto threads = host.threads();
    for (const auto &name : threads.at(0).functs)
        calls.push_back(by_name.at(name));
    return calls;
}

// Periods a sample: some tens of microseconds of work, so that the clock
// read around it is lost in it.
long periods_for(int n) { return std::max(100L, 20000L / n); }

} // namespace

int main()
{
    auto &host = halhost::Host::get();
    std::printf("%9s  %16s  %16s  %22s  %22s\n", "instances", "step ns/period", "plain ns/period",
                "fixed ns/period", "per-call ratio");
    std::printf("%9s  %16s  %16s  %22s  %22s\n", "", "min / median", "min / median", "min / median",
                "min / median");
    double fixed = 0;
    for (int n : sizes) {
        build(n);
        const auto calls = thread_order(host);
        const long periods = periods_for(n);
        const auto p = bench::alternate([&] { host.step(periods); },
                                        [&] {
                                            for (long i = 0; i < periods; ++i)
                                                plain_loop(calls.data(), calls.size(), 1000000);
                                        },
                                        static_cast<double>(periods), {21, 41});
        if (n == 1)
            fixed = std::max(p.diff.median, 0.0);
        // Each repetition's per-call ratio, the fixed cost of one instance left out.
        std::vector<double> per_call;
        for (std::size_t r = 0; r < p.each_a.size(); ++r)
            per_call.push_back(p.each_b[r] > 0 ? (p.each_a[r] - fixed) / p.each_b[r] : 0);
        const auto pc = bench::spread(per_call);
        char ratio[64] = "-"; // one instance is where the fixed cost is measured
        if (n > 1)
            std::snprintf(ratio, sizeof ratio, "%.3f / %.3f", pc.min, pc.median);
        std::printf("%9d  %7.1f / %6.1f  %7.1f / %6.1f  %22s  %22s\n", n, p.a.min, p.a.median, p.b.min, p.b.median,
                    (bench::cost(p.diff.min) + " / " + bench::cost(p.diff.median)).c_str(), ratio);
    }

    // A period stepped by its own call, as a test or Python steps one at a
    // time: everything step does around the period counts.
    build(1);
    const auto calls = thread_order(host);
    constexpr int lone = 2000;
    const auto p = bench::alternate(
        [&] {
            for (int i = 0; i < lone; ++i)
                host.step(1);
        },
        [&] {
            for (int i = 0; i < lone; ++i)
                plain_loop(calls.data(), calls.size(), 1000000);
        },
        lone);
    std::printf("a period stepped alone (step 1, one instance): %.1f / %.1f ns against the plain loop's "
                "%.1f / %.1f; fixed %s / %s ns (min / median)\n",
                p.a.min, p.a.median, p.b.min, p.b.median, bench::cost(p.diff.min).c_str(),
                bench::cost(p.diff.median).c_str());
    host.reset();
    return 0;
}
