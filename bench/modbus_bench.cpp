// The Modbus server beside the machine of examples/machine.hal running in
// real time: 50 clients each reading 10 registers 100 times a second
// (request p99, and the servo thread's wake-up p99 against the same run
// with no clients, alternated in one process), and 8 clients as fast as
// they can (requests per second).
//
//   modbus_bench [SECONDS [ROUNDS]]     default 10 s, 3 rounds
#include <modbus/modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modbus/commands.h"
#include "halhost/host.h"
#include "interpreter/shell.h"
#include "modbus/map.h"
#include "points.h"

namespace {

using Clock = std::chrono::steady_clock;

// Outcome of one paced run. Without clients there are no latencies, so request_p99_us stays 0
// while the wake-up figure is still filled in.
struct Round {
    double request_p99_us = 0;
    double wakeup_p99_us = 0;
};

// Takes its own copy because it sorts. The result is a measured value, never an interpolated one:
// with 1000 values and p 0.99 it is index 990, the 991st smallest. The index is capped at the last
// element, and an empty set gives 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// With an even count this is the upper of the two middle values: four values give index 2.
double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }
// Needs at least one value, since it dereferences what min_element returns.
double least(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

// Ends the whole program on failure, so callers get a connected context, which they must close and
// free.
modbus_t *connect(int port)
{
    modbus_t *c = modbus_new_tcp("127.0.0.1", port);
    if (!c || modbus_connect(c) != 0) {
        std::cerr << "modbus_bench: cannot connect: " << modbus_strerror(errno) << "\n";
        std::exit(1);
    }
    return c;
}

// Returns the first match in microseconds, or 0 if there is no such thread; main leaves a round
// out of the ratios when the idle figure is 0.
double servo_wakeup_p99_us(halhost::Host &host)
{
    for (const auto &t : host.threads("servo"))
        return static_cast<double>(t.stats.latency_p99_ns) / 1000.0;
    return 0;
}

// Periods in real time with `clients` clients each asking every period_ms; the request latencies.
Round paced(halsim::Shell &shell, int port, int clients, int seconds)
{
    std::vector<modbus_t *> ctx;
    for (int i = 0; i < clients; ++i)
        ctx.push_back(connect(port));
    // One vector per client, sized before the threads start, so each thread appends to its own
    // without a lock.
    std::vector<std::vector<double>> took(static_cast<std::size_t>(clients));
    std::atomic<bool> go{true};
    shell.start_threads();
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            // With 50 clients the starts lie 200 us apart, the last at 9.8 ms.
            std::uint16_t regs[10];
            // Spread over the 10 ms, as independent clients would be.
            auto next = begin + std::chrono::microseconds(i * 10000 / std::max(clients, 1));
            while (go.load()) {
                std::this_thread::sleep_until(next);
                // Counted from the previous due time, not from now, so a slow reply does not shift
                // the later requests; overdue ones go out at once.
                next += std::chrono::milliseconds(10);
                const auto t0 = Clock::now();
                if (modbus_read_input_registers(ctx[static_cast<std::size_t>(i)], 0, 10, regs) != 10) {
                    std::cerr << "modbus_bench: request failed: " << modbus_strerror(errno) << "\n";
                    std::exit(1);
                }
                took[static_cast<std::size_t>(i)].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    // The run lasts the same time with no clients, which keeps the idle and busy runs comparable.
    std::this_thread::sleep_until(begin + std::chrono::seconds(seconds));
    go = false;
    // The latencies may be merged and the contexts freed only after every client has finished its
    // last request.
    for (auto &t : threads)
        t.join();
    Round r;
    r.wakeup_p99_us = servo_wakeup_p99_us(shell.host());
    shell.stop_threads();
    std::vector<double> all;
    for (auto &v : took)
        all.insert(all.end(), v.begin(), v.end());
    r.request_p99_us = percentile(all, 0.99);
    for (auto *c : ctx) {
        modbus_close(c);
        modbus_free(c);
    }
    return r;
}

// Requests per second over all clients, each sending its next request as soon as the last is
// answered.
double flat_out(halsim::Shell &shell, int port, int clients, int seconds)
{
    std::vector<modbus_t *> ctx;
    for (int i = 0; i < clients; ++i)
        ctx.push_back(connect(port));
    std::atomic<bool> go{true};
    std::atomic<long> done{0};
    shell.start_threads();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            std::uint16_t regs[10];
            // Counted locally and added once at the end, so the clients do not contend for the
            // shared total while running.
            long n = 0;
            while (go.load() && modbus_read_input_registers(ctx[static_cast<std::size_t>(i)], 0, 10, regs) == 10)
                ++n;
            done += n;
        });
    const auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    go = false;
    for (auto &t : threads)
        t.join();
    // Taken after the joins, so the requests still under way when go was cleared are covered by
    // the time as well as by the count.
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    shell.stop_threads();
    for (auto *c : ctx) {
        modbus_close(c);
        modbus_free(c);
    }
    return static_cast<double>(done.load()) / elapsed;
}

} // namespace

int main(int argc, char **argv)
{
    // Text that is not a number reads as 0 and is raised to 1.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    auto &host = halhost::Host::get();
    host.reset();
    host.set_module_path({HALSIM_MODULE_DIR});
    std::ostringstream out;
    halsim::Shell shell(host, out, std::cerr);
    halsim::modbus::add_modbus_commands(shell);
    if (shell.run_file(HALSIM_SOURCE_DIR "/examples/machine.hal") != halsim::Shell::Status::ok)
        return 1;
    // Every name of the machine; the clients read input registers 0-9, the
    // first five numbers that only the machine writes.
    const std::string map_path = "/tmp/modbus_bench." + std::to_string(getpid()) + ".map";
    {
        const auto map = halsim::modbus::make_map(halsim::fieldbus::Points(host).select({"*"}));
        // The temporary stream closes at the end of this statement, so the map is complete on disk
        // before the server is given its path.
        std::ofstream(map_path) << halsim::modbus::map_text(map);
    }
    halsim::modbus::serve_modbus(shell, {"0", map_path});
    std::remove(map_path.c_str());
    const std::string served = out.str();
    const int port = std::atoi(served.substr(served.find(':', served.find("127.0.0.1")) + 1).c_str());

    std::vector<double> request_p99, ratio, idle_p99, busy_p99, rates;
    for (int r = 0; r < rounds; ++r) {
        // Both runs of a pair have the same length and follow each other directly, so a slow drift
        // of the machine touches both.
        const Round idle = paced(shell, port, 0, seconds);
        const Round busy = paced(shell, port, 50, seconds);
        request_p99.push_back(busy.request_p99_us);
        idle_p99.push_back(idle.wakeup_p99_us);
        busy_p99.push_back(busy.wakeup_p99_us);
        if (idle.wakeup_p99_us > 0)
            ratio.push_back(busy.wakeup_p99_us / idle.wakeup_p99_us);
        // Half the paced time, at least a second: 10 gives 5, and 1 gives 1 rather than 0.
        rates.push_back(flat_out(shell, port, 8, std::max(1, seconds / 2)));
        std::printf("round %d: request p99 %.0f us; servo wake-up p99 %.1f us with 50 clients, %.1f us without; "
                    "8 clients flat out %.0f requests/s\n",
                    r + 1, busy.request_p99_us, busy.wakeup_p99_us, idle.wakeup_p99_us, rates.back());
        std::fflush(stdout);
    }
    std::printf("request p99, 50 clients x 100/s x 10 registers: min %.0f us, median %.0f us (goal at most 1000)\n",
                least(request_p99), median(request_p99));
    // Empty if no idle run gave a wake-up figure, and least cannot take an empty set.
    if (!ratio.empty())
        std::printf("servo wake-up p99 with clients / without: min %.3f, median %.3f (goal at most 1.05)\n",
                    least(ratio), median(ratio));
    std::printf("8 clients as fast as they can: min %.0f, median %.0f requests/s (goal at least 20000)\n",
                least(rates), median(rates));
    halsim::modbus::serve_modbus(shell, {"stop"});
    shell.finish();
    return 0;
}
