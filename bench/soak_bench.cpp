// Soak: the whole machine in real time for a bounded number of periods, with
// a scenario run again and again against it, measuring what a long run
// shows and a short one hides: overruns, late wake-ups, page faults and
// memory that grows.
//
//   soak_bench [PERIODS] [--machine FILE] [--cycle FILE]
//
// PERIODS of the fastest thread (default 60000, a minute at 1 ms; 1000000
// is the long soak, about 17 minutes). FILE paths are halsim scripts: the
// machine (default examples/machine.hal) is run once to load and wire it;
// the cycle (default bench/soak_cycle.hal) runs over and over while the
// threads run in real time. Memory is taken after the first cycle and
// again after the last; the program fails (exit 1) when HAL memory, the
// heap or the resident set grew, or a cycle failed.
#include <getopt.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "halhost/host.h"
#include "interpreter/shell.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    long periods = 60000;
    std::string machine = HALSIM_SOURCE_DIR "/examples/machine.hal";
    std::string cycle = HALSIM_SOURCE_DIR "/bench/soak_cycle.hal";
};

const char usage[] = "usage: soak_bench [--machine FILE] [--cycle FILE] [PERIODS]\n";

Options parse(int argc, char **argv)
{
    Options o;
    static const option longs[] = {
        {"machine", required_argument, nullptr, 'm'},
        {"cycle", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    for (int opt; (opt = ::getopt_long(argc, argv, "m:c:h", longs, nullptr)) != -1;) {
        switch (opt) {
        case 'm': o.machine = optarg; break;
        case 'c': o.cycle = optarg; break;
        case 'h': std::cout << usage; std::exit(0);
        default: std::cerr << usage; std::exit(2);
        }
    }
    if (optind < argc) {
        const char *text = argv[optind++];
        char *end = nullptr;
        errno = 0;
        long n = std::strtol(text, &end, 10);
        if (errno || end == text || *end || n <= 0) {
            std::cerr << "soak_bench: PERIODS '" << text << "' is not a whole number above 0\n" << usage;
            std::exit(2);
        }
        o.periods = n;
    }
    if (optind < argc) {
        std::cerr << "soak_bench: unexpected argument '" << argv[optind] << "'\n" << usage;
        std::exit(2);
    }
    return o;
}

// Script output nobody reads during the soak; errors still go to stderr.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

// What the scripts write to standard error (operator messages, failed
// commands and checks): counted, and the last lines kept for a failure.
class TailBuffer : public std::streambuf {
public:
    long lines() const { return lines_; }
    std::string tail() const
    {
        std::string out;
        for (std::size_t i = 0; i < kept; ++i) {
            const std::string &l = last_[(next_ + i) % kept];
            if (!l.empty())
                out += "    " + l + "\n";
        }
        return out;
    }

protected:
    int overflow(int c) override
    {
        if (c == '\n') {
            last_[next_] = std::move(line_);
            next_ = (next_ + 1) % kept;
            line_.clear();
            ++lines_;
        } else if (c != traits_type::eof()) {
            line_ += static_cast<char>(c);
        }
        return traits_type::not_eof(c);
    }

private:
    static constexpr std::size_t kept = 12;
    std::string line_;
    std::string last_[kept];
    std::size_t next_ = 0;
    long lines_ = 0;
};

struct Memory {
    long rss_kib;     // resident set
    std::size_t heap; // bytes in use from malloc
    std::size_t arena; // HAL shared memory in use
};

Memory memory_now(const halhost::Host &host)
{
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return {resident * (sysconf(_SC_PAGESIZE) / 1024), mallinfo2().uordblks, host.arena_used()};
}

// Periods the fastest thread has run: real time runs no period hooks, so
// they are read off its statistics.
std::uint64_t periods_run(const halhost::Host &host, const std::string &fastest)
{
    for (const auto &t : host.threads())
        if (t.name == fastest)
            return t.stats.periods;
    return 0;
}

void print_memory(const char *when, const Memory &m)
{
    std::printf("  memory %-5s  RSS %8ld KiB   heap %10zu B   HAL %8zu B\n", when, m.rss_kib, m.heap, m.arena);
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    if (!std::filesystem::exists(o.machine)) {
        std::cerr << "soak_bench: no machine script " << o.machine << "\n";
        return 2;
    }
    const bool cycling = std::filesystem::exists(o.cycle);

    auto &host = halhost::Host::get();
    host.reset();
    host.set_module_path({HALSIM_MODULE_DIR});
    NullBuffer null;
    TailBuffer errors;
    std::ostream out(&null), err(&errors);
    halsim::Shell shell(host, out, err);
    if (shell.run_file(o.machine) != halsim::Shell::Status::ok) {
        std::cerr << "soak_bench: the machine script failed:\n" << errors.tail();
        return 2;
    }
    if (host.running())
        host.stop();
    const auto threads = host.threads();
    if (threads.empty()) {
        std::cerr << "soak_bench: the machine script makes no thread\n";
        return 2;
    }
    const auto fastest =
        std::min_element(threads.begin(), threads.end(), [](auto &a, auto &b) { return a.period_ns < b.period_ns; });
    const long period_ns = fastest->period_ns;
    const std::string fastest_name = fastest->name;

    std::printf("soak: %s, %ld periods of %ld us%s%s\n", o.machine.c_str(), o.periods, period_ns / 1000,
                cycling ? ", cycling " : ", idle", cycling ? o.cycle.c_str() : "");
    const std::string warning = host.start();
    if (!warning.empty())
        std::printf("  %s\n", warning.c_str());

    // The first cycle (or a second of running) settles what is allocated once.
    long cycles = 0, failed = 0;
    auto run_cycle = [&] {
        if (cycling) {
            ++cycles;
            failed += shell.run_file(o.cycle) != halsim::Shell::Status::ok;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    const auto t0 = Clock::now();
    if (cycling)
        run_cycle();
    else
        while (Clock::now() - t0 < std::chrono::seconds(1))
            run_cycle();
    const std::uint64_t first = periods_run(host, fastest_name);
    const Memory start = memory_now(host);
    const auto t1 = Clock::now();
    while (periods_run(host, fastest_name) < first + static_cast<std::uint64_t>(o.periods) && host.running())
        run_cycle();
    const Memory end = memory_now(host);
    const auto t2 = Clock::now();
    const std::uint64_t last = periods_run(host, fastest_name);
    host.stop();

    const double seconds = std::chrono::duration<double>(t2 - t1).count();
    std::printf("  %llu periods in %.1f s after settling; %ld cycles, %ld failed\n",
                static_cast<unsigned long long>(last - first), seconds, cycles, failed);
    bool overran = false;
    for (const auto &t : host.threads()) {
        const auto &s = t.stats;
        std::printf("  thread %-10s %llu periods, exec min/mean/max %.1f/%.1f/%.1f us, wake-up latency "
                    "mean/p99/max %.1f/%.1f/%.1f us, overruns %llu, page faults %llu\n",
                    t.name.c_str(), static_cast<unsigned long long>(s.periods), s.exec_min_ns / 1000.0,
                    s.exec_mean_ns / 1000, s.exec_max_ns / 1000.0, s.latency_mean_ns / 1000,
                    s.latency_p99_ns / 1000.0, s.latency_max_ns / 1000.0,
                    static_cast<unsigned long long>(s.overruns), static_cast<unsigned long long>(s.page_faults));
        overran |= s.overruns > 0;
    }
    print_memory("start", start);
    print_memory("end", end);

    // The heap and the resident set may move by what the allocator keeps for
    // a thread or a page touched late; a leak of a few bytes a period shows
    // as far more than this over any soak.
    constexpr std::size_t heap_slack = 64 * 1024;
    constexpr long rss_slack_kib = 1024;
    const bool grew = end.arena != start.arena || end.heap > start.heap + heap_slack ||
                      end.rss_kib > start.rss_kib + rss_slack_kib;
    std::printf("  growth: RSS %+ld KiB, heap %+lld B, HAL %+lld B: %s\n", end.rss_kib - start.rss_kib,
                static_cast<long long>(end.heap) - static_cast<long long>(start.heap),
                static_cast<long long>(end.arena) - static_cast<long long>(start.arena), grew ? "GROWTH" : "none");
    std::printf("  %ld lines of messages and checks from the scripts\n", errors.lines());
    if (failed)
        std::printf("  a cycle failed; the last lines:\n%s", errors.tail().c_str());
    if (overran)
        std::printf("  overruns: periods were missed (a loaded or non-real-time system shows them)\n");
    shell.finish();
    return grew || failed ? 1 : 0;
}
