// Wake-up latency of the machine's 1 ms servo thread with the console
// loaded by 20 WebSocket clients of 100 values each and a 16-channel scope
// sampling every period, and two recordings of every pin and signal, next
// to the same run with the console idle and to cyclictest as long (what the
// machine itself misses). CONSOLE_BENCH_SECONDS sets each run's length
// (default 10), CONSOLE_BENCH_ROUNDS how many rounds (default 1), each in
// another order; CONSOLE_BENCH_START is the start line (default "start",
// e.g. "start cpu=last"). And the time the console takes to answer a set and a
// command while the script on halsim's input sleeps, next to an idle
// script, in one halsim.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "console_client.h"
#include "cyclictest.h"

using namespace console_test;

namespace {

struct Latency {
    double mean = 0;
    double p99 = 0;
    double max = 0;
    long overruns = 0;
    long periods = 0;
    double exec_mean = 0, exec_max = 0; // of a period: what the thread itself does
    std::size_t values = 0, captures = 0; // messages the clients got
};

// With clients, two recordings of everything into dir too.
Latency run(int clients, int seconds, const std::string &dir)
{
    const char *start = std::getenv("CONSOLE_BENCH_START");
    std::vector<std::string> args{"-e", "source " HALSIM_SOURCE_DIR "/examples/machine.hal", "-e",
                                  start && *start ? start : "start"};
    if (clients > 0)
        args.insert(args.end(), {"-e", "record " + dir + "/all.vcd *", "-e", "record " + dir + "/all.csv *"});
    Halsim halsim(args);
    std::string auth = "Authorization: Bearer " + halsim.token + "\r\n";
    json reg = http(halsim.port, "GET", "/api/registry", "", auth).j();
    std::vector<std::string> names;
    for (auto *kind : {"signals", "pins"})
        for (auto &x : reg[kind])
            if (names.size() < 100)
                names.push_back(x["name"]);

    std::vector<std::unique_ptr<Socket>> sockets;
    for (int i = 0; i < clients; ++i) {
        auto s = std::make_unique<Socket>(halsim.port, halsim.token);
        if (!s->open())
            throw std::runtime_error("client " + std::to_string(i) + ": " + s->error);
        s->send({{"type", "subscribe"}, {"names", names}});
        sockets.push_back(std::move(s));
    }
    if (clients > 0) {
        std::vector<std::string> channels(names.begin(), names.begin() + 16);
        sockets[0]->send({{"type", "scope"}, {"thread", "servo"}, {"channels", channels}, {"length", 1000}, {"pre", 0}});
    }
    // The machine moves meanwhile, so the values change.
    std::thread cycle([&] {
        http(halsim.port, "POST", "/api/command",
             json{{"line", "source " HALSIM_SOURCE_DIR "/bench/soak_cycle.hal"}}.dump(), auth);
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    json t = http(halsim.port, "GET", "/api/overview", "", auth).j()["threads"][0];
    cycle.join();
    Latency l;
    l.mean = t["latency_ns"]["mean"];
    l.p99 = t["latency_ns"]["p99"];
    l.max = t["latency_ns"]["max"];
    l.overruns = t["overruns"];
    l.exec_mean = t["exec_ns"]["mean"];
    l.exec_max = t["exec_ns"]["max"];
    l.periods = t["periods"];
    for (auto &s : sockets) {
        l.values += s->received("values");
        l.captures += s->received("capture");
    }
    return l;
}

int env_number(const char *name, int fallback)
{
    const char *s = std::getenv(name);
    return s ? std::max(1, std::atoi(s)) : fallback;
}

void print(const char *what, const Latency &l)
{
    std::cout << "  " << what << "mean " << l.mean / 1e3 << " us, p99 " << l.p99 / 1e3 << " us, max " << l.max / 1e3
              << " us, overruns " << l.overruns << "; period mean " << l.exec_mean / 1e3 << " us, max "
              << l.exec_max / 1e3 << " us\n";
}

void ConsoleLatency(benchmark::State &state)
{
    const int seconds = env_number("CONSOLE_BENCH_SECONDS", 10), rounds = env_number("CONSOLE_BENCH_ROUNDS", 1);
    std::string dir = (std::filesystem::temp_directory_path() / "console_bench.XXXXXX").string();
    if (!mkdtemp(dir.data()))
        throw std::runtime_error("cannot make a directory for the recordings in " + dir);
    long idle_overruns = 0, busy_overruns = 0;
    std::uint64_t machine_missed = 0;
    std::vector<double> p99_ratios;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            Latency idle, busy;
            bench::Wakeups machine;
            // Each run first in turn, so that a change of the machine's load falls on all three alike.
            for (int k = 0; k < 3; ++k) {
                switch ((k + r) % 3) {
                case 0: idle = run(0, seconds, dir); break;
                case 1: busy = run(20, seconds, dir); break;
                default:
                    if (!bench::run_cyclictest(seconds * 1000L, 1000, machine))
                        std::cout << "  (cyclictest did not run; install it with: apt-get install rt-tests)\n";
                }
            }
            idle_overruns += idle.overruns;
            busy_overruns += busy.overruns;
            machine_missed += machine.missed;
            p99_ratios.push_back(idle.p99 > 0 ? busy.p99 / idle.p99 : 0);
            std::cout << "round " << r + 1 << ", servo thread wake-up latency over " << seconds << " s each:\n";
            print("console idle:                                 ", idle);
            print("20 clients x 100 values + scope + 2 records:  ", busy);
            std::cout << "  cyclictest alone (the machine):               p99 " << machine.p99_us << " us, max "
                      << machine.max_us << " us, periods missed " << machine.missed << "\n"
                      << "  (" << busy.values << " value messages, " << busy.captures
                      << " scope windows received); ratio with clients / without: p99 " << p99_ratios.back()
                      << ", mean " << (idle.mean > 0 ? busy.mean / idle.mean : 0) << "\n";
        }
    }
    std::filesystem::remove_all(dir);
    std::sort(p99_ratios.begin(), p99_ratios.end());
    state.counters["p99_ratio_median"] = p99_ratios[p99_ratios.size() / 2];
    state.counters["idle_overruns"] = static_cast<double>(idle_overruns);
    state.counters["busy_overruns"] = static_cast<double>(busy_overruns);
    state.counters["cyclictest_missed"] = static_cast<double>(machine_missed);
    std::cout << "over " << rounds << " rounds: overruns console idle " << idle_overruns << ", with clients and "
              << "recordings " << busy_overruns << "; periods cyclictest missed " << machine_missed << "\n";
}

BENCHMARK(ConsoleLatency)->Iterations(1)->Unit(benchmark::kSecond);

struct Spread {
    double min = 0, median = 0;
};

Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? Spread{} : Spread{v.front(), v[v.size() / 2]};
}

// Microseconds from sending a request to its whole answer.
template <class F> double timed_us(F f)
{
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void ConsoleAnswerWhileTheScriptWaits(benchmark::State &state)
{
    Halsim halsim({"-e", "source " HALSIM_SOURCE_DIR "/examples/machine.hal", "-e", "start"});
    std::string auth = "Authorization: Bearer " + halsim.token + "\r\n";
    const std::string set = json{{"name", "pocket-number"}, {"value", 3}}.dump();
    const std::string show = json{{"line", "show thread"}}.dump();
    constexpr int rounds = 7, requests = 40;
    std::vector<double> idle_set, idle_cmd, waiting_set, waiting_cmd;
    auto measure = [&](std::vector<double> &sets, std::vector<double> &cmds) {
        for (int i = 0; i < requests; ++i) {
            sets.push_back(timed_us([&] { http(halsim.port, "POST", "/api/set", set, auth); }));
            cmds.push_back(timed_us([&] { http(halsim.port, "POST", "/api/command", show, auth); }));
        }
    };
    for (auto _ : state) {
        // Idle and waiting alternate, so that both see the same machine.
        for (int r = 0; r < rounds; ++r) {
            measure(idle_set, idle_cmd);
            halsim.line("sleep 0.6");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            auto start = std::chrono::steady_clock::now();
            measure(waiting_set, waiting_cmd);
            std::this_thread::sleep_until(start + std::chrono::milliseconds(700)); // the sleep is over
        }
    }
    Spread is = spread(idle_set), ic = spread(idle_cmd), ws = spread(waiting_set), wc = spread(waiting_cmd);
    state.counters["waiting_set_median_us"] = ws.median;
    state.counters["waiting_command_median_us"] = wc.median;
    state.counters["set_median_ratio"] = is.median > 0 ? ws.median / is.median : 0;
    state.counters["command_median_ratio"] = ic.median > 0 ? wc.median / ic.median : 0;
    std::cout << "console answer over " << rounds * requests << " requests each, min / median:\n"
              << "  script idle:     set " << is.min << " / " << is.median << " us, show thread " << ic.min << " / "
              << ic.median << " us\n"
              << "  script sleeping: set " << ws.min << " / " << ws.median << " us, show thread " << wc.min << " / "
              << wc.median << " us\n"
              << "  ratio of medians (sleeping / idle): set " << (is.median > 0 ? ws.median / is.median : 0)
              << ", show thread " << (ic.median > 0 ? wc.median / ic.median : 0) << "\n";
}

BENCHMARK(ConsoleAnswerWhileTheScriptWaits)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
