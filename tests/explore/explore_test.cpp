// Whole explore runs through the shell: the examples, a planted fault, the
// counterexample scripts replayed, and what explore refuses.
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <map>
#include <sstream>
#include <regex>

#include "explore/explore.h"
#include "interpreter/interrupt.h"
#include "shell_fixture.h"
#include "temp_dir.h"

namespace {

// Tests run with a temporary current directory, so the examples are named from the source
// directory and not relative to where the test stands.
const std::string examples = HALSIM_SOURCE_DIR "/examples/explore/";

// Gives each test its own current directory and the host of ShellTest. The host outlives the
// shells made on it, so a test that runs a second configuration calls fresh() first.
class Explore : public ShellTest {
protected:
    TempDir dir;
    // Taken when the fixture is constructed, before SetUp changes the directory, so that TearDown
    // can go back to it.
    std::filesystem::path was = std::filesystem::current_path();

    // Counterexamples land in the current directory.
    void SetUp() override
    {
        ShellTest::SetUp();
        std::filesystem::current_path(dir.path);
    }
    void TearDown() override
    {
        // Members are destroyed after TearDown, so the process has left the temporary directory by
        // the time dir goes away.
        std::filesystem::current_path(was);
        ShellTest::TearDown();
    }

    // Runs a script file in a new shell on the shared host and returns what it printed and its
    // exit status. In these tests 1 comes from a check that failed, and 2 from a line that could
    // not be carried out or a wait that ran out.
    ShellRun run_file(const std::string &path)
    {
        std::ostringstream out, err;
        halsim::Shell shell(host, out, err);
        shell.run_file(path);
        // The status is read after finish(), once the shell has closed the run.
        shell.finish();
        return {out.str(), err.str(), shell.exit_status(), ""};
    }

    // A fresh host, as `halsim FILE` would start.
    void fresh()
    {
        host.reset();
        // Set again after the reset so that the next script's load lines find both the modules and
        // the test plug-ins.
        host.set_module_path({HALSIM_MODULE_DIR, TEST_PLUGIN_DIR});
    }
    // A counterexample sources its whole configuration, which loads modules and makes threads
    // again, so it needs a host without them.
    ShellRun replay(const std::string &file)
    {
        fresh();
        return run_file(dir / file);
    }

    // Picks the closing line of a run out of its output, or returns an empty string if there is
    // none. Tests that compare two summaries first check that one isn't empty, because two missing
    // lines would compare equal.
    static std::string summary(const std::string &out)
    {
        std::smatch m;
        static const std::regex line(
            R"(explore: \d+ states, \d+ transitions, depth \d+, [0-9.]+ s \(\d+ states/s\), \d+ violations\n)");
        return std::regex_search(out, m, line) ? m.str() : "";
    }
};

TEST_F(Explore, ToolChangeWithTheRequestHeldAlwaysFinishes)
{
    const auto r = run_file(examples + "toolchange.hal");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("explore: always-reachable ToolChanged: holds"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("explore: never TLCArmUp && TLCArmDown: holds"), std::string::npos) << r.out;
    EXPECT_NE(summary(r.out).find(", 0 violations"), std::string::npos) << r.out;
    // With both properties holding there is nothing to replay, so no script may be left in the
    // current directory.
    EXPECT_FALSE(std::filesystem::exists(dir / "counterexample-1.hal"));
}

// A name is a name: an instance called atc[0] is not the pattern atc0.
TEST_F(Explore, InstanceNamesThatLookLikePatternsAreFollowed)
{
    // The example is rewritten under new instance names and run from the temporary directory, with
    // both files there so that the main one sources the changed copy. The machine is the same, so
    // the search has to count the same states and transitions.
    std::string changer = TempDir::read(examples + "toolchanger.hal");
    const auto rename = [&](const std::string &from, const std::string &to) {
        // The search goes on behind the inserted text, so a replacement that contained the old
        // name would not be replaced again and again.
        for (auto at = changer.find(from); at != std::string::npos; at = changer.find(from, at + to.size()))
            changer.replace(at, from.size(), to);
    };
    rename("sim-atc.0", "atc[0]");
    rename("load sim_atc\n", "load sim_atc names=atc[0]\n");
    dir.write("toolchanger.hal", changer);
    std::string main = TempDir::read(examples + "toolchange.hal");
    dir.write("toolchange.hal", main);
    const auto renamed = run_file(dir / "toolchange.hal");
    fresh();
    const auto plain = run_file(examples + "toolchange.hal");
    EXPECT_EQ(renamed.status, 0) << renamed.err;
    ASSERT_NE(summary(plain.out), "") << plain.out;
    // Keeps the states and transitions and cuts off the depth and the time, which differs from run
    // to run.
    const auto counts = [](const std::string &line) { return line.substr(0, line.find(" depth")); };
    EXPECT_EQ(counts(summary(renamed.out)), counts(summary(plain.out))) << renamed.out;

    fresh();
    // free has to look the bracketed name up as a pin and find its signal. Taken as a pattern, it
    // would match atc0 and not the linked pin.
    const auto r = run("load sim_atc names=atc[0]\nnet r atc[0].TLCPotDown\nfree atc[0].TLCPotDown 0 1\n");
    EXPECT_NE(r.err.find("free 'atc[0].TLCPotDown': the pin is linked to signal 'r'"), std::string::npos) << r.err;
}

// Without an always-reachable property explore keeps no state numbers;
// it must still count the transitions to states it has seen.
TEST_F(Explore, CountsAreTheSameWithAndWithoutTheGraph)
{
    // Copies the example without its always-reachable lines. The copy lies in another directory,
    // so its source lines get the full path of the examples.
    std::ifstream in(examples + "toolchange.hal");
    std::string text;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("source "))
            text += "source " + examples + line.substr(7) + "\n";
        else if (!line.starts_with("always-reachable"))
            text += line + "\n";
    const auto with = run_file(examples + "toolchange.hal");
    fresh();
    const auto without = run_file(dir.write("no-graph.hal", text));
    // Ends before the depth, so "explore: 37 states, 85 transitions" is what gets compared.
    const auto counts = [](const std::string &line) { return line.substr(0, line.find(", depth")); };
    ASSERT_NE(summary(with.out), "") << with.out;
    EXPECT_EQ(counts(summary(without.out)), counts(summary(with.out))) << without.out;
}

// The counts of every example, as a model of the same machine written by
// hand gives them: a change to the search must keep them all.
struct Counts {
    const char *example;
    const char *summary; // up to the time
};

TEST_F(Explore, EveryExampleGivesItsKnownCounts)
{
    // The counts multiply with the number of changers: 37 states are 36 + 1, two changers give 36
    // * 36 + 1 = 1297 and three give 36 * 36 * 36 + 1 = 46657. Transitions do the same with 84:
    // 85, 7057 and 592705. With withdrawal the states follow 53: 54 and 2810. A change that breaks
    // this pattern has merged or split states.
    const Counts cases[] = {
        {"toolchange.hal", "explore: 37 states, 85 transitions, depth 20,"},
        {"toolchange-withdraw.hal", "explore: 54 states, 153 transitions, depth 20,"},
        {"gearbox.hal", "explore: 17 states, 77 transitions, depth 4,"},
        {"toolchange-2.hal", "explore: 1297 states, 7057 transitions, depth 20,"},
        {"toolchange-withdraw-2.hal", "explore: 2810 states, 22805 transitions, depth 20,"},
        // idle instances in HAL memory change nothing
        {"toolchange-2-padded.hal", "explore: 1297 states, 7057 transitions, depth 20,"},
        // 27 arrive pins declared, at most 9 under way at once
        {"toolchange-3.hal", "explore: 46657 states, 592705 transitions, depth 20,"},
    };
    for (const auto &c : cases) {
        fresh();
        const auto r = run_file(examples + c.example);
        // Compared as a prefix, since the rest of the line holds the elapsed time and the rate.
        EXPECT_TRUE(summary(r.out).starts_with(c.summary)) << c.example << ":\n" << r.out << r.err;
    }
}

// Two pots, the chain commanded forward: the odd twentieths of both pitches
// and the start on pot 1, each once however often the chain has wrapped.
TEST_F(Explore, TheChainComesBackExactlyWhereItStarted)
{
    // Each pitch has ten odd twentieths, so two pitches give 20 positions, and the start makes 21.
    // Rounding that built up as the chain wraps would give new states on each turn. The 42
    // transitions come to two for each state.
    const auto r = run(R"(load sim_atc
setp sim-atc.0.pots 2
setp sim-atc.0.arrive-mode TRUE
setp sim-atc.0.TLCChainForward TRUE
newthread servo 1000000 fp
addf sim-atc.0 servo
step 1 servo
explore
)");
    EXPECT_TRUE(summary(r.out).starts_with("explore: 21 states, 42 transitions,")) << r.out << r.err;
}

TEST_F(Explore, GearboxShiftsOnlyAtStandstill)
{
    // The property is part of the example itself; the test reads the outcome from the status and
    // the violation count.
    const auto r = run_file(examples + "gearbox.hal");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(summary(r.out).find(", 0 violations"), std::string::npos) << r.out;
}

TEST_F(Explore, WithdrawnRequestLeadsToDeadEndsAndTheScriptShowsOne)
{
    const auto r = run_file(examples + "toolchange-withdraw.hal");
    EXPECT_EQ(r.status, 1) << "a property that fails counts as a failed expect\n" << r.err;
    EXPECT_NE(r.out.find("explore: always-reachable ToolChanged: 16 of 54 states can never reach it; the shortest "
                         "way to one takes 6 periods: counterexample-1.hal"),
              std::string::npos)
        << r.out;
    EXPECT_NE(summary(r.out).find(", 1 violations"), std::string::npos) << r.out;

    // The script is checked twice: its text must source the configuration and withdraw the request
    // in a period of its own, and running it must end in the dead end that explore reported.
    const std::string script = TempDir::read(dir / "counterexample-1.hal");
    EXPECT_NE(script.find("source " + examples + "toolchange-withdraw.hal\n"), std::string::npos) << script;
    EXPECT_NE(script.find("sets reqToolChange FALSE\nstep 1 servo\n"), std::string::npos) << script;
    const auto again = replay("counterexample-1.hal");
    // The replay ends with 2, not 1: the script waits for ToolChanged, and the wait gives up after
    // 10000 periods.
    EXPECT_EQ(again.status, 2) << again.err;
    EXPECT_NE(again.err.find("wait ToolChanged: still FALSE after 10000 periods, want TRUE"), std::string::npos)
        << again.err;
    EXPECT_EQ(again.out, "") << "explore lines of the configuration are off while it replays";
}

// A counterexample names its configuration as the file itself, and numbers
// its periods as log does, after the periods the configuration ran.
TEST_F(Explore, TheCounterexampleSourcesTheFileAndNumbersPeriodsAsTheLogDoes)
{
    // The path takes a needless detour through "../explore/", so the script shows whether the name
    // was resolved before it was written.
    const auto r = run_file(examples + "../explore/toolchange-withdraw.hal");
    ASSERT_EQ(r.status, 1) << r.err;
    std::string script = TempDir::read(dir / "counterexample-1.hal");
    const std::string config = std::filesystem::canonical(examples + "toolchange-withdraw.hal").string();
    EXPECT_NE(script.find("\nsource " + config + "\n"), std::string::npos) << script;
    EXPECT_EQ(script.find("/../"), std::string::npos) << script;

    // What each numbered period sets, against what the log prints for it.
    std::map<std::string, std::vector<std::string>> sets;
    // Number of the block being read; it stays empty until the first "# period" line, so settings
    // above that are not collected.
    std::string period;
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("# period "))
            period = line.substr(9);
        else if (!period.empty() && (line.starts_with("setp ") || line.starts_with("sets ")))
            sets[period].push_back(line.substr(5));
    }
    // Without this, a script with no numbered periods would leave the loop below with nothing to
    // check.
    ASSERT_GE(sets.size(), 3u) << script;
    // The match begins at the line break before "source", so the search for the end of that line
    // starts one character later. The log line goes in right behind it, when the pins it names
    // exist and before the first numbered period runs.
    auto at = script.find("\nsource ");
    script.insert(script.find('\n', at + 1) + 1, "log reqToolChange sim-atc.0.arrive-* sim-spindle.0.arrive-*\n");
    dir.write("logged.hal", script);
    const auto again = replay("logged.hal");
    for (const auto &[n, changes] : sets) {
        auto line = again.out.find("period " + n + ": ");
        ASSERT_NE(line, std::string::npos) << "period " << n << " in\n" << again.out;
        // Cut to one line, so that a change logged in another period can't satisfy the check.
        const std::string logged = again.out.substr(line, again.out.find('\n', line) - line);
        for (const auto &change : changes)
            EXPECT_NE(logged.find(change), std::string::npos) << change << " in " << logged;
    }
}

// A configuration with two free signals, so four combinations a period. It has no property and no
// explore line; tests append what they need.
const std::string keeper = R"(load planted_keeper
net ok-in planted-keeper.0.ok-in
net reset planted-keeper.0.reset
newthread servo 1000000 nofp
addf planted-keeper.0 servo
free ok-in 1 0
free reset 0 1
)";

TEST_F(Explore, PlantedFaultIsFoundAndItsScriptReproducesIt)
{
    // The two outputs must never be on together. The search goes level by level, so the five
    // periods it reports are the shortest way to the fault.
    dir.write("keeper.hal", keeper + "never planted-keeper.0.ok-out && planted-keeper.0.fault-out\nexplore\n");
    const auto r = run_file(dir / "keeper.hal");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("explore: never planted-keeper.0.ok-out && planted-keeper.0.fault-out: violated after 5 "
                         "periods: counterexample-1.hal"),
              std::string::npos)
        << r.out;

    // In the script "never X" becomes "expect-expr !(X)" after the last step. It fails on replay,
    // which gives status 1 and the values that broke it.
    const auto again = replay("counterexample-1.hal");
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_NE(again.err.find("expect-expr !(planted-keeper.0.ok-out && planted-keeper.0.fault-out): false with "
                             "planted-keeper.0.ok-out=TRUE, planted-keeper.0.fault-out=TRUE"),
              std::string::npos)
        << again.err;
}

TEST_F(Explore, AConfigurationNameIsWrittenAsTheShellReadsItBack)
{
    const std::string script = keeper + "never planted-keeper.0.ok-out && planted-keeper.0.fault-out\nexplore\n";
    // Quotes, a backslash and a # come back as they are.
    dir.write("a \"b\" \\ #c.hal", script);
    auto r = run_file(dir / "a \"b\" \\ #c.hal");
    EXPECT_EQ(r.status, 1) << r.err;
    // The replay reaches the property only if the source line is read back as the very name the
    // file has.
    auto again = replay("counterexample-1.hal");
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_NE(again.err.find("expect-expr !(planted-keeper.0.ok-out"), std::string::npos) << again.err;

    // No line can name a file whose name holds a line break: the violation
    // is reported, and no script that would run the rest of the name.
    std::filesystem::remove(dir / "counterexample-1.hal");
    fresh();
    dir.write("x\nquit.hal", script);
    r = run_file(dir / "x\nquit.hal");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("violated after 5 periods (no counterexample written: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("holds a line break, which no word of a script can hold)"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "counterexample-1.hal"));
}

TEST_F(Explore, ExpressionChecksOfTheCounterexamples)
{
    const std::string setup = "load planted_keeper\nnewthread servo 1000000 nofp\naddf planted-keeper.0 servo\n";
    // No input is set, so ok-out stays FALSE and the wait runs out. The message has to show the
    // value of each pin in the expression.
    auto r = run(setup + "wait-expr 5 planted-keeper.0.ok-out && !planted-keeper.0.fault-out\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("wait-expr planted-keeper.0.ok-out && !planted-keeper.0.fault-out: still false after 5 "
                         "periods, with planted-keeper.0.ok-out=FALSE, planted-keeper.0.fault-out=TRUE"),
              std::string::npos)
        << r.err;
    fresh();
    // The same wait with both inputs on succeeds within 5 periods, and the comparison with TRUE
    // then passes too.
    r = run(setup + "setp planted-keeper.0.ok-in 1\nsetp planted-keeper.0.reset 1\n"
                    "wait-expr 5 planted-keeper.0.ok-out\nexpect-expr planted-keeper.0.ok-out == TRUE\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Explore, MaxStatesGivesAPartialResultAndThePathChoosesTheFile)
{
    // Three states are used up well before the five periods the fault needs, so the property can
    // be called neither held nor violated.
    dir.write("keeper.hal", keeper + "never planted-keeper.0.ok-out && planted-keeper.0.fault-out\n"
                                     "explore --max-states 3 mine.hal\n");
    const auto r = run_file(dir / "keeper.hal");
    EXPECT_NE(r.out.find("explore: partial result (--max-states 3)"), std::string::npos) << r.out;
    EXPECT_NE(summary(r.out).find("explore: 3 states,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": not decided (holds in the states explored)"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("1 passed"), std::string::npos) << r.err; // not counted as a check that held

    // Without the bound the fault is found, and its script goes to the name given on the explore
    // line instead of counterexample-1.hal.
    dir.write("keeper2.hal", keeper + "never planted-keeper.0.ok-out && planted-keeper.0.fault-out\n"
                                      "explore mine.hal\n");
    fresh();
    run_file(dir / "keeper2.hal");
    EXPECT_TRUE(std::filesystem::exists(dir / "mine.hal"));
}

TEST_F(Explore, LeavesTheHostWhereItFoundIt)
{
    dir.write("keeper.hal", keeper);
    std::ostringstream out, err;
    // One shell runs all three pieces, so the free inputs declared by the file still stand when
    // explore comes later.
    halsim::Shell shell(host, out, err);
    shell.run_file(dir / "keeper.hal");
    // Moves the host off its initial state, so that going back to the beginning would not pass for
    // restoring it.
    shell.run_text("sets reset 1\nstep\n", "t.hal");
    const halhost::Snapshot before(host);
    shell.run_text("never planted-keeper.0.ok-out && planted-keeper.0.fault-out\nexplore\n", "t.hal");
    // The snapshot is compared with the host as it is now, after a search that tried many periods
    // on it.
    EXPECT_TRUE(before.matches());
}

TEST_F(Explore, OperatorMessagesOfExploredPeriodsAreNotShown)
{
    // The search sets fault to 1 in some of its periods, yet no message may be counted afterwards.
    // The real step then gives exactly one, which shows that messages are back on and that the
    // popup still sees the edge.
    const auto r = run(R"(load faultpopup
net fault faultpopup.0.in
newthread servo 1000000 nofp
addf faultpopup.0 servo
free fault 0 1
explore
expect-messages 0
sets fault 1
step
expect-messages 1 "Spindle drive fault"
)");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Explore, ModuleWithHiddenStateIsRefusedByName)
{
    // An ordinary module runs first in the thread, so the refusal has to pick out the module at
    // fault and its function.
    const auto r = run(R"(load hidden_state
load planted_keeper
newthread servo 1000000 nofp
addf planted-keeper.0 servo
addf hidden-state.0 servo
explore
)");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("module 'hidden_state' keeps state outside HAL memory (its function 'hidden-state.0'"),
              std::string::npos)
        << r.err;
}

// Its input pin is no byte of its own: explore finds that out and follows
// the whole of HAL memory instead.
TEST_F(Explore, AModuleThatWritesElsewhereIsStillFollowed)
{
    // With no free input each state has one successor. Four states at depths 0 to 3 and four
    // transitions make a chain whose last step leads to a state already seen.
    const auto r = run("load stray_writer\nnewthread servo 1000000 nofp\naddf stray-writer.0 servo\nexplore\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(summary(r.out).starts_with("explore: 4 states, 4 transitions, depth 3,")) << r.out;
}

// The setup of an example, from all but its explore line, and more lines.
halsim::ExploreSetup setup_of(halhost::Host &host, const std::string &example, std::uint64_t max_states,
                              const std::string &more = "")
{
    // Runs everything but the explore line, so the shell collects inputs and properties without
    // searching, and explore_setup then takes them over. The text is run under the bare name of
    // the example, hence the full paths on its source lines.
    std::ifstream in(examples + example);
    std::string text;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("source "))
            text += "source " + examples + line.substr(7) + "\n";
        else if (line != "explore")
            text += line + "\n";
    std::ostringstream out, err;
    halsim::Shell shell(host, out, err);
    // The added lines come last, when the signals they name have been made.
    shell.run_text(text + more, example);
    auto setup = halsim::explore_setup(shell);
    setup.max_states = max_states;
    return setup;
}

// Worker processes share out every level, however small, starting with a
// table too small for most levels: the same states, numbers and
// counterexamples as one process.
TEST_F(Explore, WorkersFindWhatOneProcessFinds)
{
    // Broken in many states of a large level, which several workers find:
    // the counterexample is still the serial search's first.
    const std::string broken = "never c0-TLCPotDown && c1-TLCPotUp\nnever c0-ToolChanged && c1-ToolChanged\n";
    // Bounds of 700 and 1100 stop the 1297 states of toolchange-2 partway, and 1500 does so for
    // the 2810 of toolchange-withdraw-2. The cut has to fall on the same state whether one process
    // or four do the work.
    const struct {
        const char *example;
        std::uint64_t max_states;
        std::string more;
    } cases[] = {{"toolchange-withdraw.hal", 0, ""},     {"toolchange-2.hal", 0, ""},
                 {"toolchange-withdraw-2.hal", 0, ""},   {"toolchange-2.hal", 700, ""},
                 {"toolchange-2.hal", 0, broken},        {"toolchange-2.hal", 1100, broken},
                 // the bound reached within a level, with the graph
                 {"toolchange-withdraw-2.hal", 1500, ""}};
    for (const auto &c : cases) {
        fresh();
        auto setup = setup_of(host, c.example, c.max_states, c.more);
        setup.jobs = 1;
        // The serial result is the reference. Both searches use the same host, so the second
        // relies on the first having put it back.
        const auto one = halsim::Explorer(host, setup).run();
        setup.jobs = 4;
        // Even a level of one state goes to the workers, so the small levels test the sharing as
        // well.
        setup.parallel_from = 1;
        setup.least_table = 16; // levels that fill the table, found again in a larger one
        const auto four = halsim::Explorer(host, setup).run();
        EXPECT_EQ(four.states, one.states) << c.example;
        EXPECT_EQ(four.transitions, one.transitions) << c.example;
        EXPECT_EQ(four.depth, one.depth) << c.example;
        EXPECT_EQ(four.partial, one.partial) << c.example;
        EXPECT_EQ(four.periods, one.periods) << c.example;
        if (!c.more.empty()) {
            // Otherwise two searches that both miss the fault would agree.
            EXPECT_GE(one.violations.size(), 1u) << c.example;
        }
        // Has to stop the test on a difference, since the loop indexes both lists by the length of
        // one.
        ASSERT_EQ(four.violations.size(), one.violations.size()) << c.example;
        for (std::size_t i = 0; i < one.violations.size(); ++i) {
            // Equal paths mean that the same violation was chosen among several found at once, not
            // merely one of the same length.
            EXPECT_EQ(four.violations[i].path, one.violations[i].path) << c.example;
            EXPECT_EQ(four.violations[i].dead_ends, one.violations[i].dead_ends) << c.example;
        }
    }
}

// A never property found by a worker, and its path, as one process finds them.
TEST_F(Explore, WorkersFindThePlantedFaultOnTheShortestPath)
{
    host.load("planted_keeper");
    host.newthread("servo", 1000000, false);
    host.addf("planted-keeper.0", "servo");
    halsim::ExploreSetup setup;
    // Builds by hand what the free lines of keeper give, but on the pins themselves, as no signals
    // are linked here.
    for (const char *pin : {"planted-keeper.0.ok-in", "planted-keeper.0.reset"})
        setup.inputs.push_back({pin, halhost::value_ref(host, pin), {halhost::Value::bit(true), halhost::Value::bit(false)}, {}, false});
    // The property is parsed outside a shell, so the parser gets its own way from a name to a
    // value on this host.
    const auto resolve = [this](const std::string &name) { return halhost::value_ref(host, name); };
    setup.properties.push_back({halsim::Property::Kind::never,
                                halsim::Expr::parse("planted-keeper.0.ok-out && planted-keeper.0.fault-out", resolve)});
    setup.jobs = 3;
    setup.parallel_from = 1;
    const auto r = halsim::Explorer(host, setup).run();
    ASSERT_EQ(r.violations.size(), 1u);
    // The same five periods that the shell run of the planted fault reports.
    EXPECT_EQ(r.violations[0].path.size(), 5u);
}

// The checks of a module run in the workers as they do in one process:
// hidden state is refused by name, a stray write makes the search follow
// every byte.
TEST_F(Explore, WorkersCheckTheModulesAsOneProcessDoes)
{
    // No inputs and no properties: the search follows the one path the module takes, which is
    // enough for its checks. The host is read at the call, so the same lambda serves both modules.
    const auto shared_out = [this] {
        halsim::ExploreSetup setup;
        setup.jobs = 2;
        setup.parallel_from = 1;
        return halsim::Explorer(host, setup).run();
    };
    host.load("hidden_state");
    host.newthread("servo", 1000000, false);
    host.addf("hidden-state.0", "servo");
    try {
        shared_out();
        ADD_FAILURE() << "hidden state was not found";
    } catch (const halhost::Error &e) {
        EXPECT_NE(std::string(e.what()).find("module 'hidden_state' keeps state outside HAL memory"),
                  std::string::npos)
            << e.what();
    }

    // Takes away the refused module and its thread, so that servo can be made again and
    // hidden-state.0 no longer runs.
    fresh();
    host.load("stray_writer");
    host.newthread("servo", 1000000, false);
    host.addf("stray-writer.0", "servo");
    const auto r = shared_out();
    // The same counts as the run of this module through the shell.
    EXPECT_EQ(r.states, 4u);
    EXPECT_EQ(r.transitions, 4u);
}

// halsim expands no state of a level it shares out: a module's function
// that crashes ends a worker, and explore fails with the signal.
TEST_F(Explore, AFunctionThatCrashesInAWorkerFailsTheSearch)
{
    // The module traps once it has counted 5 periods with go set, so the search must go five
    // levels deep before the crash.
    host.load("crasher");
    host.newthread("servo", 1000000, false);
    host.addf("crasher.0", "servo");
    halsim::ExploreSetup setup;
    setup.inputs.push_back({"crasher.0.go", halhost::value_ref(host, "crasher.0.go"),
                            {halhost::Value::bit(false), halhost::Value::bit(true)}, {}, false});
    // The trap has to hit a worker: in the process of the test it would end the whole test
    // program. That is why the first level is shared out already.
    setup.jobs = 2;
    setup.parallel_from = 1;
    try {
        halsim::Explorer(host, setup).run();
        ADD_FAILURE() << "explore ran past the crash";
    } catch (const halhost::Error &e) {
        // Signal 4 is SIGILL, which the trap instruction raises.
        EXPECT_NE(std::string(e.what()).find("a worker process ended by signal 4"), std::string::npos) << e.what();
    }
}

struct Refusal {
    const char *name;
    // Runs behind a "load planted_keeper" line, so line numbers in the messages are one higher:
    // the first line here is reported as 2.
    const char *script;
    const char *message;
};

TEST_F(Explore, RefusesWhatItCannotFollow)
{
    // 25 inputs that every state reads: 2^25 combinations.
    std::string many_inputs = "load halt_keeper count=5\nnewthread a 1000000 nofp\n";
    // Five instances with five free pins each give 2^25 = 33554432 combinations, above the limit
    // of 1048576, which is 2^20.
    for (int i = 0; i < 5; ++i) {
        const std::string k = "halt-keeper." + std::to_string(i);
        many_inputs += "addf " + k + " a\n";
        for (const char *pin : {"ok-in", "reset", "fault-in0", "fault-in1", "fault-in2"})
            many_inputs += "free " + k + "." + pin + " 0 1\n";
    }
    many_inputs += "explore\n";
    // The last case keeps a pointer into many_inputs, so that string must not change or go away
    // while the table is in use.
    const Refusal cases[] = {
        {"two threads", "newthread a 1000000 nofp\nnewthread b 2000000 nofp\naddf planted-keeper.0 a\n"
                        "load halt_keeper\naddf halt-keeper.0 b\nexplore\n",
         "explore needs the functions in one thread; threads 'a', 'b' hold functions"},
        {"no thread", "explore\n", "no thread holds a function"},
        {"output pin", "free planted-keeper.0.ok-out 0 1\n", "an output pin is written by its component"},
        {"linked pin", "net r planted-keeper.0.reset\nfree planted-keeper.0.reset 0 1\n",
         "the pin is linked to signal 'r'; free the signal instead"},
        {"bad value", "free planted-keeper.0.reset 0 2\n", "'2' is not a bit value"},
        {"no name", "free nothing 0 1\n", "free 'nothing': no pin or signal of that name"},
        {"bad property", "never planted-keeper.0.ok-out &&\n", "should come"},
        // A misspelt name gets the near names, as everywhere in the shell.
        {"misspelt never", "never planted-keeper.0.ok-outt\n",
         ":2: never: 'planted-keeper.0.ok-outt' names no pin, parameter or signal in 'planted-keeper.0.ok-outt' (did "
         "you mean 'planted-keeper.0.ok-out'?)\n"},
        {"misspelt always-reachable", "net okay planted-keeper.0.ok-in\nalways-reachable !okey\n",
         "'okey' names no pin, parameter or signal in '!okey' (did you mean 'okay'?)\n"},
        {"misspelt expect-expr", "expect-expr planted-keeper.0.reset || planted_keeper.0.ok-in\n",
         "(did you mean 'planted-keeper.0.ok-in'?)\n"},
        {"bad option", "newthread a 1000000 nofp\naddf planted-keeper.0 a\nexplore --fast\n", ":4: explore: no option '--fast'"},
        {"too many combinations", many_inputs.c_str(),
         "the free inputs that count in the first state give more than 1048576 combinations a period: "
         "'halt-keeper.0.ok-in', 'halt-keeper.0.reset', "},
    };
    for (const auto &c : cases) {
        // Many cases make threads, links or modules of their own that would get in the way of the
        // next one.
        fresh();
        const auto r = run(std::string("load planted_keeper\n") + c.script);
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    }
}

TEST_F(Explore, FreeKeepsEachValueOnceAndALongListCanBeInterrupted)
{
    // One hundred thousand words that mean just two values, FALSE and 1. Kept once each, they give
    // two combinations; the length also gives the interrupt below something to break off.
    std::string many = "free planted-keeper.0.reset";
    for (int i = 0; i < 100000; ++i)
        many += i % 3 ? " 1" : " FALSE";
    const auto r = run("load planted_keeper\nnewthread a 1000000 nofp\naddf planted-keeper.0 a\n" + many +
                       "\nexplore\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("explore: 1 free inputs (at most 2 combinations"), std::string::npos) << r.out;

    host.load("planted_keeper");
    std::ostringstream out, err;
    halsim::Shell shell(host, out, err);
    // Records the interrupt as if SIGINT had come, without raising a signal that could end the
    // test.
    halsim::interrupt::note(SIGINT);
    const auto status = shell.run_line(many, "t.hal", 1);
    // Cleared before the checks, because a pending interrupt would also stop commands of later
    // tests.
    halsim::interrupt::clear();
    EXPECT_EQ(status, halsim::Shell::Status::failed);
    EXPECT_NE(err.str().find("t.hal:1: free: interrupted by SIGINT"), std::string::npos) << err.str();
}

TEST_F(Explore, AnInterruptEndsTheRunWithThePartialResult)
{
    host.load("planted_keeper");
    host.newthread("servo", 1000000, false);
    host.addf("planted-keeper.0", "servo");
    halsim::ExploreSetup setup;
    const auto reset = halhost::value_ref(host, "planted-keeper.0.reset");
    setup.inputs.push_back({"planted-keeper.0.reset", reset, {halhost::Value::bit(false), halhost::Value::bit(true)}, {}, false});
    // Says yes from the first time it is asked, so the search ends as early as it can.
    setup.interrupted = [] { return true; };
    const auto r = halsim::Explorer(host, setup).run();
    EXPECT_TRUE(r.partial);
    EXPECT_EQ(r.partial_why, "interrupted");
    // The start and one successor for each of the two values of reset: the state being expanded is
    // finished before the search stops.
    EXPECT_EQ(r.states, 3u) << "the first state's successors only";
}

} // namespace
