// The ten-step exchange of spindle and pot tools, run against a plant whose
// switches follow the commands, and with switches forced where the order of
// evaluation within one call is the point.
#include "swingatc_fixture.h"

namespace {

// Couples the module to a plant that turns its commands into switch states. Tests that want the
// switches to move call plant.period() or plant.run_until(); a bare step() runs the module alone.
class Exchange : public SwingatcTest {
public:
    ChangerPlant plant{*this};

    void SetUp() override
    {
        SwingatcTest::SetUp();
        // Comes after the base SetUp because the pins it writes exist only once the module is
        // loaded.
        plant.write_switches();
    }

    void start_change()
    {
        in("reqToolChange", true);
        in("ToolChangePosition", true);
    }

    // Runs the plant until step `n` is the armed one.
    void run_to_step(int n)
    {
        // ASSERT_GT returns from this helper only, so after a failure here the calling test still
        // runs its remaining lines.
        ASSERT_GT(plant.run_until([&] { return armed() == n; }), 0) << "step " << n << " never armed";
    }

    // Snapshot for comparing before and after a pause. The values stand in the order of the names
    // below; the chain commands, the count and the dbmask outputs are not in it, so tests check
    // armed() separately.
    std::vector<bool> outputs() const
    {
        std::vector<bool> v;
        for (const char *o : {"ToolChanged", "ToolPrepared", "reqSpindleOrient", "TLCArmUp", "TLCArmDown",
                              "TLCArm60Set", "TLCArm60Reset", "TLCArm180Set", "TLCArm180Reset", "TLCPotDown",
                              "TLCPotUp", "TLCPotUnClamp", "AirBlast", "ToolUnClamp"})
            v.push_back(on(o));
        return v;
    }

    // The commands of a changer at rest: of each opposing pair, the one that leads back to rest is
    // on. AirBlast and ToolUnClamp are not covered, so a test that needs them off checks them
    // itself.
    void expect_rest_commands()
    {
        EXPECT_TRUE(on("TLCArmUp"));
        EXPECT_FALSE(on("TLCArmDown"));
        EXPECT_FALSE(on("TLCArm60Set"));
        EXPECT_TRUE(on("TLCArm60Reset"));
        EXPECT_FALSE(on("TLCArm180Set"));
        EXPECT_TRUE(on("TLCArm180Reset"));
        EXPECT_FALSE(on("TLCPotDown"));
        EXPECT_TRUE(on("TLCPotUp"));
        EXPECT_FALSE(on("TLCPotUnClamp"));
        EXPECT_FALSE(on("reqSpindleOrient"));
    }
};

TEST_F(Exchange, FirstCallPutsTheChangerAtRest)
{
    step();
    expect_rest_commands();
    EXPECT_FALSE(on("ToolChanged"));
    EXPECT_FALSE(on("ToolPrepared"));
}

TEST_F(Exchange, FullChangeFromPreparationRunsTheStepsInOrder)
{
    prepare_from_load(3);
    ASSERT_TRUE(on("ToolPrepared"));

    start_change();
    std::vector<int> seen;
    const int periods = plant.run_until([&] {
        // Records a step only when it differs from the last one, so waiting many periods at a step
        // gives one entry. The list starts at 2 because step 1 has no switch to wait for and is
        // done before the first look; 0 means that no step is armed.
        if (seen.empty() || seen.back() != armed())
            seen.push_back(armed());
        return on("ToolChanged");
    });
    ASSERT_GT(periods, 0);
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 0}));
    EXPECT_EQ(plant.faults(), std::vector<std::string>{});

    EXPECT_FALSE(on("ToolPrepared"));
    expect_rest_commands();
    EXPECT_FALSE(on("AirBlast"));
    EXPECT_FALSE(on("ToolUnClamp"));
}

TEST_F(Exchange, RightAfterLoadARequestStartsAtStepOne)
{
    // No preparation is needed here: the step masks are 0 after load, which is also the state a
    // preparation leaves behind.
    start_change();
    step();
    EXPECT_TRUE(on("TLCPotDown"));
    EXPECT_FALSE(on("TLCPotUp"));
    EXPECT_TRUE(on("reqSpindleOrient"));
    EXPECT_EQ(armed(), 2);
}

struct Chaining {
    const char *name;
    std::vector<const char *> switches_on;
    int armed_after;
};

// Built on SwingatcTest and not on Exchange, so no plant moves the switches: those a row does not
// list stay off.
class ExchangeChaining : public SwingatcTest, public ::testing::WithParamInterface<Chaining> {};

// Every step whose guard already holds runs in the call of the step before it.
TEST_P(ExchangeChaining, InTheFirstCall)
{
    for (const char *s : GetParam().switches_on)
        in(s, true);
    in("reqToolChange", true);
    in("ToolChangePosition", true);
    step();
    EXPECT_EQ(armed(), GetParam().armed_after);
}

// Holds opposites such as ArmUp and ArmDown together, which no real changer shows, so that a guard
// waiting for a switch to be on cannot stop the sequence.
const std::vector<const char *> every_switch = {
    "SpindleOriented", "ToolClamped", "ToolUnClamped", "Arm60Set", "Arm60Reset", "Arm180Set",
    "Arm180Reset", "PotDown", "PotUp", "PotUnClamped", "ArmUp", "ArmDown"};

// Each of the first rows adds what held the one before. Step 1 runs unguarded and 2 waits;
// SpindleOriented and PotDown let 2 run and 3 waits; Arm60Set lets 3 run and 4 waits. The row
// names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Guards, ExchangeChaining,
    ::testing::Values(Chaining{"AtRest", {}, 2},
                      Chaining{"OrientedPotDown", {"SpindleOriented", "PotDown"}, 3},
                      Chaining{"ArmAt60", {"SpindleOriented", "PotDown", "Arm60Set"}, 4},
                      // Steps 4 to 7 need the pot unclamped, 8 to 10 clamped.
                      Chaining{"EverySwitchOn", every_switch, 8}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Exchange, EveryStepOnceGuardsHoldCompletesInTwoCalls)
{
    for (const char *s : every_switch)
        in(s, true);
    start_change();
    step();
    ASSERT_EQ(armed(), 8);
    // The only switch that has to change between the two calls: on, it let steps 4 to 7 run; off,
    // it lets 8 to 10 run together in the second call.
    in("PotUnClamped", false);
    step();
    EXPECT_EQ(armed(), 0);
    EXPECT_TRUE(on("ToolChanged"));
}

TEST_F(Exchange, PauseByToolChangePositionHoldsEverything)
{
    prepare_from_load(2);
    start_change();
    run_to_step(5); // arm down, tools unclamped, air blast on
    const auto before = outputs();

    in("ToolChangePosition", false);
    // The plant keeps running while the position is lost, so it is the missing input that holds
    // the sequence, not a plant standing still.
    for (int i = 0; i < 30; ++i)
        plant.period();
    EXPECT_EQ(armed(), 5);
    EXPECT_EQ(outputs(), before);
    EXPECT_TRUE(on("AirBlast"));

    in("ToolChangePosition", true);
    ASSERT_GT(plant.run_until([&] { return on("ToolChanged"); }), 0);
    EXPECT_EQ(plant.faults(), std::vector<std::string>{});
}

TEST_F(Exchange, DbmaskOutputsAreWrittenWhileOutOfPosition)
{
    prepare_from_load(2);
    start_change();
    ASSERT_GT(plant.run_until([&] { return on("ToolChanged"); }), 0);
    ASSERT_EQ(armed(), 0);

    // reqToolChange stays on from start_change(), and that is what keeps the dbmask outputs being
    // written; with the request withdrawn they would hold their old values and armed() would still
    // read 0.
    in("ToolChangePosition", false);
    request_pot(2); // the current pot: clears mask1
    step();
    EXPECT_EQ(armed(), 1);
    EXPECT_FALSE(on("TLCPotDown")) << "no step runs out of position";
}

TEST_F(Exchange, PauseByWithdrawnRequestResumesAtTheArmedStep)
{
    prepare_from_load(2);
    start_change();
    run_to_step(2); // pot going down, spindle orienting

    in("reqToolChange", false);
    for (int i = 0; i < 30; ++i)
        plant.period();
    // Both guards of step 2 hold by now, so only the withdrawn request can be keeping TLCArm60Set
    // off. One call after the request returns is then enough to set it.
    ASSERT_TRUE(on("SpindleOriented") && on("PotDown"));
    EXPECT_FALSE(on("TLCArm60Set")) << "no step is evaluated while the request is withdrawn";
    EXPECT_EQ(armed(), 2);

    in("reqToolChange", true);
    step();
    EXPECT_TRUE(on("TLCArm60Set"));
    ASSERT_GT(plant.run_until([&] { return on("ToolChanged"); }), 0);
    EXPECT_EQ(plant.faults(), std::vector<std::string>{});
}

// The manual block takes over the unclamp while the request is withdrawn;
// the armed step does not write it again, so it waits for the unclamped tool.
TEST_F(Exchange, ResumeDoesNotRewriteTheOutputsOfStepsAlreadyRun)
{
    prepare_from_load(2);
    start_change();
    run_to_step(5);
    ASSERT_TRUE(on("ToolUnClamp"));

    in("reqToolChange", false);
    for (int i = 0; i < 10; ++i)
        plant.period();
    EXPECT_FALSE(on("AirBlast"));
    EXPECT_FALSE(on("ToolUnClamp"));
    EXPECT_EQ(armed(), 5) << "dbmask outputs keep their last values";

    in("reqToolChange", true);
    for (int i = 0; i < 50; ++i)
        plant.period();
    EXPECT_FALSE(on("ToolUnClamp"));
    EXPECT_FALSE(on("TLCArm180Set"));
    EXPECT_EQ(armed(), 5);
}

TEST_F(Exchange, StandingPreparationRequestRestartsAtStepOneInEveryCall)
{
    prepare_from_load(2);
    // A request for the pot already in place clears the masks again in each call, so the exchange
    // cannot finish while it stands.
    request_pot(2);
    start_change();
    for (int i = 0; i < 300; ++i) {
        plant.period();
        ASSERT_FALSE(on("ToolChanged")) << "period " << i;
        // At least 2 rules out 0 as well, the value for a finished exchange.
        ASSERT_GE(armed(), 2) << "period " << i << ": step 1 runs in every call";
    }

    in("reqPocketPrepare", false);
    EXPECT_GT(plant.run_until([&] { return on("ToolChanged"); }), 0);
}

TEST_F(Exchange, ASecondRequestWithoutPreparationDoesNothing)
{
    prepare_from_load(2);
    start_change();
    ASSERT_GT(plant.run_until([&] { return on("ToolChanged"); }), 0);
    in("reqToolChange", false);
    // Runs one period without the request before the snapshot, so that whatever the manual block
    // writes is already in it.
    plant.period();
    const auto before = outputs();

    in("reqToolChange", true);
    // The masks are all still set from the finished change and only a preparation clears them, so
    // the new request finds no step to run.
    for (int i = 0; i < 30; ++i)
        plant.period();
    EXPECT_EQ(outputs(), before);
    EXPECT_TRUE(on("ToolChanged"));
    EXPECT_EQ(armed(), 0);
}

TEST_F(Exchange, ManualButtonHasNoEffectDuringAChange)
{
    prepare_from_load(2);
    in("ToolUnClampButton", true);
    start_change();
    ASSERT_GT(plant.run_until([&] {
        // Step 3 turns both outputs on and step 7 turns them off, so they are on exactly while one
        // of steps 4 to 7 is armed, although the button is held throughout.
        const bool blowing = armed() >= 4 && armed() <= 7;
        EXPECT_EQ(on("AirBlast"), blowing) << "armed step " << armed();
        EXPECT_EQ(on("ToolUnClamp"), blowing) << "armed step " << armed();
        return on("ToolChanged");
    }), 0);

    // With the request gone the manual block has the outputs again, and the button still held
    // turns both on in the very next call.
    in("reqToolChange", false);
    step();
    EXPECT_TRUE(on("AirBlast"));
    EXPECT_TRUE(on("ToolUnClamp"));
}

} // namespace
