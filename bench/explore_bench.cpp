// explore over the examples: states per second on one core, the cost of a
// period, the bytes each visited state costs (the fingerprint table; the way
// back to each state and the graph that always-reachable needs are counted
// apart), the most the search held at once and the process's peak.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <sstream>

#include "explore/explore.h"
#include "interpreter/shell.h"

namespace {

// jobs 1: one process; 0: a worker a core for the large levels.
void explore_example(benchmark::State &state, const char *example, unsigned jobs)
{
    auto &host = halhost::Host::get();
    host.reset();
    host.set_module_path({HALSIM_MODULE_DIR});
    std::ostringstream out, err;
    halsim::Shell shell(host, out, err);
    if (shell.run_file(std::string(HALSIM_SOURCE_DIR "/examples/explore/") + example) == halsim::Shell::Status::failed) {
        state.SkipWithError(err.str().c_str());
        return;
    }
    auto setup = halsim::explore_setup(shell);
    setup.jobs = jobs;
    const halsim::Explorer explorer(host, setup);
    halsim::ExploreResult r;
    // Rates by the clock on the wall: the workers' time is not this thread's.
    std::uint64_t states = 0, periods = 0;
    double seconds = 0;
    for (auto _ : state) {
        r = halsim::Explorer(explorer).run();
        states += r.states;
        periods += r.periods;
        seconds += r.seconds;
    }
    state.counters["states/s"] = benchmark::Counter(static_cast<double>(states), benchmark::Counter::kIsRate);
    state.counters["ns/period"] = periods ? seconds * 1e9 / static_cast<double>(periods) : 0;
    state.counters["peak search MiB"] = static_cast<double>(r.peak_bytes) / (1 << 20);
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    state.counters["process peak MiB"] = static_cast<double>(use.ru_maxrss) / 1024;
    getrusage(RUSAGE_CHILDREN, &use);
    state.counters["worker peak MiB"] = static_cast<double>(use.ru_maxrss) / 1024;
    state.counters["states"] = static_cast<double>(r.states);
    state.counters["bytes/state"] = static_cast<double>(r.visited_bytes) / static_cast<double>(r.states);
    state.counters["way-back+graph bytes/state"] =
        static_cast<double>(r.path_bytes + r.graph_bytes) / static_cast<double>(r.states);
    shell.finish();
}

BENCHMARK_CAPTURE(explore_example, toolchange, "toolchange.hal", 1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(explore_example, toolchange_withdraw, "toolchange-withdraw.hal", 1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(explore_example, gearbox, "gearbox.hal", 1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(explore_example, two_changers, "toolchange-2.hal", 1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The same graph in 900 KiB of HAL memory instead of 7 KiB: the ratio of
// their ns/period is what the arena's size costs.
BENCHMARK_CAPTURE(explore_example, two_changers_padded, "toolchange-2-padded.hal", 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(explore_example, two_changers_withdraw, "toolchange-withdraw-2.hal", 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(explore_example, three_changers, "toolchange-3.hal", 1)->Unit(benchmark::kMillisecond)->UseRealTime();
// On every core this process may use.
BENCHMARK_CAPTURE(explore_example, two_changers_withdraw_all_cores, "toolchange-withdraw-2.hal", 0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(explore_example, three_changers_all_cores, "toolchange-3.hal", 0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(explore_example, three_changers_withdraw_all_cores, "toolchange-withdraw-3.hal", 0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(explore_example, four_changers_all_cores, "toolchange-4.hal", 0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
// always-reachable over 2.5 million states: what the search and the process
// hold (run it alone for the process's peak: --benchmark_filter=prepare).
BENCHMARK_CAPTURE(explore_example, prepare, "toolchange-prepare.hal", 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(explore_example, prepare_all_cores, "toolchange-prepare.hal", 0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

} // namespace
