// Wake-up latency of a 1 ms real-time thread running every component, with
// what two recordings and a log of every pin and signal take from it (three
// taps, drained by a thread of their own as the recordings' writers do), next
// to cyclictest with the same interval, priority and number of periods. Both
// hold the CPUs out of deep idle while they run (cyclictest writes 0 to
// /dev/cpu_dma_latency, halsim's start does the same). The two alternate
// over ROUNDS rounds, each in turn first; prints min and median of the ratios.
//   latency_bench [PERIODS [ROUNDS]]   (default 10000 3)
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halhost/host.h"

namespace {

struct Result {
    double p99_us = 0;
    double max_us = 0;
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
    std::printf("halsim:     %llu periods, latency mean %.1f us, p99 %.1f us, max %.1f us, overruns %llu\n",
                static_cast<unsigned long long>(s.wakeups), s.latency_mean_ns / 1000,
                static_cast<double>(s.latency_p99_ns) / 1000, static_cast<double>(s.latency_max_ns) / 1000,
                static_cast<unsigned long long>(s.overruns));
    host.reset();
    return {static_cast<double>(s.latency_p99_ns) / 1000, static_cast<double>(s.latency_max_ns) / 1000};
}

// cyclictest's histogram (-h) gives one line per microsecond with its count.
bool run_cyclictest(long periods, int priority, Result &out)
{
    std::string cmd = "cyclictest -q -m -t1 -p" + std::to_string(priority) + " -i1000 -l" +
                      std::to_string(periods) + " -h20000 2>/dev/null";
    FILE *pipe = popen(cmd.c_str(), "r");
    if (!pipe)
        return false;
    std::vector<std::pair<long, long>> histogram;
    long total = 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        if (text.rfind("# Max Latencies:", 0) == 0)
            out.max_us = std::strtod(text.c_str() + 16, nullptr);
        if (text.empty() || text[0] == '#')
            continue;
        std::istringstream in(text);
        long us, n;
        if (in >> us >> n && n > 0) {
            histogram.emplace_back(us, n);
            total += n;
        }
    }
    if (pclose(pipe) != 0 || total == 0)
        return false;
    long want = (total * 99 + 99) / 100, seen = 0;
    for (auto [us, n] : histogram) {
        seen += n;
        if (seen >= want) {
            // Upper edge of the bucket, as halsim reports it.
            out.p99_us = static_cast<double>(us + 1);
            break;
        }
    }
    if (out.p99_us > out.max_us && out.max_us > 0)
        out.p99_us = out.max_us;
    std::printf("cyclictest: %ld periods, p99 %.1f us, max %.1f us\n", total, out.p99_us, out.max_us);
    return true;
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
    int max = sched_get_priority_max(SCHED_FIFO);
    int priority = max > 1 ? max - 1 : 1; // what halsim gives its fastest thread
    std::vector<double> p99, worst;
    for (long r = 0; r < rounds; ++r) {
        Result ours, theirs;
        const bool halsim_first = r % 2 == 0;
        if (halsim_first)
            ours = run_halsim(periods);
        if (!run_cyclictest(periods, priority, theirs)) {
            std::fprintf(stderr, "latency_bench: cyclictest did not run; install it with: apt-get install rt-tests\n");
            return 1;
        }
        if (!halsim_first)
            ours = run_halsim(periods);
        p99.push_back(ours.p99_us / theirs.p99_us);
        worst.push_back(ours.max_us / theirs.max_us);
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
    return 0;
}
