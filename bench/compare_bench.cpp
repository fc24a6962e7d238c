// compare on two recordings of 10^6 value changes over 200 signals (bits,
// s32 and floats, as a machine's recording holds them), read from disk:
// identical files, and files whose floats differ within --abs and whose
// changes come one period late within --lag 2, the path that searches a
// window around every change.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "compare/compare.h"
#include "recording/vcd_encoder.h"

namespace {

constexpr std::size_t signals = 200;
constexpr std::size_t changes = 1000000;
constexpr std::uint64_t period = 1000000;

std::filesystem::path file(const char *name)
{
    return std::filesystem::temp_directory_path() / ("compare-bench-" + std::to_string(getpid()) + "-" + name);
}

// The same pseudo-random run each time; late moves every change a period on,
// noise adds at most 1e-9 to every float.
void write(const std::filesystem::path &path, bool late, bool noise)
{
    using halhost::Type;
    using halhost::Value;
    std::vector<halsim::Track> tracks;
    for (std::size_t i = 0; i < signals; ++i) {
        Type t = i % 3 == 0 ? Type::Bit : i % 3 == 1 ? Type::S32 : Type::Float;
        tracks.push_back({"bench.0.s" + std::to_string(i), false, t, "bench.0"});
    }
    std::string out;
    halsim::VcdEncoder vcd(tracks, "d", "v", out);
    std::mt19937_64 random(42);
    std::vector<Value> now(signals);
    for (std::size_t i = 0; i < signals; ++i) {
        now[i] = tracks[i].type == Type::Bit ? Value::bit(false) : tracks[i].type == Type::S32 ? Value::s32(0) : Value::real(0);
        vcd.change(0, i, now[i], out);
    }
    // Changes spread over periods, a handful each, so that every signal sees
    // about 5000 of them.
    std::uint64_t p = 1;
    for (std::size_t n = signals; n < changes; ++p) {
        const std::size_t in_this = 1 + random() % 8;
        std::vector<std::size_t> which;
        for (std::size_t k = 0; k < in_this && n < changes; ++k, ++n)
            which.push_back(random() % signals);
        std::sort(which.begin(), which.end());
        which.erase(std::unique(which.begin(), which.end()), which.end());
        for (std::size_t i : which) {
            Value &v = now[i];
            if (v.type == Type::Bit)
                v = Value::bit(!v.b);
            else if (v.type == Type::S32)
                v = Value::s32(v.s + 1);
            else
                v = Value::real(v.f + 0.25);
            Value written = v;
            if (noise && v.type == Type::Float)
                written = Value::real(v.f + 1e-9);
            vcd.change((p + (late ? 1 : 0)) * period, i, written, out);
        }
    }
    vcd.finish((p + 2) * period, out);
    std::ofstream(path) << out;
}

struct Files {
    std::filesystem::path golden = file("golden.vcd"), same = file("same.vcd"), shifted = file("shifted.vcd");
    Files()
    {
        write(golden, false, false);
        write(same, false, false);
        write(shifted, true, true);
    }
    ~Files()
    {
        for (auto &p : {golden, same, shifted})
            std::filesystem::remove(p);
    }
};

Files &files()
{
    static Files f;
    return f;
}

void run(benchmark::State &state, const std::filesystem::path &now, const halsim::CompareOptions &o)
{
    for (auto _ : state) {
        auto c = halsim::compare_traces(halsim::read_vcd(files().golden), halsim::read_vcd(now), o);
        if (!c.divergences.empty())
            throw std::runtime_error("compare-bench: the files should agree");
        benchmark::DoNotOptimize(c);
    }
    state.counters["changes/s"] = benchmark::Counter(2.0 * changes, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CompareIdentical(benchmark::State &state)
{
    run(state, files().same, {});
}

void BM_CompareWithinToleranceAndLag(benchmark::State &state)
{
    run(state, files().shifted, {.abs_tolerance = 1e-6, .lag_periods = 2});
}

BENCHMARK(BM_CompareIdentical)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
BENCHMARK(BM_CompareWithinToleranceAndLag)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });

} // namespace
