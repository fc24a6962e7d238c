// The kins commands: the shell stands in for the motion controller and keeps
// the pose record from one forward call to the next.
#include <sstream>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "kinematics.h"
#include "interpreter/shell.h"

namespace {

using halsim::Shell;

// One shell lasts for a whole test, so loaded modules, set parameters and the kept pose carry over
// from one run() to the next, and a new test starts with a new shell.
class KinsShell : public HostTest {
protected:
    // The streams have to be declared before shell: members are built in this order and destroyed
    // in reverse, and shell writes to both.
    std::ostringstream out, err;
    Shell shell{host, out, err};

    // The name "test" comes back in messages as the prefix test:1:, which later tests compare.
    Shell::Status run(const std::string &text) { return shell.run_text(text, "test"); }

    // The numbers of the one line a command prints.
    std::vector<double> numbers(const std::string &command)
    {
        // Emptied first, so that the values read below come from this command alone.
        out.str("");
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value.
        EXPECT_EQ(run(command), Shell::Status::ok) << err.str();
        std::istringstream line(out.str());
        std::vector<double> values;
        for (double v; line >> v;)
            values.push_back(v);
        // The first newline is also the last character, so nothing follows the line.
        EXPECT_EQ(out.str().find('\n'), out.str().size() - 1) << "one line: " << out.str();
        return values;
    }
};

void expect_near(const std::vector<double> &got, const std::vector<double> &want, double tolerance)
{
    // Stops here on a length mismatch, since the loop would otherwise index past the end of want.
    // It leaves this function, not the calling test.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tolerance) << "field " << i;
}

TEST_F(KinsShell, InversePrintsTheNineJoints)
{
    ASSERT_EQ(run("load headxform"), Shell::Status::ok) << err.str();
    // The numbers fit a pivot length of 1 tilted by 30 and 45 degrees: sin 45 * cos 30 = 0.612372,
    // -sin 30 = -0.5, and cos 45 * cos 30 - 1 = -0.387628.
    expect_near(numbers("kins inverse 0 0 0 30 45 0 0 0 0"),
                {0.612372, -0.5, -0.387628, 30, 45, 0, 0, 0, 0}, 1e-6);
    EXPECT_EQ(numbers("kins type"), std::vector<double>{double(KINEMATICS_BOTH)});
}

// The same joints give two answers because the tilt comes from the kept pose. With length 100 and
// w = 10, a zero tilt gives the vector (0, 0, 110 - 100), so 110 0 -100 becomes 110 0 -110. Once b
// = 90 is kept, the vector is (110, 0, -100) and the result is 0 0 0.
TEST_F(KinsShell, ForwardStartsFromTheKeptPoseAndKeepsItsResult)
{
    ASSERT_EQ(run("load headxform\nsetp headxform.pivot-length 100"), Shell::Status::ok) << err.str();
    EXPECT_EQ(numbers("kins pose"), std::vector<double>(9, 0.0));

    // Joints of the pose 0 0 0 0 90 (tool along +X), w = 10.
    const std::string joints = "kins forward 110 0 -100 0 90 1 2 3 10";
    // From the zero pose the pivot-length vector is that of a = b = 0 ...
    expect_near(numbers(joints), {110, 0, -110, 0, 90, 1, 2, 3, 10}, 1e-9);
    expect_near(numbers("kins pose"), {110, 0, -110, 0, 90, 1, 2, 3, 10}, 1e-9);
    // ... and from the kept result it is right.
    expect_near(numbers(joints), {0, 0, 0, 0, 90, 1, 2, 3, 10}, 1e-9);

    // An inverse call leaves the kept pose alone; kins pose sets it.
    numbers("kins inverse 5 5 5 0 0 0 0 0 0");
    // The inverse was given 5 5 5, so a pose stored by mistake would show here.
    expect_near(numbers("kins pose"), {0, 0, 0, 0, 90, 1, 2, 3, 10}, 1e-9);
    EXPECT_EQ(run("kins pose 0 0 0 0 0 0 0 0 0"), Shell::Status::ok) << err.str();
    // Back at the zero pose the first answer returns, so the result depends on the kept pose and
    // not on the number of calls.
    expect_near(numbers(joints), {110, 0, -110, 0, 90, 1, 2, 3, 10}, 1e-9);
}

// The cases share one shell and depend on their order: the forward call leaves a pose that is no
// number, kins pose clears it, setp restores a finite length, and the last inverse then has
// nothing to warn about.
TEST_F(KinsShell, AResultThatIsNoNumberIsKeptAsTheModuleGivesItAndSaidOnce)
{
    ASSERT_EQ(run("load headxform\nsetp headxform.pivot-length nan"), Shell::Status::ok) << err.str();
    struct Case {
        const char *command, *warning;
    };
    for (const Case &c :
         {Case{"kins forward 1 0 0 0 0 0 0 0 0",
               "test:1: kins forward: warning: x, y, z are not numbers; the module returned 0 (the kept pose is "
               "no number until kins pose sets one)\n"},
          Case{"kins inverse 0 0 0 0 30 0 0 0 0",
               "test:1: kins inverse: warning: J0, J1, J2 are not numbers; the module returned 0\n"},
          Case{"kins pose 0 0 0 0 0 0 0 0 0", ""}, Case{"setp headxform.pivot-length 100", ""},
          Case{"kins inverse 0 0 0 0 0 0 0 0 0", ""}}) {
        err.str("");
        out.str("");
        EXPECT_EQ(run(c.command), Shell::Status::ok) << c.command;
        // Compared as a whole, so a repeated warning fails, and "" means that nothing may be said.
        EXPECT_EQ(err.str(), c.warning) << c.command;
        if (std::string(c.command).starts_with("kins inverse")) {
            EXPECT_EQ(out.str().find('\n'), out.str().size() - 1) << c.command << " prints its one line";
        }
    }
    out.str("");
    EXPECT_EQ(run("kins pose"), Shell::Status::ok);
    EXPECT_EQ(out.str(), "0 0 0 0 0 0 0 0 0\n");
}

TEST_F(KinsShell, EveryCommandFailsWithoutAKinematicsModule)
{
    // A module is loaded, but one without kinematics, so having some module is not enough.
    ASSERT_EQ(run("load halt_keeper"), Shell::Status::ok) << err.str();
    for (const char *command : {"kins type", "kins pose", "kins pose 1 2 3 4 5 6 7 8 9",
                                "kins forward 1 2 3 4 5 6 7 8 9", "kins inverse 1 2 3 4 5 6 7 8 9"}) {
        err.str("");
        out.str("");
        EXPECT_EQ(run(command), Shell::Status::failed) << command;
        EXPECT_NE(err.str().find("test:1: kins: no kinematics module is loaded"), std::string::npos)
            << command << ": " << err.str();
        EXPECT_EQ(out.str(), "") << command;
    }

    ASSERT_EQ(run("load headxform\nunload headxform"), Shell::Status::ok) << err.str();
    EXPECT_EQ(run("kins type"), Shell::Status::failed);
}

TEST_F(KinsShell, RefusesBadWordsNamingThem)
{
    // Without the module these commands would fail for the reason tested above, before their words
    // mattered.
    ASSERT_EQ(run("load headxform"), Shell::Status::ok) << err.str();
    struct Case {
        const char *command;
        const char *message;
    };
    // The message names the field by position: the third word of a pose is Z, the ninth joint is
    // J8. 1e999 is refused because it overflows a double.
    for (const Case &c : {Case{"kins inverse 1 2 x 0 0 0 0 0 0", "Z 'x' is not a number"},
                          Case{"kins forward 0 0 0 0 0 0 0 0 1e999", "J8 '1e999' is not a number"},
                          Case{"kins pose 1 2", "wrong number of words"},
                          Case{"kins reverse", "unexpected word 'reverse'"}}) {
        err.str("");
        EXPECT_EQ(run(c.command), Shell::Status::failed) << c.command;
        EXPECT_NE(err.str().find(c.message), std::string::npos) << c.command << ": " << err.str();
    }
    // A refused pose leaves the kept one as it was.
    EXPECT_EQ(numbers("kins pose"), std::vector<double>(9, 0.0));
}

} // namespace
