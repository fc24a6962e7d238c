// Recordings: the Value Change Dump a waveform viewer reads, and the
// timing diagram.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "shell_fixture.h"
#include "version.h"
#include "temp_dir.h"

namespace {

// Runs halsim scripts that record pins and signals, then reads back what was written: Value Change
// Dump text, the SVG timing diagram, the CSV table and the log output. A script is usually plant
// plus a few commands, run through ShellTest::run, which also finishes the shell, so the files are
// complete when the test opens them. Some tests compare exact text; where two writers must agree,
// or thousands of samples are checked, changes_of first turns the dump into a list of changes per
// name. Tests that run several scripts making the same modules, threads and signals call
// fresh_host between them.
class RecordTest : public ShellTest {
protected:
    // Joining a file name with the / operator gives a plain string, ready to be pasted into a
    // script; dir.path is the filesystem path for the few places that need one.
    TempDir dir;
    static std::string read(const std::string &file) { return TempDir::read(file); }

    // A second run in the same test starts from a fresh host.
    void fresh_host()
    {
        // The module path is set after the reset, in the same order as ShellTest::SetUp, so that
        // the next script finds both halsim's own modules and the test plug-ins.
        host.reset();
        host.set_module_path({HALSIM_MODULE_DIR, TEST_PLUGIN_DIR});
    }
};

// The search resumes one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string &text, const std::string &word)
{
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

// Asks the system's shell, which answers with exit status 0 when it can resolve the name. The name
// goes into the command line as it stands, so it must be one plain word.
bool have(const char *program)
{
    return std::system(("command -v " + std::string(program) + " >/dev/null").c_str()) == 0;
}

// What a command prints on both outputs, and whether it exited 0.
std::pair<bool, std::string> run_program(const std::string &command)
{
    std::string out;
    // The redirection is appended to the command so that error output arrives in the same pipe, in
    // the order it was written.
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return {false, "cannot run " + command};
    char buf[4096];
    // fread returns fewer bytes than asked for at the end and then 0, which ends the loop. The
    // buffer has no terminator, so the count is passed on to append.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    // pclose waits for the program to end, so files it writes are complete when this returns. Its
    // result is a wait status, which is 0 only for a normal exit with code 0.
    return {pclose(p) == 0, out};
}

// The value changes of a VCD by full name (scopes joined with dots), each
// value as halsim writes it, so that two writers of the same run compare.
std::map<std::string, std::vector<std::pair<std::uint64_t, std::string>>> changes_of(const std::string &vcd)
{
    std::map<std::string, std::string> names; // by identifier
    std::map<std::string, std::string> kinds;
    std::map<std::string, std::vector<std::pair<std::uint64_t, std::string>>> changes;
    // The scopes open at this point, outermost first; $scope pushes and $upscope pops.
    std::vector<std::string> scopes;
    std::istringstream in(vcd);
    std::string word;
    std::uint64_t t = 0;
    // An identifier that no $var declared makes names.at throw, which fails the test instead of
    // dropping the change.
    auto add = [&](const std::string &id, std::string value) { changes[names.at(id)].push_back({t, value}); };
    // Reads word by word, so line breaks and spacing do not matter. Words that match no branch,
    // such as $dumpvars, $end and $enddefinitions, are passed over, and the initial values inside
    // $dumpvars are therefore taken as ordinary changes at time 0.
    while (in >> word) {
        // The third word read here is the closing $end; the kind of scope plays no part in the
        // name.
        if (word == "$scope") {
            std::string kind, name;
            in >> kind >> name >> word;
            scopes.push_back(name);
        } else if (word == "$upscope") {
            scopes.pop_back();
            in >> word;
        } else if (word == "$var") {
            // Takes a line such as "$var integer 32 ! count $end" apart: kind, size, identifier,
            // name, closing word.
            std::string kind, size, id, name;
            in >> kind >> size >> id >> name >> word;
            std::string full;
            for (auto &s : scopes)
                full += s + ".";
            // Scope test-fpcomp.0 and name count give "test-fpcomp.0.count". A writer that nests
            // scope 0 inside scope test-fpcomp instead gives the same full name.
            names[id] = full + name;
            kinds[id] = kind;
        } else if (word == "$date" || word == "$version" || word == "$timescale" || word == "$comment") {
            // The text of these sections must be skipped up to $end, or a word in it that starts
            // with b, r, 0, 1, x or # would be read as a value or a time.
            while (in >> word && word != "$end") {
            }
        } else if (word[0] == '#') {
            // The time holds for the changes that follow until the next #. A time with no change
            // after it leaves nothing in the result.
            t = std::stoull(word.substr(1));
        } else if (word[0] == 'b') {
            // A vector value and its identifier are separate words, as in "b10 !".
            std::string id;
            in >> id;
            // One unknown digit makes the whole value "x". Otherwise the bits are read as unsigned
            // and cast to 32 bits with sign: "b100" gives 4, and 32 ones give 4294967295, which
            // becomes -1. Leading zeros make no difference.
            add(id, word.find_first_of("xX") != std::string::npos
                        ? "x"
                        : std::to_string(static_cast<std::int32_t>(std::stoul(word.substr(1), nullptr, 2))));
        } else if (word[0] == 'r') {
            std::string id;
            in >> id;
            // Going through a double and back gives one spelling per number, so "r3" and "r3.0"
            // agree. Because the result is text, nan also compares equal to nan.
            add(id, halhost::format(halhost::Value::real(std::strtod(word.c_str() + 1, nullptr))));
        } else if (word[0] == '0' || word[0] == '1' || word[0] == 'x' || word[0] == 'X') {
            // A one-bit value has its identifier attached: "1$" is value 1 for identifier $. A
            // capital X is folded to x so that writers that differ in case agree.
            add(word.substr(1), word[0] == 'X' ? "x" : word.substr(0, 1));
        }
    }
    return changes;
}

const std::string plant = "load test_fpcomp\n"
                          "load halt_keeper\n"
                          "newthread t 1000000\n"
                          "addf test-fpcomp.0 t\n"
                          "net ok halt-keeper.0.ok-in\n"
                          "setp test-fpcomp.0.in 1.5\n";

TEST_F(RecordTest, ValueChangeDumpHoldsEveryChangeAtItsTime)
{
    auto file = dir / "run.vcd";
    // The first two periods run with the original values, and the third, at 3000000 ns, sees both
    // changes. The step after "record stop" must leave no trace in the file.
    auto r = run(plant + "record " + file + " test-fpcomp.0.* ok\n"
                 "step 2\n"
                 "sets ok 1\n"
                 "setp test-fpcomp.0.in -2\n"
                 "step\n"
                 "record stop\n"
                 "step\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string vcd = read(file);
    ASSERT_TRUE(vcd.starts_with("$date ")) << vcd;
    // The date differs from run to run, so its line is checked by its start and then cut off
    // before the exact comparison.
    vcd = vcd.substr(vcd.find('\n') + 1);
    // Pins are grouped under their instance and signals under "signals", with identifiers counting
    // up from "!". After the initial dump a name is written again only when its value changes: at
    // 2000000 the counter goes to b10, while the output stays 3 and has no line.
    EXPECT_EQ(vcd, std::string("$version halsim ") + halsim::version + " $end\n"
                   "$timescale 1 ns $end\n"
                   "$scope module test-fpcomp.0 $end\n"
                   "$var integer 32 ! count $end\n"
                   "$var real 64 \" in $end\n"
                   "$var real 64 # out $end\n"
                   "$upscope $end\n"
                   "$scope module signals $end\n"
                   "$var wire 1 $ ok $end\n"
                   "$upscope $end\n"
                   "$enddefinitions $end\n"
                   "#0\n"
                   "$dumpvars\n"
                   "b0 !\n"
                   "r1.5 \"\n"
                   "r0 #\n"
                   "0$\n"
                   "$end\n"
                   "#1000000\n"
                   "b1 !\n"
                   "r3 #\n"
                   "#2000000\n"
                   "b10 !\n"
                   "#3000000\n"
                   "b11 !\n"
                   "r-2 \"\n"
                   "r-4 #\n"
                   "1$\n");
}

TEST_F(RecordTest, SignalsAndNegativeS32)
{
    auto file = dir / "neg.vcd";
    // Four periods of 500 ns end at 2000, where the counter stands at 4, written b100.
    auto r = run("newthread t 500\n"
                 "load test_fpcomp\n"
                 "addf test-fpcomp.0 t\n"
                 "net count test-fpcomp.0.count\n"
                 "record " + file + " count\n"
                 "step 4\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // Unfinished at the end of input: halsim finishes it.
    std::string vcd = read(file);
    EXPECT_NE(vcd.find("$scope module signals $end\n$var integer 32 ! count $end\n"), std::string::npos) << vcd;
    EXPECT_TRUE(vcd.ends_with("#2000\nb100 !\n")) << vcd;

    auto neg = dir / "neg2.vcd";
    fresh_host();
    // The signal must lose its output pin before sets may write it, because a signal driven by an
    // output pin refuses sets. The counter's function is in no thread here, so nothing else moves
    // the value.
    run("load test_fpcomp\n"
        "newthread t 1000000\n"
        "net count test-fpcomp.0.count\n"
        "record " + neg + " count\n"
        "unlinkp test-fpcomp.0.count\n"
        "sets count -1\n"
        "step\n"
        "record stop\n");
    // -1 is written as 32 one bits in two's complement.
    EXPECT_NE(read(neg).find("#1000000\nb11111111111111111111111111111111 !\n"), std::string::npos) << read(neg);
}

TEST_F(RecordTest, SeveralFilesRecordTheSameRunAndStopTogether)
{
    auto a = dir / "a.vcd", b = dir / "b.svg";
    // One "record stop" has to finish both files, each in the format its ending asks for.
    auto r = run(plant + "addf halt-keeper.0 t\nrecord " + a + " ok\nrecord " + b + " ok\nsets ok 1\nstep\nrecord stop\n");
    EXPECT_EQ(r.err, "");
    // ok is the sole name in this file, so it has the first identifier, "!".
    EXPECT_NE(read(a).find("#1000000\n1!\n"), std::string::npos) << read(a);
    EXPECT_TRUE(read(b).ends_with("</svg>\n"));
    fresh_host();
    auto twice = run(plant + "record " + a + " ok\nrecord " + a + " ok\n");
    EXPECT_EQ(twice.err, "t.hal:8: record: already recording to '" + a + "'; record stop first\n");
}

TEST_F(RecordTest, UnwritableFileIsAnError)
{
    // The directory does not exist, so opening the file fails; the error comes at the record
    // command itself, before any period runs.
    auto r = run(plant + "record /nonexistent/dir/x.vcd ok\n");
    EXPECT_EQ(r.err, "t.hal:7: record: cannot write '/nonexistent/dir/x.vcd': No such file or directory\n");
}

TEST_F(RecordTest, PinsThatGoAwayAreUnknownFromThePeriodTheyWent)
{
    auto file = dir / "gone.vcd", table = dir / "gone.csv";
    // The module leaves after 2 ms, is missing at 3 and 4 ms, and is back at 5 ms. Loading it
    // again does not put its function back in the thread, so the counter stays at 0 there and the
    // input has lost its 1.5. Signal ok belongs to neither and keeps its value throughout.
    auto r = run(plant + "record " + file + " test-fpcomp.0.count test-fpcomp.0.in ok\n"
                 "record " + table + " test-fpcomp.0.count test-fpcomp.0.in ok\n"
                 "log test-fpcomp.0.count ok\n"
                 "step 2\n"
                 "unload test_fpcomp\n"
                 "step 2\n"
                 "load test_fpcomp\n"
                 "step\n"
                 "record stop\n");
    // In the dump an unknown integer is bx and an unknown float is rnan; in the table both are
    // empty fields. Nothing changes at 4 ms, so neither file has an entry for it.
    EXPECT_EQ(r.status, 0) << r.err;
    // Unknown in the first period without them, back when they are.
    EXPECT_TRUE(read(file).ends_with("#2000000\nb10 !\n#3000000\nbx !\nrnan \"\n#5000000\nb0 !\nr0 \"\n"))
        << read(file);
    // The table has no value for them there either, rather than their last.
    EXPECT_EQ(read(table), "time,test-fpcomp.0.count,test-fpcomp.0.in,ok\n"
                           "0,0,1.5,FALSE\n"
                           "0.001,1,1.5,FALSE\n"
                           "0.002,2,1.5,FALSE\n"
                           "0.003,,,FALSE\n"
                           "0.005,0,0,FALSE\n");
    // The log has no value to show for a name that went away.
    EXPECT_EQ(r.out, "period 1: test-fpcomp.0.count 1\nperiod 2: test-fpcomp.0.count 2\nperiod 5: test-fpcomp.0.count 0\n");
}

TEST_F(RecordTest, TimingDiagramHasARowPerName)
{
    auto file = dir / "run.svg";
    // The input turns nan halfway, so the diagram has to draw a row with a stretch that has no
    // number.
    auto r = run(plant + "record " + file + " test-fpcomp.0.* ok\n"
                 "step 3\n"
                 "sets ok 1\n"
                 "setp test-fpcomp.0.in nan\n"
                 "step 3\n"
                 "record stop\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string svg = read(file);
    EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << svg;
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
    for (const char *name : {">test-fpcomp.0.count<", ">test-fpcomp.0.in<", ">test-fpcomp.0.out<", ">ok<"})
        EXPECT_NE(svg.find(name), std::string::npos) << name;
    std::size_t paths = 0;
    for (auto at = svg.find("<path"); at != std::string::npos; at = svg.find("<path", at + 1))
        ++paths;
    // One path element per recorded name: the three pins of test-fpcomp.0 and the signal ok.
    EXPECT_EQ(paths, 4u);
    EXPECT_NE(svg.find("time (us)"), std::string::npos);
    // The scale of the counter, 0 to 6.
    EXPECT_NE(svg.find(">6</text>"), std::string::npos);
    // A nan that reached the coordinates would show as nan just before an attribute's closing
    // quote.
    EXPECT_EQ(svg.find("nan\""), std::string::npos);
}

// Another spelling of a file being recorded is the same file: refused,
// and the recording already in it goes on unharmed.
TEST_F(RecordTest, OneFileIsRecordedOnceWhateverItsSpelling)
{
    auto file = dir / "dup.vcd";
    // The file has to exist beforehand, because a hard link can be made only to an existing file.
    std::ofstream(file).close();
    std::filesystem::create_hard_link(file, dir / "hard.vcd");
    std::filesystem::create_symlink(file, dir / "soft.vcd");
    struct Case {
        const char *what;
        std::string second;
    } cases[] = {
        {"the same words", file},
        {"dot and double dot", (dir.path / "." / "x" / ".." / "dup.vcd").string()},
        {"a symbolic link", dir / "soft.vcd"},
        {"a hard link", dir / "hard.vcd"},
    };
    // The system looks up x before it follows "..", so the spelling through x/.. reaches the file
    // only if that directory exists.
    std::filesystem::create_directory(dir.path / "x");
    for (auto &c : cases) {
        fresh_host();
        auto r = run(plant + "record " + file + " ok\nrecord " + c.second + " ok\n");
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_NE(r.err.find("t.hal:8: record: already recording to '" + file + "'"), std::string::npos)
            << c.what << ": " << r.err;
        // The refused command must not have opened the file again: there is one header, and after
        // it just the initial value, since the script stopped before any period ran.
        std::string vcd = read(file);
        EXPECT_EQ(count(vcd, "$enddefinitions"), 1u) << c.what << ": " << vcd;
        EXPECT_TRUE(vcd.ends_with("$dumpvars\n0!\n$end\n")) << c.what << ": " << vcd;
    }
}

TEST_F(RecordTest, WriteFailuresNameTheFileAndTheReason)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // Writing to /dev/full fails with "No space left on device". The links give that device names
    // ending in .vcd and .svg, which is how record picks the format.
    for (const char *name : {"full.vcd", "full.svg"})
        std::filesystem::create_symlink("/dev/full", dir / name);
    struct Case {
        std::string file, end, error_at;
    } cases[] = {
        {dir / "full.vcd", "record stop\n", "t.hal:9: record: "},
        {dir / "full.svg", "record stop\n", "t.hal:9: record: "},
        {dir / "full.vcd", "", "halsim: "},
        {dir / "full.svg", "", "halsim: "},
    };
    for (auto &c : cases) {
        fresh_host();
        auto r = run(plant + "record " + c.file + " ok\nstep 3\n" + c.end);
        EXPECT_EQ(r.status, 2) << c.file << " " << c.end;
        EXPECT_NE(r.err.find(c.error_at + "writing '" + c.file + "': No space left on device\n"), std::string::npos)
            << c.file << " " << c.end << ": " << r.err;
    }
}

TEST_F(RecordTest, WaveformToolsReadTheRecordingBackUnchanged)
{
    if (!have("vcd2fst") || !have("fst2vcd"))
        GTEST_SKIP() << "no vcd2fst/fst2vcd (Debian package gtkwave)";
    // The machine through a tool change, and values at the edges of each type.
    const std::string examples = HALSIM_SOURCE_DIR "/examples/";
    auto machine = dir / "machine.vcd", edges = dir / "edges.vcd";
    auto r = run("source " + examples + "machine.hal\nrecord " + machine + " *\nsource " + examples +
                 "acts/power-on.hal\nsource " + examples + "acts/change-tool.hal\nrecord stop\n");
    ASSERT_EQ(r.status, 0) << r.err;
    fresh_host();
    // Covers the smallest and largest s32, nan, -inf, the smallest positive double, and pins that
    // become unknown when the module is unloaded. The counter is unlinked first so that sets may
    // write the signal.
    r = run(plant + "net count test-fpcomp.0.count\nrecord " + edges + " *\nstep\nunlinkp test-fpcomp.0.count\n"
                    "sets count -2147483648\nsetp test-fpcomp.0.in nan\nstep\nsets count 2147483647\n"
                    "setp test-fpcomp.0.in -inf\nstep\nsetp test-fpcomp.0.in 5e-324\nstep\nunload test_fpcomp\nstep\n"
                    "record stop\n");
    ASSERT_EQ(r.status, 0) << r.err;

    for (auto &file : {machine, edges}) {
        auto [to_fst, to_fst_says] = run_program("vcd2fst " + file + " " + file + ".fst");
        ASSERT_TRUE(to_fst) << to_fst_says;
        // The converter must also stay silent: a warning about the file counts as a failure even
        // when it exits with 0.
        EXPECT_EQ(to_fst_says, "") << file;
        auto [back, vcd] = run_program("fst2vcd " + file + ".fst");
        ASSERT_TRUE(back) << vcd;
        auto original = changes_of(read(file));
        // Two empty results would compare equal, so the recording must hold more than three names
        // for the next check to mean anything.
        EXPECT_GT(original.size(), 3u) << file;
        EXPECT_EQ(changes_of(vcd), original) << file;
    }
    auto names = changes_of(read(machine));
    // Two pins and a signal, which shows that both kinds of scope came through with the expected
    // full names.
    for (const char *name : {"sim-atc.0.pot", "swingatc.0.dbmask10", "signals.machine-ok"})
        EXPECT_TRUE(names.count(name)) << name;
}

TEST_F(RecordTest, MarksLabelTheTimingDiagram)
{
    auto file = dir / "marks.svg";
    // The script goes into a file of its own because the diagram's title names the script that
    // made the recording, checked below. The first mark comes before the record command and must
    // not appear.
    auto script = dir.write("phases.hal", plant + "mark before any recording\nrecord " + file +
                                              " ok\nstep 2\nmark reset pressed\nsets ok 1\nstep 2\nrecord stop\n");
    auto r = run("source " + script + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string svg = read(file);
    EXPECT_NE(svg.find(">reset pressed</text>"), std::string::npos) << svg;
    EXPECT_EQ(svg.find("before any"), std::string::npos);
    EXPECT_NE(svg.find("<title>marks.svg from " + script + "</title>"), std::string::npos) << svg;
}

// Samples carry simulated time: a thread ten times slower runs, and is seen
// to run, once in every ten periods of the fastest (made second, the fastest
// runs after it at the instants they share, and its samples show the slow
// thread's period at once).
TEST_F(RecordTest, RecordingsAndTheLogFollowSimulatedTime)
{
    auto file = dir / "rates.vcd";
    // The step names no thread and runs 25 periods of the fast one, 25 ms in all, in which the
    // slow thread runs at 10 and 20 ms.
    auto r = run("newthread slow 10000000\nnewthread fast 1000000\nload test_fpcomp\naddf test-fpcomp.0 slow\n"
                 "record " + file + " test-fpcomp.0.count\nlog test-fpcomp.0.count\nstep 25\nrecord stop\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // The last time stands alone, with no change after it: it marks where the recording ended.
    EXPECT_TRUE(read(file).ends_with("$dumpvars\nb0 !\n$end\n#10000000\nb1 !\n#20000000\nb10 !\n#25000000\n"))
        << read(file);
    // The log numbers periods by the fast thread, so the slow thread's two runs show up as periods
    // 10 and 20.
    EXPECT_EQ(r.out, "period 10: test-fpcomp.0.count 1\nperiod 20: test-fpcomp.0.count 2\n");
}

TEST_F(RecordTest, NothingToSampleWithoutAThread)
{
    // The / operator binds tighter than +, so the path is put together before the script text is
    // joined around it.
    auto r = run("load test_fpcomp\nrecord " + dir / "x.vcd" + " test-fpcomp.0.count\n");
    EXPECT_EQ(r.err, "t.hal:2: record: no thread to sample in; make one with newthread first\n");
    r = run("load test_fpcomp\nlog test-fpcomp.0.count\n");
    EXPECT_EQ(r.err, "t.hal:2: log: no thread to sample in; make one with newthread first\n");
}

// Stepped (where the writer thread and the stepping thread take turns at the
// tap) and then in real time, every period of the thread is in the file,
// stamped with its place in time (periods the system made late keep their slot).
TEST_F(RecordTest, RealtimeRecordingHoldsEveryPeriod)
{
    auto file = dir / "live.vcd";
    // Periods, not time: a loaded machine may hold the thread back.
    auto r = run(plant + "record " + file + " test-fpcomp.0.count\nstep 30000\nstart\n"
                         "wait test-fpcomp.0.count >= 30020 1000000\nstop\nrecord stop\n");
    ASSERT_EQ(r.status, 0) << r.err;
    auto changes = changes_of(read(file))["test-fpcomp.0.count"];
    // Makes sure that stepped and real-time samples are both present before the loop below
    // compares neighbours.
    ASSERT_GT(changes.size(), 30010u);
    for (std::size_t k = 1; k < changes.size(); ++k) {
        // A count that rises by exactly one shows that no period is missing or doubled. Times must
        // rise and fall on whole periods of 1000000 ns, but the gap between two samples is not
        // fixed at one period.
        EXPECT_EQ(std::stol(changes[k].second), std::stol(changes[k - 1].second) + 1) << "sample " << k;
        EXPECT_GT(changes[k].first, changes[k - 1].first) << "sample " << k;
        EXPECT_EQ(changes[k].first % 1000000, 0u) << "sample " << k;
    }
}

// One long step of the host's own (no slices of the shell's) while a file
// records: its drains come between chunks of periods without the host's
// lock, so that another client's reads are answered meanwhile, and the file
// still holds every period.
TEST_F(RecordTest, RealtimeALongStepAnswersAnotherClientAndRecordsEveryPeriod)
{
    auto file = dir / "long.vcd";
    std::ostringstream out, err;
    // The shell is used directly rather than through run, which would finish it before the long
    // step could take place.
    halsim::Shell shell(host, out, err);
    ASSERT_EQ(shell.run_text(plant + "record " + file + " test-fpcomp.0.count\n", "t.hal"), halsim::Shell::Status::ok)
        << err.str();
    constexpr long n = 200000;
    std::atomic<bool> stepping{true};
    std::atomic<long> meanwhile{0};
    // Between starting this thread and joining it there must be no ASSERT: it would return from
    // the test with the thread still joinable, and destroying such a thread ends the process.
    std::thread client([&] {
        while (stepping) {
            const std::int32_t count = host.get("test-fpcomp.0.count").s;
            // Adds 1 only for a value strictly between 0 and n, which can be read only while the
            // step is in progress. Reads made before it starts or after it ends do not count.
            meanwhile += count > 0 && count < n;
        }
    });
    host.step(n);
    // The client loops until this flag drops, so it has to be cleared before the join.
    stepping = false;
    client.join();
    EXPECT_GT(meanwhile, 0);
    ASSERT_EQ(shell.run_text("record stop\n", "t.hal"), halsim::Shell::Status::ok) << err.str();
    shell.finish();
    const auto changes = changes_of(read(file))["test-fpcomp.0.count"];
    // The initial value at time 0 plus one change for each of the n periods.
    ASSERT_EQ(changes.size(), static_cast<std::size_t>(n + 1));
    // Sample k must hold value k at k ms: sample 3 is "3" at 3000000 ns.
    for (std::size_t k = 0; k < changes.size(); ++k)
        ASSERT_EQ(changes[k], std::pair(k * 1000000, std::to_string(k))) << "sample " << k;
}

} // namespace
