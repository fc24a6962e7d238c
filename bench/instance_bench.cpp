// What one component instance costs the host: heap bytes per swingatc
// instance beside its HAL memory, and the time per instance of its load,
// of adding its function to a thread (alone, and with the first period,
// which makes the plan and calls each function once), of taking it out
// again and of its unload (with the function in the thread) at 1,000 and
// 100,000 instances (linear when they agree). The sizes alternate over five
// rounds, each beside a load of one instance; the least of each counts.
// A time per instance is what the instances add to that one instance's:
// a load or unload has a fixed cost (the module's copy, dlopen, dlclose)
// that would otherwise weigh a hundred times more on the smaller size.
//   instance_bench [INSTANCES...]   (default 1000 100000)
#include <malloc.h>

#include <chrono>
#include <cmath>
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

// Totals of one size, in bytes and microseconds.
struct Result {
    double heap, hal, load_us, addf_us, planned_us, delf_us, unload_us;
};

double us_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// Each timed step starts with nothing of the host's in the caches, at
// either size: else the smaller size's records, which fit, would still be
// warm from the step before (the listing of the functions, say), and the
// larger size's not, and the ratio would tell the caches' size rather
// than the host's work. Twice the last level's 32 MiB.
volatile unsigned evicted; // what evict_caches read, so that the reads are made

void evict_caches()
{
    static std::vector<unsigned char> other(64u << 20, 1);
    unsigned sum = 0;
    for (std::size_t i = 0; i < other.size(); i += 64)
        sum += other[i];
    evicted = sum;
}

Result measure(long n)
{
    auto &host = halhost::Host::get();
    host.reset(std::min<std::size_t>(halhost::max_arena_bytes, static_cast<std::size_t>(n) * 2048 + (1u << 20)));
    host.set_module_path({HALSIM_MODULE_DIR});
    // Each round from a heap given back to the system, whatever the round
    // before freed and in what order: otherwise a load is timed on pages
    // faulted in already by one build's (or size's) pattern of frees and
    // not by another's.
    malloc_trim(0);
    // The module's own first-load costs (its copy, the loader) are not the instances'.
    host.load("swingatc", {"count=1"});
    host.unload("swingatc");
    host.newthread("servo", 1000000, true);
    const std::size_t heap0 = heap_in_use(), hal0 = host.arena_used();
    evict_caches();
    auto t0 = std::chrono::steady_clock::now();
    host.load("swingatc", {"count=" + std::to_string(n)});
    const double load_us = us_since(t0);
    // Signed: should the heap ever shrink, that shows, rather than a wrapped count.
    const double heap = static_cast<double>(heap_in_use()) - static_cast<double>(heap0);
    const double hal = static_cast<double>(host.arena_used()) - static_cast<double>(hal0);
    std::vector<std::string> names;
    for (const auto &f : host.functs())
        names.push_back(f.name);
    evict_caches();
    t0 = std::chrono::steady_clock::now();
    for (const auto &name : names)
        host.addf(name, "servo");
    const double addf_us = us_since(t0);
    host.step(1); // the plan the additions make
    const double planned_us = us_since(t0);
    evict_caches();
    t0 = std::chrono::steady_clock::now();
    for (const auto &name : names)
        host.delf(name, "servo");
    const double delf_us = us_since(t0);
    for (const auto &name : names)
        host.addf(name, "servo");
    host.step(1); // the unload finds what the first period left
    evict_caches();
    t0 = std::chrono::steady_clock::now();
    host.unload("swingatc");
    const double unload_us = us_since(t0);
    host.reset();
    return {heap, hal, load_us, addf_us, planned_us, delf_us, unload_us};
}

Result least(const Result &a, const Result &b)
{
    return {std::min(a.heap, b.heap),           std::min(a.hal, b.hal),
            std::min(a.load_us, b.load_us),     std::min(a.addf_us, b.addf_us),
            std::min(a.planned_us, b.planned_us), std::min(a.delf_us, b.delf_us),
            std::min(a.unload_us, b.unload_us)};
}

// What each instance past the first adds; negative (noise larger than the
// instances' cost) is no cost at all, and is not shown as one.
double per_instance(double total, double one, long n)
{
    const double each = (total - one) / static_cast<double>(n - 1);
    return each > 0 ? each : std::nan("");
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<long> counts;
    for (int i = 1; i < argc; ++i) {
        char *end = nullptr;
        long n = std::strtol(argv[i], &end, 10);
        if (!end || *end || n < 2 || n > 1000000) {
            std::fprintf(stderr, "instance_bench: INSTANCES must be a number from 2 to 1000000, not '%s'\n", argv[i]);
            return 2;
        }
        counts.push_back(n);
    }
    if (counts.empty())
        counts = {1000, 100000};
    std::vector<Result> best(counts.size());
    Result one{};
    for (int round = 0; round < 5; ++round) {
        const Result r1 = measure(1);
        one = round == 0 ? r1 : least(one, r1);
        for (std::size_t i = 0; i < counts.size(); ++i) {
            const Result r = measure(counts[i]);
            best[i] = round == 0 ? r : least(best[i], r);
        }
    }
    // Per instance: bytes and microseconds past the one instance's.
    std::vector<Result> each;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const Result &b = best[i];
        const long n = counts[i];
        each.push_back({per_instance(b.heap, one.heap, n), per_instance(b.hal, one.hal, n),
                        per_instance(b.load_us, one.load_us, n), per_instance(b.addf_us, one.addf_us, n),
                        per_instance(b.planned_us, one.planned_us, n), per_instance(b.delf_us, one.delf_us, n),
                        per_instance(b.unload_us, one.unload_us, n)});
    }
    std::printf("one instance: load %.0f us, unload %.0f us (the fixed costs left out below)\n", one.load_us,
                one.unload_us);
    std::printf("%10s  %16s  %15s  %17s  %17s  %24s  %17s  %19s\n", "instances", "heap B/instance", "HAL B/instance",
                "load us/instance", "addf us/instance", "addf+period us/instance", "delf us/instance",
                "unload us/instance");
    for (std::size_t i = 0; i < counts.size(); ++i)
        std::printf("%10ld  %16.0f  %15.0f  %17.2f  %17.3f  %24.3f  %17.3f  %19.3f\n", counts[i], each[i].heap,
                    each[i].hal, each[i].load_us, each[i].addf_us, each[i].planned_us, each[i].delf_us,
                    each[i].unload_us);
    if (counts.size() >= 2) {
        const Result &a = each.front(), &b = each.back();
        // nan (no cost measured at one size) shows as such, never as a ratio.
        std::printf("per instance, %ld against %ld instances: load %.2f, addf %.2f, addf with its first period %.2f, "
                    "delf %.2f, unload %.2f (goal at most 1.2)\n",
                    counts.back(), counts.front(), b.load_us / a.load_us, b.addf_us / a.addf_us,
                    b.planned_us / a.planned_us, b.delf_us / a.delf_us, b.unload_us / a.unload_us);
    }
    return 0;
}
