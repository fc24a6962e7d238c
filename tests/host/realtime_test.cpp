// Threads in real time: periods run at their own rate, the shell's reads and
// writes land between periods, and stopping is clean.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host_fixture.h"

class RealtimeTest : public HostTest {};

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
    // The watchdog toggles every period; a condition that holds in one
    // period only is still seen.
    EXPECT_TRUE(host.wait_for([&] { return bit("halt-keeper.0.watchdog"); }, 5));
    EXPECT_TRUE(host.wait_for([&] { return !bit("halt-keeper.0.watchdog"); }, 5));
    EXPECT_FALSE(host.wait_for([&] { return bit("halt-keeper.1.ok-out"); }, 20));

    set("halt-keeper.0.fault-in1", true);
    EXPECT_TRUE(host.wait_for([&] { return bit("halt-keeper.0.fault-out"); }, 10));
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

TEST_F(RealtimeTest, StartNeedsAThreadAndStopIsIdempotent)
{
    EXPECT_THROW(host.start(), halhost::Error);
    host.stop();
    host.newthread("t", 1000000, true);
    host.start();
    EXPECT_THROW(host.start(), halhost::Error);
    EXPECT_THROW(host.newthread("u", 1000000, true), halhost::Error);
    host.stop();
    host.stop();
}
