// duorient orients only in low range: a request shifts there first.
#include <cmath>
#include <limits>
#include <string>

#include "gearbox_fixture.h"

namespace {

// Drives duorient through requests to orient and checks in which period it brakes, shifts, orients
// and runs again. Each test sets input pins, steps the thread and reads the outputs, mostly after
// run_at has brought the spindle to speed in one range. Speed 0 with SpindleOn still TRUE marks
// braking for a shift, while speed 0 with SpindleOrient TRUE and SpindleOn FALSE marks orienting.
class Duorient : public TwoRangeTest {
protected:
    void SetUp() override
    {
        TwoRangeTest::SetUp();
        start_two_range("duorient");
    }

    void expect_orienting()
    {
        EXPECT_EQ(f("SpindleSpeed"), 0);
        EXPECT_TRUE(b("SpindleOrient"));
        EXPECT_FALSE(b("SpindleOn"));
    }
};

TEST_F(Duorient, OrientInHighShiftsToLowFirst)
{
    run_at(1500);
    in("reqSpindleOrient", true);
    // Several periods, to show that the shift waits for SpindleAtZero however long the braking
    // lasts.
    step(3);
    EXPECT_EQ(f("SpindleSpeed"), 0);
    EXPECT_TRUE(b("SpindleOn")); // braking to shift
    EXPECT_FALSE(b("SpindleOrient"));
    EXPECT_TRUE(b("HighGear"));

    in("SpindleAtZero", true);
    step();
    EXPECT_TRUE(b("LowGear"));
    EXPECT_FALSE(b("HighGear"));
    EXPECT_EQ(f("SpindleGear"), 1);
    EXPECT_FALSE(b("SpindleOrient"));

    // The low-range switch is not awaited.
    step();
    expect_orienting();
}

TEST_F(Duorient, OrientInLowIsAtOnceEvenWhileTurning)
{
    run_at(300);
    in("reqSpindleOrient", true);
    step();
    expect_orienting();
}

// The parameter is the speed command: below the band, in low range, in high range, above the band,
// and not a number.
class DuorientAtStartUp : public Duorient, public ::testing::WithParamInterface<double> {};

TEST_P(DuorientAtStartUp, ShiftsToLowThenOrientsWhateverTheCommand)
{
    in("SpindleCommand", GetParam());
    in("SpindleInLow", true); // already in low: recorded range 0 still shifts
    in("SpindleAtZero", true);
    in("reqSpindleOrient", true);
    step();
    EXPECT_EQ(f("SpindleGear"), 1);
    EXPECT_TRUE(b("LowGear"));
    EXPECT_TRUE(b("SpindleOn"));
    EXPECT_FALSE(b("SpindleOrient"));

    // A command of 1500 would call for high range, yet gear 1 must stay.
    step(3); // the request holds low range
    expect_orienting();
    EXPECT_EQ(f("SpindleGear"), 1);
}

INSTANTIATE_TEST_SUITE_P(Commands, DuorientAtStartUp,
                         ::testing::Values(0.0, 300.0, 1500.0, 1e9,
                                           std::numeric_limits<double>::quiet_NaN()),
                         [](const ::testing::TestParamInfo<double> &p) {
                             // NaN has no defined conversion to an integer, so it gets its own
                             // name; 300.0 becomes "Rpm300".
                             return std::isnan(p.param) ? std::string("NaN")
                                                        : "Rpm" + std::to_string(static_cast<long long>(p.param));
                         });

TEST_F(Duorient, DroppedRequestShiftsBackToHighAndRunClearsOrient)
{
    run_at(300);
    in("reqSpindleOrient", true);
    step();
    ASSERT_TRUE(b("SpindleOrient"));

    in("reqSpindleOrient", false);
    in("SpindleCommand", 1500);
    step();
    EXPECT_EQ(f("SpindleSpeed"), 0);
    EXPECT_TRUE(b("SpindleOn"));
    EXPECT_TRUE(b("LowGear"));
    EXPECT_TRUE(b("SpindleOrient"));

    in("SpindleAtZero", true);
    step();
    EXPECT_TRUE(b("HighGear"));
    EXPECT_TRUE(b("SpindleOrient"));

    // The drive starts again only with the high-range switch closed.
    in("SpindleInHigh", true);
    step();
    EXPECT_FALSE(b("SpindleOrient"));
    EXPECT_EQ(f("SpindleSpeed"), 1500 * gain_of(1500));
}

TEST_F(Duorient, DroppedRequestOutsideTheBandClearsOrient)
{
    run_at(300);
    in("reqSpindleOrient", true);
    step();
    ASSERT_TRUE(b("SpindleOrient"));

    in("reqSpindleOrient", false);
    // 0 lies below minspeed, 10, so no shift follows and the recorded gear stays 1.
    in("SpindleCommand", 0);
    step();
    EXPECT_FALSE(b("SpindleOrient"));
    EXPECT_FALSE(b("SpindleOn"));
    EXPECT_EQ(f("SpindleGear"), 1);
}

} // namespace
