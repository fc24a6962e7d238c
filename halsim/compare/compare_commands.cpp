// compare GOLDEN NEW [OPTIONS]: two VCD recordings within tolerances, as one
// expect; for each signal that diverges, where, and a diagram of both there.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "compare/compare.h"
#include "interpreter/shell.h"

namespace halsim {

namespace {

using halhost::Error;

constexpr const char *usage =
    "compare GOLDEN NEW [--abs X] [--rel X] [--lag PERIODS] [--period NS] [--include GLOB]... "
    "[--exclude GLOB]... [--svg DIR]";

// The whole range check sits here, so the tolerances that reach compare_traces from the command
// line are finite and not negative.
double tolerance(const std::string &option, const std::string &text)
{
    const halhost::Value v = parse_value(halhost::Type::Float, text);
    // Written as a negated >= so that NaN, for which every ordered comparison is false, is refused
    // along with negative numbers.
    if (!(v.f >= 0) || std::isinf(v.f))
        throw Error("compare: " + option + " " + quoted(text) + " is not a finite number of 0 or more");
    return v.f;
}

// A diagram's file name: the signal's name with what a path cannot hold replaced.
std::string file_word(std::string name)
{
    // The cast keeps bytes above 127, as in UTF-8 names, from counting as negative and being
    // replaced. "a b/c" becomes "a_b_c".
    for (char &c : name)
        if (c == '/' || static_cast<unsigned char>(c) <= ' ')
            c = '_';
    return name;
}

std::string number(double v, halhost::Type type)
{
    // Must come before the Bit case: NaN != 0 is true, so an undefined bit would otherwise print
    // as TRUE.
    if (std::isnan(v))
        return "undefined";
    if (type == halhost::Type::Bit)
        return v != 0 ? "TRUE" : "FALSE";
    return halhost::format(halhost::Value::real(v));
}

void compare(Shell &sh, const Words &w)
{
    namespace fs = std::filesystem;
    std::vector<std::string> paths;
    CompareOptions o;
    std::string svg_dir;
    bool svg_given = false;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (!w[i].starts_with("--")) {
            paths.push_back(w[i]);
            continue;
        }
        // An option takes the next word whatever it looks like, so in "--abs --rel" the word
        // "--rel" is the value of --abs.
        if (i + 1 == w.size())
            throw Error("compare: " + w[i] + " needs a value (usage: " + usage + ")");
        // The two references are bound left to right: opt to the option, then v to the word after
        // it. The loop's own ++i then steps past the value.
        const std::string &opt = w[i], &v = w[++i];
        if (opt == "--abs")
            o.abs_tolerance = tolerance(opt, v);
        else if (opt == "--rel")
            o.rel_tolerance = tolerance(opt, v);
        else if (opt == "--lag")
            o.lag_periods = parse_count("--lag", v, 0, 1000000000L);
        else if (opt == "--period")
            o.period_ns = static_cast<std::uint64_t>(parse_count("--period", v, 1, 1000000000000L));
        else if (opt == "--include")
            o.include.push_back(v);
        else if (opt == "--exclude")
            o.exclude.push_back(v);
        else if (opt == "--svg")
            svg_dir = v, svg_given = true;
        else
            throw Error("compare: no option " + quoted(opt) + " (usage: " + usage + ")");
    }
    if (paths.size() != 2)
        throw Error("compare: give GOLDEN and NEW, two VCD files (usage: " + std::string(usage) + ")");
    // Divergence holds pointers to signals, not copies, so both traces have to stay alive until
    // the reporting below is done.
    const Trace golden = read_vcd(paths[0]), now = read_vcd(paths[1]);
    const Comparison c = compare_traces(golden, now, o);

    // Without --svg the diagrams go beside NEW, a folder that already exists; only a folder given
    // by the user may have to be made.
    const fs::path dir = svg_given ? fs::path(svg_dir) : fs::path(paths[1]).parent_path();
    if (svg_given && !c.divergences.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            throw Error("compare: cannot make the folder " + quoted(dir.string()) + ": " + ec.message());
    }
    const std::string stem = fs::path(paths[1]).stem().string();
    for (const Divergence &d : c.divergences) {
        // A signal in only one file has no pair of values to show, so it gets a line of text but
        // no diagram.
        if (!d.golden || !d.now) {
            sh.out() << "compare: " << d.name << ": only in " << (d.golden ? "GOLDEN " : "NEW ")
                     << quoted(d.golden ? paths[0] : paths[1]) << "\n";
            continue;
        }
        const fs::path svg = dir / (stem + "." + file_word(d.name) + ".diff.svg");
        std::ofstream out(svg);
        out << divergence_svg(d, c, "GOLDEN", "NEW");
        // Closed before the test so that buffered data is flushed and a failed write shows in the
        // stream's state; a failed open shows there too.
        out.close();
        if (!out)
            throw Error("compare: cannot write " + quoted(svg.string()));
        sh.out() << "compare: " << d.name << ": first differs at " << d.t_ns << " ns (period "
                 << d.t_ns / c.period_ns << "): GOLDEN " << number(d.golden_value, d.golden->type) << ", NEW "
                 << number(d.new_value, d.golden->type) << "; " << svg.string() << "\n";
    }
    if (c.length)
        sh.out() << "compare: " << *c.length << "\n";
    const bool same = c.divergences.empty() && !c.length;
    // c.compared counts only names in both files, so the one-sided ones are added to the total: 10
    // compared with 1 differing, plus 2 one-sided, gives "3 of 12 signals differ".
    const auto only = static_cast<std::size_t>(
        std::count_if(c.divergences.begin(), c.divergences.end(), [](auto &d) { return !d.golden || !d.now; }));
    const std::string summary = std::to_string(c.divergences.size()) + " of " + std::to_string(c.compared + only) +
                                " signals differ";
    sh.out() << "compare: " << (same ? std::to_string(c.compared) + " signals agree" : summary) << " (period "
             << c.period_ns << " ns)\n";
    // When only the lengths differ the summary would read "0 of N signals differ", so the expect
    // carries the length message instead.
    sh.expect_result(same, "compare " + paths[0] + " " + paths[1] + ": " +
                               (c.divergences.empty() && c.length ? *c.length : summary));
}

} // namespace

void register_compare_commands(CommandTable &t)
{
    t.add({"compare", {"GOLDEN NEW [ARG]..."},
           "Compare two VCD recordings within tolerances, as one expect: compare GOLDEN NEW [--abs X] [--rel X] "
           "[--lag PERIODS] [--period NS] [--include GLOB]... [--exclude GLOB]... [--svg DIR].",
           compare, files});
}

} // namespace halsim
