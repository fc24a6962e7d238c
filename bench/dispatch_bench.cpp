// What the host adds to a realtime function call: 1,000 latch instances in
// one thread, called through step, next to the same functions called in a
// plain loop. Prints the ratio after the benchmarks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "halhost/host.h"

namespace {

constexpr int instances = 1000;

halhost::Host &machine()
{
    static bool ready = false;
    auto &host = halhost::Host::get();
    if (!ready) {
        host.reset(8u << 20);
        host.set_module_path({HALSIM_MODULE_DIR});
        host.load("halt_keeper", {"count=" + std::to_string(instances)});
        host.newthread("servo", 1000000, false);
        for (int i = 0; i < instances; ++i)
            host.addf("halt-keeper." + std::to_string(i), "servo");
        ready = true;
    }
    return host;
}

void BM_StepDispatch(benchmark::State &state)
{
    auto &host = machine();
    for (auto _ : state)
        host.step(1);
    state.SetItemsProcessed(state.iterations() * instances);
}
BENCHMARK(BM_StepDispatch);

void BM_PlainLoop(benchmark::State &state)
{
    auto functs = machine().functs();
    for (auto _ : state)
        for (const auto &f : functs)
            f.fn(f.arg, 1000000);
    state.SetItemsProcessed(state.iterations() * instances);
}
BENCHMARK(BM_PlainLoop);

// Keeps the time per function call of each run, for the ratio.
class Reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns_per_call;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs)
            ns_per_call[r.benchmark_name()] =
                r.GetAdjustedRealTime() / static_cast<double>(instances);
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double step = reporter.ns_per_call["BM_StepDispatch"];
    double plain = reporter.ns_per_call["BM_PlainLoop"];
    if (step > 0 && plain > 0)
        std::printf("per function call: step %.2f ns, plain loop %.2f ns, ratio %.2f\n", step, plain,
                    step / plain);
    halhost::Host::get().reset();
    return 0;
}
