// What both two-range gearboxes do alike: shift at standstill, confirm by
// the recorded range's switch, drive with the range's single-precision gain,
// and stop outside the band.
#include <string>

#include "gearbox_fixture.h"

namespace {

// Runs each test once for every component named in the instantiation at the end, so an expectation
// here has to hold for both gearboxes. A range change takes separate periods: at standstill the
// range output and SpindleGear are set with speed 0, and a later step drives once the switch of
// that recorded range is on. The tests move through this sequence and check what holds the speed
// at 0, what keeps the last speed and what turns SpindleOn off.
class TwoRange : public TwoRangeTest, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override
    {
        TwoRangeTest::SetUp();
        start_two_range(GetParam());
    }

    std::string range_outputs() const { return on({"LowGear", "HighGear"}); }
};

TEST_P(TwoRange, FirstCommandShiftsThenRunsWithTheSinglePrecisionGain)
{
    in("SpindleAlarmed", true); // never read
    in("SpindleCommand", 500);
    in("SpindleAtZero", true);
    in("SpindleInLow", true); // already in low: the first command shifts anyway
    in("ToolClamped", true);
    in("reqSpindleOn", true);
    step();
    EXPECT_EQ(f("SpindleSpeed"), 0);
    EXPECT_TRUE(b("SpindleOn"));
    EXPECT_EQ(range_outputs(), "LowGear");
    EXPECT_EQ(f("SpindleGear"), 1);

    step();
    // Compared exactly on purpose: 0.1 in single precision is slightly above 0.1, and a
    // double-precision gain would give 50.
    EXPECT_EQ(f("SpindleSpeed"), 50.00000074505806); // 500 × 0.1f
    EXPECT_FALSE(b("SpindleOrient"));
    EXPECT_TRUE(b("SpindleOn"));
    EXPECT_EQ(f("SpindleScale"), 0);
}

TEST_P(TwoRange, DrivesWithTheCommandAsItComes)
{
    run_at(300.9); // neither truncated
    run_at(-300);  // nor made positive
    EXPECT_LT(f("SpindleSpeed"), 0);
    in("spinovride", 2); // nor overridden
    in("SpindleCommand", 600);
    step();
    // The override counts for selection only. 600 / 2 = 300 picks low range and its gain, but the
    // speed is computed from the full 600.
    EXPECT_EQ(f("SpindleSpeed"), 600 * gain_of(300));
}

TEST_P(TwoRange, ChangesRangeOnlyAtStandstill)
{
    run_at(500);
    in("SpindleCommand", 1500);
    // Several periods without standstill show that waiting alone never completes the shift.
    for (int period = 0; period < 3; period++) {
        step();
        EXPECT_EQ(f("SpindleSpeed"), 0);
        EXPECT_TRUE(b("SpindleOn")); // the drive brakes the spindle
        EXPECT_EQ(range_outputs(), "LowGear");
        EXPECT_EQ(f("SpindleGear"), 1);
    }

    in("SpindleAtZero", true);
    step();
    EXPECT_EQ(range_outputs(), "HighGear");
    EXPECT_EQ(f("SpindleGear"), 2);

    // SpindleInLow is still on, but low is no longer the recorded range.
    step();
    EXPECT_EQ(f("SpindleSpeed"), 0);
    EXPECT_TRUE(b("SpindleOn"));

    // Only the switch of the recorded range confirms it, so the drive starts now, in high.
    in("SpindleInHigh", true);
    step();
    EXPECT_EQ(f("SpindleSpeed"), 1500 * gain_of(1500));
}

TEST_P(TwoRange, BandLimitsSelectTheRange)
{
    run_at(10);  // minspeed
    run_at(500); // gear1max
    // Standstill lets the range change in the same step that selects it.
    in("SpindleAtZero", true);
    in("SpindleCommand", 501);
    step();
    EXPECT_EQ(f("SpindleGear"), 2);
    in("SpindleCommand", 2000); // gear2max
    step();
    EXPECT_EQ(f("SpindleGear"), 2);
    EXPECT_TRUE(b("SpindleOn"));
}

TEST_P(TwoRange, OutOfBandStopsAndKeepsTheRange)
{
    struct Out {
        double command, ovride;
    };
    run_at(500);
    // 9.9 truncates to 9, below minspeed 10; 2001 is just above gear2max; 500 / 0 gives no speed
    // at all. Unlike the wait for a shift, these cases also switch SpindleOn off.
    for (const Out &o : {Out{9.9, 1}, Out{2001, 1}, Out{500, 0}}) {
        SCOPED_TRACE(std::to_string(o.command) + " at override " + std::to_string(o.ovride));
        in("SpindleCommand", o.command);
        in("spinovride", o.ovride);
        step();
        EXPECT_EQ(f("SpindleSpeed"), 0);
        EXPECT_FALSE(b("SpindleOn"));
        EXPECT_FALSE(b("SpindleOrient"));
        EXPECT_EQ(range_outputs(), "LowGear");
        EXPECT_EQ(f("SpindleGear"), 1);
    }
}

TEST_P(TwoRange, WithoutRequestOrClampTheDriveKeepsItsCommand)
{
    run_at(500);
    const double running = f("SpindleSpeed");
    // A new command in the same range makes the hold visible: if the drive still followed its
    // input, the speed would change to 400 times the gain.
    in("SpindleCommand", 400);
    in("reqSpindleOn", false);
    step();
    EXPECT_EQ(f("SpindleSpeed"), running);
    EXPECT_TRUE(b("SpindleOn"));

    // The request comes back first, so the open clamp alone accounts for the held speed.
    in("reqSpindleOn", true);
    in("ToolClamped", false);
    step();
    EXPECT_EQ(f("SpindleSpeed"), running);
    EXPECT_TRUE(b("SpindleOn"));
}

// The component name doubles as the test name suffix, which GoogleTest limits to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Gearboxes, TwoRange, ::testing::Values("duorange", "duorient"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
