// HAL threads in real time: one operating-system thread each, woken at
// absolute deadlines on the monotonic clock. A period runs with the registry
// locked, so whatever the shell reads or writes changes only between periods.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "impl.h"

namespace halhost {

namespace {

constexpr std::size_t latency_buckets = 20000; // 1 us each, up to 20 ms

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

std::int64_t to_ns(const timespec &t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

timespec from_ns(std::int64_t ns)
{
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

std::int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return to_ns(t);
}

void record_latency(Thread &t, std::int64_t late)
{
    auto &s = t.stats;
    late = std::max<std::int64_t>(late, 0);
    ++s.wakeups;
    t.latency_total_ns += static_cast<double>(late);
    s.latency_mean_ns = t.latency_total_ns / static_cast<double>(s.wakeups);
    s.latency_max_ns = std::max(s.latency_max_ns, late);
    auto bucket = std::min<std::size_t>(static_cast<std::size_t>(late / 1000), latency_buckets - 1);
    ++t.latency_us[bucket];
}

void worker(Host::Impl &h, Realtime &rt, Thread &t, int priority)
{
    if (priority > 0) {
        sched_param sp{};
        sp.sched_priority = priority;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    }
    std::int64_t period = t.period_ns;
    std::int64_t deadline = now_ns() + period;
    std::uint64_t missed_total = 0;
    while (!rt.stopping.load(std::memory_order_acquire)) {
        timespec at = from_ns(deadline);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        std::int64_t woke = now_ns();
        {
            std::lock_guard lock(h.mutex);
            if (rt.stopping.load(std::memory_order_acquire))
                break;
            record_latency(t, woke - deadline);
            t.stats.overruns = missed_total;
            h.run_period(t);
            if (&t == rt.fastest)
                h.period_done();
        }
        if (&t == rt.fastest)
            rt.period_end.notify_all();
        deadline += period;
        std::int64_t after = now_ns();
        if (after > deadline) {
            // Missed deadlines are skipped, not run late in a burst.
            std::int64_t missed = (after - deadline) / period + 1;
            missed_total += static_cast<std::uint64_t>(missed);
            deadline += missed * period;
        }
    }
}

} // namespace

std::int64_t latency_p99(const Thread &t)
{
    const auto &s = t.stats;
    if (!s.wakeups)
        return 0;
    // The upper edge of the bucket that holds it, capped by the maximum.
    std::uint64_t want = (s.wakeups * 99 + 99) / 100, seen = 0;
    for (std::size_t i = 0; i < t.latency_us.size(); ++i) {
        seen += t.latency_us[i];
        if (seen >= want)
            return std::min<std::int64_t>(static_cast<std::int64_t>(i + 1) * 1000, s.latency_max_ns);
    }
    return s.latency_max_ns;
}

std::string Host::start()
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    if (h.realtime)
        throw Error("threads already run; stop them first");
    if (h.threads.empty())
        throw Error("no threads to start; make one with newthread");

    std::string warning;
    int priority = 0;
    int max = sched_get_priority_max(SCHED_FIFO);
    sched_param probe{};
    probe.sched_priority = max > 1 ? max - 1 : 1;
    int old_policy;
    sched_param old{};
    pthread_getschedparam(pthread_self(), &old_policy, &old);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &probe) == 0) {
        priority = probe.sched_priority;
        pthread_setschedparam(pthread_self(), old_policy, &old);
    } else {
        warning = "no real-time scheduling (SCHED_FIFO refused); threads run at normal priority";
    }
    // Locking the sanitizers' shadow memory would pin gigabytes for nothing.
    if (!sanitized && mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        std::string why = std::strerror(errno);
        warning += (warning.empty() ? "" : "; ") + std::string("memory not locked (") + why + ")";
    }

    auto rt = std::make_unique<Realtime>();
    rt->fastest = std::min_element(h.threads.begin(), h.threads.end(), [](auto &a, auto &b) {
                      return a->period_ns < b->period_ns;
                  })->get();
    for (auto &t : h.threads) {
        t->latency_us.assign(latency_buckets, 0);
        t->latency_total_ns = 0;
        t->stats.wakeups = t->stats.overruns = 0;
        t->stats.latency_mean_ns = 0;
        t->stats.latency_p99_ns = t->stats.latency_max_ns = 0;
    }
    // Faster threads get higher priorities, as rate-monotonic scheduling wants.
    std::vector<Thread *> by_rate;
    for (auto &t : h.threads)
        by_rate.push_back(t.get());
    std::stable_sort(by_rate.begin(), by_rate.end(), [](Thread *a, Thread *b) { return a->period_ns < b->period_ns; });
    Realtime &r = *rt;
    h.realtime = std::move(rt);
    for (std::size_t i = 0; i < by_rate.size(); ++i) {
        int p = priority > 0 ? std::max(1, priority - static_cast<int>(i)) : 0;
        Thread *t = by_rate[i];
        r.workers.emplace_back([&h, &r, t, p] { worker(h, r, *t, p); });
    }
    return warning;
}

void Host::stop()
{
    auto &h = *impl_;
    std::unique_ptr<Realtime> rt;
    {
        std::lock_guard lock(h.mutex);
        if (!h.realtime)
            return;
        h.realtime->stopping = true;
    }
    // Join without the lock: a worker may be waiting for it.
    for (auto &w : h.realtime->workers)
        w.join();
    std::lock_guard lock(h.mutex);
    rt = std::move(h.realtime);
    rt->period_end.notify_all();
    if (!sanitized)
        munlockall();
}

bool Host::running() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->realtime != nullptr;
}

std::optional<long> Host::wait_for(const std::function<bool()> &cond, long max_periods)
{
    auto &h = *impl_;
    std::unique_lock lock(h.mutex);
    if (cond())
        return 0L;
    if (!h.realtime) {
        for (long n = 1; n <= max_periods; ++n) {
            for (auto &t : h.threads)
                h.run_period(*t);
            h.period_done();
            if (cond())
                return n;
        }
        return std::nullopt;
    }
    // Checked from a period hook, so that a value that holds for a single
    // period is seen.
    Realtime *rt = h.realtime.get();
    bool met = false;
    long taken = 0;
    int hook = on_period([&] {
        if (met || taken >= max_periods)
            return;
        ++taken;
        met = cond();
    });
    while (!met && taken < max_periods && h.realtime.get() == rt && !rt->stopping)
        rt->period_end.wait(lock);
    remove_period_hook(hook);
    if (met)
        return taken;
    return std::nullopt;
}

} // namespace halhost
