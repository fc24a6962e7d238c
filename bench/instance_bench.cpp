// What one component instance costs the host: heap bytes per swingatc
// instance beside its HAL memory, and the time per instance of its load,
// of adding its function to a thread (alone, and with the first period,
// which makes the plan and calls each function once), of taking it out
// again and of its unload (with the function in the thread) at 1,000 and 100,000 instances (linear
// when they agree). The sizes alternate over five rounds; the least of each
// counts.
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
    double heap_per_instance, hal_per_instance, load_us_per_instance, addf_us_per_instance, planned_us_per_instance,
        delf_us_per_instance, unload_us_per_instance;
};

double us_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

Result measure(long n)
{
    auto &host = halhost::Host::get();
    host.reset(std::min<std::size_t>(halhost::max_arena_bytes, static_cast<std::size_t>(n) * 2048 + (1u << 20)));
    host.set_module_path({HALSIM_MODULE_DIR});
    // The module's own first-load costs (its copy, the loader) are not the instances'.
    host.load("swingatc", {"count=1"});
    host.unload("swingatc");
    host.newthread("servo", 1000000, true);
    const std::size_t heap0 = heap_in_use(), hal0 = host.arena_used();
    auto t0 = std::chrono::steady_clock::now();
    host.load("swingatc", {"count=" + std::to_string(n)});
    const double load_us = us_since(t0);
    const double heap = static_cast<double>(heap_in_use() - heap0);
    const double hal = static_cast<double>(host.arena_used() - hal0);
    std::vector<std::string> names;
    for (const auto &f : host.functs())
        names.push_back(f.name);
    t0 = std::chrono::steady_clock::now();
    for (const auto &name : names)
        host.addf(name, "servo");
    const double addf_us = us_since(t0);
    host.step(1); // the plan the additions make
    const double planned_us = us_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (const auto &name : names)
        host.delf(name, "servo");
    const double delf_us = us_since(t0);
    for (const auto &name : names)
        host.addf(name, "servo");
    host.step(1); // the unload finds what the first period left
    t0 = std::chrono::steady_clock::now();
    host.unload("swingatc");
    const double unload_us = us_since(t0);
    host.reset();
    const double count = static_cast<double>(n);
    return {heap / count, hal / count, load_us / count, addf_us / count, planned_us / count, delf_us / count,
            unload_us / count};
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
    std::vector<Result> best(counts.size());
    for (int round = 0; round < 5; ++round)
        for (std::size_t i = 0; i < counts.size(); ++i) {
            const Result r = measure(counts[i]);
            Result &b = best[i];
            if (round == 0) {
                b = r;
                continue;
            }
            b.load_us_per_instance = std::min(b.load_us_per_instance, r.load_us_per_instance);
            b.addf_us_per_instance = std::min(b.addf_us_per_instance, r.addf_us_per_instance);
            b.planned_us_per_instance = std::min(b.planned_us_per_instance, r.planned_us_per_instance);
            b.delf_us_per_instance = std::min(b.delf_us_per_instance, r.delf_us_per_instance);
            b.unload_us_per_instance = std::min(b.unload_us_per_instance, r.unload_us_per_instance);
        }
    std::printf("%10s  %16s  %15s  %17s  %17s  %24s  %17s  %19s\n", "instances", "heap B/instance", "HAL B/instance",
                "load us/instance", "addf us/instance", "addf+period us/instance", "delf us/instance",
                "unload us/instance");
    for (std::size_t i = 0; i < counts.size(); ++i)
        std::printf("%10ld  %16.0f  %15.0f  %17.2f  %17.3f  %24.3f  %17.3f  %19.2f\n", counts[i],
                    best[i].heap_per_instance, best[i].hal_per_instance, best[i].load_us_per_instance,
                    best[i].addf_us_per_instance, best[i].planned_us_per_instance, best[i].delf_us_per_instance,
                    best[i].unload_us_per_instance);
    if (counts.size() >= 2) {
        const Result &a = best.front(), &b = best.back();
        std::printf("per instance, %ld against %ld instances: load %.2f, addf %.2f, addf with its first period %.2f, "
                    "delf %.2f, unload %.2f (goal at most 1.2)\n",
                    counts.back(), counts.front(), b.load_us_per_instance / a.load_us_per_instance,
                    b.addf_us_per_instance / a.addf_us_per_instance,
                    b.planned_us_per_instance / a.planned_us_per_instance,
                    b.delf_us_per_instance / a.delf_us_per_instance,
                    b.unload_us_per_instance / a.unload_us_per_instance);
    }
    return 0;
}
