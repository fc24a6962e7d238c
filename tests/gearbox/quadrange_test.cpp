// The four-range gearbox with tram: range table, drive branches, shifting
// at standstill and the tram solenoid.
#include <cmath>
#include <string>
#include <vector>

#include "gearbox_fixture.h"

namespace {

// Steps the quadrange component through its range table and its drive branches, reading gear,
// ratio, scale, spinon and the solenoids after each change of inputs. Many tests begin with
// run_in_range_two(), which leaves a confirmed, running range 2, and then alter a few pins to see
// which branch takes over. The ratio pin tells the branches apart: the range's own ratio when
// running, 1 when meshing, 0 when stopped. In the bands from SetUp, 40, 100, 300 and 500 select
// ranges 1 to 4.
class Quadrange : public GearboxTest {
protected:
    void SetUp() override
    {
        GearboxTest::SetUp();
        start("quadrange");
        in("minspeed", 10);
        in("range1max", 50);
        in("range2max", 200);
        in("range3max", 400);
        in("range4max", 600);
        in("spinovride", 1);
        in("gain", 0.1);
    }

    // Sets only the two conditions that must be on. The drive also needs tlchngreset, shiftallow
    // and tram to be off, so a test that turns one of those on has to clear it again before it
    // expects motion.
    void run_conditions()
    {
        in("drawbar", true);
        in("spindlerunin", true);
    }

    void switches(const std::vector<std::string> &closed) { only({"ls31", "ls32", "ls33", "ls34"}, closed); }

    std::string solenoids() const { return on({"sol31", "sol32", "sol33", "sol34", "sol35"}); }

    // Range 2 engaged at standstill and confirmed, the drive running.
    void run_in_range_two()
    {
        // Solenoids switch only at standstill, so this has to be on before the step. It stays on
        // afterwards; a test about a turning spindle clears it itself.
        in("spinatzero", true);
        in("spincmd", 100.7);
        switches({"ls31", "ls33"});
        run_conditions();
        step();
        ASSERT_EQ(f("ratio"), 8);
        ASSERT_TRUE(b("spindlerunout"));
    }
};

TEST_F(Quadrange, EachRangeHasItsSolenoidsSwitchesAndRatio)
{
    struct Range {
        int gear;
        double command;
        const char *solenoids;
        std::vector<std::string> confirm;
        double ratio;
    };
    const Range ranges[] = {
        {1, 40, "sol31 sol34", {"ls31", "ls34"}, 15.2},
        {2, 100, "sol31 sol35", {"ls31", "ls33"}, 8},
        {3, 300, "sol32 sol34", {"ls32", "ls34"}, 1.9},
        {4, 500, "sol32 sol35", {"ls32", "ls33"}, 1},
    };
    in("spinatzero", true);
    run_conditions();
    for (const Range &r : ranges) {
        SCOPED_TRACE("range " + std::to_string(r.gear));
        in("spincmd", r.command);
        switches(r.confirm);
        step();
        EXPECT_EQ(f("gear"), r.gear);
        EXPECT_EQ(solenoids(), r.solenoids);
        EXPECT_EQ(f("ratio"), r.ratio);
        // scale is the reciprocal of ratio, while spinon is multiplied by ratio: in range 2, scale
        // is 0.125 and spinon is 100 × 8 × 0.1 = 80.
        EXPECT_EQ(f("scale"), 1 / r.ratio);
        EXPECT_DOUBLE_EQ(f("spinon"), r.command * r.ratio * 0.1);

        // Either switch missing: not confirmed, so the gears are meshed.
        for (const auto &ls : r.confirm) {
            in(ls, false);
            step();
            EXPECT_EQ(f("ratio"), 1) << ls << " open";
            in(ls, true);
        }
    }
}

TEST_F(Quadrange, RunsInRangeTwoAtTheScaledCommand)
{
    in("spinspeed", 9999); // never read
    in("spindlerevin", true);
    run_in_range_two();
    EXPECT_EQ(f("gear"), 2);
    EXPECT_EQ(f("scale"), 0.125);
    EXPECT_DOUBLE_EQ(f("spinon"), 80); // 100 × 8 × 0.1: truncated, not overridden
    EXPECT_TRUE(b("spindlerevout"));

    // spindlerevout follows spindlerevin and not the sign of spincmd: with the input off, even a
    // negative command leaves it false.
    in("spindlerevin", false);
    in("spincmd", -100.7);
    step();
    EXPECT_FALSE(b("spindlerevout"));
    EXPECT_DOUBLE_EQ(f("spinon"), 80); // the sign travels on spindlerevout
}

TEST_F(Quadrange, ConfirmedRangeStopsWithoutEveryRunCondition)
{
    struct Missing {
        const char *pin;
        bool value;
    };
    const Missing missing[] = {
        {"drawbar", false}, {"tlchngreset", true}, {"spindlerunin", false},
        {"shiftallow", true}, {"tram", true},
    };
    run_in_range_two();
    // Without standstill a stop keeps spindlerunout on, which is what the last check in the loop
    // relies on.
    in("spinatzero", false);
    for (const Missing &m : missing) {
        SCOPED_TRACE(m.pin);
        // The reverse input is on in each pass, so a false spindlerevout shows that the stop
        // itself clears it.
        in("spindlerevin", true);
        in(m.pin, m.value);
        step();
        EXPECT_EQ(f("spinon"), 0);
        EXPECT_EQ(f("ratio"), 0);
        EXPECT_FALSE(b("spindlerevout"));
        EXPECT_EQ(f("scale"), 0.125); // the confirmation still wrote it
        EXPECT_TRUE(b("spindlerunout")); // still turning
        // Puts the pin back to its running value, so the next pass has exactly one condition
        // missing.
        in(m.pin, !m.value);
    }
}

TEST_F(Quadrange, MeshesTheGearsUntilTheRangeIsConfirmed)
{
    in("spndlinching", 30);
    in("gain", 10);
    run_in_range_two();
    // Range 2 needs both ls31 and ls33, so opening one of them is enough to lose the confirmation.
    in("ls33", false);
    // The run conditions play no part in meshing.
    in("drawbar", false);
    in("tlchngreset", true);
    in("spindlerunin", false);
    in("spindlerevin", true);
    step();
    EXPECT_EQ(f("spinon"), 0.5); // 30 × 10 / range4max 600
    EXPECT_EQ(f("ratio"), 1);
    // Meshing does not write scale; this is still 1 / 8 from the confirmed step before.
    EXPECT_EQ(f("scale"), 0.125);
    EXPECT_FALSE(b("spindlerevout"));
    EXPECT_TRUE(b("spindlerunout"));

    // Out of band: no range, so mesh as well; solenoids and scale stay.
    in("spincmd", 5);
    step();
    // 5 lies below minspeed 10, so no range is selected.
    EXPECT_EQ(f("gear"), 0);
    EXPECT_EQ(f("spinon"), 0.5);
    EXPECT_EQ(solenoids(), "sol31 sol35");
    EXPECT_EQ(f("scale"), 0.125);
}

// Command 100 still falls in range 2, as only the top maximum is 0. The three inching values would
// divide to plus infinity, minus infinity and NaN, and each must give 0. Ratio 1 and an enabled
// drive show that this is meshing and not a stop.
TEST_F(Quadrange, MeshSpeedWithRange4maxZeroIsZero)
{
    in("range4max", 0);
    in("spincmd", 100);
    for (double inching : {30.0, -30.0, 0.0}) {
        in("spndlinching", inching);
        step();
        EXPECT_EQ(f("spinon"), 0) << "spndlinching " << inching;
        EXPECT_EQ(f("ratio"), 1);
        EXPECT_TRUE(b("spindlerunout"));
    }
}

TEST_F(Quadrange, ShiftsOnlyAtStandstill)
{
    run_in_range_two();
    in("spinatzero", false);
    in("spincmd", 500); // range 4
    step();
    EXPECT_EQ(f("gear"), 4);
    EXPECT_EQ(solenoids(), "sol31 sol35");
    EXPECT_EQ(f("ratio"), 1); // range 2's switches do not confirm range 4: mesh

    // Turning shiftallow on replaces the meshing by a stop, the opposite of quadneutral, which
    // meshes only while shiftallow is on.
    in("shiftallow", true);
    step();
    EXPECT_EQ(f("spinon"), 0);
    EXPECT_EQ(f("ratio"), 0);

    in("spinatzero", true);
    step();
    EXPECT_EQ(solenoids(), "sol32 sol35");
}

// Losing a run condition takes the speed to 0 at once but leaves the drive enabled for as long as
// the spindle turns. Only standstill drops spindlerunout.
TEST_F(Quadrange, DriveStaysEnabledUntilStandstill)
{
    in("spindlerevin", true);
    run_in_range_two();
    in("spinatzero", false);
    in("drawbar", false);
    step(3);
    EXPECT_EQ(f("spinon"), 0);
    EXPECT_FALSE(b("spindlerevout"));
    EXPECT_TRUE(b("spindlerunout"));

    in("spinatzero", true);
    step();
    EXPECT_FALSE(b("spindlerunout"));
}

TEST_F(Quadrange, TramPullsInOnlyAtStandstill)
{
    run_in_range_two();
    in("spinatzero", false);
    // The tram branch needs tram and shiftallow together. It zeroes scale even before standstill,
    // whereas tram alone leaves scale at 0.125.
    in("tram", true);
    in("shiftallow", true);
    in("spincmd", 500); // would be range 4; the tram leaves gear
    step(2);
    EXPECT_EQ(f("spinon"), 0);
    EXPECT_EQ(f("ratio"), 0);
    EXPECT_EQ(f("scale"), 0);
    EXPECT_EQ(f("gear"), 2);
    EXPECT_EQ(solenoids(), "sol31 sol35");
    EXPECT_TRUE(b("spindlerunout"));

    // Standstill adds sol33 to the range 2 pair already engaged and switches the drive enable off.
    in("spinatzero", true);
    step();
    EXPECT_EQ(solenoids(), "sol31 sol33 sol35");
    EXPECT_FALSE(b("spindlerunout"));
    EXPECT_EQ(f("gear"), 2);

    // Leaving the tram at standstill drops sol33 and confirms in the same period.
    in("spincmd", 100.7);
    in("tram", false);
    in("shiftallow", false);
    step();
    EXPECT_EQ(solenoids(), "sol31 sol35");
    EXPECT_EQ(f("ratio"), 8);
    EXPECT_DOUBLE_EQ(f("spinon"), 80);
}

// ls31 and ls33 stay closed throughout, so the engaged sol33 is what keeps range 2 from being
// confirmed. The result is meshing at ratio 1, with scale still at the 0 the tram wrote.
TEST_F(Quadrange, TramSolenoidBlocksConfirmation)
{
    run_in_range_two();
    in("tram", true);
    in("shiftallow", true);
    step();
    ASSERT_TRUE(b("sol33"));

    // Spindle moved by hand: no standstill, so sol33 stays and no range is confirmed.
    in("spinatzero", false);
    in("tram", false);
    in("shiftallow", false);
    step();
    EXPECT_TRUE(b("sol33"));
    EXPECT_EQ(f("ratio"), 1);
    EXPECT_EQ(f("scale"), 0);
}

TEST_F(Quadrange, TramWithoutShiftAllowShiftsButStops)
{
    run_in_range_two();
    in("tram", true);
    in("shiftallow", true);
    step();
    ASSERT_TRUE(b("sol33"));

    // Without shiftallow the ordinary shift runs again at standstill: sol33 drops and range 2 is
    // confirmed, which rewrites scale. The tram input still counts as a missing run condition, so
    // the drive stays stopped.
    in("shiftallow", false);
    step();
    EXPECT_EQ(solenoids(), "sol31 sol35");
    EXPECT_EQ(f("scale"), 0.125);
    EXPECT_EQ(f("ratio"), 0);
    EXPECT_EQ(f("spinon"), 0);
    EXPECT_FALSE(b("spindlerunout"));
}

TEST_F(Quadrange, CommandBeyondThirtyTwoBitsDrivesAtTheLargestWholeSpeed)
{
    in("spinatzero", true);
    // Brings the huge commands into range 3 for selection, for example 3e9 / 1e7 = 300 and -3.5e9
    // / 1e7 = -350, taken as 350. The drive ignores the override and caps the command's magnitude
    // at 2147483647.
    in("spinovride", 1e7);
    switches({"ls32", "ls34"});
    run_conditions();
    const double largest = 2147483647.0 * 1.9 * 0.1;
    for (double command : {2147483647.9, 3e9, -2147483648.5, -3.5e9}) {
        in("spincmd", command);
        step();
        EXPECT_EQ(f("gear"), 3) << command;
        EXPECT_DOUBLE_EQ(f("spinon"), largest) << command;
    }
}

} // namespace
