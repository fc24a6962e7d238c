// What the host adds to a period: 1, 10, 100 and 1,000 latch instances in
// one thread, stepped, next to a plain loop in a shared library that calls
// the same functions in the thread's order. Prints per period the host's
// fixed cost (a stepped period less the plain loop) and the per-call ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "halhost/host.h"
#include "plain_loop.h"

namespace {

constexpr long periods_per_iteration = 100;
const int sizes[] = {1, 10, 100, 1000};

// The machine for n instances, made again when n changes.
halhost::Host &machine(int n)
{
    static int made = -1;
    auto &host = halhost::Host::get();
    if (made != n) {
        host.reset(8u << 20);
        host.set_module_path({HALSIM_MODULE_DIR});
        host.load("halt_keeper", {"count=" + std::to_string(n)});
        host.newthread("servo", 1000000, false);
        for (int i = 0; i < n; ++i)
            host.addf("halt-keeper." + std::to_string(i), "servo");
        made = n;
    }
    return host;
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

void BM_Step(benchmark::State &state)
{
    auto &host = machine(static_cast<int>(state.range(0)));
    for (auto _ : state)
        host.step(periods_per_iteration);
    state.SetItemsProcessed(state.iterations() * periods_per_iteration);
}
BENCHMARK(BM_Step)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

void BM_PlainLoop(benchmark::State &state)
{
    auto calls = thread_order(machine(static_cast<int>(state.range(0))));
    for (auto _ : state)
        for (long i = 0; i < periods_per_iteration; ++i)
            plain_loop(calls.data(), calls.size(), 1000000);
    state.SetItemsProcessed(state.iterations() * periods_per_iteration);
}
BENCHMARK(BM_PlainLoop)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// Keeps the time per period of each run.
class Reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns_per_period;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs)
            ns_per_period[r.benchmark_name()] = r.GetAdjustedRealTime() / periods_per_iteration;
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("%9s  %14s  %14s  %16s  %14s\n", "instances", "step ns/period", "plain ns/period", "fixed ns/period",
                "per-call ratio");
    double fixed1 = 0;
    for (int n : sizes) {
        const std::string arg = "/" + std::to_string(n);
        const double step = reporter.ns_per_period["BM_Step" + arg];
        const double plain = reporter.ns_per_period["BM_PlainLoop" + arg];
        if (step <= 0 || plain <= 0)
            continue;
        if (n == 1)
            fixed1 = step - plain;
        // The per-call ratio leaves out the fixed cost measured at one instance.
        std::printf("%9d  %14.1f  %14.1f  %16.1f  %14.3f\n", n, step, plain, step - plain,
                    (step - fixed1) / plain);
    }
    halhost::Host::get().reset();
    return 0;
}
