// Golden-trace comparison: what agrees within the tolerances, where a
// divergence is reported, and files that another tool rewrote.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "compare/compare.h"
#include "recording/vcd_encoder.h"
#include "shell_fixture.h"
#include "temp_dir.h"

namespace {

using halhost::Type;
using halhost::Value;
using halsim::Track;

// Builds small traces in memory, encodes them as VCD, parses them back and compares them, so
// encoder, parser and comparison are exercised together. Times are written in periods and turned
// into nanoseconds with this factor, one period being 1 ms. Later tests check the parser's error
// texts, and then run the compare command through the shell on real files, where the exit status
// and the drawn diff matter as well.
constexpr std::uint64_t ms = 1000000;

// One float track "x" and one bit track "b", each a list of (period, value).
struct Changes {
    // Periods within a list must ascend: a track holds its value until its next entry.
    std::vector<std::pair<std::uint64_t, double>> x;
    std::vector<std::pair<std::uint64_t, bool>> b;
    // Period at which the trace is closed; it sets the length, which is compared too.
    std::uint64_t end = 20;
};

// The track order fixes the indexes used below: 0 is x, 1 is b. The encoder appends to out from
// its construction on, so out must outlive it and nothing else may write there.
std::string vcd(const Changes &r)
{
    std::vector<Track> tracks = {{"m.0.x", false, Type::Float, "m.0"}, {"b", true, Type::Bit}};
    std::string out;
    halsim::VcdEncoder e(tracks, "d", "v", out);
    std::vector<std::tuple<std::uint64_t, std::size_t, Value>> all;
    for (auto &[t, v] : r.x)
        all.emplace_back(t, 0, Value::real(v));
    for (auto &[t, v] : r.b)
        all.emplace_back(t, 1, Value::bit(v));
    // The encoder needs one stream in time order, while the lists come one after the other. The
    // stable sort keeps x before b where both change in the same period, so equal input gives
    // equal text.
    std::stable_sort(all.begin(), all.end(), [](auto &a, auto &b) { return std::get<0>(a) < std::get<0>(b); });
    for (auto &[t, k, v] : all)
        e.change(t * ms, k, v, out);
    e.finish(r.end * ms, out);
    return out;
}

// Both sides go through the same encoder and parser, so a divergence comes from the values given
// and not from the file format.
halsim::Comparison compare(const Changes &golden, const Changes &now, const halsim::CompareOptions &o)
{
    return halsim::compare_traces(halsim::parse_vcd(vcd(golden), "golden.vcd"), halsim::parse_vcd(vcd(now), "new.vcd"),
                                  o);
}

TEST(Compare, TolerancesDecideWhatAgreesAndTheFirstDivergenceIsWhereItStarts)
{
    // Reference for the whole table: x steps to 100 at period 5 and to 50 at period 10, b rises at
    // period 8. At 100, a relative tolerance of 0.01 allows about 1 and covers an error of 0.5,
    // while 0.001 allows about 0.1 and does not.
    const Changes base{{{0, 0}, {5, 100}, {10, 50}}, {{0, false}, {8, true}}};
    struct Case {
        const char *name;
        Changes now;
        halsim::CompareOptions options;
        std::vector<std::string> differ; // names
        // Where the golden and the new trace part, not where the late change arrives: x reaching
        // 100 at period 7 instead of 5 is reported at 5.
        std::uint64_t at_period = 0;     // of the first of them
    } cases[] = {
        {"the same", base, {}, {}},
        {"off by 0.5 without tolerance", {{{0, 0}, {5, 100.5}, {10, 50}}, base.b}, {}, {"m.0.x"}, 5},
        {"off by 0.5 within --abs 0.5", {{{0, 0}, {5, 100.5}, {10, 50}}, base.b}, {.abs_tolerance = 0.5}, {}},
        {"off by 0.5 within --rel 0.01", {{{0, 0}, {5, 100.5}, {10, 50}}, base.b}, {.rel_tolerance = 0.01}, {}},
        {"off by 0.5 beyond --rel 0.001", {{{0, 0}, {5, 100.5}, {10, 50}}, base.b}, {.rel_tolerance = 0.001},
         {"m.0.x"}, 5},
        {"two periods late, lag 2", {{{0, 0}, {7, 100}, {12, 50}}, {{0, false}, {10, true}}}, {.lag_periods = 2}, {}},
        {"two periods early, lag 2", {{{0, 0}, {3, 100}, {8, 50}}, {{0, false}, {6, true}}}, {.lag_periods = 2}, {}},
        {"two periods late, lag 1", {{{0, 0}, {7, 100}, {12, 50}}, base.b}, {.lag_periods = 1}, {"m.0.x"}, 5},
        {"the bit only, excluded", {base.x, {{0, false}, {9, true}}}, {.exclude = {"b"}}, {}},
        {"the bit only, included", {base.x, {{0, false}, {9, true}}}, {.include = {"b*"}}, {"b"}, 8},
        {"a glitch shorter than the lag still counts", {{{0, 0}, {5, 100}, {6, 7}, {7, 100}, {10, 50}}, base.b},
         {.lag_periods = 3}, {"m.0.x"}, 6},
    };
    for (auto &c : cases) {
        const auto r = compare(base, c.now, c.options);
        std::vector<std::string> names;
        for (auto &d : r.divergences)
            names.push_back(d.name);
        EXPECT_EQ(names, c.differ) << c.name;
        EXPECT_EQ(r.period_ns, ms) << c.name;
        // An unexpected empty result has already failed the name check; the guard keeps the index
        // below valid.
        if (!c.differ.empty() && !r.divergences.empty()) {
            EXPECT_EQ(r.divergences[0].t_ns, c.at_period * ms) << c.name;
        }
    }
}

TEST(Compare, ASignalInOneFileOnlyAndALengthBeyondTheLagDiffer)
{
    const Changes base{{{0, 1}}, {{0, true}}, 20};
    // Signal b has the identifier \" in the encoded text. Its declaration and its one value change
    // must both go, as the parser refuses a value whose identifier no $var declares.
    std::string only_x = vcd(base);
    only_x.replace(only_x.find("$var wire 1 \" b $end\n"), std::string("$var wire 1 \" b $end\n").size(), "");
    only_x.replace(only_x.find("1\"\n"), 3, "");
    auto r = halsim::compare_traces(halsim::parse_vcd(vcd(base), "g"), halsim::parse_vcd(only_x, "n"), {});
    ASSERT_EQ(r.divergences.size(), 1u);
    EXPECT_EQ(r.divergences[0].name, "b");
    // A null side marks the signal as absent from that file.
    EXPECT_EQ(r.divergences[0].now, nullptr);

    Changes longer = base;
    // 3 periods longer than the golden trace: beyond a lag of 2, within a lag of 3.
    longer.end = 23;
    EXPECT_TRUE(compare(base, longer, {.lag_periods = 2}).length);
    EXPECT_FALSE(compare(base, longer, {.lag_periods = 3}).length);
}

TEST(VcdTrace, ErrorsNameTheFileAndLine)
{
    struct Case {
        const char *text, *error;
    } cases[] = {
        {"$var wire 1 ! a $end\n", "'x.vcd':2: no $enddefinitions: not a value change dump"},
        {"$timescale 3 ns $end\n$enddefinitions $end\n", "'x.vcd':1: $timescale '3ns' is not 1, 10 or 100"},
        {"$var wire 1 ! a $end\n$enddefinitions $end\n#0\n1?\n", "'x.vcd':4: value for '?', which no $var declares"},
        {"$var wire 1 ! a $end\n$enddefinitions $end\n#5\n#4\n", "'x.vcd':4: time #4 goes back"},
        {"$var real 64 ! a $end\n$enddefinitions $end\n#0\nr1.5e ! \n", "'x.vcd':4: bad real '1.5e'"},
    };
    for (auto &c : cases) {
        try {
            halsim::parse_vcd(c.text, "x.vcd");
            ADD_FAILURE() << c.text << ": no error";
        } catch (const halhost::Error &e) {
            EXPECT_EQ(std::string(e.what()).substr(0, std::strlen(c.error)), c.error) << c.text;
        }
    }
}

// gtest builds a fresh fixture for each test, so files of one test never meet those of another.
class CompareFiles : public ShellTest {
protected:
    TempDir dir;
};

// GTKWave's converters rewrite everything but the values: identifiers,
// headers, the width of integers.
TEST_F(CompareFiles, NoDifferenceAfterAnFstRoundTrip)
{
    // Both converters are needed; without them the test is skipped rather than failed.
    if (std::system("command -v vcd2fst >/dev/null && command -v fst2vcd >/dev/null") != 0)
        GTEST_SKIP() << "no vcd2fst/fst2vcd (Debian package gtkwave)";
    const std::string golden = dir / "run.vcd";
    // The values are hard to carry through text: 0.1 has no exact binary form, 1e-07 calls for an
    // exponent, nan and -inf are no ordinary numbers, and stick gets the smallest s32. The signal
    // speed is recorded itself, so it keeps nan and -inf even though the spindle replaces a target
    // that is not finite by 0.
    auto r = run("load sim_atc\nload sim_spindle\nnewthread servo 1000000 fp\naddf sim-atc.0 servo\n"
                 "addf sim-spindle.0 servo\nnet speed sim-spindle.0.command\n"
                 "record " + golden + " sim-atc.0.* sim-spindle.0.* speed\n"
                 "setp sim-atc.0.TLCPotDown TRUE\nsets speed 0.1\nstep 7\nsets speed 1e-07\nstep 3\n"
                 "sets speed -50.00000074505806\nstep 3\nsets speed nan\nstep 1\nsets speed -inf\n"
                 "setp sim-atc.0.stick -2147483648\nstep 30\nrecord stop\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string fst = dir / "run.fst", back = dir / "back.vcd";
    // The && runs the second converter only after the first succeeded, so 0 means that both did.
    ASSERT_EQ(std::system(("vcd2fst " + golden + " " + fst + " >/dev/null 2>&1 && fst2vcd " + fst + " >" + back +
                           " 2>/dev/null").c_str()),
              0);
    r = run("compare " + golden + " " + back + "\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The summary line shows that a comparison took place, which the status alone would not.
    EXPECT_NE(r.out.find(" signals agree (period 1000000 ns)"), std::string::npos) << r.out;
}

TEST_F(CompareFiles, ADifferenceFailsAsAnExpectAndDrawsBothTraces)
{
    // Only x differs, 100 against 101 from period 5 on, hence 5 * 1000000 ns in the report and 1
    // of 2 signals in the error.
    const std::string golden = dir.write("golden.vcd", vcd({{{0, 0}, {5, 100}}, {{0, false}, {1, true}}}));
    const std::string now = dir.write("new.vcd", vcd({{{0, 0}, {5, 101}}, {{0, false}, {1, true}}}));
    auto r = run("compare " + golden + " " + now + " --svg " + dir.path.string() + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("compare: m.0.x: first differs at 5000000 ns (period 5): GOLDEN 100, NEW 101; " +
                         (dir / "new.m.0.x.diff.svg")),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("t.hal:1: compare " + golden + " " + now + ": 1 of 2 signals differ"), std::string::npos)
        << r.err;
    const std::string svg = TempDir::read(dir / "new.m.0.x.diff.svg");
    EXPECT_NE(svg.find(">GOLDEN m.0.x</text>"), std::string::npos);
    EXPECT_NE(svg.find(">NEW m.0.x</text>"), std::string::npos);
    EXPECT_NE(svg.find(">first divergence</text>"), std::string::npos);

    // The difference is exactly 1 and passes, so the tolerance includes its bound.
    EXPECT_EQ(run("compare " + golden + " " + now + " --abs 1\n").status, 0);
    r = run("compare " + golden + " " + now + " --lag -1\n");
    // Status 2 stands for a comparison that could not be made, here a negative lag and then a file
    // that does not exist; 1 is kept for traces that differ.
    EXPECT_EQ(r.status, 2);
    r = run("compare " + golden + " " + dir / "none.vcd" + "\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot read '" + dir / "none.vcd" + "': No such file or directory"), std::string::npos)
        << r.err;
}

} // namespace
