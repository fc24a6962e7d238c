// What one component instance costs the host: heap bytes per swingatc
// instance beside its HAL memory, and load time per instance at 1,000 and
// 100,000 instances (linear when the two agree).
//   instance_bench [INSTANCES...]   (default 1000 100000)
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "halhost/host.h"

namespace {

// Large blocks (a registry's table) are mapped apart from the heap proper: counted too.
std::size_t heap_in_use()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

struct Result {
    double heap_per_instance, hal_per_instance, load_us_per_instance, unload_us_per_instance;
};

Result measure(long n)
{
    auto &host = halhost::Host::get();
    host.reset(std::min<std::size_t>(halhost::max_arena_bytes, static_cast<std::size_t>(n) * 2048 + (1u << 20)));
    host.set_module_path({HALSIM_MODULE_DIR});
    // The module's own first-load costs (its copy, the loader) are not the instances'.
    host.load("swingatc", {"count=1"});
    host.unload("swingatc");
    const std::size_t heap0 = heap_in_use(), hal0 = host.arena_used();
    const auto t0 = std::chrono::steady_clock::now();
    host.load("swingatc", {"count=" + std::to_string(n)});
    const auto t1 = std::chrono::steady_clock::now();
    const double heap = static_cast<double>(heap_in_use() - heap0);
    const double hal = static_cast<double>(host.arena_used() - hal0);
    const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
    host.unload("swingatc");
    const double unload_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t1).count();
    host.reset();
    const double count = static_cast<double>(n);
    return {heap / count, hal / count, us / count, unload_us / count};
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<long> counts;
    for (int i = 1; i < argc; ++i) {
        char *end = nullptr;
        long n = std::strtol(argv[i], &end, 10);
        if (!end || *end || n < 1 || n > 1000000) {
            std::fprintf(stderr, "instance_bench: INSTANCES must be a number from 1 to 1000000, not '%s'\n", argv[i]);
            return 2;
        }
        counts.push_back(n);
    }
    if (counts.empty())
        counts = {1000, 100000};
    std::printf("%10s  %16s  %15s  %17s  %19s\n", "instances", "heap B/instance", "HAL B/instance", "load us/instance",
                "unload us/instance");
    std::vector<Result> results;
    for (long n : counts) {
        Result r = measure(n);
        results.push_back(r);
        std::printf("%10ld  %16.0f  %15.0f  %17.2f  %19.2f\n", n, r.heap_per_instance, r.hal_per_instance,
                    r.load_us_per_instance, r.unload_us_per_instance);
    }
    if (results.size() >= 2)
        std::printf("load time per instance, %ld against %ld instances: ratio %.2f\n", counts.back(), counts.front(),
                    results.back().load_us_per_instance / results.front().load_us_per_instance);
    return 0;
}
