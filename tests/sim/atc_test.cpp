// The tool changer plant on its own, commanded by hand: its strokes, the
// chain with its cams, and the faults.
#include "plant_fixture.h"

namespace {

using Bits = std::vector<std::pair<std::string, bool>>;

// Drives the tool changer plant through its valve and chain pins and checks, period by period,
// what its switches show. Each test starts the plant afresh through SetUp, sets pins, and lets
// time pass with step or run_until; a pin keeps its value until it is set again. Tables of
// strokes, chain lengths and faults feed the parameterised tests, while the single tests cover
// held valves, changed travel times, reversing the chain and clearing a fault. Most checks count
// exact periods, so an added or dropped step() changes what they prove.
class Atc : public PlantTest {
protected:
    void SetUp() override
    {
        PlantTest::SetUp();
        start({"sim_atc"});
    }

    static std::string pin(const std::string &name) { return "sim-atc.0." + name; }
    bool on(const std::string &name) const { return bit(pin(name)); }
    void in(const std::string &name, std::int32_t v) { set(pin(name), v); }
    int pot() const { return s32(pin("pot")); }

    void command(const Bits &bits)
    {
        // Touches only the pins listed; the others keep their last command. To swap the sides of a
        // two-sided valve, list both.
        for (const auto &[name, v] : bits)
            set(pin(name), v);
    }

    // Commands a stroke and checks that it takes exactly `periods`: `from`
    // drops at once, `to` makes in the last period and not before.
    void expect_stroke(const Bits &commands, int periods, const std::string &from, const std::string &to)
    {
        // The step() calls below count from this command, so the plant must not be stepped between
        // the two. A failed ASSERT leaves only this helper, and the calling test runs on.
        command(commands);
        // Covers the periods before the last. With periods = 1 the loop does not run, and the one
        // step after it must both drop `from` and make `to`.
        for (int k = 1; k < periods; ++k) {
            step();
            ASSERT_FALSE(on(to)) << to << " after " << k << " of " << periods << " periods";
            if (!from.empty()) {
                ASSERT_FALSE(on(from)) << from << " after " << k << " periods";
            }
        }
        step();
        EXPECT_TRUE(on(to)) << to << " after " << periods << " periods";
        if (!from.empty()) {
            EXPECT_FALSE(on(from));
        }
    }

    void chain(bool forward, bool decel, bool reverse)
    {
        // Writes all three pins each time, so no direction or slow speed is left over from an
        // earlier call.
        command({{"TLCChainForward", forward}, {"TLCChainDecel", decel}, {"TLCChainReverse", reverse}});
    }
};

TEST_F(Atc, StartsAtRestWithPotOneAtTheChangePosition)
{
    // One period runs first so that the plant has set its switches.
    step();
    const Bits rest = {
        {"ToolClamped", true}, {"ToolUnClamped", false}, {"Arm60Set", false}, {"Arm60Reset", true},
        {"Arm180Set", false},  {"Arm180Reset", true},    {"PotDown", false},  {"PotUp", true},
        {"PotUnClamped", false}, {"ArmUp", true},        {"ArmDown", false},  {"PotCount", true},
        {"PotZero", true},     {"MagazineReverse", false},
    };
    for (const auto &[name, want] : rest)
        EXPECT_EQ(on(name), want) << name;
    EXPECT_EQ(pot(), 1);
}

// One row for a stroke and its return. For valves with two sides, go and back name both pins, so
// that one side is switched off as the other comes on.
struct Stroke {
    const char *name;
    Bits go, back;
    const char *periods_pin;
    int periods; // set on the pin; 0 leaves the default
    // Periods the stroke must take. It differs from `periods` only where the plant falls back to
    // its default, as -5 does to 20 for the arm.
    int takes;
    const char *rest_switch, *work_switch; // rest_switch empty: none
};
void PrintTo(const Stroke &row, std::ostream *os) { *os << row.name; }

class Strokes : public Atc, public ::testing::WithParamInterface<Stroke> {};

TEST_P(Strokes, TakeTheirPeriodsThereAndBack)
{
    const Stroke &s = GetParam();
    in(s.periods_pin, s.periods);
    step();
    ASSERT_TRUE(std::string(s.rest_switch).empty() || on(s.rest_switch));
    expect_stroke(s.go, s.takes, s.rest_switch, s.work_switch);
    if (std::string(s.rest_switch).empty()) {
        // Only the work end has a switch: it drops at once, and the next
        // stroke starting from rest takes its whole time again.
        command(s.back);
        // The first period of the way back, enough for the work switch to drop.
        step();
        EXPECT_FALSE(on(s.work_switch));
        // With the period above this makes takes + 1, one more than the way back needs, as no
        // switch can show that the rest end is reached.
        step(s.takes);
    } else {
        expect_stroke(s.back, s.takes, s.work_switch, s.rest_switch);
    }
    // A second stroke out shows that the return went all the way: from a point part way it would
    // arrive early.
    expect_stroke(s.go, s.takes, s.rest_switch, s.work_switch);
}

// The rows cover a set time, the defaults for 0 and for a negative number, the shortest stroke of
// one period, and a motion without a rest switch.
INSTANTIATE_TEST_SUITE_P(
    SimAtc, Strokes,
    ::testing::Values(
        Stroke{"ToolUnclamp", {{"ToolUnClamp", true}}, {{"ToolUnClamp", false}}, "tool-periods", 5, 5,
               "ToolClamped", "ToolUnClamped"},
        Stroke{"Arm60", {{"TLCArm60Set", true}, {"TLCArm60Reset", false}},
               {{"TLCArm60Set", false}, {"TLCArm60Reset", true}}, "arm60-periods", 7, 7, "Arm60Reset",
               "Arm60Set"},
        Stroke{"Arm180Default", {{"TLCArm180Set", true}, {"TLCArm180Reset", false}},
               {{"TLCArm180Set", false}, {"TLCArm180Reset", true}}, "arm180-periods", 0, 30,
               "Arm180Reset", "Arm180Set"},
        Stroke{"PotDown", {{"TLCPotDown", true}, {"TLCPotUp", false}},
               {{"TLCPotDown", false}, {"TLCPotUp", true}}, "pot-periods", 3, 3, "PotUp", "PotDown"},
        Stroke{"PotUnclamp", {{"TLCPotUnClamp", true}}, {{"TLCPotUnClamp", false}}, "unclamp-periods",
               4, 4, "", "PotUnClamped"},
        Stroke{"ArmDownOnePeriod", {{"TLCArmDown", true}, {"TLCArmUp", false}},
               {{"TLCArmDown", false}, {"TLCArmUp", true}}, "stroke-periods", 1, 1, "ArmUp", "ArmDown"},
        Stroke{"ArmDownNegativeIsDefault", {{"TLCArmDown", true}, {"TLCArmUp", false}},
               {{"TLCArmDown", false}, {"TLCArmUp", true}}, "stroke-periods", -5, 20, "ArmUp",
               "ArmDown"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Atc, ValveWithNeitherOrBothSidesHoldsTheStroke)
{
    in("arm60-periods", 10);
    step();
    command({{"TLCArm60Set", true}});
    // Four of the ten periods: off the rest switch and short of the other.
    step(4);
    for (bool both : {false, true}) {
        command({{"TLCArm60Set", both}, {"TLCArm60Reset", both}});
        // Five times a whole stroke, so a slow drift either way would reach a switch and show.
        step(50);
        EXPECT_FALSE(on("Arm60Set")) << "both " << both;
        EXPECT_FALSE(on("Arm60Reset")) << "both " << both;
    }
    // The rest of the way: six more periods.
    expect_stroke({{"TLCArm60Set", true}, {"TLCArm60Reset", false}}, 6, "Arm60Reset", "Arm60Set");
}

TEST_F(Atc, NewTravelTimeKeepsEndsAndScalesAStrokeInMotion)
{
    in("pot-periods", 10);
    step();
    command({{"TLCPotDown", true}});
    step(5); // half way
    in("pot-periods", 100);
    in("stroke-periods", 3); // the arm stands up: it stays there
    // Half the stroke is left, and at 100 periods for the whole that is 50: not there after 49,
    // there after one more.
    step(49);
    EXPECT_FALSE(on("PotDown"));
    step();
    EXPECT_TRUE(on("PotDown"));
    EXPECT_TRUE(on("ArmUp"));
    in("pot-periods", 2); // at the end: stays there
    step();
    EXPECT_TRUE(on("PotDown"));
}

// One chain length: the number written to the pin, and the pots the chain must then have. They
// differ where 0 or a negative number selects the default.
struct Revolution {
    const char *name;
    int pots_pin, pots;
};
void PrintTo(const Revolution &row, std::ostream *os) { *os << row.name; }

class Revolutions : public Atc, public ::testing::WithParamInterface<Revolution> {};

// One turn of the chain at full speed from pot 1: every pot gives one pulse
// and one falling edge of PotCount, PotZero rises once, at pot 1, and the
// chain is back at pot 1 after pots x chain-periods periods.
TEST_P(Revolutions, ChainCountsEveryPotAndZeroesAtPotOne)
{
    const Revolution &r = GetParam();
    in("pots", r.pots_pin);
    in("chain-periods", 5);
    step();
    chain(true, false, false);
    std::vector<int> falls_at, zero_rises_at;
    // Taken at pot 1 with both switches already made, so the start does not count as a rise of
    // PotZero.
    bool count = on("PotCount"), zero = on("PotZero");
    // At 5 periods a pot this is exactly one turn: 30 periods for six pots, 120 for 24.
    for (int k = 0; k < r.pots * 5; ++k) {
        // Read before the step, so that a falling edge is booked to the pot whose cam was still
        // holding the switch.
        const int before = pot();
        step();
        if (count && !on("PotCount"))
            falls_at.push_back(before);
        if (!zero && on("PotZero"))
            zero_rises_at.push_back(pot());
        count = on("PotCount");
        zero = on("PotZero");
    }
    // The full list 1, 2, 3 and so on is compared in order, which catches a missing, a doubled and
    // a misplaced pulse alike.
    std::vector<int> every_pot(r.pots);
    for (int i = 0; i < r.pots; ++i)
        every_pot[i] = i + 1;
    EXPECT_EQ(falls_at, every_pot);
    EXPECT_EQ(zero_rises_at, std::vector<int>{1});
    EXPECT_EQ(pot(), 1);
    EXPECT_TRUE(on("PotCount"));
    EXPECT_TRUE(on("PotZero"));
}

INSTANTIATE_TEST_SUITE_P(SimAtc, Revolutions,
                         ::testing::Values(Revolution{"SixPots", 6, 6}, Revolution{"DefaultIs24", 0, 24},
                                           Revolution{"NegativeIs24", -1, 24}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Atc, ZeroSwitchDropsBeforeTheCountSwitchWhenLeavingPotOne)
{
    step();
    chain(true, false, false);
    const int periods = run_until([&] { return !on("PotZero"); });
    // A positive result means that the condition came true; otherwise the check below would say
    // nothing.
    ASSERT_GT(periods, 0);
    EXPECT_TRUE(on("PotCount"));
}

TEST_F(Atc, SlowChainMakesMagazineReverseOnTheCountCamAndBacksOntoThePot)
{
    in("slow-periods", 10);
    step();
    chain(true, true, false);
    // Stops in the first period on pot 2's count cam, which the chain enters from the side of pot
    // 1, ahead of the pot itself.
    ASSERT_GT(run_until([&] { return pot() == 2 && on("PotCount"); }), 0);
    EXPECT_FALSE(on("MagazineReverse")) << "before the pot";
    ASSERT_GT(run_until([&] { return on("MagazineReverse"); }), 0);
    EXPECT_TRUE(on("PotCount")) << "a little past the pot, still on the count cam";
    EXPECT_EQ(pot(), 2);

    chain(false, true, true);
    const int back = run_until([&] { return !on("MagazineReverse"); });
    EXPECT_GT(back, 0);
    // At 10 periods a pitch, three periods are three tenths of a pitch: the chain only has to back
    // off its small overshoot.
    EXPECT_LE(back, 3);
    step(100); // reverse stays commanded: the index holds the chain on the pot
    EXPECT_TRUE(on("PotCount"));
    EXPECT_FALSE(on("MagazineReverse"));
    EXPECT_EQ(pot(), 2);
}

TEST_F(Atc, ReverseBetweenPotsBacksOntoThePotBehind)
{
    in("chain-periods", 10);
    step();
    chain(true, false, false);
    step(14); // 1.4 pitches: between pot 2 and pot 3, off the count cam
    ASSERT_FALSE(on("PotCount"));
    chain(false, false, true);
    // Enough periods for a whole pitch at the set speed, yet the chain must stop at pot 2, not
    // carry on toward pot 1.
    step(10);
    EXPECT_TRUE(on("PotCount"));
    EXPECT_EQ(pot(), 2);
    chain(true, false, true); // both directions: the chain stops
    step(10);
    EXPECT_EQ(pot(), 2);
    EXPECT_TRUE(on("PotCount"));
}

// One row of faults. Both numbers pick a switch: stick freezes what that switch shows, stall stops
// the motion toward it, and 0 means no fault.
struct Fault {
    const char *name;
    int stick, stall;
    Bits commands;
    Bits want; // after 200 periods
};
void PrintTo(const Fault &row, std::ostream *os) { *os << row.name; }

class SwitchFaults : public Atc, public ::testing::WithParamInterface<Fault> {};

TEST_P(SwitchFaults, HoldASwitchOrStopAMotion)
{
    const Fault &f = GetParam();
    // The switches must show the rest state before the fault is set: the row with stick 10 expects
    // ArmUp to be held made.
    step();
    in("stick", f.stick);
    in("stall", f.stall);
    command(f.commands);
    // Ten times the arm's default stroke of 20 periods, so a motion that can arrive has done so.
    step(200);
    for (const auto &[name, want] : f.want)
        EXPECT_EQ(on(name), want) << name;
}

const Bits arm_down = {{"TLCArmDown", true}, {"TLCArmUp", false}};

// Number 10 is ArmUp and 11 is ArmDown, so on the way down a stall of 11 stops the arm and one of
// 10 does not. A stuck switch leaves the motion alone: with 10 stuck, ArmUp and ArmDown both end
// up made. Numbers that belong to no switch, 99 and -1, have no effect.
INSTANTIATE_TEST_SUITE_P(
    SimAtc, SwitchFaults,
    ::testing::Values(
        Fault{"StuckArmDownStaysOpen", 11, 0, arm_down, {{"ArmUp", false}, {"ArmDown", false}}},
        Fault{"StuckArmUpStaysMade", 10, 0, arm_down, {{"ArmUp", true}, {"ArmDown", true}}},
        Fault{"StalledArmDownLeavesUpButNeverArrives", 0, 11, arm_down,
              {{"ArmUp", false}, {"ArmDown", false}}},
        Fault{"StallOfTheOtherWayLetsThisOneThrough", 0, 10, arm_down,
              {{"ArmUp", false}, {"ArmDown", true}}},
        Fault{"StalledToolUnclamp", 0, 2, {{"ToolUnClamp", true}},
              {{"ToolClamped", false}, {"ToolUnClamped", false}}},
        Fault{"StuckPotCountWhileTheChainRuns", 12, 0, {{"TLCChainForward", true}}, {{"PotCount", true}}},
        Fault{"JammedChain", 0, 13, {{"TLCChainForward", true}},
              {{"PotCount", true}, {"PotZero", true}}},
        Fault{"NoSuchSwitchIsNoFault", 99, -1, arm_down, {{"ArmUp", false}, {"ArmDown", true}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Atc, JammedChainStaysAtItsPotAndRunsOnWhenCleared)
{
    step();
    // Stalls the chain by the number of PotCount; the table above does it with 13. Either one
    // stops the whole chain.
    in("stall", 12);
    chain(true, false, false);
    step(200);
    EXPECT_EQ(pot(), 1);
    in("stall", 0);
    step(20); // two pots at the default full speed
    // Pot 1 plus two: the 200 jammed periods are not made up afterwards.
    EXPECT_EQ(pot(), 3);
}

TEST_F(Atc, ClearedStallCompletesTheMotion)
{
    step();
    in("stall", 3);
    command({{"TLCArm60Set", true}, {"TLCArm60Reset", false}});
    step(500);
    ASSERT_FALSE(on("Arm60Set"));
    in("stall", 0);
    // One period is enough, as the stalled arm has already travelled and waits just short of its
    // switch.
    step();
    EXPECT_TRUE(on("Arm60Set"));
}

TEST_F(Atc, ClearedStickShowsTheSwitchAgain)
{
    step();
    in("stick", 11);
    command(arm_down);
    // The arm itself arrives after its default 20 periods; only the switch hides it, so one period
    // after clearing shows it made.
    step(100);
    ASSERT_FALSE(on("ArmDown"));
    in("stick", 0);
    step();
    EXPECT_TRUE(on("ArmDown"));
}

} // namespace
