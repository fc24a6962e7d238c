// Taps drained between a step's chunks: the drain runs on the stepping
// thread without the host's lock, so that other clients' calls come in
// meanwhile, and no period's sample is lost. Threaded: named for the
// real-time stage, which runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "counter.h"
#include "host_fixture.h"

using halhost::TapSample;
using namespace std::chrono_literals;

namespace {

class SteppedDrainRealtimeTest : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        ASSERT_GE(Counter::make("c", 'c'), 0);
        thread({"c"});
        tap = host.tap(host.watch({"c.count"}), "", 64);
    }
    void TearDown() override
    {
        tap.reset();
        HostTest::TearDown();
    }

    // Every count the tap holds, in order.
    void drain()
    {
        tap->drain([&](const TapSample &s) { counts.push_back(s.value(0)->s); });
    }
    // Each period's sample once, in order: 1 to n.
    void expect_every_period(long n)
    {
        ASSERT_EQ(counts.size(), static_cast<std::size_t>(n));
        for (long i = 0; i < n; ++i)
            ASSERT_EQ(counts[static_cast<std::size_t>(i)], i + 1) << "sample " << i;
        EXPECT_EQ(tap->dropped(), 0u);
    }

    std::unique_ptr<halhost::Tap> tap;
    std::vector<std::int32_t> counts;
};

} // namespace

// A client's getp, made while a long step (and then a stepped wait) runs,
// is answered between two chunks; the drain waits for it, which it could not
// while holding the host's lock.
TEST_F(SteppedDrainRealtimeTest, AnotherClientIsAnsweredBetweenChunksAndNoSampleIsLost)
{
    constexpr long n = 20000;
    std::atomic<bool> stepping{true};
    std::atomic<long> answers{0};
    std::atomic<std::int32_t> seen{0};
    std::thread client([&] {
        while (stepping) {
            seen = host.get("c.count").s;
            ++answers;
        }
    });
    int calls = 0;
    bool answered_meanwhile = false;
    std::int32_t mid = 0; // the count the client read meanwhile
    tap->drain_when(16, [&] {
        ++calls;
        EXPECT_EQ(tap->waiting(), 16u) << "a chunk ends where the drain is due";
        drain();
        if (calls != 100)
            return;
        const long before = answers;
        for (auto end = std::chrono::steady_clock::now() + 30s; answers < before + 2 && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(100us);
        // The second answer began after the drain did.
        answered_meanwhile = answers >= before + 2;
        mid = seen;
    });
    host.step(n);
    EXPECT_TRUE(answered_meanwhile);
    EXPECT_EQ(mid, 100 * 16) << "the periods before the hundredth drain";
    EXPECT_EQ(calls, n / 16 - 1) << "the last chunk's samples wait for the next step or the owner";
    // A stepped wait drains alike.
    EXPECT_EQ(host.wait_for([&] { return host.get("c.count").s >= n + 100; }, 1000), 100);
    stepping = false;
    client.join();
    drain();
    expect_every_period(n + 100);
}

// A drain that makes no room loses samples as real time would, counted,
// and nothing more; an ended drain is called no more.
TEST_F(SteppedDrainRealtimeTest, ADrainThatLeavesTheRingFullLosesCountedSamplesOnly)
{
    int calls = 0;
    tap->drain_when(48, [&] { ++calls; });
    host.step(100);
    EXPECT_EQ(tap->dropped(), 36u);
    EXPECT_GT(calls, 0);
    drain();
    EXPECT_EQ(counts.size(), 64u);
    tap->drain_when(0, {});
    calls = 0;
    host.step(100);
    EXPECT_EQ(calls, 0) << "ended";
}

// Threads started from outside while the lock is let go end the step,
// saying how far it came; so does ending a drain wait for its call.
TEST_F(SteppedDrainRealtimeTest, AStartBetweenChunksEndsTheStepAndEndingADrainWaitsForIt)
{
    tap->drain_when(10, [&] {
        drain();
        if (!host.running())
            host.start();
    });
    try {
        host.step(1000);
        ADD_FAILURE() << "the step went on in real time";
    } catch (const halhost::Error &e) {
        EXPECT_STREQ(e.what(), "step ended after 10 of 1000 periods: threads were started in real time meanwhile");
    }
    host.stop();
    drain();

    std::atomic<bool> inside{false}, left{false};
    tap->drain_when(1, [&] {
        inside = true;
        std::this_thread::sleep_for(50ms);
        left = true;
    });
    std::thread stepper([&] { host.step(2); });
    while (!inside)
        std::this_thread::sleep_for(100us);
    tap->drain_when(0, {});
    EXPECT_TRUE(left) << "the call under way ended first";
    stepper.join();
    EXPECT_THROW(tap->drain_when(65, [] {}), halhost::Error);
}

// A ring bounded in words fills before its mark in samples does: the
// chunks end where its words would run out, and every sample is drained.
TEST_F(SteppedDrainRealtimeTest, ARingBoundedInWordsIsDrainedBeforeItsWordsRunOut)
{
    tap = host.tap(host.watch({"c.count"}), "", 64, 16); // room for a few records of one change
    tap->drain_when(32, [&] { drain(); });
    host.step(200);
    drain();
    expect_every_period(200);
}
