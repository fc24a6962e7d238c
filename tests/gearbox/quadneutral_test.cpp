// The four-range gearbox with neutral: range table, meshing while shifting
// is allowed, and the drive once shifting is over.
#include <string>
#include <vector>

#include "gearbox_fixture.h"

namespace {

// Drives the quadneutral component period by period: a test sets input pins, calls step() and
// reads the output pins back. SetUp gives the tests common bands to start from, in which 100
// selects range 1, 650 range 2, 750 range 3 and 850 range 4. Switches, standstill, drawbar and
// shiftallow are then varied to reach one of three outcomes: a confirmed drive with the range's
// scale, meshing with scale 1, or a stop with scale 0.
class Quadneutral : public GearboxTest {
protected:
    void SetUp() override
    {
        GearboxTest::SetUp();
        start("quadneutral");
        in("minspeed", 10);
        in("range1max", 600);
        in("range2max", 700);
        in("range3max", 800);
        in("range4max", 900);
        in("spinovride", 1);
        in("gain", 0.01);
        in("drawbar", true);
    }

    void switches(const std::vector<std::string> &closed) { only({"lsa13", "lsb13", "lsa14", "lsb14"}, closed); }

    // Lists sol5 and sol6 as well, so a solenoid outside the expected pair shows up in the
    // compared string.
    std::string solenoids() const { return on({"sol1", "sol2", "sol3", "sol4", "sol5", "sol6"}); }
};

TEST_F(Quadneutral, EachRangeHasItsSolenoidsSwitchesAndScale)
{
    struct Range {
        int gear;
        double command;
        const char *solenoids;
        std::vector<std::string> confirm;
        double scale;
    };
    const Range ranges[] = {
        {1, 100, "sol1 sol4", {"lsa13", "lsa14"}, 48.2337},
        {2, 650, "sol2 sol4", {"lsb13", "lsa14"}, 19.2935},
        {3, 750, "sol1 sol3", {"lsa13", "lsb14"}, 7.7174},
        {4, 850, "sol2 sol3", {"lsb13", "lsb14"}, 3.087},
    };
    in("spinatzero", true);
    for (const Range &r : ranges) {
        SCOPED_TRACE("range " + std::to_string(r.gear));
        in("spincmd", r.command);
        switches(r.confirm);
        step();
        EXPECT_EQ(f("gear"), r.gear);
        EXPECT_EQ(solenoids(), r.solenoids); // never the neutral shift
        EXPECT_EQ(f("scale"), r.scale);
        EXPECT_DOUBLE_EQ(f("spinon"), r.command * r.scale * 0.01);

        // Opens one confirming switch at a time and closes it again, which shows that the other
        // switch alone does not confirm the range.
        for (const auto &ls : r.confirm) {
            in(ls, false);
            step();
            EXPECT_EQ(f("scale"), 0) << ls << " open";
            EXPECT_EQ(f("spinon"), 0) << ls << " open";
            in(ls, true);
        }
    }
}

TEST_F(Quadneutral, RunsInRangeOneAtTheScaledCommand)
{
    in("spincmd", 100.7);
    switches({"lsa13", "lsa14"});
    step();
    EXPECT_EQ(f("gear"), 1);
    EXPECT_NEAR(f("spinon"), 48.2337, 1e-12); // 100 × 48.2337 × 0.01
    // A negative command drives at the same positive speed: -100.7 becomes 100 before scaling.
    in("spincmd", -100.7);
    step();
    EXPECT_NEAR(f("spinon"), 48.2337, 1e-12);
}

// spinatzero is not set, so no solenoid is switched, yet the two closed switches confirm range 1.
TEST_F(Quadneutral, ConfirmationDoesNotNeedTheSolenoids)
{
    in("spincmd", 100);
    switches({"lsa13", "lsa14"});
    step();
    EXPECT_EQ(solenoids(), "");
    EXPECT_EQ(f("scale"), 48.2337);
}

TEST_F(Quadneutral, MeshesWhileShiftingThenWaitsForTheShiftToEnd)
{
    in("spinatzero", true);
    in("shiftallow", true);
    in("spndlinching", 30);
    in("gain", 10);
    in("spincmd", 100);
    step();
    EXPECT_EQ(f("spinon"), 0.5); // 30 × 10 / range1max 600
    EXPECT_EQ(f("scale"), 1);

    // Closing both switches ends the meshing, but the confirmed range stays stopped for as long as
    // shiftallow is on.
    switches({"lsa13", "lsa14"});
    step();
    EXPECT_EQ(f("spinon"), 0);
    EXPECT_EQ(f("scale"), 0);

    in("shiftallow", false);
    step();
    EXPECT_EQ(f("scale"), 48.2337);
    EXPECT_DOUBLE_EQ(f("spinon"), 100 * 48.2337 * 10);
}

TEST_F(Quadneutral, StopsWithoutShiftAllowOrDrawbarOrAfterReset)
{
    in("spndlinching", 30);
    in("spincmd", 100);
    step();
    EXPECT_EQ(f("spinon"), 0) << "not confirmed, shiftallow false";
    EXPECT_EQ(f("scale"), 0);

    in("drawbar", false);
    in("shiftallow", true);
    step();
    EXPECT_EQ(f("spinon"), 0) << "not confirmed, drawbar out";
    EXPECT_EQ(f("scale"), 0);

    // With the range confirmed and shiftallow off, the drawbar is the only condition left that
    // holds the drive at 0.
    switches({"lsa13", "lsa14"});
    in("shiftallow", false);
    step();
    EXPECT_EQ(f("spinon"), 0) << "confirmed, drawbar out";
    EXPECT_EQ(f("scale"), 0);

    in("drawbar", true);
    in("tlchngreset", true);
    step();
    EXPECT_EQ(f("spinon"), 0) << "confirmed, tool change reset";
    EXPECT_EQ(f("scale"), 0);
}

TEST_F(Quadneutral, ConfirmedRangeFourStopsWhileShiftingIsAllowed)
{
    in("spinatzero", true);
    in("spincmd", 850);
    switches({"lsb13", "lsb14"});
    in("shiftallow", true);
    step();
    EXPECT_EQ(solenoids(), "sol2 sol3");
    EXPECT_EQ(f("scale"), 0);
    EXPECT_EQ(f("spinon"), 0);
}

// Dividing by range1max would give an infinity for 30 and a NaN for 0 / 0; both must come out as
// 0. Scale 1 tells this meshing apart from a stop, which writes scale 0.
TEST_F(Quadneutral, MeshSpeedWithRange1maxZeroIsZero)
{
    in("range1max", 0);
    in("shiftallow", true);
    in("spincmd", 100); // range 2, not confirmed
    for (double inching : {30.0, 0.0}) {
        in("spndlinching", inching);
        step();
        EXPECT_EQ(f("gear"), 2);
        EXPECT_EQ(f("spinon"), 0) << "spndlinching " << inching;
        EXPECT_EQ(f("scale"), 1);
    }
}

TEST_F(Quadneutral, ShiftsOnlyAtStandstill)
{
    in("spinatzero", true);
    in("spincmd", 100);
    step();
    ASSERT_EQ(solenoids(), "sol1 sol4");

    // gear follows the new command at once, while the solenoids hold range 1 until the spindle
    // stands still.
    in("spinatzero", false);
    in("spincmd", 850);
    step();
    EXPECT_EQ(f("gear"), 4);
    EXPECT_EQ(solenoids(), "sol1 sol4");

    in("spinatzero", true);
    step();
    EXPECT_EQ(solenoids(), "sol2 sol3");
}

TEST_F(Quadneutral, CommandBeyondThirtyTwoBitsDrivesAtTheLargestWholeSpeed)
{
    // The override divides the command for range selection only: 3e9 / 1e7 is 300 and
    // -2147483648.5 / 1e7 gives magnitude 214, both range 1. The drive takes the undivided
    // command, capped at 2147483647.
    in("spinovride", 1e7);
    switches({"lsa13", "lsa14"});
    for (double command : {3e9, -2147483648.5}) {
        in("spincmd", command);
        step();
        EXPECT_EQ(f("gear"), 1) << command;
        EXPECT_DOUBLE_EQ(f("spinon"), 2147483647.0 * 48.2337 * 0.01) << command;
    }
}

} // namespace
