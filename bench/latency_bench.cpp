// Wake-up latency of a 1 ms real-time thread running every component, with
// what two recordings and a log of every pin and signal take from it (three
// taps, drained by a thread of their own as the recordings' writers do), next
// to cyclictest with the same interval, priority and number of periods. Both
// hold the CPUs out of deep idle while they run (cyclictest writes 0 to
// /dev/cpu_dma_latency, halsim's start does the same). The two alternate
// over ROUNDS rounds, each in turn first; prints min and median of the ratios.
//   latency_bench [PERIODS [ROUNDS]]   (default 10000 3)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cyclictest.h"
#include "halhost/host.h"

namespace {

struct Result {
    double p99_us = 0;
    double max_us = 0;
    std::uint64_t overruns = 0;
};

Result run_halsim(long periods)
{
    auto &host = halhost::Host::get();
    host.reset();
    host.set_module_path({HALSIM_MODULE_DIR});
    for (const char *m : {"halt_keeper", "swingatc", "quadrange", "quadneutral", "duorange", "duorient", "faultpopup"})
        host.load(m);
    host.newthread("servo", 1000000, true);
    for (const auto &f : host.functs())
        host.addf(f.name, "servo");
    std::vector<std::string> all = host.list(halhost::Kind::Pin);
    std::vector<std::unique_ptr<halhost::Tap>> taps;
    for (int i = 0; i < 3; ++i)
        taps.push_back(host.tap(host.watch(all)));
    std::atomic<bool> done{false};
    std::uint64_t samples = 0;
    std::thread drain([&] {
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (auto &t : taps)
                samples += t->drain([](const halhost::TapSample &) {});
        }
    });
    std::string warning = host.start();
    if (!warning.empty())
        std::printf("halsim: %s\n", warning.c_str());
    std::printf("halsim:     CPU idle states %s\n", host.idle_policy().c_str());
    while (host.threads()[0].stats.periods < static_cast<std::uint64_t>(periods))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    host.stop();
    done = true;
    drain.join();
    std::uint64_t dropped = 0;
    for (auto &t : taps) {
        samples += t->drain([](const halhost::TapSample &) {});
        dropped += t->dropped();
    }
    std::printf("halsim:     %zu pins in 3 taps, %llu samples taken, %llu dropped\n", all.size(),
                static_cast<unsigned long long>(samples), static_cast<unsigned long long>(dropped));
    auto s = host.threads()[0].stats;
    std::printf("halsim:     %llu periods, latency mean %.1f us, p99 %.1f us, max %.1f us, overruns %llu, "
                "page faults %llu\n",
                static_cast<unsigned long long>(s.wakeups), s.latency_mean_ns / 1000,
                static_cast<double>(s.latency_p99_ns) / 1000, static_cast<double>(s.latency_max_ns) / 1000,
                static_cast<unsigned long long>(s.overruns), static_cast<unsigned long long>(s.page_faults));
    host.reset();
    return {static_cast<double>(s.latency_p99_ns) / 1000, static_cast<double>(s.latency_max_ns) / 1000, s.overruns};
}

} // namespace

int main(int argc, char **argv)
{
    long periods = argc > 1 ? std::atol(argv[1]) : 10000;
    long rounds = argc > 2 ? std::atol(argv[2]) : 3;
    if (periods < 1 || rounds < 1 || rounds > 100) {
        std::fprintf(stderr, "latency_bench: PERIODS must be a positive number and ROUNDS one from 1 to 100, not '%s'\n",
                     argv[periods < 1 ? 1 : 2]);
        return 2;
    }
    std::vector<double> p99, worst;
    std::uint64_t ours_missed = 0, theirs_missed = 0;
    for (long r = 0; r < rounds; ++r) {
        Result ours;
        bench::Wakeups theirs;
        const bool halsim_first = r % 2 == 0;
        if (halsim_first)
            ours = run_halsim(periods);
        if (!bench::run_cyclictest(periods, 1000, theirs)) {
            std::fprintf(stderr, "latency_bench: cyclictest did not run; install it with: apt-get install rt-tests\n");
            return 1;
        }
        std::printf("cyclictest: %ld periods, p99 %.1f us, max %.1f us, periods missed %llu\n", theirs.samples,
                    theirs.p99_us, theirs.max_us, static_cast<unsigned long long>(theirs.missed));
        if (!halsim_first)
            ours = run_halsim(periods);
        p99.push_back(ours.p99_us / theirs.p99_us);
        worst.push_back(ours.max_us / theirs.max_us);
        ours_missed += ours.overruns;
        theirs_missed += theirs.missed;
        std::printf("round %ld: ratio halsim/cyclictest p99 %.2f, max %.2f\n", r + 1, p99.back(), worst.back());
    }
    std::sort(p99.begin(), p99.end());
    std::sort(worst.begin(), worst.end());
    auto median = [](const std::vector<double> &v) {
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("ratio halsim/cyclictest over %ld rounds (min / median): p99 %.2f / %.2f, max %.2f / %.2f "
                "(goal p99 at most 1.0)\n",
                rounds, p99.front(), median(p99), worst.front(), median(worst));
    // A period missed by cyclictest too is the machine's, not halsim's.
    std::printf("periods missed over %ld rounds: halsim %llu, cyclictest %llu\n", rounds,
                static_cast<unsigned long long>(ours_missed), static_cast<unsigned long long>(theirs_missed));
    return 0;
}
