// The spindle plant on its own: speed ramp, standstill, orientation, faults.
#include <cmath>

#include "plant_fixture.h"

namespace {

// Loads sim_spindle alone, so no net drives its inputs and the tests write them directly. The
// helpers take bare pin names and pin() adds the instance prefix.
class Spindle : public PlantTest {
protected:
    void SetUp() override
    {
        // The base resets the host and sets the module path, which start() needs to load the
        // plant.
        PlantTest::SetUp();
        start({"sim_spindle"});
    }

    static std::string pin(const std::string &name) { return "sim-spindle.0." + name; }
    template <class T> void in(const std::string &name, T v) { set(pin(name), v); }
    double speed() const { return real(pin("speed")); }
    bool on(const std::string &name) const { return bit(pin(name)); }

    // The speed after each of n periods.
    std::vector<double> speeds(int n)
    {
        std::vector<double> out;
        for (int i = 0; i < n; ++i) {
            step();
            out.push_back(speed());
        }
        return out;
    }
};

TEST_F(Spindle, SpeedFollowsTheCommandAtTheRampAndStopsWithoutEnable)
{
    step();
    EXPECT_TRUE(on("at-zero"));
    in("ramp", 30.0);
    in("command", 100.0);
    EXPECT_EQ(speeds(2), (std::vector<double>{0, 0})) << "no enable, no speed";
    in("enable", true);
    EXPECT_EQ(speeds(5), (std::vector<double>{30, 60, 90, 100, 100}));
    EXPECT_FALSE(on("at-zero"));
    in("enable", false);
    // Without enable the speed falls by the same 30 a period: 100, 70, 40, 10. The last move is
    // cut to 10, so it ends on 0 and not at -20.
    EXPECT_EQ(speeds(3), (std::vector<double>{70, 40, 10}));
    EXPECT_FALSE(on("at-zero"));
    step();
    EXPECT_EQ(speed(), 0);
    EXPECT_TRUE(on("at-zero")) << "in the period the speed reaches 0";
}

TEST_F(Spindle, ReverseAndNegativeCommandsRunBackwards)
{
    in("enable", true);
    in("command", 25.0);
    in("reverse", true);
    EXPECT_EQ(speeds(4), (std::vector<double>{-10, -20, -25, -25})) << "default ramp 10";
    in("reverse", false);
    in("command", -5.0);
    // From -25 to -5 takes two periods at the default ramp; the other eight show that the speed
    // stays there.
    step(10);
    EXPECT_EQ(speed(), -5);
}

TEST_F(Spindle, CommandThatIsNotANumberStopsTheSpindle)
{
    in("enable", true);
    in("command", 50.0);
    step(10);
    // A NaN compares unequal to everything, so the exact 0 below also shows that none got into the
    // speed.
    in("command", std::nan(""));
    in("ramp", std::nan(""));
    step(5);
    EXPECT_EQ(speed(), 0);
    EXPECT_TRUE(on("at-zero"));
}

TEST_F(Spindle, OrientationStopsTheSpindleFirstAndIsLostWhenTheRequestDrops)
{
    in("enable", true);
    in("command", 40.0);
    in("orient-periods", 5);
    step(10);
    in("orient", true);
    step(4); // 40 down to 0 at the default ramp
    EXPECT_EQ(speed(), 0);
    EXPECT_FALSE(on("oriented"));
    // The period that reached 0 is the first of the five, these three make four, and the next
    // step() completes the orientation.
    step(3);
    EXPECT_FALSE(on("oriented"));
    step();
    EXPECT_TRUE(on("oriented")) << "five periods from the one that reached standstill";
    EXPECT_EQ(speed(), 0);
    in("orient", false);
    step();
    EXPECT_FALSE(on("oriented"));
    EXPECT_EQ(speed(), 10) << "enable and command still stand";
}

TEST_F(Spindle, FaultsHoldTheSpeedOrTheSwitches)
{
    in("enable", true);
    in("command", 40.0);
    step(10);
    in("stall", 1);
    in("enable", false);
    step(100);
    EXPECT_EQ(speed(), 40) << "a stalled speed does not ramp";
    in("stall", 0);
    // Stuck while at-zero is still off, so the held value differs from what a stopped spindle
    // would show.
    in("stick", 1);
    step(100);
    EXPECT_EQ(speed(), 0);
    EXPECT_FALSE(on("at-zero")) << "stuck at-zero holds its last value";
    in("stick", 0);
    in("stall", 2);
    in("orient", true);
    step(100);
    EXPECT_TRUE(on("at-zero"));
    EXPECT_FALSE(on("oriented")) << "orientation never completes";
    in("stall", 0);
    step();
    EXPECT_TRUE(on("oriented"));
    // Stuck while oriented is on; without this fault, dropping the request clears it in the next
    // period.
    in("stick", 2);
    in("orient", false);
    step(10);
    EXPECT_TRUE(on("oriented")) << "stuck oriented holds its last value";
}

} // namespace
