// Threads in real time: periods run at their own rate without the registry
// lock, the shell's reads and writes land between periods, structural
// changes go through new plans, and stopping is clean and prompt.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "counter.h"
#include "host_fixture.h"

using halhost::TapSample;
using halhost::Value;
using namespace std::chrono_literals;

// A loaded machine may hold a thread back for a long while: conditions on
// real-time progress are awaited, with a deadline no healthy run comes near.
template <class Cond> bool eventually(Cond cond, std::chrono::seconds deadline = 60s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return cond();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class RealtimeTest : public HostTest {
protected:
    // Counters p and q, each alone in a thread of its own period.
    void counters_p_and_q(long p_period_ns, long q_period_ns)
    {
        ASSERT_GE(Counter::make("p", 'p'), 0);
        ASSERT_GE(Counter::make("q", 'q'), 0);
        host.newthread("p", p_period_ns, true);
        host.newthread("q", q_period_ns, true);
        host.addf("p", "p");
        host.addf("q", "q");
    }
};

TEST_F(RealtimeTest, LatchRunsWhileTheShellReadsAndWrites)
{
    load("halt_keeper", {"count=2"});
    host.newthread("fast", 200000, false);
    host.newthread("slow", 1000000, false);
    host.addf("halt-keeper.0", "fast");
    host.addf("halt-keeper.1", "slow");
    set("halt-keeper.0.ok-in", true);
    set("halt-keeper.0.reset", true);
    host.start();
    EXPECT_TRUE(host.running());
    EXPECT_THROW(host.step(), halhost::Error);

    auto set_after = host.wait_for([&] { return bit("halt-keeper.0.ok-out"); }, 100000);
    ASSERT_TRUE(set_after);
    // The watchdog toggles every period; through a watch, a value that holds
    // in one period only is still seen.
    auto dog = host.watch({"halt-keeper.0.watchdog"});
    EXPECT_TRUE(host.wait_for(dog, [](const TapSample &s) { return s.value(0)->b; }, 5));
    EXPECT_TRUE(host.wait_for(dog, [](const TapSample &s) { return !s.value(0)->b; }, 5));
    EXPECT_FALSE(host.wait_for([&] { return bit("halt-keeper.1.ok-out"); }, 20));

    set("halt-keeper.0.fault-in1", true);
    EXPECT_TRUE(bit("halt-keeper.0.fault-in1")) << "a write reads back at once";
    EXPECT_TRUE(host.wait_for([&] { return bit("halt-keeper.0.fault-out"); }, 10));
    // Each thread at its own rate: the slow one has run, the fast one more often.
    EXPECT_TRUE(eventually([&] {
        auto t = host.threads();
        return t[1].stats.periods >= 3 && t[0].stats.periods > 2 * t[1].stats.periods;
    }));
    host.stop();
    EXPECT_FALSE(host.running());

    auto threads = host.threads();
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_GT(threads[0].stats.periods, threads[1].stats.periods);
    EXPECT_GT(threads[1].stats.periods, 0u);
    EXPECT_EQ(threads[0].stats.wakeups, threads[0].stats.periods);
    EXPECT_GT(threads[0].stats.latency_p99_ns, 0);
    EXPECT_LE(threads[0].stats.latency_p99_ns, threads[0].stats.latency_max_ns);
    host.step(); // simulated time again
}

TEST_F(RealtimeTest, StartNeedsRunnableThreadsAndStopIsIdempotent)
{
    EXPECT_THROW(host.start(), halhost::Error);
    host.stop();
    host.newthread("tiny", 5000, true);
    EXPECT_THROW(host.start(), halhost::Error) << "5 us is too short for real time";
    host.reset();
    EXPECT_THROW(host.newthread("huge", halhost::max_period_ns + 1, true), halhost::Error);
    host.newthread("t", 1000000, true);
    host.start();
    EXPECT_THROW(host.start(), halhost::Error);
    EXPECT_THROW(host.newthread("u", 1000000, true), halhost::Error);
    host.stop();
    host.stop();
}

TEST_F(RealtimeTest, StopWakesASleepingThreadAtOnce)
{
    host.newthread("slowest", halhost::max_period_ns, true);
    const auto t0 = std::chrono::steady_clock::now();
    host.start();
    std::this_thread::sleep_for(10ms);
    host.stop();
    // Not a speed goal: a 10 s period must not make stop wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(host.threads()[0].stats.periods, 0u);
}

TEST_F(RealtimeTest, StopsFromSeveralThreadsAtOnceAllReturnStopped)
{
    host.newthread("t", 1000000, true);
    for (int round = 0; round < 20; ++round) {
        host.start();
        std::vector<std::thread> stoppers;
        for (int i = 0; i < 3; ++i)
            stoppers.emplace_back([&] {
                host.stop();
                EXPECT_FALSE(host.running()) << "stop returned before the threads had stopped";
            });
        for (auto &s : stoppers)
            s.join();
    }
}

// Both rates, stepped and in real time: the same period numbers at the same
// time stamps, each thread at its own rate.
TEST_F(RealtimeTest, TwoRateMachineSteppedAndInRealTimeAgree)
{
    ASSERT_GE(Counter::make("fast", 'f'), 0);
    ASSERT_GE(Counter::make("slow", 's'), 0);
    host.newthread("fast", 1000000, true);
    host.newthread("slow", 10000000, true);
    host.addf("fast", "fast");
    host.addf("slow", "slow");
    auto fast = host.tap(host.watch({"fast.count"}));
    auto slow = host.tap(host.watch({"slow.count"}), "slow");

    // Stamps keep to the thread's grid; a skipped (overrun) period moves the
    // stamps one period ahead of the count, and each is counted.
    auto check = [](halhost::Tap &tap, std::int64_t period_ns, std::size_t &n, std::int64_t &skipped) {
        tap.drain([&](const TapSample &s) {
            ++n;
            EXPECT_EQ(s.value(0)->s, static_cast<std::int32_t>(s.period())) << tap.thread();
            const std::int64_t ahead = s.time_ns() - static_cast<std::int64_t>(s.period()) * period_ns;
            EXPECT_EQ(ahead % period_ns, 0) << tap.thread();
            EXPECT_GE(ahead / period_ns, skipped) << tap.thread();
            skipped = ahead / period_ns;
        });
    };
    std::size_t nf = 0, ns = 0;
    std::int64_t skipped_fast = 0, skipped_slow = 0;
    host.step(40);
    check(*fast, 1000000, nf, skipped_fast);
    check(*slow, 10000000, ns, skipped_slow);
    EXPECT_EQ(nf, 40u);
    EXPECT_EQ(ns, 4u);
    EXPECT_EQ(skipped_fast + skipped_slow, 0);

    // Real time goes on from simulated time on the same grid.
    host.start();
    auto until = host.watch({"slow.count"});
    ASSERT_TRUE(host.wait_for(until, [](const TapSample &s) { return s.value(0)->s >= 8; }, 1000000));
    host.stop();
    check(*fast, 1000000, nf, skipped_fast);
    check(*slow, 10000000, ns, skipped_slow);
    const auto t = host.threads();
    EXPECT_EQ(nf, t[0].stats.periods);
    EXPECT_EQ(skipped_fast, static_cast<std::int64_t>(t[0].stats.overruns));
    EXPECT_EQ(skipped_slow, static_cast<std::int64_t>(t[1].stats.overruns));
    EXPECT_GE(ns, 8u);
    EXPECT_EQ(fast->dropped() + slow->dropped(), 0u);

    // And stepping again continues from where real time stopped.
    host.step(1);
    check(*fast, 1000000, nf, skipped_fast);
}

TEST_F(RealtimeTest, StructuralChangesWhileRunningGoThroughNewPlans)
{
    ASSERT_GE(Counter::make("a", 'a'), 0);
    load("halt_keeper");
    host.newthread("t", 200000, true);
    host.addf("a", "t");
    host.start();
    auto count = host.watch({"a.count", "a.seen", "linked"});
    auto grew = [&](std::int32_t by) {
        const std::int32_t from = count->read(0)->s;
        return host.wait_for(count, [&](const TapSample &s) { return s.value(0)->s >= from + by; }, 100000);
    };
    ASSERT_TRUE(grew(3));

    // A write lands between periods and the component sees it.
    host.setp("a.in", Value::real(7.5));
    EXPECT_EQ(host.getp("a.in").f, 7.5);
    EXPECT_TRUE(host.wait_for(count, [](const TapSample &s) { return s.value(1)->f == 7.5; }, 100000));

    // Linking an input to a new signal: the pin reads the signal from then on.
    host.net("linked", {"a.in"});
    host.sets("linked", Value::real(-1));
    EXPECT_TRUE(host.wait_for(count, [](const TapSample &s) { return s.value(1)->f == -1 && s.value(2)->f == -1; },
                              100000));
    host.unlinkp("a.in");
    EXPECT_EQ(host.getp("a.in").f, -1) << "an unlinked pin keeps the signal's value";

    // Functions join and leave, and a module goes, without stopping.
    host.addf("halt-keeper.0", "t", 1);
    EXPECT_EQ(host.threads()[0].functs, (std::vector<std::string>{"halt-keeper.0", "a"}));
    ASSERT_TRUE(grew(2));
    host.unload("halt_keeper");
    EXPECT_EQ(host.threads()[0].functs, (std::vector<std::string>{"a"}));
    ASSERT_TRUE(grew(2));
    load("halt_keeper");
    host.delf("a");
    const std::int32_t stopped_at = count->read(0)->s;
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(count->read(0)->s, stopped_at) << "a removed function is not called again";
    host.stop();
}

// Two threads print as fast as they can while the shell takes messages:
// none comes back torn, and every one is either taken or counted as lost.
TEST_F(RealtimeTest, MessagesFromRealtimeThreadsAreNeverTornAndLossesAreCounted)
{
    host.set_message_sink([](std::string_view) {});
    host.set_msglevel(RTAPI_MSG_ALL);
    ASSERT_NO_FATAL_FAILURE(counters_p_and_q(1000000, 1500000));
    for (const char *c : {"p", "q"})
        host.setp(std::string(c) + ".messages", Value::s32(300)); // more than an outbox holds
    host.start();
    auto whole = [](const std::string &t) {
        return t.starts_with("note ") && t.size() > 5 && t.find_first_not_of("0123456789", 5) == std::string::npos;
    };
    // Bursts of both threads while this side takes what they printed.
    constexpr int bursts = 5;
    std::uint64_t texts = 0, lost = 0;
    auto take = [&] {
        std::uint64_t l = 0;
        for (const auto &t : host.take_messages(&l)) {
            ++texts;
            EXPECT_TRUE(whole(t)) << t;
        }
        lost += l;
    };
    for (int i = 0; i < bursts; ++i) {
        for (const char *c : {"p", "q"})
            host.setp(std::string(c) + ".burst", Value::bit(true));
        for (int j = 0; j < 4; ++j) {
            take();
            std::this_thread::sleep_for(1ms);
        }
        for (const char *c : {"p", "q"}) // the next burst once this one is out
            ASSERT_TRUE(host.wait_for(host.watch({std::string(c) + ".burst"}),
                                      [](const TapSample &s) { return !s.value(0)->b; }, 100000))
                << c << "'s burst never ran";
    }
    host.stop();
    take();
    EXPECT_EQ(texts + lost, 2u * bursts * 300) << "each message taken or counted as lost";
    EXPECT_GT(lost, 0u) << "the outboxes overflowed";
}

// A pin of a slower thread, written and then waited for over a watch: the
// fastest thread samples it, and must not report it as it was before the write.
TEST_F(RealtimeTest, WaitOverAWatchSeesAWriteToASlowerThreadsPinLandFirst)
{
    ASSERT_NO_FATAL_FAILURE(counters_p_and_q(1000000, 100000000));
    host.start();
    // Just after a period of q: the next is about 100 periods of p away.
    ASSERT_TRUE(host.wait_for([&] { return host.get("q.count").s >= 1; }, 100000));
    const std::int32_t before = host.get("q.count").s;
    host.setp("q.burst", Value::bit(true));
    const auto taken =
        host.wait_for(host.watch({"q.burst"}), [](const TapSample &s) { return !s.value(0)->b; }, 100000);
    ASSERT_TRUE(taken);
    EXPECT_GT(host.get("q.count").s, before) << "q ran the burst before the wait ended";
    EXPECT_GE(*taken, 1);
    host.stop();
}

// An input no output drives is read by a tap only after the host writes
// it; one of another thread's component lands through that thread's
// mailbox, made after the tap, and the tap still reads it.
TEST_F(RealtimeTest, ATapReadsAnUndrivenInputAnotherThreadApplied)
{
    ASSERT_GE(Counter::make("fast", 'f'), 0);
    ASSERT_GE(Counter::make("slow", 's'), 0);
    host.newthread("fast", 1000000, true);
    host.addf("fast", "fast");
    auto tap = host.tap(host.watch({"slow.in"}));
    host.newthread("slow", 5000000, true);
    host.addf("slow", "slow");
    host.start();
    double last = 0;
    auto seen = [&](double want) {
        for (int i = 0; i < 2000 && last != want; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            tap->drain([&](const TapSample &s) { last = s.value(0)->f; });
        }
        return last;
    };
    EXPECT_EQ(seen(0), 0);
    for (double v : {2.5, -1.0, 7.0}) {
        host.setp("slow.in", Value::real(v));
        EXPECT_EQ(seen(v), v);
    }
    host.stop();
    EXPECT_EQ(tap->dropped(), 0u);
}

namespace {
long status_kib(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, std::strlen(field)) == 0)
            kib = std::atol(line + std::strlen(field));
    if (f)
        std::fclose(f);
    return kib;
}
} // namespace

TEST_F(RealtimeTest, StartLocksWhatRealTimeTouchesNotTheWholeArena)
{
    host.reset(std::size_t{512} << 20);
    host.set_module_path({HALSIM_MODULE_DIR});
    load("halt_keeper");
    host.newthread("servo", 1000000, false);
    host.addf("halt-keeper.0", "servo");
    const std::string warning = host.start();
    const long locked = status_kib("VmLck:");
    host.stop();
    EXPECT_GE(locked, 0);
    EXPECT_LT(locked, 128 * 1024) << "kB locked with a 512 MiB arena (" << warning << ")";
    EXPECT_EQ(status_kib("VmLck:"), 0) << "stop unlocks";
}

namespace {
constexpr const char *cpu_latency_file = "/dev/cpu_dma_latency";

// Descriptors of this process open on the CPU latency file.
int cpu_latency_holds()
{
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) == cpu_latency_file)
            ++n;
    }
    return n;
}

// The latency the system keeps its CPUs to now, in us; -1 where it cannot be read.
long cpu_latency_now()
{
    std::FILE *f = std::fopen(cpu_latency_file, "rb");
    if (!f)
        return -1;
    std::int32_t v = -1;
    const bool read = std::fread(&v, sizeof v, 1, f) == 1;
    std::fclose(f);
    return read ? v : -1;
}
} // namespace

TEST_F(RealtimeTest, CpusAreHeldOutOfDeepIdleWhileRunningAndLetGoAtStop)
{
    if (!std::filesystem::exists(cpu_latency_file))
        GTEST_SKIP() << "no " << cpu_latency_file << " here";
    host.newthread("servo", 1000000, false);
    const std::string warning = host.start();
    const std::string policy = host.idle_policy();
    const int holds = cpu_latency_holds();
    const long during = cpu_latency_now();
    host.stop();
    if (warning.find("not held out of deep idle") != std::string::npos) {
        // Without the right to ask, the start says so and the threads run all the same.
        EXPECT_NE(warning.find(cpu_latency_file), std::string::npos) << warning;
        EXPECT_NE(policy.find("left to the system"), std::string::npos) << policy;
        EXPECT_EQ(holds, 0);
        return;
    }
    EXPECT_EQ(holds, 1) << policy;
    EXPECT_NE(policy.find("held out of deep idle"), std::string::npos) << policy;
    if (during >= 0) {
        EXPECT_EQ(during, 0);
    }
    // What the system keeps to after stop is not ours to check: any other
    // process, another test among them, may hold it at 0 meanwhile.
    EXPECT_EQ(cpu_latency_holds(), 0) << "stop lets go";
    EXPECT_EQ(host.idle_policy(), "");

    host.start({.hold_idle = false});
    EXPECT_EQ(cpu_latency_holds(), 0);
    EXPECT_EQ(host.idle_policy(), "left to the system (noidle=off)");
    host.stop();
}

// A function moved between threads while they run: the re-pointing of its
// pins reaches the thread that will run it, and the thread it left has let
// go before another may call it (ThreadSanitizer sees either fault).
TEST_F(RealtimeTest, AFunctionMovedBetweenRunningThreadsRunsInOneAtATime)
{
    ASSERT_GE(Counter::make("a", 'a'), 0);
    host.newthread("fast", 100000, true);
    host.newthread("one", 500000, true);
    host.newthread("two", 700000, true);
    host.start();
    auto count = host.watch({"a.count", "a.seen"});
    auto grew = [&](std::int32_t by) {
        const std::int32_t from = count->read(0)->s;
        return host.wait_for(count, [&](const TapSample &s) { return s.value(0)->s >= from + by; }, 100000);
    };

    // Linked while in no thread, then run by a thread that is not the fastest.
    host.net("linked", {"a.in"});
    host.addf("a", "one");
    host.sets("linked", Value::real(2.5));
    EXPECT_TRUE(host.wait_for(count, [](const TapSample &s) { return s.value(1)->f == 2.5; }, 100000));

    for (int round = 0; round < 4; ++round) {
        const std::string from = round % 2 ? "two" : "one", to = round % 2 ? "one" : "two";
        host.delf("a");
        host.addf("a", to);
        ASSERT_TRUE(grew(2)) << "in " << to;
        // Re-pointed while it runs in a thread that is not the fastest.
        host.unlinkp("a.in");
        host.net("linked", {"a.in"});
        ASSERT_TRUE(grew(1));
    }
    host.stop();
    EXPECT_EQ(host.getp("a.seen").f, 2.5);
}

// Changes made in a batch while threads run reach them in one plan: held
// back until it ends, then every function added is called from the same
// period on, and none that left is called again. A function moved within a
// batch never runs in two threads at once (ThreadSanitizer sees that).
TEST_F(RealtimeTest, ABatchOfAddfAndDelfLandsInOnePlanAndDelfStillWaits)
{
    for (const char *name : {"a", "b", "c"})
        ASSERT_GE(Counter::make(name, name[0]), 0);
    host.newthread("one", 200000, true);
    host.newthread("two", 300000, true);
    host.start();
    auto counts = host.watch({"a.count", "b.count", "c.count"});
    {
        halhost::Host::Batch batch(host);
        host.addf("a", "one");
        host.addf("b", "one");
        host.addf("c", "one", 1);
        EXPECT_EQ(host.threads()[0].functs, (std::vector<std::string>{"c", "a", "b"}));
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(host.getp("a.count").s, 0) << "held back while the batch lives";
    }
    auto apart = [](const TapSample &s) { return s.value(0)->s != s.value(1)->s || s.value(1)->s != s.value(2)->s; };
    EXPECT_FALSE(host.wait_for(counts, apart, 20)) << "added in one plan, called in the same periods";
    EXPECT_GT(host.getp("a.count").s, 0);

    {
        halhost::Host::Batch batch(host);
        host.delf("a");
        host.addf("a", "two");
        host.delf("b");
        host.delf("c", "one");
    }
    const std::int32_t b_left = host.getp("b.count").s, c_left = host.getp("c.count").s;
    const std::int32_t a_from = host.getp("a.count").s;
    EXPECT_TRUE(host.wait_for(counts, [&](const TapSample &s) { return s.value(0)->s >= a_from + 3; }, 100000));
    EXPECT_EQ(host.getp("b.count").s, b_left) << "once the batch has landed, what left is not called";
    EXPECT_EQ(host.getp("c.count").s, c_left);

    // A pin re-pointed after a delf held back: the delf lands first, so no
    // thread still reads the slot the host writes.
    {
        halhost::Host::Batch batch(host);
        host.delf("a");
        host.net("to-a", {"a.in"});
    }
    host.stop();
}

namespace {
// One component, two functions that read its input pin.
struct Pair {
    hal_float_t *in = nullptr, *seen = nullptr;
    double last = 0; // the second's own
    static void first(void *arg, long)
    {
        auto *p = static_cast<Pair *>(arg);
        *p->seen = *p->in;
    }
    static void second(void *arg, long)
    {
        auto *p = static_cast<Pair *>(arg);
        p->last = *p->in;
    }
    static int make()
    {
        const int id = hal_init("pair");
        void *mem = hal_malloc(sizeof(Pair));
        if (id < 0 || !mem)
            return -1;
        auto *p = new (mem) Pair;
        if (hal_pin_float_newf(HAL_IN, &p->in, id, "pair.in") || hal_pin_float_newf(HAL_OUT, &p->seen, id, "pair.seen") ||
            hal_export_funct("pair.first", first, p, 1, 0, id) || hal_export_funct("pair.second", second, p, 1, 0, id) ||
            hal_ready(id))
            return -1;
        return id;
    }
};
} // namespace

// A pin re-pointed through the mailbox of the thread that runs one function
// of its component has been re-pointed before another thread runs the other.
TEST_F(RealtimeTest, ARepointingLandsBeforeASecondThreadRunsTheComponent)
{
    ASSERT_GE(Pair::make(), 0);
    host.newthread("one", 500000, true);
    host.newthread("two", 700000, true);
    host.addf("pair.first", "one");
    host.start();
    auto seen = host.watch({"pair.seen"});
    for (int round = 1; round <= 4; ++round) {
        host.net("to-pair", {"pair.in"});
        host.addf("pair.second", "two");
        host.sets("to-pair", Value::real(round));
        EXPECT_TRUE(host.wait_for(seen, [&](const TapSample &s) { return s.value(0)->f == round; }, 100000));
        host.delf("pair.second");
        host.unlinkp("pair.in");
    }
    host.stop();
}

// Writes made together are checked together and land in one period: the
// components read every one of them or none, never some.
TEST_F(RealtimeTest, WritesMadeTogetherAreSeenTogetherByThePeriod)
{
    ASSERT_GE(Counter::make("a", 'a'), 0);
    ASSERT_GE(Counter::make("b", 'b'), 0);
    host.newthread("t", 100000, true);
    host.addf("a", "t");
    host.addf("b", "t");
    try {
        host.set_together({{"a.in", Value::real(1)}, {"b.count", Value::s32(1)}});
        ADD_FAILURE() << "an output pin was written";
    } catch (const halhost::WriteRefused &e) {
        EXPECT_EQ(e.index(), 1u);
        EXPECT_STREQ(e.what(), "pin 'b.count' is an output; only input pins can be set");
    }
    EXPECT_EQ(host.getp("a.in").f, 0) << "a refused write among others writes none";

    auto seen = host.tap(host.watch({"a.seen", "b.seen"}));
    host.start();
    // Writes back to back, so that periods begin between any two of them.
    std::size_t samples = 0, apart = 0;
    double last = 0;
    auto check = [&] {
        seen->drain([&](const TapSample &s) {
            ++samples;
            apart += s.value(0)->f != s.value(1)->f;
            last = s.value(0)->f;
        });
    };
    int k = 0;
    while (samples < 300 && k < 100'000'000) {
        ++k;
        host.set_together({{"a.in", Value::real(k)}, {"b.in", Value::real(k)}});
        EXPECT_EQ(host.getp("b.in").f, k) << "reads back at once";
        if (k % 64 == 0)
            check();
    }
    ASSERT_TRUE(host.wait_for(host.watch({"b.seen"}), [&](const TapSample &s) { return s.value(0)->f == k; }, 100000));
    host.stop();
    check();
    EXPECT_EQ(apart, 0u) << "of " << samples << " periods sampled";
    EXPECT_EQ(last, k);
    EXPECT_EQ(seen->dropped(), 0u);
}

namespace {
struct ThreadCpus {
    int only_on = 0;  // threads that may run on that CPU alone
    int beside = 0;   // threads that may run on it among others
    int elsewhere = 0;
};

ThreadCpus own_threads_on(int cpu)
{
    ThreadCpus seen;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        cpu_set_t mask;
        if (sched_getaffinity(std::atoi(e.path().filename().c_str()), sizeof mask, &mask) != 0)
            continue; // ended meanwhile
        if (!CPU_ISSET(cpu, &mask))
            ++seen.elsewhere;
        else if (CPU_COUNT(&mask) == 1)
            ++seen.only_on;
        else
            ++seen.beside;
    }
    return seen;
}
} // namespace

// cpu=N: the real-time threads run on CPU N alone and every other thread of
// the process is kept off it until stop, which puts their CPUs back.
TEST_F(RealtimeTest, PinnedThreadsHaveTheirCpuToThemselvesUntilStop)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2)
        GTEST_SKIP() << "one CPU: none to keep for the real-time threads";
    counters_p_and_q(1000000, 2000000);
    std::atomic<bool> done{false};
    std::thread other([&] { // a thread of the process that start did not make
        while (!done)
            std::this_thread::sleep_for(1ms);
    });
    host.start({.cpu = halhost::StartOptions::quiet_cpu});
    const std::string placement = host.placement();
    int cpu = -1;
    ASSERT_EQ(std::sscanf(placement.c_str(), "CPU %d, halsim's other threads on ", &cpu), 1) << placement;
    const ThreadCpus running = own_threads_on(cpu);
    EXPECT_TRUE(eventually([&] { return host.threads()[0].stats.periods >= 3; }));
    host.stop();
    done = true;
    other.join();
    EXPECT_TRUE(CPU_ISSET(cpu, &allowed)) << placement;
    EXPECT_EQ(running.only_on, 2) << "both real-time threads";
    EXPECT_EQ(running.beside, 0) << "nothing else may run there";
    EXPECT_GE(running.elsewhere, 2);
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &allowed)) << "stop gives the CPU back";
    EXPECT_EQ(host.placement(), "");

    host.start();
    EXPECT_EQ(host.placement(), "left to the system (no cpu=)");
    EXPECT_EQ(own_threads_on(cpu).only_on, 0);
    host.stop();
}

// A CPU that is not there, or the only one the process has, is refused
// before anything runs.
TEST_F(RealtimeTest, PinningRefusesACpuItCannotKeep)
{
    host.newthread("servo", 1000000, false);
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    try {
        host.start({.cpu = static_cast<int>(cpus)});
        ADD_FAILURE() << "started on a CPU that is not there";
    } catch (const halhost::Error &e) {
        EXPECT_NE(std::string(e.what()).find("there is no CPU " + std::to_string(cpus)), std::string::npos) << e.what();
    }
    EXPECT_FALSE(host.running());

    cpu_set_t was, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &was))
        ++cpu;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    try {
        host.start({.cpu = cpu});
        ADD_FAILURE() << "started with no CPU left for the other threads";
    } catch (const halhost::Error &e) {
        EXPECT_NE(std::string(e.what()).find("is the only one this process may run on"), std::string::npos)
            << e.what();
    }
    sched_setaffinity(0, sizeof was, &was);
    EXPECT_FALSE(host.running());
}
