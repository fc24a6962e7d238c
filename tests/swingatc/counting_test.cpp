// Pot counting and homing: which switch edges move the count, and when.
#include "swingatc_fixture.h"

namespace {

using Counting = SwingatcTest;

TEST_F(Counting, ZeroSwitchOnInTheFirstCallCountsAsItsRisingEdge)
{
    in("PotZero", true);
    step();
    EXPECT_EQ(count(), 1);
}

TEST_F(Counting, BeforeHomingOnlyTheZeroSwitchMovesTheCount)
{
    pass_pot();
    pass_pot();
    EXPECT_EQ(count(), 0);

    in("PotZero", true);
    step();
    in("PotZero", false);
    pass_pot();
    EXPECT_EQ(count(), 1);
}

TEST_F(Counting, AfterHomingFallingEdgesCountAlsoWithoutARequest)
{
    request_pot(5);
    step();
    EXPECT_EQ(count(), 1) << "the first move off the zero switch homes";
    in("reqPocketPrepare", false);

    in("PotCount", true);
    step();
    EXPECT_EQ(count(), 1) << "a rising edge is not a pot";
    in("PotCount", false);
    step();
    EXPECT_EQ(count(), 2);
    pass_pot();
    EXPECT_EQ(count(), 3);

    in("PotZero", true);
    step();
    EXPECT_EQ(count(), 1);
    pass_pot();
    EXPECT_EQ(count(), 2) << "a zero switch that stays on does not hold the count";
}

TEST_F(Counting, FallingCountEdgeAndRisingZeroEdgeInOneCallEndAtOne)
{
    request_pot(5);
    step();
    pass_pot();
    ASSERT_EQ(count(), 2);

    in("PotCount", true);
    step();
    in("PotCount", false);
    in("PotZero", true);
    step();
    EXPECT_EQ(count(), 1);
}

TEST_F(Counting, PreparationOnTheZeroSwitchHomesInTheFirstCallOffIt)
{
    in("PotZero", true);
    request_pot(3);
    step();
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(chain(), (Chain{true, false, false}));

    pass_pot();
    EXPECT_EQ(count(), 1) << "not homed while the zero switch is on";

    in("PotZero", false);
    step();
    pass_pot();
    EXPECT_EQ(count(), 2);
}

// Backing onto the pot in reverse makes pulses that are not pots; so does
// the last call of reverse, which the next preparation's first call still sees.
TEST_F(Counting, NoCountWhileReverseIsCommandedNorInTheCallThatLeavesIt)
{
    request_pot(2);
    step();
    pass_pot();
    ASSERT_EQ(count(), 2);
    in("MagazineReverse", true);
    step();
    ASSERT_EQ(chain(), (Chain{false, true, true}));

    pass_pot(); // arrives on the rising edge; the falling edge is in reverse
    EXPECT_TRUE(on("ToolPrepared"));
    EXPECT_EQ(count(), 2);

    in("reqPocketPrepare", false);
    in("MagazineReverse", false);
    pass_pot();
    EXPECT_EQ(count(), 2) << "reverse stays commanded after the arrival";

    in("PotCount", true);
    step();
    request_pot(5);
    in("PotCount", false);
    step();
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(chain(), (Chain{true, false, false}));
    pass_pot();
    EXPECT_EQ(count(), 3);
}

} // namespace
