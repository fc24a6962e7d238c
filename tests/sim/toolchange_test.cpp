// swingatc wired to the tool changer and spindle plants as the machine is
// wired: whole preparations and tool changes, and faults that leave the
// logic waiting where an integrator would look for it.
#include "plant_fixture.h"

namespace {

const char *const commands[] = {
    "TLCChainForward", "TLCChainDecel",  "TLCChainReverse", "TLCPotDown",    "TLCPotUp",
    "TLCPotUnClamp",   "TLCArm60Set",    "TLCArm60Reset",   "TLCArm180Set",  "TLCArm180Reset",
    "TLCArmUp",        "TLCArmDown",     "ToolUnClamp",
};
const char *const switches[] = {
    "ToolClamped", "ToolUnClamped", "Arm60Set", "Arm60Reset", "Arm180Set", "Arm180Reset", "PotDown",
    "PotUp",       "PotUnClamped",  "ArmUp",    "ArmDown",    "PotCount",  "PotZero",     "MagazineReverse",
};

class Machine : public PlantTest {
protected:
    void SetUp() override
    {
        PlantTest::SetUp();
        start({"swingatc", "sim_atc", "sim_spindle"});
        for (const std::string c : commands)
            host.net(c, {"swingatc.0." + c, "sim-atc.0." + c});
        for (const std::string s : switches)
            host.net(s, {"sim-atc.0." + s, "swingatc.0." + s});
        host.net("orient", {"swingatc.0.reqSpindleOrient", "sim-spindle.0.orient"});
        host.net("oriented", {"sim-spindle.0.oriented", "swingatc.0.SpindleOriented"});
        host.net("spindle-at-zero", {"sim-spindle.0.at-zero", "swingatc.0.SpindleAtZero"});
    }

    bool atc(const std::string &name) const { return bit("swingatc.0." + name); }
    int pot() const { return s32("sim-atc.0.pot"); }
    int count() const { return static_cast<int>(real("swingatc.0.dbOUTPUT")); }

    // The exchange step that waits (its dbmask reads 0); 0 for none, -1 for several.
    int waiting() const
    {
        int found = 0;
        for (int i = 1; i <= 10; ++i)
            if (!atc("dbmask" + std::to_string(i)))
                found = found ? -1 : i;
        return found;
    }

    // Brings the pot to the change position; the periods it took, or -1.
    int prepare(int pocket)
    {
        set("swingatc.0.NextPocketNumber", pocket);
        set("swingatc.0.reqPocketPrepare", true);
        const int periods = run_until([&] { return atc("ToolPrepared"); });
        set("swingatc.0.reqPocketPrepare", false);
        return periods;
    }

    // Requests the exchange in the change position and runs it to the end;
    // the steps that stood armed, in order.
    std::vector<int> change()
    {
        set("swingatc.0.ToolChangePosition", true);
        set("swingatc.0.reqToolChange", true);
        std::vector<int> armed;
        const int periods = run_until([&] {
            if (armed.empty() || armed.back() != waiting())
                armed.push_back(waiting());
            return atc("ToolChanged");
        });
        EXPECT_GT(periods, 0) << "the exchange never ended; waiting at step " << waiting();
        set("swingatc.0.reqToolChange", false);
        step(); // a plant that runs before swingatc sees the last commands now
        return armed;
    }

    void expect_at_rest()
    {
        for (const auto &[name, want] : std::vector<std::pair<std::string, bool>>{
                 {"ArmUp", true}, {"ArmDown", false}, {"Arm60Reset", true}, {"Arm60Set", false},
                 {"Arm180Reset", true}, {"Arm180Set", false}, {"PotUp", true}, {"PotDown", false},
                 {"PotUnClamped", false}, {"ToolClamped", true}, {"ToolUnClamped", false}})
            EXPECT_EQ(bit("sim-atc.0." + name), want) << name;
        EXPECT_FALSE(bit("sim-spindle.0.oriented"));
    }
};

const std::vector<int> all_steps = {2, 3, 4, 5, 6, 7, 8, 9, 10, 0};

TEST_F(Machine, WholeToolChangesFromPreparationToToolChanged)
{
    step();
    ASSERT_GT(prepare(5), 0);
    EXPECT_EQ(pot(), 5);
    EXPECT_EQ(count(), 5);
    EXPECT_TRUE(bit("sim-atc.0.PotCount"));

    EXPECT_EQ(change(), all_steps);
    EXPECT_FALSE(atc("ToolPrepared"));
    expect_at_rest();
    step(100); // the chain holds at its pot with reverse still commanded
    EXPECT_EQ(pot(), 5);

    // Round past the zero switch, which sets the count back to 1.
    ASSERT_GT(prepare(2), 0);
    EXPECT_EQ(pot(), 2);
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(change(), all_steps);
    expect_at_rest();
}

TEST_F(Machine, StuckOvershootSwitchSendsTheChainRoundAgain)
{
    step();
    set("sim-atc.0.stick", 14); // MagazineReverse stays open
    set("swingatc.0.NextPocketNumber", 3);
    set("swingatc.0.reqPocketPrepare", true);
    ASSERT_GT(run_until([&] { return pot() == 5; }), 0);
    EXPECT_FALSE(atc("ToolPrepared")) << "the chain ran past pot 3";
    set("sim-atc.0.stick", 0);
    ASSERT_GT(run_until([&] { return atc("ToolPrepared"); }), 0);
    EXPECT_EQ(pot(), 3);
    EXPECT_EQ(count(), 3);
}

struct Fault {
    const char *name;
    const char *pin;
    int value;
    int waits_at;
};
void PrintTo(const Fault &row, std::ostream *os) { *os << row.name; }

class ExchangeFaults : public Machine, public ::testing::WithParamInterface<Fault> {};

// The sequence waits at the step whose guard the fault keeps open, as long
// as the fault stands, and goes on to the end once it is cleared.
TEST_P(ExchangeFaults, LeaveTheExchangeWaitingAtItsStep)
{
    const Fault &f = GetParam();
    step();
    ASSERT_GT(prepare(3), 0);
    set(f.pin, f.value);
    set("swingatc.0.ToolChangePosition", true);
    set("swingatc.0.reqToolChange", true);
    step(3000);
    EXPECT_EQ(waiting(), f.waits_at);
    EXPECT_FALSE(atc("ToolChanged"));
    set(f.pin, 0);
    EXPECT_GT(run_until([&] { return atc("ToolChanged"); }), 0);
}

INSTANTIATE_TEST_SUITE_P(
    SimAtc, ExchangeFaults,
    ::testing::Values(Fault{"SpindleNeverOriented", "sim-spindle.0.stall", 2, 2},
                      Fault{"StalledArmTurnTo60", "sim-atc.0.stall", 3, 3},
                      Fault{"StuckToolUnclampedSwitch", "sim-atc.0.stick", 2, 4},
                      Fault{"StuckArmDownSwitch", "sim-atc.0.stick", 11, 5},
                      Fault{"StalledArmUp", "sim-atc.0.stall", 10, 7},
                      Fault{"StalledArmTurnBackFrom180", "sim-atc.0.stall", 6, 10},
                      Fault{"StalledPotUp", "sim-atc.0.stall", 8, 10}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
