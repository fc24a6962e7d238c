// explore over the examples: states per second on one core, and the bytes
// each visited state costs (the fingerprint table; the way back to each
// state and the graph that always-reachable needs are counted apart).
#include <benchmark/benchmark.h>

#include <sstream>

#include "explore/explore.h"
#include "interpreter/shell.h"

namespace {

void explore_example(benchmark::State &state, const char *example)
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
    const halsim::Explorer explorer(host, halsim::explore_setup(shell));
    halsim::ExploreResult r;
    std::uint64_t states = 0;
    for (auto _ : state) {
        r = halsim::Explorer(explorer).run();
        states += r.states;
    }
    state.counters["states/s"] = benchmark::Counter(static_cast<double>(states), benchmark::Counter::kIsRate);
    state.counters["states"] = static_cast<double>(r.states);
    state.counters["bytes/state"] = static_cast<double>(r.visited_bytes) / static_cast<double>(r.states);
    state.counters["way-back+graph bytes/state"] =
        static_cast<double>(r.path_bytes + r.graph_bytes) / static_cast<double>(r.states);
    shell.finish();
}

BENCHMARK_CAPTURE(explore_example, toolchange, "toolchange.hal")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(explore_example, toolchange_withdraw, "toolchange-withdraw.hal")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(explore_example, gearbox, "gearbox.hal")->Unit(benchmark::kMicrosecond);

} // namespace
