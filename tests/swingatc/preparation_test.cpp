// Pocket preparation: the chain outputs and the acknowledge for each
// situation, and the manual unclamp beside it.
#include <string>

#include "swingatc_fixture.h"

namespace {

using Preparation = SwingatcTest;

// A finished exchange, so that ToolChanged reads 1 and every step mask is
// set: a preparation that writes either shows. The switches are forced,
// not realistic: steps 1 to 7, then 8 to 10, each run in one call.
void finish_exchange_unprepared(SwingatcTest &t)
{
    t.in("reqToolChange", true);
    t.in("ToolChangePosition", true);
    for (const char *s : {"SpindleOriented", "PotDown", "Arm60Set", "PotUnClamped", "ToolUnClamped",
                          "ArmDown", "Arm180Set", "ArmUp"})
        t.in(s, true);
    t.step();
    t.in("PotUnClamped", false);
    for (const char *s : {"ToolClamped", "Arm60Reset", "Arm180Reset", "PotUp"})
        t.in(s, true);
    t.step();
    ASSERT_TRUE(t.on("ToolChanged"));
    ASSERT_EQ(t.armed(), 0);
    // Stop the sequence but keep the dbmask outputs showing the masks.
    t.in("ToolChangePosition", false);
}

struct Outcome {
    const char *name;
    int next;
    bool reverse, pot_count;
    SwingatcTest::Chain chain;
    bool prepared, changed, mask1_cleared;
};

class PreparationOutcome : public SwingatcTest, public ::testing::WithParamInterface<Outcome> {};

// One call with the request after a finished exchange; the call homes, so
// the count is 1, and the current pot is still 0.
TEST_P(PreparationOutcome, OfOneCall)
{
    const Outcome &o = GetParam();
    finish_exchange_unprepared(*this);

    request_pot(o.next);
    in("MagazineReverse", o.reverse);
    in("PotCount", o.pot_count);
    step();
    EXPECT_EQ(count(), o.next == 0 ? 0 : 1);
    EXPECT_EQ(chain(), o.chain);
    EXPECT_EQ(on("ToolPrepared"), o.prepared);
    EXPECT_EQ(on("ToolChanged"), o.changed);
    EXPECT_EQ(!on("dbmask1"), o.mask1_cleared);

    // The pot became current exactly when it was prepared: asked again, off
    // the pot, it is prepared at once without touching the chain.
    in("MagazineReverse", false);
    in("PotCount", false);
    step();
    EXPECT_EQ(on("ToolPrepared"), o.prepared);
    if (o.prepared) {
        EXPECT_EQ(chain(), o.chain);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Situations, PreparationOutcome,
    ::testing::Values(
        Outcome{"CurrentPot", 0, true, true, {false, false, false}, true, false, true},
        Outcome{"CountDiffers", 3, true, true, {true, false, false}, false, true, false},
        Outcome{"CountEqualNoReverse", 1, false, true, {true, true, false}, false, true, false},
        Outcome{"CountEqualReverseOffThePot", 1, true, false, {false, true, true}, false, true, false},
        Outcome{"CountEqualReverseOnThePot", 1, true, true, {false, true, true}, true, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Preparation, PotZeroIsCurrentAfterLoadAndDoesNotHome)
{
    request_pot(0);
    step();
    EXPECT_TRUE(on("ToolPrepared"));
    EXPECT_FALSE(on("ToolChanged"));
    EXPECT_EQ(chain(), (Chain{false, false, false}));
    pass_pot();
    EXPECT_EQ(count(), 0);
}

TEST_F(Preparation, FullPreparationArmsTheExchange)
{
    request_pot(3);
    step();
    EXPECT_EQ(chain(), (Chain{true, false, false}));
    pass_pot();
    EXPECT_EQ(chain(), (Chain{true, false, false}));
    pass_pot();
    EXPECT_EQ(count(), 3);
    EXPECT_EQ(chain(), (Chain{true, true, false})) << "slow at the requested pot";
    in("MagazineReverse", true);
    step();
    EXPECT_EQ(chain(), (Chain{false, true, true}));
    EXPECT_FALSE(on("ToolPrepared"));
    in("PotCount", true);
    step();
    EXPECT_TRUE(on("ToolPrepared"));

    // Outputs hold after the request falls; the exchange starts at step 1.
    in("reqPocketPrepare", false);
    in("MagazineReverse", false);
    in("PotCount", false);
    step(5);
    EXPECT_TRUE(on("ToolPrepared"));
    EXPECT_EQ(chain(), (Chain{false, true, true}));
    in("reqToolChange", true);
    step();
    EXPECT_FALSE(on("dbmask1"));
}

TEST_F(Preparation, RequestForAnotherPotWithdrawsTheAcknowledgeAtOnce)
{
    prepare_from_load(2);
    ASSERT_TRUE(on("ToolPrepared"));
    request_pot(4);
    step();
    EXPECT_FALSE(on("ToolPrepared"));
    EXPECT_EQ(chain(), (Chain{true, false, false}));
}

TEST_F(Preparation, PassingThePotWithoutReverseCountsOnUntilItComesRoundAgain)
{
    request_pot(2);
    step();
    pass_pot();
    ASSERT_EQ(chain(), (Chain{true, true, false}));

    in("PotCount", true);
    step();
    EXPECT_FALSE(on("ToolPrepared")) << "on the pot, but not backed onto it";
    in("PotCount", false);
    step();
    EXPECT_EQ(count(), 3);
    EXPECT_EQ(chain(), (Chain{true, false, false}));

    pass_pot();
    EXPECT_EQ(count(), 4);
    in("PotZero", true);
    step();
    in("PotZero", false);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(chain(), (Chain{true, false, false}));
    pass_pot();
    EXPECT_EQ(chain(), (Chain{true, true, false}));
}

TEST_F(Preparation, WithdrawnBeforeArrivalLeavesTheChainAsLastCommanded)
{
    request_pot(2);
    step();
    pass_pot();
    ASSERT_EQ(chain(), (Chain{true, true, false}));
    in("reqPocketPrepare", false);
    step(3);
    EXPECT_EQ(chain(), (Chain{true, true, false}));
    EXPECT_FALSE(on("ToolPrepared"));
}

// An eight-pot magazine whose zero switch marks pot 1: the count runs 1 to 9.
class NeverReached : public SwingatcTest, public ::testing::WithParamInterface<int> {};

TEST_P(NeverReached, ChainRunsForwardWithoutPreparing)
{
    request_pot(GetParam());
    for (int turn = 0; turn < 3; ++turn) {
        for (int pot = 1; pot <= 8; ++pot) {
            in("PotZero", pot == 1);
            in("PotCount", true);
            step();
            in("PotZero", false);
            in("PotCount", false);
            step();
            ASSERT_EQ(chain(), (Chain{true, false, false})) << "pot " << pot << ", count " << count();
            ASSERT_FALSE(on("ToolPrepared"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pots, NeverReached, ::testing::Values(-1, 99),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return (p.param < 0 ? "Minus" : "Pot") + std::to_string(p.param < 0 ? -p.param : p.param);
                         });

TEST_F(Preparation, ManualUnclampFollowsTheButtonOnlyWithoutAToolChangeRequest)
{
    in("ToolUnClampButton", true);
    step();
    EXPECT_TRUE(on("AirBlast"));
    EXPECT_TRUE(on("ToolUnClamp"));
    in("ToolUnClampButton", false);
    step();
    EXPECT_FALSE(on("AirBlast"));
    EXPECT_FALSE(on("ToolUnClamp"));

    in("reqToolChange", true); // the changer is not in position: no step runs
    in("ToolUnClampButton", true);
    step(3);
    EXPECT_FALSE(on("AirBlast"));
    EXPECT_FALSE(on("ToolUnClamp"));
}

} // namespace
