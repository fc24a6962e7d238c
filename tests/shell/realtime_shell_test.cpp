// Scripts that run the threads in real time: the shell reads, writes, waits,
// records and logs while the periods run, and values change only between
// periods. Also the log, which prints each period's changes.
#include <gtest/gtest.h>
#include <sched.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "shell_fixture.h"
#include "temp_dir.h"

namespace {

class ShellRealtimeTest : public ShellTest {
protected:
    TempDir dir;

    // The host as each test starts with it, for the next case of a table.
    void fresh_host()
    {
        host.reset();
        host.set_module_path({HALSIM_MODULE_DIR, TEST_PLUGIN_DIR});
    }

    // Where real-time scheduling is refused, start warns once; nothing else
    // may be on the error stream.
    static std::string without_warning(std::string err)
    {
        auto at = err.find("halsim: warning: ");
        if (at != std::string::npos)
            err.erase(at, err.find('\n', at) + 1 - at);
        return err;
    }

    static std::vector<std::string> lines(const std::string &text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    static std::vector<std::string> words(const std::string &line)
    {
        std::vector<std::string> out;
        std::istringstream in(line);
        for (std::string w; in >> w;)
            out.push_back(w);
        return out;
    }
};

// The latch, and a counter of periods behind it in the same thread.
const std::string machine = "load halt_keeper\n"
                            "load test_fpcomp\n"
                            "newthread servo 1000000\n"
                            "addf halt-keeper.0 servo\n"
                            "addf test-fpcomp.0 servo\n"
                            "net reset halt-keeper.0.reset\n"
                            "setp halt-keeper.0.ok-in 1\n";

TEST_F(ShellRealtimeTest, ScriptWaitsSetsReadsAndRecordsWhileThreadsRun)
{
    auto file = dir / "run.vcd";
    auto r = run(machine + "start\n"
                           "sets reset 1\n"
                           "wait halt-keeper.0.ok-out TRUE 1000\n"
                           // The watchdog holds each value for one period only.
                           "wait halt-keeper.0.watchdog TRUE 3\n"
                           "wait halt-keeper.0.watchdog FALSE 3\n"
                           "record " + file + " test-fpcomp.0.count halt-keeper.0.ok-out\n"
                           "setp test-fpcomp.0.in 2\n"
                           "wait test-fpcomp.0.out 4 1000\n"
                           "setp halt-keeper.0.fault-in1 1\n"
                           "wait halt-keeper.0.fault-out TRUE 10\n"
                           "getp halt-keeper.0.ok-out\n"
                           "gets reset\n"
                           "expect halt-keeper.0.fault-out TRUE\n"
                           "record stop\n"
                           "show thread\n"
                           "stop\n"
                           "step\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_warning(r.err), "halsim: 1 passed, 0 failed\n");
    EXPECT_NE(r.out.find("FALSE\nTRUE\n"), std::string::npos) << r.out;
    // Wake-up latency and overruns appear once the thread has run in real time:
    // period, fp, periods, exec min/mean/max, wake-up mean/p99/max, overruns, name, first function.
    std::vector<std::string> row;
    for (auto &line : lines(r.out))
        if (line.starts_with("1000000 "))
            row = words(line);
    ASSERT_EQ(row.size(), 9u) << r.out;
    EXPECT_EQ(row[1], "yes");
    EXPECT_GT(std::stol(row[2]), 0);
    EXPECT_EQ(std::count(row[3].begin(), row[3].end(), '/'), 2) << row[3];
    EXPECT_EQ(std::count(row[4].begin(), row[4].end(), '/'), 2) << row[4];
    EXPECT_NE(row[5], "-");
    EXPECT_EQ(row[6] + " " + row[7] + " " + row[8], "servo 1 halt-keeper.0");

    // One sample a period, each after the whole period: the counter has gone
    // up by exactly one from one sample to the next.
    std::istringstream vcd(TempDir::read(file));
    std::string line;
    long long time = -1, first_time = -1, first_count = -1, samples = 0;
    while (std::getline(vcd, line)) {
        if (line.starts_with("#")) {
            time = std::stoll(line.substr(1));
        } else if (line.starts_with("b") && line.ends_with(" !")) {
            long long count = std::stoll(line.substr(1, line.size() - 3), nullptr, 2);
            if (first_time < 0)
                first_time = time, first_count = count;
            EXPECT_EQ(count - first_count, (time - first_time) / 1000000) << "at " << time;
            ++samples;
        }
    }
    EXPECT_GE(samples, 2);
}

TEST_F(ShellRealtimeTest, OperatorMessagesOfTheRealtimeThreadAreCounted)
{
    auto r = run("load faultpopup\n"
                 "load test_fpcomp\n"
                 "newthread servo 1000000\n"
                 "addf faultpopup.0 servo\n"
                 "addf test-fpcomp.0 servo\n"
                 "start\n"
                 "setp faultpopup.0.in 1\n"
                 "setp test-fpcomp.0.in 3\n"
                 "wait test-fpcomp.0.out 6 1000\n"
                 "expect-messages 1 \"Spindle drive fault\"\n"
                 "stop\n"
                 // Stepped again, messages go through the shell as before.
                 "setp faultpopup.0.in 0\n"
                 "step\n"
                 "setp faultpopup.0.in 1\n"
                 "step\n"
                 "expect-messages 1 \"Spindle drive fault\"\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // The stepped one through the shell, as its text alone.
    EXPECT_EQ(without_warning(r.err), "Spindle drive fault\nhalsim: 2 passed, 0 failed\n");
}

TEST_F(ShellRealtimeTest, LogLinesComeBeforeWhatTheScriptPrintsNext)
{
    auto r = run(machine + "log halt-keeper.0.ok-out reset\n"
                           "start\n"
                           "sets reset 1\n"
                           "wait halt-keeper.0.ok-out TRUE 1000\n"
                           "echo latched\n"
                           "stop\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto out = lines(r.out);
    ASSERT_GE(out.size(), 2u) << r.out;
    EXPECT_EQ(out.back(), "latched");
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        EXPECT_TRUE(out[i].starts_with("period ")) << out[i];
    EXPECT_NE(r.out.find("halt-keeper.0.ok-out TRUE"), std::string::npos) << r.out;
}

TEST_F(ShellRealtimeTest, TheEndStopsThreadsBeforeUnloading)
{
    auto file = dir / "end.svg";
    auto r = run(machine + "record " + file + " halt-keeper.0.*\n"
                           "log test-fpcomp.0.count\n"
                           "start\n"
                           "sets reset 1\n"
                           "wait halt-keeper.0.ok-out TRUE 1000\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(host.running());
    EXPECT_TRUE(host.modules().empty());
    EXPECT_TRUE(TempDir::read(file).ends_with("</svg>\n"));
}

// Signals go to the shell's thread alone: one taken on a real-time thread
// would be a system call in its period, and a writer may take one late.
TEST_F(ShellRealtimeTest, ThreadsStartedForARunTakeNoSignals)
{
    std::ostringstream out, err;
    halsim::Shell shell(host, out, err);
    shell.run_text(machine + "record " + dir / "r.vcd" + " halt-keeper.0.*\nstart\n", "t.hal");
    ASSERT_TRUE(host.running()) << err.str();
    int others = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == std::to_string(getpid()))
            continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line) && !line.starts_with("SigBlk:")) {
        }
        const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
            EXPECT_TRUE(blocked & (1ULL << (s - 1))) << "thread " << task.path().filename() << " takes signal " << s;
        ++others;
    }
    EXPECT_GE(others, 3); // the period's, its messages' drain, the recording's writer
    shell.finish();
}

// show thread names the idle policy while the threads run; start takes
// noidle=on or noidle=off and nothing else.
TEST_F(ShellRealtimeTest, StartChoosesTheIdlePolicyAndShowThreadNamesIt)
{
    auto off = run(machine + "start noidle=off\nshow thread\nstop\nshow thread\n");
    EXPECT_EQ(off.status, 0) << off.err;
    const auto at = off.out.find("CPU idle states: left to the system (noidle=off)\n");
    EXPECT_NE(at, std::string::npos) << off.out;
    EXPECT_EQ(off.out.find("CPU idle states", at + 1), std::string::npos) << "stopped, no policy is in force";

    fresh_host();
    auto on = run(machine + "start\nshow thread\nstop\n");
    EXPECT_EQ(on.status, 0) << on.err;
    // Held, or left to the system with the reason the start warning gave.
    const bool held = on.out.find("CPU idle states: held out of deep idle") != std::string::npos;
    EXPECT_TRUE(held || on.err.find("CPUs not held out of deep idle") != std::string::npos) << on.out << on.err;

    fresh_host();
    auto bad = run(machine + "start noidle=maybe\n");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("start: unexpected word 'noidle=maybe' (usage: start [noidle=on|noidle=off] "
                           "[cpu=N|cpu=auto])"),
              std::string::npos)
        << bad.err;
    EXPECT_FALSE(host.running());
}

// cpu=N or cpu=auto puts the real-time threads on one CPU, and show thread
// says where; a CPU that is no number is refused before anything runs.
TEST_F(ShellRealtimeTest, StartPinsTheThreadsToACpuAndShowThreadSaysWhich)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) >= 2) {
        auto pinned = run(machine + "start noidle=off cpu=auto\nshow thread\nstop\nshow thread\n");
        EXPECT_EQ(pinned.status, 0) << pinned.err;
        const auto at = pinned.out.find("Real-time CPU: CPU ");
        EXPECT_NE(at, std::string::npos) << pinned.out;
        EXPECT_EQ(pinned.out.find("Real-time CPU", at + 1), std::string::npos) << "stopped, nothing is pinned";
        fresh_host();
    }
    auto unpinned = run(machine + "start\nshow thread\nstop\n");
    EXPECT_NE(unpinned.out.find("Real-time CPU: left to the system (no cpu=)\n"), std::string::npos) << unpinned.out;

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"start cpu=x", "start: cpu 'x' is not a whole number from 0 to"},
        {"start cpu=-1", "start: cpu '-1' is not a whole number from 0 to"},
        {"start cpu=", "start: unexpected word 'cpu='"},
        {"start cpu=auto noidle=on", "start: unexpected word 'noidle=on'"},
    };
    for (const auto &[line, error] : refused) {
        fresh_host();
        auto bad = run(machine + line + "\n");
        EXPECT_NE(bad.status, 0) << line;
        EXPECT_NE(bad.err.find(error), std::string::npos) << line << ": " << bad.err;
        EXPECT_FALSE(host.running()) << line;
    }
}

TEST_F(ShellRealtimeTest, RefusalsWhileThreadsRun)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"start\nstart\n", "t.hal:9: start: threads already run; stop them first\n"},
        {"start\nstep\n", "t.hal:9: step is refused while threads run in real time; stop them first\n"},
        {"start\nwait halt-keeper.0.ok-out TRUE 5\n",
         "t.hal:9: wait halt-keeper.0.ok-out: still FALSE after 5 periods, want TRUE\n"},
    };
    for (const auto &[lines, error] : cases) {
        fresh_host();
        auto r = run(machine + lines);
        EXPECT_EQ(without_warning(r.err), error) << lines;
        EXPECT_EQ(r.status, 2) << lines;
        EXPECT_FALSE(host.running());
    }
    host.reset();
    auto none = run("start\n");
    EXPECT_EQ(none.err, "t.hal:1: start: no threads to start; make one with newthread\n");
}

// A script's addf and delf in a row reach the running threads together; the
// next command (here a wait) sees them in effect, so nothing hangs on them.
TEST_F(ShellRealtimeTest, AddfAndDelfInARowLandBeforeTheScriptsNextCommand)
{
    auto r = run("load test_fpcomp count=2\n"
                 "newthread servo 1000000\n"
                 "start\n"
                 "addf test-fpcomp.0 servo\n"
                 "addf test-fpcomp.1 servo 1\n"
                 "wait-expr 100000 test-fpcomp.0.count > 3\n"
                 "delf test-fpcomp.0\n"
                 "delf test-fpcomp.1 servo\n"
                 "stop\n"
                 "expect-expr test-fpcomp.0.count == test-fpcomp.1.count\n");
    EXPECT_EQ(without_warning(r.err), "t.hal:3: warning: start: functions in no thread never run: test-fpcomp.0, "
                                      "test-fpcomp.1 (addf FUNCT THREAD)\nhalsim: 1 passed, 0 failed\n");
    EXPECT_EQ(r.status, 0);
}

// When the threads' new plan cannot be made, the script is told on the
// last line of the change and stops there; the threads run what they ran
// until a later landing (the script's end, the next command) makes it.
TEST_F(ShellRealtimeTest, AddfAndDelfThatCannotLandFailTheirLastLine)
{
    struct Case {
        const char *name;
        std::string lines, where;
        bool retried; // by the script's end
    };
    const std::vector<Case> cases = {
        {"before the next command", "addf test-fpcomp.0 servo\naddf test-fpcomp.1 servo\necho not run\n", "t.hal:2: ",
         true},
        {"as the script ends", "addf test-fpcomp.0 servo\n", "t.hal:1: ", false},
    };
    for (const auto &c : cases) {
        fresh_host();
        std::ostringstream out, err;
        halsim::Shell shell(host, out, err);
        shell.run_text("load test_fpcomp count=2\nnewthread servo 1000000\nstart\n", "setup.hal");
        ASSERT_TRUE(host.running()) << err.str();
        host.inject_plan_failure(1);
        shell.run_text(c.lines, "t.hal");
        const std::string error = c.where +
                                  "the addf and delf up to this line did not reach the running threads: no memory "
                                  "for the threads' new plans: they run the functions they had until a later "
                                  "command lands the change\n";
        EXPECT_NE(err.str().find(error), std::string::npos) << c.name << ": " << err.str();
        EXPECT_EQ(out.str(), "") << c.name;
        EXPECT_EQ(shell.commands_failed(), 1) << c.name;
        if (!c.retried) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(host.getp("test-fpcomp.0.count").s, 0) << c.name << ": the threads kept their plan";
        }
        shell.run_text("wait-expr 100000 test-fpcomp.0.count > 3\n", "again.hal");
        EXPECT_EQ(shell.commands_failed(), 1) << c.name << ": " << err.str();
        shell.finish();
    }
}

// Records started and stopped while another client steps (its drains
// between chunks let them in): a file's first values are those of the
// instant it began, and from there it holds every period once, in order,
// with none counted lost for the periods that come after its stop. The
// count is the period's number: each row must read time == count periods.
TEST_F(ShellRealtimeTest, ARecordStartedWhileAnotherClientStepsKeepsEveryPeriodInOrder)
{
    {
        std::ostringstream out, err;
        halsim::Shell setup(host, out, err);
        setup.run_text("load test_fpcomp\nnewthread servo 1000000\naddf test-fpcomp.0 servo\n", "setup.hal");
        ASSERT_EQ(setup.commands_failed(), 0) << err.str();
    }
    // The other client's tap ends its chunks every 16 periods.
    auto other = host.tap(host.watch({"test-fpcomp.0.count"}), "", 64);
    other->drain_when(16, [&] { other->drain([](const halhost::TapSample &) {}); });
    std::atomic<bool> stepping{true};
    std::thread client([&] {
        while (stepping)
            host.step(2000);
    });
    std::ostringstream out, err;
    halsim::Shell shell(host, out, err);
    std::vector<std::string> files;
    for (int i = 0; i < 100; ++i) {
        files.push_back(dir / ("run" + std::to_string(i) + ".csv"));
        shell.run_text("record " + files.back() + " test-fpcomp.0.count\nsleep 0.001\nrecord stop\n", "t.hal");
    }
    stepping = false;
    client.join();
    other.reset();
    ASSERT_EQ(shell.commands_failed(), 0) << err.str();
    for (const auto &file : files) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        long rows = 0, last = -1;
        while (std::getline(in, line)) {
            const auto comma = line.find(',');
            const long ns = std::lround(std::stod(line.substr(0, comma)) * 1e9);
            const long count = std::stol(line.substr(comma + 1));
            ASSERT_EQ(ns, count * 1000000) << file << " row " << rows << ": " << line;
            if (rows > 0) {
                ASSERT_EQ(count, last + 1) << file << " row " << rows << ": " << line;
            }
            last = count;
            ++rows;
        }
        EXPECT_GT(rows, 0) << file;
    }
}

// A function left out of every thread never runs: time that passes says so,
// once for each set of such functions, as a warning and not a failure.
TEST_F(ShellRealtimeTest, FunctionsInNoThreadAreNamedOnceWhenTimePasses)
{
    auto r = run("load halt_keeper count=2\n"
                 "step\n"
                 "step 5\n"
                 "newthread t 1000000 nofp\n"
                 "addf halt-keeper.0 t\n"
                 "step\n"
                 "wait halt-keeper.0.ok-out FALSE\n"
                 "addf halt-keeper.1 t\n"
                 "step\n"
                 "delf halt-keeper.1\n"
                 "start\n"
                 "wait halt-keeper.0.ok-out FALSE\n"
                 "stop\n"
                 "step 3\n");
    EXPECT_EQ(without_warning(r.err),
              "t.hal:2: warning: step: there is no thread, so no function runs: halt-keeper.0, halt-keeper.1 (make "
              "one with newthread, then addf FUNCT THREAD)\n"
              "t.hal:6: warning: step: functions in no thread never run: halt-keeper.1 (addf FUNCT THREAD)\n"
              "t.hal:11: warning: start: functions in no thread never run: halt-keeper.1 (addf FUNCT THREAD)\n");
    EXPECT_EQ(r.status, 0);

    host.reset();
    auto empty = run("step\nstep\n");
    EXPECT_EQ(empty.err, "t.hal:1: warning: step: there is no thread, so nothing runs (make one with newthread)\n");
    EXPECT_EQ(empty.status, 0);
}

// The expression checks read values as getp does while the thread writes
// them: a write not yet applied reads back at once, and no HAL storage is
// read behind a period's back.
TEST_F(ShellRealtimeTest, ExpressionChecksReadAsGetpDoesWhileThreadsRun)
{
    std::string checks;
    for (int i = 0; i < 50; ++i)
        checks += "setp test-fpcomp.0.in " + std::to_string(i) +
                  "\nexpect-expr test-fpcomp.0.in == " + std::to_string(i) + " && test-fpcomp.0.count >= 0\n";
    auto r = run(machine + "start\n" + checks +
                 "wait-expr 100000 test-fpcomp.0.out == 98 && test-fpcomp.0.count > 3\n"
                 "stop\n");
    EXPECT_EQ(without_warning(r.err), "halsim: 50 passed, 0 failed\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(ShellTest, LogPrintsEachPeriodsChangesOnOneLine)
{
    auto r = run("load halt_keeper\n"
                 "newthread servo 1000000 nofp\n"
                 "addf halt-keeper.0 servo\n"
                 "net reset halt-keeper.0.reset\n"
                 "setp halt-keeper.0.ok-in 1\n"
                 "step\n"
                 "log halt-keeper.0.ok-out halt-keeper.0.watchdog\n"
                 "step\n"
                 "sets reset 1\n"
                 "step 3\n"
                 "echo stop\n"
                 "log stop\n"
                 "step 3\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "period 3: halt-keeper.0.ok-out TRUE, halt-keeper.0.watchdog TRUE\n"
                     "period 4: halt-keeper.0.watchdog FALSE\n"
                     "period 5: halt-keeper.0.watchdog TRUE\n"
                     "stop\n");
    const std::vector<std::pair<std::string, std::string>> errors = {
        {"log stop\n", "t.hal:1: log: no log to stop\n"},
        {"log nosuch*\n", "t.hal:1: log: no pin or signal matches 'nosuch*'\n"},
        {"log\n", "t.hal:1: log: wrong number of words (usage: log stop | log PATTERN...)\n"},
    };
    for (const auto &[line, error] : errors)
        EXPECT_EQ(run(line).err, error) << line;
}

TEST_F(ShellTest, NamesOfOnePatternComeInNaturalOrder)
{
    std::string script = "load halt_keeper count=11\nnewthread t 1000000\nlog halt-keeper.*.reset\n";
    std::string want = "period 1:";
    for (int i = 0; i <= 10; ++i) {
        script += "setp halt-keeper." + std::to_string(i) + ".reset 1\n";
        want += std::string(i ? "," : "") + " halt-keeper." + std::to_string(i) + ".reset TRUE";
    }
    auto r = run(script + "step\n");
    EXPECT_EQ(r.out, want + "\n");
}

} // namespace
