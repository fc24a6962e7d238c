// The emergency-stop latch: permission only after a reset edge with healthy
// inputs, dropped at once by any fault, with a watchdog while it stands.
#include <gtest/gtest.h>

#include "host_fixture.h"

namespace {

// The defaults describe a healthy machine without a reset, so a test names only what departs from
// that and {} means nothing is wrong.
struct Inputs {
    bool ok_in = true;
    bool fault0 = false, fault1 = false, fault2 = false;
    bool reset = false;
};

// The defaulted comparison covers all three outputs, so each expectation also pins down the ones a
// test is not mainly about.
struct Outputs {
    bool ok_out, fault_out, watchdog;
    bool operator==(const Outputs &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Outputs &o)
{
    return os << "{ok-out " << o.ok_out << ", fault-out " << o.fault_out << ", watchdog " << o.watchdog << "}";
}

} // namespace

class LatchTest : public HostTest {
protected:
    void SetUp() override
    {
        // The base fixture has to be set up before anything is loaded into its host.
        HostTest::SetUp();
        load("halt_keeper", {"count=2"});
        thread({"halt-keeper.0", "halt-keeper.1"});
    }

    // One period with these inputs on instance n; returns its outputs.
    Outputs period(const Inputs &in, int n = 0)
    {
        // The inputs are written before the step, so the outputs returned already reflect them
        // within the same period.
        apply(in, n);
        step();
        return outputs(n);
    }

    void apply(const Inputs &in, int n)
    {
        // All five inputs are written each time, so a fault from an earlier period does not linger
        // unless it is given again.
        std::string p = "halt-keeper." + std::to_string(n) + ".";
        set(p + "ok-in", in.ok_in);
        set(p + "fault-in0", in.fault0);
        set(p + "fault-in1", in.fault1);
        set(p + "fault-in2", in.fault2);
        set(p + "reset", in.reset);
    }

    Outputs outputs(int n = 0)
    {
        std::string p = "halt-keeper." + std::to_string(n) + ".";
        return {bit(p + "ok-out"), bit(p + "fault-out"), bit(p + "watchdog")};
    }
};

TEST_F(LatchTest, HealthyInputsAloneNeverSetTheLatch)
{
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(period({}), (Outputs{false, false, false}));
}

TEST_F(LatchTest, ResetAlreadyHighInTheFirstCallSetsAndToggles)
{
    // There was no earlier call, so a high reset counts as an edge. The watchdog toggles in that
    // same call, from false to true.
    EXPECT_EQ(period({.reset = true}), (Outputs{true, false, true}));
}

TEST_F(LatchTest, WatchdogInvertsEveryCallWhileRunningWhateverResetDoes)
{
    // A period with reset low comes first and leaves the watchdog at false, the value the toggling
    // starts from.
    period({});
    bool reset = true;
    bool expected = false;
    for (int i = 0; i < 7; ++i) {
        expected = !expected;
        EXPECT_EQ(period({.reset = reset}), (Outputs{true, false, expected})) << "call " << i;
        // The seven calls see reset as 1, 1, 0, 0, 1, 0, 0. It is held, falls and rises again at
        // call 4, and none of this may disturb the toggling.
        reset = i % 3 == 0;
    }
}

TEST_F(LatchTest, EachFaultTripsAtOnceAndOnlyAResetEdgeRecovers)
{
    struct Case {
        const char *what;
        Inputs fault;
    };
    const Case cases[] = {
        {"ok-in lost", {.ok_in = false}},
        {"fault-in0", {.fault0 = true}},
        {"fault-in1", {.fault1 = true}},
        {"fault-in2", {.fault2 = true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Reset goes low here so that the next period brings an edge, even though the previous
        // case ended with reset high.
        period({});
        period({.reset = true});
        Outputs running = outputs();
        ASSERT_TRUE(running.ok_out);

        Inputs held_reset = c.fault;
        held_reset.reset = true;
        Outputs tripped = period(held_reset);
        EXPECT_EQ(tripped, (Outputs{false, true, running.watchdog})) << "the watchdog holds";

        // Healthy again with reset still high: no edge, so still tripped.
        EXPECT_EQ(period({.reset = true}), tripped);
        // Letting reset fall recovers nothing by itself; it only makes the next rise an edge. The
        // watchdog then resumes from the value it held, inverted once.
        EXPECT_EQ(period({}), tripped);
        EXPECT_EQ(period({.reset = true}), (Outputs{true, false, !tripped.watchdog}));
    }
}

TEST_F(LatchTest, ResetEdgeDuringAFaultIsLost)
{
    period({.fault1 = true});
    // Reset rises while the fault is still present. In the next period the fault is gone but reset
    // is merely held, so the latch stays tripped until reset has been low once.
    EXPECT_EQ(period({.fault1 = true, .reset = true}), (Outputs{false, true, false}));
    EXPECT_EQ(period({.reset = true}), (Outputs{false, true, false}));
    period({});
    EXPECT_EQ(period({.reset = true}), (Outputs{true, false, true}));
}

TEST_F(LatchTest, InstancesLatchAndTripIndependently)
{
    apply({.reset = true}, 0);
    apply({.fault2 = true}, 1);
    // One step serves both instances, so each has to decide from its own pins within the same
    // period.
    step();
    EXPECT_EQ(outputs(0), (Outputs{true, false, true}));
    EXPECT_EQ(outputs(1), (Outputs{false, true, false}));

    apply({.ok_in = false}, 0);
    apply({.reset = true}, 1);
    step();
    // Instance 0 tripped after one toggle and holds its watchdog at true, while instance 1 reaches
    // true with its own first toggle.
    EXPECT_EQ(outputs(0), (Outputs{false, true, true}));
    EXPECT_EQ(outputs(1), (Outputs{true, false, true}));
}
