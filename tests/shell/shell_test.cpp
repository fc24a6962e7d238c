// The command language run in process: what each command does, how it
// refuses bad input, and how failures end a script.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "shell_fixture.h"
#include "temp_dir.h"

namespace {

// Two latches, the float component and the parameters, and a thread of each kind.
const std::string prelude = "load halt_keeper count=2\n"
                            "load test_fpcomp\n"
                            "load test_params\n"
                            "newthread fast 1000000\n"
                            "newthread slow 10000000 nofp\n";

struct ErrorCase {
    const char *name;
    std::string line;  // run after the prelude, on line 6
    std::string error; // the whole error line after "t.hal:6: "
};

TEST_F(ShellTest, EveryCommandRefusesBadInputWithOneClearLine)
{
    // The commands rely on what the prelude makes: two halt-keeper instances, test-fpcomp.0,
    // test-params, thread fast, and thread slow without floating point. No function is in a thread
    // and no signal exists, which several messages depend on, such as "holds 0 functions" for addf
    // and "is in no thread" for delf. The wait case expects two lines, because a warning about
    // functions in no thread comes before the error.
    const std::vector<ErrorCase> cases = {
        {"unknown command", "frobnicate 1", "unknown command 'frobnicate' (help lists the commands)"},
        {"too few words", "getp", "getp: wrong number of words (usage: getp NAME)"},
        {"too many words", "gets a b", "gets: wrong number of words (usage: gets SIGNAL)"},
        {"bad literal", "list pins", "list: unexpected word 'pins' (usage: list comp|pin|param|funct|sig|thread|module [PATTERN])"},
        {"unterminated quote", "echo \"abc", "unterminated quote in 'echo \"abc'"},
        {"load unknown parameter", "load faultpopup colour=red",
         "load faultpopup: unknown parameter 'colour' for module 'faultpopup'"},
        {"load twice", "load halt_keeper", "load halt_keeper: failed with code -17: halt_keeper is already loaded"},
        {"unload not loaded", "unload faultpopup", "unload: module 'faultpopup' is not loaded"},
        {"show bad kind", "show pins", "show: unexpected word 'pins' (usage: show | show comp|pin|param|funct|sig|thread|module [PATTERN])"},
        {"getp unknown", "getp halt-keeper.9.ok-in", "getp: no pin or parameter named 'halt-keeper.9.ok-in' (did you mean 'halt-keeper.0.ok-in' or "
         "'halt-keeper.1.ok-in'?)"},
        {"gets unknown", "gets estop", "gets: no signal named 'estop'"},
        {"setp unknown", "setp nosuch 1", "setp: no pin or parameter named 'nosuch'"},
        {"setp bad bit", "setp halt-keeper.0.ok-in 2",
         "setp: '2' is not a bit value (1, 0, TRUE, FALSE, true or false)"},
        {"setp bad float", "setp test-fpcomp.0.in 1,5",
         "setp: '1,5' is not a float value (a decimal number, nan, inf or -inf)"},
        {"setp output pin", "setp halt-keeper.0.ok-out 1",
         "setp: pin 'halt-keeper.0.ok-out' is an output; only input pins can be set"},
        {"setp read-only parameter", "setp test-params.fixed 3", "setp: parameter 'test-params.fixed' is read-only"},
        {"net unknown pin", "net s halt-keeper.0.ok-in nosuch", "net: no pin named 'nosuch'"},
        {"net type mismatch", "net s halt-keeper.0.ok-in test-fpcomp.0.in",
         "net: pin 'test-fpcomp.0.in' is float, signal 's' is bit"},
        {"net second writer", "net s halt-keeper.0.ok-out halt-keeper.1.ok-out",
         "net: signal 's' would have a second output pin 'halt-keeper.1.ok-out' (it has 'halt-keeper.0.ok-out')"},
        {"net without pins", "net s", "net: wrong number of words (usage: net SIGNAL PIN...)"},
        {"unlinkp unlinked", "unlinkp halt-keeper.0.ok-in", "unlinkp: pin 'halt-keeper.0.ok-in' is not linked to a signal"},
        {"sets unknown", "sets s 1", "sets: no signal named 's'"},
        {"newthread zero period", "newthread t 0",
         "newthread: PERIOD_NS '0' is not a whole number from 1 to 10000000000"},
        {"newthread bad period", "newthread t 1ms",
         "newthread: PERIOD_NS '1ms' is not a whole number from 1 to 10000000000"},
        {"newthread period past 10 s", "newthread t 9223372036854775807",
         "newthread: PERIOD_NS '9223372036854775807' is not a whole number from 1 to 10000000000"},
        {"newthread bad fp word", "newthread t 1000 float",
         "newthread: unexpected word 'float' (usage: newthread NAME PERIOD_NS [fp|nofp])"},
        {"newthread twice", "newthread fast 1000", "newthread: thread 'fast' already exists"},
        {"addf unknown function", "addf nosuch fast", "addf: no function named 'nosuch'"},
        {"addf unknown thread", "addf halt-keeper.0 medium", "addf: no thread named 'medium'"},
        {"addf fp function on nofp thread", "addf test-fpcomp.0 slow",
         "addf: function 'test-fpcomp.0' uses floating point and thread 'slow' is nofp"},
        {"addf bad position", "addf halt-keeper.0 fast 3",
         "addf: position 3 is outside thread 'fast', which holds 0 functions: give 1 to 1 or -1 to -1"},
        {"delf in no thread", "delf halt-keeper.0", "delf: function 'halt-keeper.0' is in no thread"},
        {"step unknown thread", "step medium", "step: no thread named 'medium'"},
        {"step negative", "step -1", "step: N '-1' is not a whole number from 0 to 9223372036854775807"},
        {"expect unknown name", "expect nosuch 1", "expect: no pin, parameter or signal named 'nosuch'"},
        {"expect bad value", "expect halt-keeper.0.ok-out maybe",
         "expect: 'maybe' is not a bit value (1, 0, TRUE, FALSE, true or false)"},
        {"expect tolerance on a bit", "expect halt-keeper.0.ok-out 0 0.5",
         "expect: a tolerance applies to float values only; 'halt-keeper.0.ok-out' is bit"},
        {"expect negative tolerance", "expect test-fpcomp.0.out 0 -1", "expect: TOLERANCE '-1' is not 0 or more"},
        {"expect-messages bad count", "expect-messages some",
         "expect-messages: N 'some' is not a whole number from 0 to 2147483647"},
        {"inject unknown operation", "inject hal_frob 1",
         "inject: no host operation 'hal_frob' (hal_init, hal_malloc, hal_pin_new, hal_param_new, hal_export_funct)"},
        {"inject call zero", "inject hal_init 0",
         "inject: N '0' is not a whole number from 1 to 9223372036854775807"},
        {"msglevel out of range", "msglevel 6", "msglevel: N '6' is not a whole number from 0 to 5"},
        {"wait not reached", "wait halt-keeper.0.ok-out TRUE 3",
         "warning: wait: functions in no thread never run: halt-keeper.0, halt-keeper.1, test-fpcomp.0 (addf FUNCT "
         "THREAD)\nt.hal:6: wait halt-keeper.0.ok-out: still FALSE after 3 periods, want TRUE"},
        {"wait unknown name", "wait nosuch 1", "wait: no pin, parameter or signal named 'nosuch'"},
        {"record bad file kind", "record out.txt halt-keeper.*", "record: FILE 'out.txt' does not end in .vcd or .svg"},
        {"record nothing matches", "record out.vcd estop*", "record: no pin or signal matches 'estop*'"},
        {"record stop without recording", "record stop", "record: no recording to stop"},
        {"source missing file", "source nosuch.hal", "cannot read script 'nosuch.hal': No such file or directory"},
        {"sleep negative", "sleep -1", "sleep: SECONDS '-1' is not a number of seconds from 0 to 1000000"},
        {"help unknown", "help frob", "help: no command named 'frob'"},
        {"quit takes no words", "quit now", "quit: wrong number of words (usage: quit)"},
    };
    for (const auto &c : cases) {
        // Every case gets a host of its own, so that a name made by one command cannot change the
        // message of the next.
        host.reset();
        host.set_module_path({HALSIM_MODULE_DIR, TEST_PLUGIN_DIR});
        auto r = run(prelude + c.line + "\n" + "echo not reached\n");
        // The whole error output is compared, so a second complaint would fail the case. The
        // closing summary does not disturb this: a refused expect counts as a failed command and
        // not as a failed expect, so the summary reads "0 passed, 0 failed" and split_summary
        // takes it off.
        EXPECT_EQ(r.err, "t.hal:6: " + c.error + "\n") << c.name;
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.out.find("not reached"), std::string::npos) << c.name;
    }
}

TEST_F(ShellTest, UnknownNamesGetNearSpellings)
{
    host.set_module_path({TEST_PLUGIN_DIR}); // two modules: a list that stays put
    const std::string path = " on the module path (" TEST_PLUGIN_DIR ")";
    // A suggestion appears only when a known name is near: "stpe" leads to "step", while "zzzz"
    // gets the plain message. For modules, the list of those found follows in both cases.
    const std::vector<ErrorCase> cases = {
        {"module", "load test_param", "load test_param: no plug-in 'test_param.so'" + path +
                                          " (did you mean 'test_params'?); modules found: test_fpcomp, test_params"},
        {"module far off", "modinfo nosuch", "modinfo: no plug-in 'nosuch.so'" + path +
                                                 "; modules found: test_fpcomp, test_params"},
        {"loaded module", "unload test_fpcom", "unload: module 'test_fpcom' is not loaded (did you mean 'test_fpcomp'?)"},
        {"command", "stpe", "unknown command 'stpe' (did you mean 'step'?)"},
        {"help", "help expekt", "help: no command named 'expekt' (did you mean 'expect'?)"},
        {"signal", "gets sped", "gets: no signal named 'sped' (did you mean 'speed'?)"},
        {"pin, '_' for '-'", "setp test-fpcomp.0.i_n 1",
         "setp: no pin or parameter named 'test-fpcomp.0.i_n' (did you mean 'test-fpcomp.0.in'?)"},
        {"thread", "addf test-fpcomp.0 servp", "addf: no thread named 'servp' (did you mean 'servo'?)"},
        {"nothing near", "getp zzzz", "getp: no pin or parameter named 'zzzz'"},
    };
    for (const auto &c : cases) {
        host.reset();
        host.set_module_path({TEST_PLUGIN_DIR});
        auto r = run("load test_fpcomp\nnewthread servo 1000000\nnet speed test-fpcomp.0.out\n" + c.line + "\n");
        EXPECT_EQ(r.err, "t.hal:4: " + c.error + "\n") << c.name;
    }
}

TEST_F(ShellTest, ListModuleListsThePluginsOnThePath)
{
    host.set_module_path({TEST_PLUGIN_DIR});
    auto r = run("list module\nlist module *params\n");
    // The first command lists both plug-ins, and the second adds test_params once more because
    // only that name matches the pattern.
    EXPECT_EQ(r.out, "test_fpcomp\ntest_params\ntest_params\n");
    EXPECT_EQ(r.err, "");

    // Of two files of one name, the first directory's is the one load takes.
    TempDir first;
    std::filesystem::copy_file(TEST_PLUGIN_DIR "/test_params.so", first / "test_params.so");
    // test_params.so now lies in both directories, with the copy's directory first on the path.
    host.set_module_path({first.path.string(), TEST_PLUGIN_DIR});
    auto shown = run("load test_params\nshow module test_*\n");
    std::string dir = first.path.string();
    // The module has one row in spite of its two files, and the Directory column shows the first
    // directory. test_fpcomp exists only in the second and is not loaded.
    EXPECT_EQ(shown.out, "Modules:\n"
                         "Name         Loaded  Directory\n"
                         "test_fpcomp  no      " TEST_PLUGIN_DIR "\n"
                         "test_params  yes     " + dir + "\n");
}

TEST_F(ShellTest, APatternThatMatchesNothingSaysSoWithoutFailing)
{
    // The first line gives no pattern, so an empty list is not worth a remark. On the later lines
    // a pattern was given, and even "*" counts as matching nothing while no signal exists.
    auto r = run("list comp\n"
                 "load halt_keeper\n"
                 "list pin nosuch*\n"
                 "list sig *\n"
                 "show funct x?\n"
                 "list module zz*\n"
                 "echo on\n");
    // show still prints its heading above an empty table, while list prints nothing. The remarks
    // go to the error output, so a reader of the lists never sees them.
    EXPECT_EQ(r.out, "Functions:\nOwner  FP  Thread  Name\non\n");
    EXPECT_EQ(r.err, "t.hal:3: no pin matches 'nosuch*'\n"
                     "t.hal:4: no signal matches '*'\n"
                     "t.hal:5: no function matches 'x?'\n"
                     "t.hal:6: no module matches 'zz*'\n");
    // The remarks look like errors, with file and line, but they do not count as failed commands.
    EXPECT_EQ(r.status, 0);
}

TEST_F(ShellTest, FailedLoadShowsTheModulesMessageFirstAndLoadsNothing)
{
    auto r = run("load faultpopup count=1 names=a\n");
    // The module's own message comes first and has no script position; the line from load then
    // adds the position and the code.
    EXPECT_EQ(r.err, "count= and names= are mutually exclusive\nt.hal:1: load faultpopup: failed with code -22: invalid module parameters or instance names\n");
    // A module that refuses its parameters must not stay behind half loaded.
    EXPECT_TRUE(host.modules().empty());
}

TEST_F(ShellTest, LoadedTwiceLeavesTheFirstAlone)
{
    // The second load gives no instance names, so nothing clashes with spindle; it is refused
    // because the module itself is already loaded.
    auto r = run("load faultpopup names=spindle\n"
                 "load faultpopup\n");
    EXPECT_EQ(r.err, "t.hal:2: load faultpopup: failed with code -17: faultpopup is already loaded\n");
}

TEST_F(ShellTest, ArenaExhaustionFailsTheLoadWithCode12)
{
    // Makes the host again with only 128 bytes of HAL memory, too few for the pins of one
    // halt_keeper. The module path is set after the reset.
    host.reset(128);
    host.set_module_path({HALSIM_MODULE_DIR});
    auto r = run("load halt_keeper\n");
    // The allocator explains what did not fit, and load then reports the code the module returned.
    // Only the beginning is compared, so text may follow on the load line.
    EXPECT_TRUE(r.err.starts_with("HAL memory is too small (128 bytes, 128 in use): no room for 8 more bytes for "
                                  "'halt-keeper.0.fault-in1'; give more with --shmem\n"
                                  "t.hal:1: load halt_keeper: failed with code -12: out of HAL memory (--shmem)"))
        << r.err;
    EXPECT_EQ(r.status, 2);
}

TEST_F(ShellTest, InjectedFailureFailsOneLoadOnly)
{
    // The third hal_pin_new call is made to fail with -5, so the first load breaks off after two
    // pins. The same command right after it succeeds, which shows that the injection is used up
    // and that the failed load left nothing in the way. Keep-going is on so that the script
    // reaches the second load.
    auto r = run("inject hal_pin_new 3 -5\n"
                 "load halt_keeper\n"
                 "load halt_keeper\n"
                 "list comp\n",
                 true);
    EXPECT_EQ(r.err, "t.hal:2: load halt_keeper: failed with code -5: Input/output error\n");
    EXPECT_EQ(r.out, "halt_keeper\n");
}

TEST_F(ShellTest, InjectClearRemovesInjections)
{
    // Without the clear, the first hal_init call, made by the load, would fail.
    auto r = run("inject hal_init 1\n"
                 "inject clear\n"
                 "load halt_keeper\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ShellTest, AScriptStopsAtTheFirstFailedCommandUnlessKeepGoing)
{
    // The failing command stands between two echoes, so the output alone tells whether the script
    // went on.
    const std::string script = "echo one\n"
                               "getp nosuch\n"
                               "echo two\n";
    auto stopped = run(script);
    EXPECT_EQ(stopped.out, "one\n");
    EXPECT_EQ(stopped.status, 2);

    auto kept = run(script, true);
    EXPECT_EQ(kept.out, "one\ntwo\n");
    EXPECT_EQ(kept.err, "t.hal:2: getp: no pin or parameter named 'nosuch'\n");
    // Going on does not hide the failure: the status is 2 in both runs.
    EXPECT_EQ(kept.status, 2);
}

TEST_F(ShellTest, ExpectFailuresGoOnAndGiveStatus1)
{
    auto r = run("load halt_keeper\n"
                 "expect halt-keeper.0.ok-out TRUE\n"
                 "expect halt-keeper.0.fault-out 0\n"
                 "echo after\n"
                 "expect halt-keeper.0.ok-out false\n");
    EXPECT_EQ(r.out, "after\n");
    // The summary stays in the error output here, because split_summary removes only one that
    // begins with "0 passed, 0 failed, ".
    EXPECT_EQ(r.err, "t.hal:2: expect halt-keeper.0.ok-out: got FALSE, want TRUE\n"
                     "halsim: 2 passed, 1 failed\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(ShellTest, ACommandFailureOutweighsExpectFailures)
{
    // Keep-going is on, though the failed expect would not need it; the failing getp is the last
    // line, and the summary then counts both kinds of failure.
    auto r = run("load halt_keeper\n"
                 "expect halt-keeper.0.ok-out TRUE\n"
                 "getp nosuch\n",
                 true);
    // One failed expect alone would give 1; the failed command raises it to 2.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.ends_with("halsim: 0 passed, 1 failed, 1 command failed\n")) << r.err;
}

TEST_F(ShellTest, NoSummaryWithoutExpects)
{
    auto r = run("echo hi\n");
    // This also catches a needless "halsim: 0 passed, 0 failed": split_summary looks for a comma
    // after "0 failed" and would leave that line in place.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(ShellTest, ExpectComparesFloatsExactlyOrWithinTolerance)
{
    auto r = run("load test_fpcomp\n"
                 "setp test-fpcomp.0.in 0.1\n"
                 "expect test-fpcomp.0.in 0.1\n"
                 "expect test-fpcomp.0.in 0.1000001\n"
                 "expect test-fpcomp.0.in 0.1000001 1e-6\n"
                 "expect test-fpcomp.0.in 0.2 0.05\n"
                 "setp test-fpcomp.0.in nan\n"
                 "expect test-fpcomp.0.in nan\n"
                 "setp test-fpcomp.0.in -inf\n"
                 "expect test-fpcomp.0.in -inf\n"
                 "expect test-fpcomp.0.in nan\n");
    EXPECT_EQ(r.err, "t.hal:4: expect test-fpcomp.0.in: got 0.1, want 0.1000001\n"
                     "t.hal:6: expect test-fpcomp.0.in: got 0.1, want 0.2\n"
                     "t.hal:11: expect test-fpcomp.0.in: got -inf, want nan\n"
                     "halsim: 4 passed, 3 failed\n");
}

TEST_F(ShellTest, ValuesAreWrittenInTheirShortestForm)
{
    // The output is twice the input, so 25.00000037252903 must come back as 50.00000074505806 with
    // no digit lost or added. Whole floats are written without a decimal point, as 80 shows, and
    // 1e-7 appears with a two-digit exponent.
    auto r = run("load test_fpcomp\n"
                 "load test_params\n"
                 "setp test-fpcomp.0.in 25.00000037252903\n"
                 "newthread t 1000\n"
                 "addf test-fpcomp.0 t\n"
                 "step\n"
                 "getp test-fpcomp.0.out\n"
                 "getp test-fpcomp.0.count\n"
                 "setp test-fpcomp.0.in 1e-7\n"
                 "getp test-fpcomp.0.in\n"
                 "getp test-params.fixed\n"
                 "setp test-params.gain 80\n"
                 "getp test-params.gain\n");
    EXPECT_EQ(r.out, "50.00000074505806\n1\n1e-07\n1.5\n80\n");
}

TEST_F(ShellTest, NetSemantics)
{
    // The first latch is set before the net command by raising ok-in and reset and running one
    // period, so that its output is TRUE when the signal takes a value from it. The order of the
    // lines matters from here on, because every getp and gets reads the state the lines before it
    // left.
    auto r = run(
        // A new signal takes its output pin's value, wherever the pin is listed.
        "load halt_keeper count=2\n"
        "newthread t 1000000 nofp\n"
        "addf halt-keeper.0 t\n"
        "addf halt-keeper.1 t\n"
        "setp halt-keeper.0.ok-in 1\n"
        "setp halt-keeper.0.reset 1\n"
        "step\n"
        "net run halt-keeper.1.ok-in halt-keeper.0.ok-out\n"
        "gets run\n"
        "getp halt-keeper.1.ok-in\n"
        // Without an output pin it takes the first pin's value.
        "setp halt-keeper.1.fault-in0 1\n"
        "net fault halt-keeper.1.fault-in0 halt-keeper.1.fault-in1\n"
        "getp halt-keeper.1.fault-in1\n"
        // Linked pins read the signal; unlinking keeps its last value.
        "sets fault 0\n"
        "getp halt-keeper.1.fault-in0\n"
        "sets fault 1\n"
        "unlinkp halt-keeper.1.fault-in0\n"
        "sets fault 0\n"
        "getp halt-keeper.1.fault-in0\n"
        "getp halt-keeper.1.fault-in1\n"
        // Pins can be added to an existing signal.
        "net fault halt-keeper.1.fault-in2\n"
        "list sig\n");
    EXPECT_EQ(r.err, "");
    // In order: signal run and the pin linked to it; fault-in1, which took the value of fault-in0;
    // fault-in0 after the signal went to 0; then, after unlinking, fault-in0 still TRUE while
    // fault-in1 follows the signal to FALSE. The last two words are the sorted signal names.
    EXPECT_EQ(r.out, "TRUE\nTRUE\nTRUE\nFALSE\nTRUE\nFALSE\nfault\nrun\n");
}

TEST_F(ShellTest, RefusedNetChangesNothing)
{
    auto r = run("load halt_keeper count=2\n"
                 "load test_fpcomp\n"
                 "net run halt-keeper.0.ok-out halt-keeper.1.ok-in\n"
                 "net run halt-keeper.1.fault-in0 halt-keeper.1.ok-out\n"
                 "net run halt-keeper.0.reset test-fpcomp.0.in\n"
                 "net other halt-keeper.0.fault-in0 halt-keeper.1.ok-in\n"
                 "sets run 1\n",
                 true);
    EXPECT_EQ(r.status, 2);
    // The last message also shows that run still has its first output pin after the refusals,
    // which is why sets may not write it.
    EXPECT_EQ(r.err, "t.hal:4: net: signal 'run' would have a second output pin 'halt-keeper.1.ok-out' (it has 'halt-keeper.0.ok-out')\n"
                     "t.hal:5: net: pin 'test-fpcomp.0.in' is float, signal 'run' is bit\n"
                     "t.hal:6: net: pin 'halt-keeper.1.ok-in' is already linked to signal 'run'\n"
                     "t.hal:7: sets: signal 'run' is driven by output pin 'halt-keeper.0.ok-out'\n");
}

TEST_F(ShellTest, RefusedNetLeavesPinsUnlinked)
{
    // Uses a shell of its own instead of run, so that the host can be examined after the commands
    // and before the shell is finished.
    std::ostringstream out, err;
    halsim::Shell shell(host, out, err);
    shell.set_keep_going(true);
    shell.run_text("load halt_keeper count=2\n"
                   "load test_fpcomp\n"
                   "net run halt-keeper.0.ok-out halt-keeper.1.ok-in\n"
                   "net run halt-keeper.1.fault-in0 halt-keeper.1.ok-out\n"
                   "net run halt-keeper.0.reset test-fpcomp.0.in\n"
                   "net fresh halt-keeper.0.fault-in0 test-fpcomp.0.in\n",
                   "t.hal");
    // The refused commands list a usable pin first, such as halt-keeper.1.fault-in0 or
    // halt-keeper.0.reset. Those must be unlinked too, which holds only if a net command checks
    // its whole list before it links anything.
    for (auto &p : host.pins()) {
        if (p.name != "halt-keeper.0.ok-out" && p.name != "halt-keeper.1.ok-in") {
            EXPECT_EQ(p.signal, "") << p.name;
        }
    }
    // The signal "fresh" would have been new, so its refused net must not leave an empty signal
    // behind. The check is an ASSERT because the next line indexes the result.
    ASSERT_EQ(host.list(halhost::Kind::Signal), std::vector<std::string>{"run"});
    EXPECT_EQ(host.signals("run")[0].pins.size(), 2u);
}

TEST_F(ShellTest, SetpRefusesALinkedPin)
{
    // A linked pin reads its signal, so a value set on the pin itself would have no effect; the
    // message names both ways out.
    auto r = run("load halt_keeper\n"
                 "net ok halt-keeper.0.ok-in\n"
                 "setp halt-keeper.0.ok-in 1\n");
    EXPECT_EQ(r.err, "t.hal:3: setp: pin 'halt-keeper.0.ok-in' is linked to signal 'ok'; set the signal or unlink the pin\n");
}

TEST_F(ShellTest, ThreadsCallFunctionsInOrder)
{
    // The second latch reads the first one's output: in order it follows
    // within the same period, reversed it lags one period.
    const std::string wiring = "load halt_keeper count=2\n"
                               "newthread t 1000000\n"
                               "net chain halt-keeper.0.ok-out halt-keeper.1.ok-in\n"
                               "setp halt-keeper.0.ok-in 1\n"
                               "setp halt-keeper.0.reset 1\n"
                               "setp halt-keeper.1.reset 1\n";
    // The two addf lines append, so halt-keeper.0 runs first and its new output reaches the second
    // latch in the same period.
    auto in_order = run(wiring + "addf halt-keeper.0 t\naddf halt-keeper.1 t\nstep\ngetp halt-keeper.1.ok-out\n");
    EXPECT_EQ(in_order.out, "TRUE\n");
    // The second script makes the same modules, thread and signal, so it starts from an empty
    // host.
    host.reset();
    host.set_module_path({HALSIM_MODULE_DIR});
    // Position 1 puts halt-keeper.1 in front of the function already there. It runs while chain is
    // still FALSE, and one step is not enough for it to see the change.
    auto reversed = run(wiring + "addf halt-keeper.0 t\naddf halt-keeper.1 t 1\nstep\ngetp halt-keeper.1.ok-out\n");
    EXPECT_EQ(reversed.out, "FALSE\n");
}

TEST_F(ShellTest, AFunctionIsInOneThreadAtMostAndDelfFreesIt)
{
    auto r = run("load test_fpcomp\n"
                 "newthread a 1000\n"
                 "newthread b 1000\n"
                 "addf test-fpcomp.0 a\n"
                 "addf test-fpcomp.0 b\n"
                 "delf test-fpcomp.0 b\n"
                 "delf test-fpcomp.0 a\n"
                 "addf test-fpcomp.0 b\n"
                 "step 3 a\n"
                 "step 2 b\n"
                 "getp test-fpcomp.0.count\n",
                 true);
    EXPECT_EQ(r.err, "t.hal:5: addf: function 'test-fpcomp.0' is already in thread 'a'\n"
                     "t.hal:6: delf: function 'test-fpcomp.0' is in thread 'a', not 'b'\n");
    EXPECT_EQ(r.out, "2\n");
}

TEST_F(ShellTest, FpFunctionRunsOnAnFpThread)
{
    // The word fp is written out here, where most scripts leave it to the default. Four periods
    // bring the counter to 4, and the output is twice 1.5.
    auto r = run("load test_fpcomp\n"
                 "newthread t 1000 fp\n"
                 "addf test-fpcomp.0 t\n"
                 "setp test-fpcomp.0.in 1.5\n"
                 "step 4\n"
                 "expect test-fpcomp.0.out 3\n"
                 "expect test-fpcomp.0.count 4\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ShellTest, MessagesAreShownAndCounted)
{
    auto r = run("load faultpopup\n"
                 "newthread t 1000000\n"
                 "addf faultpopup.0 t\n"
                 "setp faultpopup.0.in 1\n"
                 "step 5\n"
                 "expect-messages 1 \"Spindle drive fault\"\n"
                 "expect-messages 0\n"
                 "setp faultpopup.0.in 0\n"
                 "step\n"
                 "setp faultpopup.0.in 1\n"
                 "step\n"
                 "expect-messages 2\n"
                 "msglevel 0\n"
                 "msglevel\n"
                 "setp faultpopup.0.in 0\n"
                 "step\n"
                 "setp faultpopup.0.in 1\n"
                 "step\n"
                 "expect-messages 0\n");
    EXPECT_EQ(r.out, "0\n");
    // Two messages are shown, although the input rose three times; the one raised at level 0 is
    // missing.
    EXPECT_EQ(r.err, "Spindle drive fault\n"
                     "Spindle drive fault\n"
                     "t.hal:12: expect-messages: got 1 message \"Spindle drive fault\", want 2\n"
                     "halsim: 3 passed, 1 failed\n");
}

TEST_F(ShellTest, ExpectMessagesChecksTheText)
{
    // A message a module gives while its load fails counts too. The first check uses it up, so the
    // second finds none and passes, whatever text it names. Keep-going carries the script past the
    // failed load.
    auto r = run("load faultpopup count=1 names=a\n"
                 "expect-messages 1 \"count= and names= are mutually exclusive\"\n"
                 "expect-messages 0 \"anything\"\n",
                 true);
    EXPECT_TRUE(r.err.ends_with("halsim: 2 passed, 0 failed, 1 command failed\n")) << r.err;

    // The number is right this time and the text is wrong, which has to fail, with both texts in
    // the message.
    auto wrong = run("load faultpopup count=1 names=a\n"
                     "expect-messages 1 \"Spindle drive fault\"\n",
                     true);
    EXPECT_NE(wrong.err.find("t.hal:2: expect-messages: got 1 message \"count= and names= are mutually exclusive\", "
                             "want 1 \"Spindle drive fault\"\n"),
              std::string::npos)
        << wrong.err;
}

TEST_F(ShellTest, WaitRunsPeriodsUntilTheValueHolds)
{
    // From 0 the counter takes 7 periods to reach 7, which -v prints. Three more reach 10. With a
    // limit of 0 the value is tested before any period runs, so a condition that already holds
    // takes 0 periods.
    auto r = run("load test_fpcomp\n"
                 "newthread t 1000000\n"
                 "addf test-fpcomp.0 t\n"
                 "wait -v test-fpcomp.0.count 7\n"
                 "wait test-fpcomp.0.count 10\n"
                 "wait -v test-fpcomp.0.count 10 0\n"
                 "getp test-fpcomp.0.count\n"
                 "wait test-fpcomp.0.count 5 20\n");
    EXPECT_EQ(r.out, "7\n0\n10\n");
    // The last wait starts at 10, already past 5, and gives up after its 20 periods with the
    // counter at 30.
    EXPECT_EQ(r.err, "t.hal:8: wait test-fpcomp.0.count: still 30 after 20 periods, want 5\n");
}

TEST_F(ShellTest, WaitTakesAComparison)
{
    // The counter rises by one a period; each line waits from where the last left it.
    struct Case {
        // The command, what it prints, and its error without the position; an empty err means that
        // the command succeeds.
        std::string line, out, err;
    };
    // The counter goes 0, 5, 6, stays at 6 for two lines, then 7, 9 and 13, so inserting or moving
    // a line changes the numbers after it. A wait that fails still uses up its periods: "< 3 4"
    // runs four of them, from 9 to 13. On a bit, != is allowed but < is not.
    const std::vector<Case> cases = {
        {"wait -v test-fpcomp.0.count >= 5", "5\n", ""},
        {"wait -v test-fpcomp.0.count > 5", "1\n", ""},
        {"wait -v test-fpcomp.0.count < 100", "0\n", ""},
        {"wait -v test-fpcomp.0.count <= 6", "0\n", ""},
        {"wait -v test-fpcomp.0.count != 6", "1\n", ""},
        {"wait -v test-fpcomp.0.count == 9", "2\n", ""},
        {"wait test-fpcomp.0.count < 3 4", "", "wait test-fpcomp.0.count: still 13 after 4 periods, want < 3"},
        // Floats compare as numbers: the output is twice the unset input, 0.
        {"wait -v test-fpcomp.0.out <= 0.5", "0\n", ""},
        {"wait test-fpcomp.0.out > 0 2", "", "wait test-fpcomp.0.out: still 0 after 2 periods, want > 0"},
        {"wait halt-keeper.0.ok-out < 1", "",
         "wait: comparison < applies to s32 and float values only; 'halt-keeper.0.ok-out' is bit"},
        {"wait -v halt-keeper.0.ok-out != 1", "0\n", ""},
        {"wait test-fpcomp.0.count >= 1.5", "", "wait: '1.5' is not a s32 value (a decimal integer from -2147483648 to 2147483647)"},
    };
    // Both functions are put in the thread, because wait warns about functions in no thread and
    // the error output is compared as a whole.
    std::string script = "load test_fpcomp\nload halt_keeper\nnewthread t 1000000\naddf test-fpcomp.0 t\naddf halt-keeper.0 t\n";
    std::string out, err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        script += cases[i].line + "\n";
        out += cases[i].out;
        if (!cases[i].err.empty())
            err += "t.hal:" + std::to_string(i + 6) + ": " + cases[i].err + "\n";
    }
    auto r = run(script, true);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
}

// A stream that gives its text, then fails with EIO as a failing disk would.
FILE *failing_after(const std::string &text)
{
    // Lives on the heap, since the stream is still read after this function returns; the close
    // callback frees it.
    struct State {
        std::string text;
        std::size_t at = 0;
    };
    cookie_io_functions_t io{};
    io.read = [](void *c, char *buf, std::size_t size) -> ssize_t {
        auto &s = *static_cast<State *>(c);
        if (s.at == s.text.size()) {
            // Returning 0 here would mean a normal end of file. The -1 with errno set makes it a
            // read error, after all of the text has been handed out.
            errno = EIO;
            return -1;
        }
        // The caller's buffer may be smaller than what is left, so the position is kept and the
        // next call goes on from there.
        std::size_t n = std::min(size, s.text.size() - s.at);
        s.text.copy(buf, n, s.at);
        s.at += n;
        return static_cast<ssize_t>(n);
    };
    // Called by fclose, so a caller that closes the stream has nothing else to free.
    io.close = [](void *c) {
        delete static_cast<State *>(c);
        return 0;
    };
    // fopencookie is a GNU extension of the C library. The lambdas capture nothing, which lets
    // them convert to the plain function pointers it takes; their state comes in through the
    // cookie.
    return fopencookie(new State{text}, "r", io);
}

TEST_F(ShellTest, AReadErrorInTheMiddleOfAScriptIsAFailedCommand)
{
    std::ostringstream out, err;
    halsim::Shell shell(host, out, err);
    FILE *f = failing_after("echo one\necho two\n");
    // run_cfile leaves the stream open, so the test closes it.
    auto status = shell.run_cfile(f, "disk.hal");
    std::fclose(f);
    shell.finish();
    EXPECT_EQ(status, halsim::Shell::Status::failed);
    // Both lines arrived whole before the error, so both have run; the failure does not undo or
    // hold back what was read.
    EXPECT_EQ(out.str(), "one\ntwo\n");
    EXPECT_EQ(err.str(), "halsim: cannot read script 'disk.hal' after line 2: Input/output error\n"
                         "halsim: 0 passed, 0 failed, 1 command failed\n");
    EXPECT_EQ(shell.exit_status(), 2);
}

TEST_F(ShellTest, ALineWithANulByteIsRefused)
{
    // The length is given because a string made from the literal alone would end at the NUL: 16
    // characters, the NUL, ".so" with its newline, and the 10 of the second line make 31.
    auto r = run(std::string("load halt_keeper\0.so\nlist comp\n", 31), true);
    EXPECT_EQ(r.err, "t.hal:1: line holds a NUL byte\n");
    // If the line had been cut at the NUL, halt_keeper would have been loaded and list comp, which
    // still runs, would print it.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
}

TEST_F(ShellTest, UnloadAndLoadAgainStartsFromTheLoadState)
{
    // The sole output is the counter after the second load, 0 and not 3. "list funct" prints
    // nothing because the function left with its module, and "list comp" prints nothing after
    // "unload all".
    auto r = run("load test_fpcomp\n"
                 "newthread t 1000\n"
                 "addf test-fpcomp.0 t\n"
                 "step 3\n"
                 "unload test_fpcomp\n"
                 "list funct\n"
                 "load test_fpcomp\n"
                 "getp test-fpcomp.0.count\n"
                 "load halt_keeper\n"
                 "unload all\n"
                 "list comp\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "0\n");
}

TEST_F(ShellTest, ListsAreSortedAndEmptyWithoutModules)
{
    auto empty = run("list comp\nlist pin\nlist param\nlist funct\nlist sig\nlist thread\n");
    EXPECT_EQ(empty.out, "");
    // Instances and threads are made in reverse order, b before a and z before y, so the sorted
    // output cannot come from the order of creation. The pattern "?" matches names of exactly one
    // character.
    auto r = run("load halt_keeper names=b,a\n"
                 "load test_params\n"
                 "newthread z 1000\n"
                 "newthread y 1000\n"
                 "list comp\n"
                 "list pin *.ok-*\n"
                 "list param\n"
                 "list funct ?\n"
                 "list thread\n");
    EXPECT_EQ(r.out, "halt_keeper\ntest_params\n"
                     "a.ok-in\na.ok-out\nb.ok-in\nb.ok-out\n"
                     "test-params.fixed\ntest-params.gain\n"
                     "a\nb\n"
                     "y\nz\n");
}

TEST_F(ShellTest, ShowPrintsTablesForAPerson)
{
    auto r = run("load halt_keeper\n"
                 "load test_params\n"
                 "newthread servo 1000000 nofp\n"
                 "addf halt-keeper.0 servo\n"
                 "net estop halt-keeper.0.ok-out\n"
                 "step 2\n"
                 "show pin *.ok-*\n"
                 "show param\n"
                 "show sig\n"
                 "show funct\n"
                 "show comp\n");
    EXPECT_EQ(r.err, "");
    // Columns are as wide as their widest entry. The arrow points from the output pin to the
    // signal here, and back from signal to pin in the signal table below. The unlinked pin's row
    // ends right after its name, without trailing blanks.
    EXPECT_NE(r.out.find("Owner        Type  Dir  Value  Name                  Signal\n"
                         "halt_keeper  bit   IN   FALSE  halt-keeper.0.ok-in\n"
                         "halt_keeper  bit   OUT  FALSE  halt-keeper.0.ok-out  ==> estop\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("test_params  float  RO   1.5    test-params.fixed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("bit   FALSE  estop  <== halt-keeper.0.ok-out\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("halt_keeper  no  servo   halt-keeper.0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("halt_keeper  yes    halt_keeper\n"), std::string::npos) << r.out;

    host.reset();
    host.set_module_path({HALSIM_MODULE_DIR});
    // The functions are added with the second instance first, so the table has to show the order
    // of calls and not the order of names.
    auto threads = run("load halt_keeper count=2\n"
                       "newthread servo 1000000\n"
                       "addf halt-keeper.1 servo\n"
                       "addf halt-keeper.0 servo\n"
                       "step 3\n"
                       "show thread\n");
    // Period, functions in order, periods run; the execution time varies.
    EXPECT_NE(threads.out.find("1000000     yes  3        "), std::string::npos) << threads.out;
    EXPECT_NE(threads.out.find("servo  1 halt-keeper.1\n"), std::string::npos) << threads.out;
    // Further functions of a thread get rows of their own, numbered by position, with the thread's
    // name left blank.
    EXPECT_NE(threads.out.find("       2 halt-keeper.0\n"), std::string::npos) << threads.out;
}

TEST_F(ShellTest, ModinfoPrintsRecordsWithoutLoading)
{
    auto r = run("modinfo faultpopup\n");
    EXPECT_NE(r.out.find("license=GPL\n"), std::string::npos);
    EXPECT_NE(r.out.find("parm=count:number of faultpopup\n"), std::string::npos);
    // The records are read from the plug-in file, and no module may be left loaded by that.
    EXPECT_TRUE(host.modules().empty());
}

TEST_F(ShellTest, HelpReadsTheCommandTable)
{
    auto all = run("help\n");
    // The added newline lets the first command be found in the same way as the others, as a name
    // at the start of a line.
    all.out = "\n" + all.out;
    std::ostringstream o, e;
    halsim::Shell shell(host, o, e);
    // Goes through the shell's own table, so a command added later is checked here without a
    // change to this test.
    for (auto &entry : shell.commands().entries())
        EXPECT_NE(all.out.find("\n" + entry.command.name + " "), std::string::npos) << entry.command.name;
    EXPECT_NE(all.out.find("PATTERN is a shell-style glob"), std::string::npos);
    auto one = run("help unload\n");
    // A command with two forms has a line for each, followed by the indented description they
    // share.
    EXPECT_EQ(one.out, "unload all\nunload MODULE\n    Unload a module, or every module in reverse load order.\n");
    // A command that takes a pattern says how it is read.
    EXPECT_NE(run("help list\n").out.find("\n    A PATTERN is a shell-style glob"), std::string::npos);
}

// Several modules share one command, each with its own first word.
TEST_F(ShellTest, SubcommandsShareACommandEachWithItsFormsAndHelp)
{
    std::ostringstream out, err;
    halsim::Shell shell(host, out, err);
    std::vector<std::string> ran;
    // Makes a handler that notes its label and the words it was given. The label is captured by
    // value because it is a parameter that is gone by the time the handler runs; ran outlives the
    // shell's use of it and is captured by reference.
    auto record = [&ran](const std::string &who) {
        return [&ran, who](halsim::Shell &, const halsim::Words &w) {
            std::string line = who;
            for (auto &word : w)
                line += " " + word;
            ran.push_back(line);
        };
    };
    // The subcommand first: a module may register before the command's owner.
    shell.add_subcommand("serve", {"bus", "Serve the bus.", record("bus"), halsim::network},
                         {"[ADDR:]PORT MAP [read-only]", "stop"});
    shell.add_command({"serve", {"[PORT] [read-only]", "stop"}, "Serve the page.", record("page")});
    // The first word decides: "bus" goes to the subcommand, anything else to the command itself.
    // Two lines are wrong on purpose. "serve bus" has too few words, and in "serve bus stop now
    // later" the words stop and now fill PORT and MAP, which leaves later where only read-only may
    // stand.
    for (auto line : {"serve 80", "serve bus 502 m.map", "serve bus stop", "serve stop", "serve bus",
                      "serve bus stop now later"})
        shell.run_line(line, "t", 1);
    // The handlers get neither "serve" nor "bus" among their words; the "bus" seen here is the
    // label. The two refused lines reach no handler.
    EXPECT_EQ(ran, (std::vector<std::string>{"page 80", "bus 502 m.map", "bus stop", "page stop"}));
    EXPECT_EQ(err.str(), "t:1: serve: wrong number of words (usage: serve bus [ADDR:]PORT MAP [read-only] | "
                         "serve bus stop)\n"
                         "t:1: serve: unexpected word 'later' (usage: serve bus [ADDR:]PORT MAP [read-only] | "
                         "serve bus stop)\n");

    const auto *entry = shell.commands().find("serve");
    ASSERT_NE(entry, nullptr);
    // The reach depends on the words: the subcommand was registered as network, while the plain
    // command, registered without a reach, counts as in_process.
    EXPECT_EQ(entry->reach({"bus", "stop"}), halsim::network);
    EXPECT_EQ(entry->reach({"80"}), halsim::in_process);
    // Empties the collected output so that the next comparison sees the help text alone.
    out.str("");
    shell.run_line("help serve", "t", 2);
    // The command's own forms and description come first, although the subcommand was registered
    // before it.
    EXPECT_EQ(out.str(), "serve [PORT] [read-only]\nserve stop\nserve bus [ADDR:]PORT MAP [read-only]\n"
                         "serve bus stop\n    Serve the page.\n    serve bus: Serve the bus.\n");
    auto next = shell.complete("serve ").candidates;
    EXPECT_NE(std::find(next.begin(), next.end(), "bus"), next.end());
    // Only words to be typed as they stand are offered: "stop" is one, whereas PORT and MAP are
    // placeholders.
    EXPECT_EQ(shell.complete("serve bus ").candidates, (std::vector<std::string>{"stop"}));
}

TEST_F(ShellTest, EchoQuitAndExit)
{
    // Quotes keep the two blanks together, and echo without words prints an empty line. quit ends
    // the script early with status 0, as a normal end would.
    auto r = run("echo \"a  b\" c\necho\nquit\necho not reached\n");
    EXPECT_EQ(r.out, "a  b c\n\n");
    EXPECT_EQ(r.status, 0);
    auto e = run("exit\necho not reached\n");
    EXPECT_EQ(e.out, "");
}

// Adds a temporary directory for scripts that are read from disk by source; write returns the path
// to name in the command.
class SourceTest : public ShellTest {
protected:
    TempDir dir;
    std::string write(const std::string &name, const std::string &text) { return dir.write(name, text); }
};

TEST_F(SourceTest, SourcedScriptsReportTheirOwnLinesAndStopTheCaller)
{
    write("inner.hal", "echo inner\n\ngetp nosuch\necho inner after\n");
    // The inner script is named without a directory and lies beside the outer one, not in the
    // directory the test runs in, so source has to look next to the script that contains it.
    std::string outer = write("outer.hal", "echo outer\nsource inner.hal\necho outer after\n");
    auto r = run("source " + outer + "\necho top after\n");
    EXPECT_EQ(r.out, "outer\ninner\n");
    // The position is that of the innermost script, given with its full path. The callers add no
    // errors of their own, although they stop as well.
    EXPECT_EQ(r.err, dir / "inner.hal" + ":3: getp: no pin or parameter named 'nosuch'\n");
    EXPECT_EQ(r.status, 2);

    auto kept = run("source " + outer + "\necho top after\n", true);
    // Keep-going applies at every depth: all three scripts go on after the failed line.
    EXPECT_EQ(kept.out, "outer\ninner\ninner after\nouter after\ntop after\n");
}

TEST_F(SourceTest, ASourcedQuitEndsEverything)
{
    std::string inner = write("q.hal", "echo in\nquit\necho no\n");
    // quit inside the sourced file also ends the script that called it, unlike reaching the end of
    // the file, after which the caller goes on.
    auto r = run("source " + inner + "\necho no\n");
    EXPECT_EQ(r.out, "in\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(SourceTest, EndlessSourcingIsRefused)
{
    // The script sources itself without a condition, so only the depth limit can end it.
    // Keep-going is on, and the run must still come to an end and report the failure.
    std::string self = write("self.hal", "source self.hal\n");
    auto r = run("source " + self + "\n", true);
    EXPECT_NE(r.err.find("scripts nested more than 32 deep"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 2);
}

} // namespace
