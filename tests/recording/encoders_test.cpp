// The recording formats as pure functions of tracks and changes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "recording/csv_encoder.h"
#include "recording/svg_encoder.h"
#include "recording/tracks.h"
#include "recording/vcd_encoder.h"

namespace {

using halhost::Type;
using halhost::Value;
using halsim::Track;

// The search resumes one character after the start of each match, so overlapping matches count
// separately: "aa" is found twice in "aaa".
std::size_t count_of(const std::string &text, const std::string &word)
{
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

// Each pair is asked both ways round, so an order that calls two different names equal fails as
// well. Plain character order would put dbmask10 before dbmask2, because '1' sorts below '2'; the
// digits have to be compared as one number, 2 < 10.
TEST(TrackOrder, NumbersWithinNamesCountAsNumbers)
{
    struct Case {
        const char *less, *more;
    } cases[] = {
        {"dbmask2", "dbmask10"},
        {"dbmask9", "dbmask10"},
        {"a.2.x", "a.10.x"},
        {"sim-spindle.0.speed", "sim-spindle.1.orient"},
        {"abc", "abd"},
        {"ab", "abc"},
    };
    for (auto &c : cases) {
        EXPECT_TRUE(halsim::version_less(c.less, c.more)) << c.less << " < " << c.more;
        EXPECT_FALSE(halsim::version_less(c.more, c.less)) << c.more << " < " << c.less;
    }
}

// An identifier comes from a track's index, while the declarations are grouped by the instance in
// the track's fourth field. Tracks 0 and 3 therefore share the scope sim-atc.0 as ! and $,
// although other tracks stand between them in the list. The instance and its dot are dropped from
// the declared name, and the track without an instance goes into the scope signals, after the
// others.
TEST(VcdEncoder, OneScopePerInstanceAndOneForSignals)
{
    std::vector<Track> tracks = {
        {"sim-atc.0.pot", false, Type::S32, "sim-atc.0"},
        {"swingatc.0.dbmask2", false, Type::Bit, "swingatc.0"},
        {"spindle-speed", true, Type::Float},
        {"sim-atc.0.arm-down", false, Type::Bit, "sim-atc.0"},
    };
    std::string out;
    // The constructor already writes the header into out, and each later call appends to the same
    // string, so one comparison at the end covers the whole file.
    halsim::VcdEncoder vcd(tracks, "2026-01-02 03:04:05", "halsim 1.2", out);
    // A negative number is written as its 32-bit two's complement, so -1 becomes 32 ones, while 5
    // further down becomes b101 without leading zeros.
    vcd.change(0, 0, Value::s32(-1), out);
    vcd.change(0, 1, Value::bit(true), out);
    vcd.change(0, 2, Value::real(0.125), out);
    vcd.change(0, 3, Value::bit(false), out);
    // Only the values of the first instant stand inside $dumpvars and $end. From here on an
    // instant lists just the tracks that changed, so tracks 1 and 3 get no line at 500.
    vcd.change(500, 0, Value::s32(5), out);
    vcd.change(500, 2, Value::real(-1e-07), out);
    // The closing time stamp carries no values. It tells a reader how long the last values were
    // held, here from 500 to 1000.
    vcd.finish(1000, out);
    EXPECT_EQ(out, "$date 2026-01-02 03:04:05 $end\n"
                   "$version halsim 1.2 $end\n"
                   "$timescale 1 ns $end\n"
                   "$scope module sim-atc.0 $end\n"
                   "$var integer 32 ! pot $end\n"
                   "$var wire 1 $ arm-down $end\n"
                   "$upscope $end\n"
                   "$scope module swingatc.0 $end\n"
                   "$var wire 1 \" dbmask2 $end\n"
                   "$upscope $end\n"
                   "$scope module signals $end\n"
                   "$var real 64 # spindle-speed $end\n"
                   "$upscope $end\n"
                   "$enddefinitions $end\n"
                   "#0\n"
                   "$dumpvars\n"
                   "b11111111111111111111111111111111 !\n"
                   "1\"\n"
                   "r0.125 #\n"
                   "0$\n"
                   "$end\n"
                   "#500\n"
                   "b101 !\n"
                   "r-1e-07 #\n"
                   "#1000\n");
}

// Every integer in binary from its highest set bit, and an instant whose
// lines run far past any buffer the encoder gathers them in.
TEST(VcdEncoder, IntegersInBinaryAndLongInstantsWhole)
{
    // Numbers on both sides of a power of two catch a digit too many or too few. 0 has no set bit
    // at all, and the negative numbers use all 32 digits.
    const std::int32_t values[] = {0, 1, 2, 3, 7, 8, 15, 16, 17, 255, 256, 0x12345, 0x7fffffff, -1, INT32_MIN, -0x12345};
    std::vector<Track> tracks;
    // With more than 94 tracks the one-character identifiers run out, so the tracks from index 94
    // on need two characters.
    for (int i = 0; i < 600; ++i)
        tracks.push_back({"t" + std::to_string(i), true, Type::S32});
    std::string head;
    halsim::VcdEncoder vcd(tracks, "d", "v", head);
    std::vector<halsim::TrackChange> changes;
    std::string expected = "#0\n$dumpvars\n";
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const std::int32_t v = values[i % std::size(values)];
        changes.push_back({i, Value::s32(v)});
        std::string digits;
        // The unsigned cast makes the shift bring in zeros, so the loop ends after at most 32
        // digits; a negative signed number would shift towards -1 and never reach 0. For 8 the
        // digits go in at the front as 0, 0, 0, 1, which reads 1000.
        for (auto u = static_cast<std::uint32_t>(v); u; u >>= 1)
            digits.insert(digits.begin(), static_cast<char>('0' + (u & 1)));
        std::string id;
        // The identifier is the index in base 94, lowest digit first, with '!' as digit 0. The
        // test for an empty id lets index 0 still yield "!". Index 94 gives 94 % 94 = 0, then 94 /
        // 94 = 1, hence the two characters !" in that order.
        for (std::size_t n = i; id.empty() || n; n /= 94)
            id += static_cast<char>('!' + n % 94);
        // Zero leaves the digit loop without any digit, so its single 0 is supplied here.
        expected += "b" + (digits.empty() ? "0" : digits) + " " + id + "\n";
    }
    std::string out;
    // The whole first instant is handed over in one call. The expected text has no closing $end,
    // since neither a later instant nor finish has come to end the dump.
    vcd.changes(0, changes, out);
    EXPECT_EQ(out, expected);
}

TEST(VcdEncoder, NamesBecomeOneWordAndAnEmptyRunStillEnds)
{
    std::string out;
    // White space separates the words of a VCD declaration, so a blank inside a name would split
    // it. The blank, the control character and the byte above ASCII each turn into one underscore,
    // which gives odd_name__ with two at its end.
    halsim::VcdEncoder vcd({{"odd name\x01\xff", true, Type::Bit}}, "d", "v", out);
    // No change was ever reported, yet finish still has to write its time stamp, and no $dumpvars
    // block may appear before it.
    vcd.finish(0, out);
    EXPECT_NE(out.find("$var wire 1 ! odd_name__ $end\n"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("$enddefinitions $end\n#0\n")) << out;
}

// Control characters become the visible symbol at U+2400 plus their code, so a tab, code 9, turns
// into U+2409; DEL has its own symbol, U+2421. Bytes that are not valid UTF-8 are replaced one by
// one, so a surrogate written in three bytes gives three U+FFFD. U+FFFE is valid UTF-8 but not
// allowed in XML, so its three bytes give a single U+FFFD.
TEST(XmlText, EveryByteStringBecomesWellFormedText)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain-name.0", "plain-name.0"},
        {"a<b>&\"c\"", "a&lt;b&gt;&amp;&quot;c&quot;"},
        {"tab\tnul-less\x01\x1b", "tab\u2409nul-less\u2401\u241b"},
        {"del\x7f", "del\u2421"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa7"},
        {"lone\x80", "lone\uFFFD"},
        {"cut\xe2\x82", "cut\uFFFD\uFFFD"},
        {"overlong\xc0\xaf", "overlong\uFFFD\uFFFD"},
        {"surrogate\xed\xa0\x80", "surrogate\uFFFD\uFFFD\uFFFD"},
        {"beyond\xf4\x90\x80\x80", "beyond\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"nonchar\xef\xbf\xbe", "nonchar\uFFFD"},
        {"\xff\xfe", "\uFFFD\uFFFD"},
    };
    for (auto &c : cases)
        EXPECT_EQ(halsim::xml_text(c.in), c.out) << c.in;
}

// What xmllint says of the text: empty when it is well-formed.
std::string xml_errors(const std::string &xml)
{
    auto dir = std::filesystem::temp_directory_path();
    // The process id keeps test processes that run at the same time from overwriting each other's
    // files.
    auto file = dir / ("halsim-xml-" + std::to_string(getpid()) + ".svg");
    auto log = dir / ("halsim-xml-" + std::to_string(getpid()) + ".log");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before xmllint opens it.
    std::ofstream(file) << xml;
    int status = std::system(("xmllint --noout " + file.string() + " 2>" + log.string()).c_str());
    std::ifstream in(log);
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    std::filesystem::remove(log);
    // A non-zero status always gives a non-empty result, so a failure without any message is not
    // mistaken for well-formed text.
    return status == 0 ? errors : "exit " + std::to_string(status) + ": " + errors;
}

// A change names no track: it goes to every track of the same type, so one bit value feeds all the
// bit rows. Marks are added after the changes, and finish comes last because it needs the end of
// the run.
std::string diagram(const std::vector<Track> &tracks, const std::vector<std::pair<std::uint64_t, Value>> &changes,
                    std::uint64_t end, const std::string &title = "run.svg from t.hal",
                    const std::vector<std::pair<std::uint64_t, std::string>> &marks = {})
{
    halsim::SvgEncoder svg(tracks, title);
    std::string out;
    for (std::size_t i = 0; i < tracks.size(); ++i)
        for (auto &[t, v] : changes)
            if (v.type == tracks[i].type)
                svg.change(t, i, v, out);
    for (auto &[t, label] : marks)
        svg.mark(t, label);
    svg.finish(end, out);
    return out;
}

TEST(SvgEncoder, WellFormedWhateverTheNames)
{
    if (std::system("command -v xmllint >/dev/null") != 0)
        GTEST_SKIP() << "no xmllint (Debian package libxml2-utils)";
    // The loop starts at 1, so the name holds every byte value except NUL.
    std::string every_byte;
    for (int c = 1; c < 256; ++c)
        every_byte += static_cast<char>(c);
    std::vector<Track> tracks = {
        {every_byte, true, Type::Bit},
        {"ctl\x01\x02\x1f.x", true, Type::S32},
        {"bad\xc3(\xa0\xa1utf8", true, Type::Float},
        {"]]>&amp;<!--", true, Type::Bit},
    };
    // Three values are enough for four tracks, as both bit tracks take the same one. The title and
    // the mark carry control bytes, invalid UTF-8 and markup too, since they reach the SVG by
    // other calls than the names do.
    std::string svg = diagram(tracks, {{0, Value::bit(true)}, {0, Value::s32(3)}, {0, Value::real(1)}}, 10,
                              "title \x01\xff<", {{5, "mark \x02\xfe&"}});
    EXPECT_EQ(xml_errors(svg), "");
}

// A long run: a bit that toggles every period, a ramp with a stretch that
// is no number, and a count that is held for the last fifth.
std::string long_run(std::uint64_t periods)
{
    const std::vector<Track> tracks = {{"toggle", true, Type::Bit}, {"ramp", true, Type::Float},
                                       {"count", true, Type::S32}};
    halsim::SvgEncoder svg(tracks, "long.svg");
    std::string out;
    const std::uint64_t period = 1000000;
    for (std::uint64_t k = 0; k < periods; ++k) {
        const std::uint64_t t = k * period;
        svg.change(t, 0, Value::bit(k % 2), out);
        // Both bounds are exclusive, so the gap is 99 periods long: for 200000 periods it covers k
        // from 100001 to 100099.
        const bool gap = k > periods / 2 && k < periods / 2 + 100;
        svg.change(t, 1, Value::real(gap ? std::nan("") : static_cast<double>(k % 1000)), out);
        if (k < periods * 4 / 5)
            svg.change(t, 2, Value::s32(static_cast<std::int32_t>(k)), out);
    }
    // The product is taken from left to right: for 200000 periods, 200000 * 4 / 5 = 160000, times
    // the period gives 160 s. No further change of this track follows, so -7 is held until finish.
    svg.change(periods * 4 / 5 * period, 2, Value::s32(-7), out);
    svg.finish(periods * period, out);
    return out;
}

TEST(SvgEncoder, ALongRunTakesNoMoreRoomThanThePageCanShow)
{
    // The two runs differ only in length, by a factor of ten, so comparing their sizes shows
    // whether the output grows with the number of changes.
    const std::string shorter = long_run(200000), longer = long_run(2000000);
    // Bounded however long the run, and no attribute too long for a parser.
    EXPECT_LT(longer.size(), 3u << 20);
    // Ten times the changes may cost at most 30 percent more text. An encoder that wrote out every
    // step would come near ten times the size.
    EXPECT_LT(static_cast<double>(longer.size()), 1.3 * static_cast<double>(shorter.size()));
    for (const std::string *svg : {&shorter, &longer}) {
        EXPECT_NE(svg->find(">-7</text>"), std::string::npos) << "the held value keeps its label";
        for (auto at = svg->find("<path d=\""); at != std::string::npos; at = svg->find("<path d=\"", at + 1)) {
            std::string d = svg->substr(at + 9, svg->find('"', at + 9) - at - 9);
            // The search text <path d=" is 9 characters long, so d is just the path data. A NaN or
            // an exponent written as a coordinate would bring in letters outside this set, as
            // would a sloping L segment.
            EXPECT_EQ(d.find_first_not_of("MHV0123456789.- "), std::string::npos) << d.substr(0, 200);
        }
    }
    // The checks above stand without xmllint, so its absence leaves out only this one instead of
    // skipping the test.
    if (std::system("command -v xmllint >/dev/null") == 0) {
        EXPECT_EQ(xml_errors(longer), "");
    }
}

TEST(SvgEncoder, EveryRowReadableAnywhere)
{
    std::vector<Track> tracks = {
        {"always-on", true, Type::Bit},
        {"pot", true, Type::S32},
        {"speed", true, Type::Float},
    };
    halsim::SvgEncoder svg(tracks, "toolchange.svg from examples/toolchange.hal");
    std::string out;
    svg.change(0, 0, Value::bit(true), out);
    svg.change(0, 1, Value::s32(1), out);
    svg.change(500000, 1, Value::s32(5), out);
    // Time goes back to 0 here after track 1 has reached 500000. Changes are in order of time
    // within a track, not across tracks.
    svg.change(0, 2, Value::real(0), out);
    svg.change(100000, 2, Value::real(1500), out);
    svg.mark(400000, "exchange");
    svg.finish(1000000, out);

    // The title has to appear twice, once as the document's title element and once as text drawn
    // in the picture.
    EXPECT_NE(out.find("<title>toolchange.svg from examples/toolchange.hal</title>"), std::string::npos);
    EXPECT_NE(out.find(">toolchange.svg from examples/toolchange.hal</text>"), std::string::npos);
    // A constant bit says what it is; each held number is written on its step.
    EXPECT_NE(out.find(">TRUE</text>"), std::string::npos) << out;
    for (const char *label : {">1</text>", ">5</text>", ">1500</text>"})
        EXPECT_NE(out.find(label), std::string::npos) << label;
    // Steps, never ramps: every path moves only across or up and down.
    for (auto at = out.find("<path d=\""); at != std::string::npos; at = out.find("<path d=\"", at + 1)) {
        std::string d = out.substr(at + 9, out.find('"', at + 9) - at - 9);
        EXPECT_EQ(d.find('L'), std::string::npos) << d;
    }
    // The time axis above and below: each tick's label twice.
    EXPECT_EQ(count_of(out, ">400</text>"), 2u) << out;
    EXPECT_NE(out.find(">exchange</text>"), std::string::npos);
    EXPECT_NE(out.find("stroke-dasharray"), std::string::npos);
}

// Simulated time need not start at 0: the diagram spans the recording.
TEST(SvgEncoder, TheTimeAxisSpansTheRecording)
{
    halsim::SvgEncoder svg({{"late", true, Type::Bit}}, "late.svg");
    std::string out;
    // These times do not fit in 32 bits. The recording begins at 5 s, so the axis labels, in
    // milliseconds, begin at 5000.
    svg.change(5'000'000'000, 0, Value::bit(false), out);
    svg.change(5'500'000'000, 0, Value::bit(true), out);
    svg.finish(6'000'000'000, out);
    for (const char *tick : {">5000</text>", ">5500</text>", ">6000</text>"})
        EXPECT_EQ(count_of(out, tick), 2u) << tick;
    // An axis that still began at zero would show this label and squeeze the recording into its
    // right end.
    EXPECT_EQ(out.find(">0</text>"), std::string::npos);
    // The change half way is drawn half way across the plot.
    EXPECT_NE(out.find("<path d=\"M260 "), std::string::npos) << out;
    // The plot runs from x = 260 to 1220, which is 960 wide. The change at 5.5 s is half way, so
    // the line turns at 260 + 480 = 740.
    EXPECT_NE(out.find(" H740 V"), std::string::npos) << out;
}

// A name that went away has no value: its row stops and is hatched until it
// comes back, also where its changes are too many to draw apart.
TEST(SvgEncoder, ARowStopsWhereItsNameWentAway)
{
    halsim::SvgEncoder svg({{"back", false, Type::S32}, {"busy", false, Type::Bit}}, "gone.svg");
    std::string out;
    const std::uint64_t period = 100000; // 10^4 periods in 1 s
    // 10000 periods share a plot 960 wide, so more than ten toggles fall on each pixel. The
    // changes stop at k = 7499, just before this track goes away at 750 ms.
    for (std::uint64_t k = 0; k < 7500; ++k)
        svg.change(k * period, 1, Value::bit(k % 2), out);
    svg.change(0, 0, Value::s32(3), out);
    svg.gone(500'000'000, 0, out);
    // A new value after gone is all it takes to bring the row back; no separate call announces the
    // return.
    svg.change(750'000'000, 0, Value::s32(4), out);
    svg.gone(750'000'000, 1, out);
    svg.finish(1'000'000'000, out);

    EXPECT_EQ(count_of(out, "<pattern id=\"gone\""), 1u) << out;
    // A quarter of the plot from its middle, and the last quarter: each hatched.
    EXPECT_NE(out.find("<rect x=\"740\" y=\"74\" width=\"240\" height=\"60\" fill=\"url(#gone)\"/>"), std::string::npos)
        << out;
    // The track left at three quarters of the run: 260 + 960 * 0.75 = 980, and the remaining 240
    // reach the plot's right edge at 1220.
    EXPECT_NE(out.find("<rect x=\"980\" y=\"148\" width=\"240\" height=\"24\" fill=\"url(#gone)\"/>"), std::string::npos)
        << out;
    // The total shows that there is no third hatched stretch besides the two matched above.
    EXPECT_EQ(count_of(out, "fill=\"url(#gone)\""), 2u);
    EXPECT_EQ(count_of(out, ">gone</text>"), 2u);
    // The line ends where the name went and starts again where it came back.
    std::vector<std::string> paths;
    for (auto p = out.find("<path d=\""); p != std::string::npos; p = out.find("<path d=\"", p + 1))
        paths.push_back(out.substr(p + 9, out.find('"', p + 9) - p - 9));
    ASSERT_EQ(paths.size(), 2u);
    // The second M lifts the pen from 740 to 980, so no line crosses the hatched part. The row
    // spans y from 74 to 134 and keeps 3 px clear at both edges: the lower value 3 lies at 131,
    // the higher value 4 at 77.
    EXPECT_EQ(paths[0], "M260 131 H740 M980 77 H1220");
    EXPECT_TRUE(paths[1].ends_with(" H980")) << paths[1].substr(paths[1].size() - 40);
}

// Changes at the same instant share one row, and a track that did not change repeats its last
// value: at 0.001 only speed is new, so -1 and TRUE are carried over. The call to finish adds a
// row at the end time with the values still held, and a value that is no number is written as nan.
TEST(CsvEncoder, OneRowPerInstantWithEveryValueThen)
{
    std::vector<Track> tracks = {
        {"sim-atc.0.pot", false, Type::S32, "sim-atc.0"},
        {"ok", true, Type::Bit},
        {"speed", true, Type::Float},
    };
    std::string out;
    halsim::CsvEncoder csv(tracks, out);
    csv.change(0, 0, Value::s32(-1), out);
    csv.change(0, 1, Value::bit(true), out);
    csv.change(0, 2, Value::real(0.125), out);
    csv.change(1000000, 2, Value::real(std::nan("")), out);
    csv.change(1500000, 0, Value::s32(5), out);
    csv.change(1500000, 2, Value::real(-1e-07), out);
    csv.finish(3000000000, out);
    EXPECT_EQ(out, "time,sim-atc.0.pot,ok,speed\n"
                   "0,-1,TRUE,0.125\n"
                   "0.001,-1,TRUE,nan\n"
                   "0.0015,5,TRUE,-1e-07\n"
                   "3,5,TRUE,-1e-07\n");
}

// A double has 53 bits of precision and cannot hold the largest 64-bit time exactly, so that case
// fails if the conversion passes through one. Trailing zeros are dropped: 1000000 ns is 0.001, not
// 0.001000000.
TEST(CsvEncoder, TimesAreExactAndNamesReadBackAsThemselves)
{
    struct Case {
        std::uint64_t t_ns;
        const char *seconds;
    } times[] = {{0, "0"}, {1, "0.000000001"}, {1000000, "0.001"}, {12345678901, "12.345678901"},
                 {18446744073709551615u, "18446744073.709551615"}};
    for (auto &c : times)
        EXPECT_EQ(halsim::seconds_text(c.t_ns), c.seconds) << c.t_ns;
    // A comma, a quote, a line break, a blank at the edge or an empty name makes the field quoted,
    // and a quote inside it is doubled. Other names stay bare.
    struct Name {
        const char *in, *out;
    } names[] = {{"plain.0.x", "plain.0.x"}, {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""},
                 {"two\nlines", "\"two\nlines\""}, {" edge", "\" edge\""}, {"", "\"\""}};
    for (auto &c : names)
        EXPECT_EQ(halsim::csv_field(c.in), c.out) << c.in;
}

} // namespace

namespace {

// x is the point the text is anchored at, so which way the label runs from there depends on
// anchor.
struct SvgText {
    double x, y;
    std::string anchor, label;
};

// The texts of the time axis (drawn in #333), as placed.
std::vector<SvgText> axis_texts(const std::string &svg)
{
    // The raw string needs its own delimiter because the pattern itself contains )" and would
    // otherwise end there. The fill colour is part of the pattern and keeps out texts drawn in
    // other colours.
    static const std::regex re(R"re(<text x="([-0-9.]+)" y="([-0-9.]+)" text-anchor="(\w+)" fill="#333">([^<]*)</text>)re");
    std::vector<SvgText> out;
    for (std::sregex_iterator it(svg.begin(), svg.end(), re), end; it != end; ++it)
        out.push_back({std::stod((*it)[1]), std::stod((*it)[2]), (*it)[3], (*it)[4]});
    return out;
}

// Where a text of the 12 px monospace axis runs, left to right.
std::pair<double, double> extent(const SvgText &t)
{
    // The width is an estimate from the number of characters: "250" takes 21.9 px, so centred at x
    // = 300 it runs from 289.05 to 310.95.
    const double w = 7.3 * static_cast<double>(t.label.size());
    return t.anchor == "middle" ? std::pair{t.x - w / 2, t.x + w / 2}
           : t.anchor == "end"  ? std::pair{t.x - w, t.x}
                                : std::pair{t.x, t.x + w};
}

} // namespace

TEST(SvgEncoder, EveryTickIsLabelledWithTheTimeAtItsPlace)
{
    // unit is the number of nanoseconds in one step of the labels, 1e6 for milliseconds. last_tick
    // differs from the end of the run where that end lies between two ticks.
    struct Case {
        const char *name;
        std::uint64_t begin, end;
        double unit;
        const char *title, *last_tick;
    } cases[] = {
        {"an end between ticks", 0, 275'000'000, 1e6, "time (ms)", "250"},
        {"an end on a tick", 0, 300'000'000, 1e6, "time (ms)", "300"},
        {"a late start", 5'030'000'000, 6'010'000'000, 1e6, "time (ms)", "6000"},
        {"microseconds", 0, 95'000, 1e3, "time (us)", "90"},
    };
    for (const auto &c : cases) {
        halsim::SvgEncoder svg({{"x", true, Type::Bit}}, "t.svg");
        std::string out;
        svg.change(c.begin, 0, Value::bit(false), out);
        svg.finish(c.end, out);
        std::vector<SvgText> ticks, titles;
        for (auto &t : axis_texts(out))
            (t.label.starts_with("time (") ? titles : ticks).push_back(t);
        // This has to be an ASSERT, since ticks.back() below is undefined on an empty vector.
        ASSERT_GE(ticks.size(), 8u) << c.name << ": " << out;
        const double span = static_cast<double>(c.end - c.begin);
        for (auto &t : ticks) {
            // The label is turned back into nanoseconds and placed on the plot, which starts at
            // 260 and is 960 wide. In the first case tick 250 belongs at 260 + 960 * 250 / 275 =
            // 1132.7, and a tick labelled with a rounded or shifted time would miss its place by
            // more than the tolerance.
            double at = 260 + 960 * (std::stod(t.label) * c.unit - static_cast<double>(c.begin)) / span;
            EXPECT_NEAR(t.x, at, 0.1) << c.name << ": tick " << t.label;
        }
        EXPECT_EQ(ticks.back().label, c.last_tick) << c.name;
        ASSERT_EQ(titles.size(), 2u) << c.name;
        for (auto &title : titles) {
            EXPECT_EQ(title.label, c.title) << c.name;
            for (auto &t : ticks) {
                // Texts on different lines cannot collide, so a title is compared only with the
                // ticks at its own height.
                if (t.y != title.y)
                    continue;
                // The two extents must be at least 4 px apart, with the title on either side of
                // the tick.
                EXPECT_TRUE(extent(title).second + 4 <= extent(t).first || extent(t).second + 4 <= extent(title).first)
                    << c.name << ": " << title.label << " runs into tick " << t.label;
            }
        }
    }
}
