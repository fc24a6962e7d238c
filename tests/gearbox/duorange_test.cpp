// duorange stops for an orientation in whichever range is engaged.
#include "gearbox_fixture.h"

namespace {

class Duorange : public TwoRangeTest {
protected:
    void SetUp() override
    {
        TwoRangeTest::SetUp();
        start_two_range("duorange");
    }
};

TEST_F(Duorange, OrientsInTheEngagedRangeWithoutShifting)
{
    run_at(1500);
    in("reqSpindleOrient", true);
    step();
    EXPECT_EQ(f("SpindleSpeed"), 0);
    EXPECT_FALSE(b("SpindleOn"));
    EXPECT_TRUE(b("SpindleOrient"));

    in("SpindleAtZero", true);
    in("SpindleCommand", 300); // low range, but orienting
    step();
    EXPECT_TRUE(b("HighGear"));
    EXPECT_EQ(f("SpindleGear"), 2);
    EXPECT_TRUE(b("SpindleOrient"));

    // The shift leaves the orientation; the next run clears it.
    in("reqSpindleOrient", false);
    step();
    EXPECT_TRUE(b("LowGear"));
    EXPECT_TRUE(b("SpindleOrient"));
    in("SpindleInLow", true);
    step();
    EXPECT_FALSE(b("SpindleOrient"));
    EXPECT_EQ(f("SpindleSpeed"), 300 * gain_of(300));
}

TEST_F(Duorange, OrientRequestIsPassedOnOutsideTheBand)
{
    in("reqSpindleOrient", true);
    in("SpindleCommand", 0);
    step();
    EXPECT_TRUE(b("SpindleOrient"));
    EXPECT_FALSE(b("SpindleOn"));
    EXPECT_EQ(f("SpindleGear"), 0);
}

} // namespace
