// The gearbox plants: each range's solenoids move the forks onto that
// range's switches in the set time; faults; and the gearbox components run
// against their plant and the spindle, where a shift waits for standstill.
#include <algorithm>
#include <cmath>

#include "plant_fixture.h"

namespace {

using Names = std::vector<std::string>;

// Checks the gearbox plants in two ways. The Shifts table energises solenoids by hand and compares
// the switches one period before the forks arrive and again on arrival. The machine tests then
// wire a gearbox component to its plant and to the spindle in a closed loop: the component
// commands speed and solenoids, the plants answer with switches and the at-zero signal, and a
// shift may happen only at standstill. There the tests set just the component's inputs and the
// spindle's ramp, then run periods until a switch or speed shows the result.
struct Shift {
    const char *name;
    const char *module;
    Names on;   // solenoids energised, the others off
    Names made; // switches made once the forks have arrived, in number order
};
void PrintTo(const Shift &row, std::ostream *os) { *os << row.name; }

// These lists serve for setting and reading pins, and the order of the switch lists is also the
// order in which made() reports them. The `made` column of the table has to follow it, as the
// comparison is between whole vectors: lsa14 comes before lsa13.
const Names quadrange_solenoids = {"sol31", "sol32", "sol33", "sol34", "sol35"};
const Names quadrange_switches = {"ls31", "ls32", "ls33", "ls34", "lstram"};
const Names quadneutral_solenoids = {"sol1", "sol2", "sol3", "sol4"};
const Names quadneutral_switches = {"lsa14", "lsb14", "lsa13", "lsb13"};
const Names duorange_solenoids = {"LowGear", "HighGear"};
const Names duorange_switches = {"SpindleInHigh", "SpindleInLow"};

class Shifts : public PlantTest, public ::testing::WithParamInterface<Shift> {
protected:
    std::string module() const { return GetParam().module; }
    std::string pin(const std::string &name) const { return instance(module()) + "." + name; }

    const Names &solenoids() const
    {
        // A module other than the first two gets the duorange names, so a new plant needs its own
        // branch here and in switches().
        return module() == "sim_quadrange"     ? quadrange_solenoids
               : module() == "sim_quadneutral" ? quadneutral_solenoids
                                               : duorange_solenoids;
    }
    const Names &switches() const
    {
        return module() == "sim_quadrange"     ? quadrange_switches
               : module() == "sim_quadneutral" ? quadneutral_switches
                                               : duorange_switches;
    }

    Names made() const
    {
        Names out;
        for (const auto &s : switches())
            if (bit(pin(s)))
                out.push_back(s);
        return out;
    }

    // Writes every solenoid of the module, so those not named in `on` are switched off.
    void energise(const Names &on)
    {
        for (const auto &s : solenoids())
            set(pin(s), std::find(on.begin(), on.end(), s) != on.end());
    }
};

TEST_P(Shifts, SolenoidsMakeTheirRangeSwitchesAfterTheirPeriods)
{
    const Shift &s = GetParam();
    start({s.module});
    set(pin("periods"), 6);
    step();
    // Kept to tell the forks that move from those that stay.
    const Names rest = made();
    energise(s.on);
    // One short of the 6 periods set above.
    step(5);
    // A fork that moves has left its switch and not yet made the other.
    Names staying;
    // The switches made both at rest and at the end belong to forks that do not move. For
    // QuadrangeRange2 the rest is ls31 ls34 and the goal ls31 ls33, so after five periods only
    // ls31 may show, and ls33 joins it in the sixth. In the rows at rest nothing moves, and the
    // full list must show throughout.
    for (const auto &sw : s.made)
        if (std::find(rest.begin(), rest.end(), sw) != rest.end())
            staying.push_back(sw);
    EXPECT_EQ(made(), staying) << "one period before the forks arrive";
    step();
    EXPECT_EQ(made(), s.made);
}

// The tram row leaves both forks at rest and adds lstram. With both duorange solenoids on, the
// fork holds where it is, in low.
INSTANTIATE_TEST_SUITE_P(
    SimGearbox, Shifts,
    ::testing::Values(
        Shift{"QuadrangeRange1AtRest", "sim_quadrange", {"sol31", "sol34"}, {"ls31", "ls34"}},
        Shift{"QuadrangeRange2", "sim_quadrange", {"sol31", "sol35"}, {"ls31", "ls33"}},
        Shift{"QuadrangeRange3", "sim_quadrange", {"sol32", "sol34"}, {"ls32", "ls34"}},
        Shift{"QuadrangeRange4", "sim_quadrange", {"sol32", "sol35"}, {"ls32", "ls33"}},
        Shift{"QuadrangeTram", "sim_quadrange", {"sol33"}, {"ls31", "ls34", "lstram"}},
        Shift{"QuadneutralRange1AtRest", "sim_quadneutral", {"sol1", "sol4"}, {"lsa14", "lsa13"}},
        Shift{"QuadneutralRange2", "sim_quadneutral", {"sol2", "sol4"}, {"lsa14", "lsb13"}},
        Shift{"QuadneutralRange3", "sim_quadneutral", {"sol1", "sol3"}, {"lsb14", "lsa13"}},
        Shift{"QuadneutralRange4", "sim_quadneutral", {"sol2", "sol3"}, {"lsb14", "lsb13"}},
        Shift{"DuorangeLowAtRest", "sim_duorange", {"LowGear"}, {"SpindleInLow"}},
        Shift{"DuorangeHigh", "sim_duorange", {"HighGear"}, {"SpindleInHigh"}},
        Shift{"DuorangeBothHold", "sim_duorange", {"LowGear", "HighGear"}, {"SpindleInLow"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PlantTest, GearboxFaultsHoldASwitchOrStopAFork)
{
    start({"sim_quadrange"});
    const auto p = [](const std::string &n) { return "sim-quadrange.0." + n; };
    set(p("sol32"), true); // first fork toward ls32, default 20 periods
    set(p("stall"), 2);
    // Five times the default travel: the fork has left ls31 and stands short of ls32.
    step(100);
    EXPECT_FALSE(bit(p("ls31")));
    EXPECT_FALSE(bit(p("ls32"))) << "stalled short of ls32";
    set(p("stall"), 0);
    set(p("stick"), 2);
    // The stick was set while the fork was still short of ls32, so the switch is held open
    // although the fork now arrives.
    step(100);
    EXPECT_FALSE(bit(p("ls32"))) << "arrived, but ls32 sticks open";
    set(p("stick"), 0);
    // The fork is already there, so a single period shows the switch.
    step();
    EXPECT_TRUE(bit(p("ls32")));
}

// quadrange with its plant and the spindle. The spindle brake (shiftallow)
// is on while the spindle is to stand; a new range is engaged only at
// standstill.
class QuadrangeMachine : public PlantTest {
protected:
    void SetUp() override
    {
        PlantTest::SetUp();
        start({"quadrange", "sim_quadrange", "sim_spindle"});
        // The component's speed, run and reverse outputs drive the spindle, and at-zero comes back
        // to it. Without that return path it could not tell that the spindle stands.
        host.net("spinon", {"quadrange.0.spinon", "sim-spindle.0.command"});
        host.net("spindle-run", {"quadrange.0.spindlerunout", "sim-spindle.0.enable"});
        host.net("spindle-rev", {"quadrange.0.spindlerevout", "sim-spindle.0.reverse"});
        host.net("spindle-at-zero", {"sim-spindle.0.at-zero", "quadrange.0.spinatzero"});
        // Solenoids run from the component to the plant, and the switches below run back. Each
        // signal takes the name of its pin.
        for (const char *s : {"sol31", "sol32", "sol33", "sol34", "sol35"})
            host.net(s, {std::string("quadrange.0.") + s, std::string("sim-quadrange.0.") + s});
        for (const char *s : {"ls31", "ls32", "ls33", "ls34"})
            host.net(s, {std::string("sim-quadrange.0.") + s, std::string("quadrange.0.") + s});
        // The range limits decide the gear in the test below: 50 lies under range1max, and 500
        // lies between range2max and range3max, which gives range 3. A 1 on a bit pin means TRUE.
        const std::vector<std::pair<const char *, double>> setup = {
            {"minspeed", 10},  {"range1max", 100}, {"range2max", 300},  {"range3max", 800},
            {"range4max", 2000}, {"gain", 1},      {"spinovride", 1},   {"spndlinching", 30},
            {"drawbar", 1},    {"spindlerunin", 1}, {"shiftallow", 1},
        };
        for (const auto &[name, v] : setup)
            set(std::string("quadrange.0.") + name, v);
        set("sim-spindle.0.ramp", 100.0);
    }

    double speed() const { return real("sim-spindle.0.speed"); }
    // Leaves room for rounding in a product such as 500 x 1.9.
    static bool near(double a, double b) { return std::fabs(a - b) < 1e-9; }
    // The energised solenoids in number order with single spaces, such as "sol32 sol34", so that
    // two states compare as plain strings.
    std::string solenoids() const
    {
        std::string out;
        for (const char *s : {"sol31", "sol32", "sol33", "sol34", "sol35"})
            if (bit(std::string("quadrange.0.") + s))
                out += out.empty() ? s : std::string(" ") + s;
        return out;
    }

    // Runs until done(), failing when the solenoids change while the spindle turns.
    int run_watching(const std::function<bool()> &done)
    {
        std::string sols = solenoids();
        return run_until([&] {
            // Checked before done(), so the last period is watched too. The stored state is then
            // updated, which reports each shift once and not in every later period.
            if (solenoids() != sols) {
                EXPECT_EQ(speed(), 0) << "shifted from " << sols << " to " << solenoids() << " while turning";
                sols = solenoids();
            }
            return done();
        });
    }
};

TEST_F(QuadrangeMachine, GearChangeWaitsForStandstillThenRunsInTheNewRange)
{
    set("quadrange.0.spincmd", 500.0); // range 3
    // The second fork already stands at ls34, so the wait is really for the first fork to reach
    // ls32. The brake has been on since SetUp, which lets the shift go ahead.
    ASSERT_GT(run_watching([&] { return bit("quadrange.0.ls32") && bit("quadrange.0.ls34"); }), 0);
    EXPECT_EQ(solenoids(), "sol32 sol34");
    step();
    EXPECT_EQ(real("quadrange.0.ratio"), 0) << "brake on: stop branch";
    EXPECT_EQ(speed(), 0);

    set("quadrange.0.shiftallow", false);
    ASSERT_GT(run_watching([&] { return near(speed(), 950); }), 0); // 500 x 1.9

    // Range 1 while turning: the old range stays in, the drive meshes slowly.
    set("quadrange.0.spincmd", 50.0);
    // Time enough for a shift if one were allowed; the speed stays above zero, so the solenoids
    // must not change.
    step(200);
    EXPECT_EQ(solenoids(), "sol32 sol34");
    EXPECT_FALSE(bit("quadrange.0.spinatzero"));

    set("quadrange.0.shiftallow", true);
    // With the brake on the spindle can run down to standstill, and only then may the solenoids
    // change to range 1.
    ASSERT_GT(run_watching([&] { return bit("quadrange.0.ls31") && bit("quadrange.0.ls34"); }), 0);
    EXPECT_EQ(solenoids(), "sol31 sol34");
    set("quadrange.0.shiftallow", false);
    ASSERT_GT(run_watching([&] { return near(speed(), 760); }), 0); // 50 x 15.2
    EXPECT_EQ(real("quadrange.0.ratio"), 15.2);
}

TEST_F(PlantTest, DuorangeShiftsAtStandstillAgainstItsPlant)
{
    start({"duorange", "sim_duorange", "sim_spindle"});
    host.net("speed", {"duorange.0.SpindleSpeed", "sim-spindle.0.command"});
    host.net("on", {"duorange.0.SpindleOn", "sim-spindle.0.enable"});
    host.net("at-zero", {"sim-spindle.0.at-zero", "duorange.0.SpindleAtZero"});
    for (const char *s : {"LowGear", "HighGear"})
        host.net(s, {std::string("duorange.0.") + s, std::string("sim-duorange.0.") + s});
    for (const char *s : {"SpindleInLow", "SpindleInHigh"})
        host.net(s, {std::string("sim-duorange.0.") + s, std::string("duorange.0.") + s});
    // The command of 1000 lies above gear1max, so the first run has to shift out of low, where the
    // plant starts. The later 100 lies below it and asks for low again.
    const std::vector<std::pair<const char *, double>> setup = {
        {"minspeed", 10}, {"gear1max", 500}, {"gear2max", 2000}, {"gain1", 0.5}, {"gain2", 0.25},
        {"spinovride", 1}, {"reqSpindleOn", 1}, {"ToolClamped", 1}, {"SpindleCommand", 1000},
    };
    for (const auto &[name, v] : setup)
        set(std::string("duorange.0.") + name, v);

    // Exact comparison works, as the gains 0.25 and 0.5 are powers of two and 250 and 50 come out
    // without rounding.
    ASSERT_GT(run_until([&] { return real("sim-spindle.0.speed") == 250; }), 0); // high: 1000 x 0.25
    EXPECT_TRUE(bit("duorange.0.SpindleInHigh"));

    set("duorange.0.SpindleCommand", 100.0); // low, while turning
    step();
    // One period after the new command the spindle still turns at about 250, so high gear has to
    // stay in.
    EXPECT_TRUE(bit("duorange.0.HighGear")) << "no shift while the spindle turns";
    ASSERT_GT(run_until([&] { return bit("duorange.0.SpindleInLow"); }), 0);
    EXPECT_FALSE(bit("duorange.0.SpindleInHigh"));
    // Read in the very period in which the low switch makes, before the spindle is started again.
    EXPECT_EQ(real("sim-spindle.0.speed"), 0) << "shifted at standstill";
    ASSERT_GT(run_until([&] { return real("sim-spindle.0.speed") == 50; }), 0); // 100 x 0.5
}

} // namespace
