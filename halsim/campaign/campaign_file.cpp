/*
 * Turns the text of a campaign file into a Campaign, or throws an Error at the first mistake.
 * parse_campaign() goes through the text once and hands fault, step and inject lines to helpers
 * that append to the same Campaign, spreading out ranges and lists as they go. An inject step line
 * finds its labels among the steps declared above it, so the order of those lines matters. Names
 * and expressions are kept as text and not checked here. A Campaign that is returned has at least
 * one fault and one injection point, so fault_of() and point_of() can divide by the number of
 * points.
 */
#include "campaign/campaign_file.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "interpreter/words.h"

namespace halsim {

using halhost::Error;

std::string FaultSet::label() const
{
    std::string s;
    for (auto &a : set)
        s += (s.empty() ? "" : " ") + a.name + "=" + a.value;
    return s;
}

namespace {

// Bounds a single range and not the product of several: a fault line with two ranges of 1000
// numbers makes a million fault sets.
constexpr long max_range = 100000;

[[noreturn]] void fail(const std::string &path, long line, const std::string &what)
{
    throw Error(located(path, line, what));
}

std::string joined(const std::vector<std::string> &w, std::size_t from)
{
    std::string s;
    for (std::size_t i = from; i < w.size(); ++i)
        s += (i > from ? " " : "") + w[i];
    return s;
}

std::optional<long> whole(const std::string &s)
{
    // from_chars takes a minus sign but no plus sign and no leading blanks. The test on r.ptr
    // refuses a number with something after it, such as 12x, and the one on r.ec a number too
    // large for a long.
    long v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
        return std::nullopt;
    return v;
}

// "A..B" as its numbers; a word without ".." as itself.
std::vector<std::string> expand(const std::string &word, const std::string &path, long line)
{
    // The first pair of dots splits the word, so -3..2 works as 1..14 does, while 1.5 has no pair
    // and passes through as it is. The numbers are written out afresh, so 01..03 gives 1, 2 and 3
    // without the zeros.
    auto dots = word.find("..");
    if (dots == std::string::npos)
        return {word};
    auto from = whole(word.substr(0, dots)), to = whole(word.substr(dots + 2));
    if (!from || !to)
        fail(path, line, "range " + halsim::quoted(word) + " is not two whole numbers A..B");
    // A..B holds B - A + 1 numbers, so 0..99999 is the longest range from 0 that passes. Equal
    // ends give one number.
    if (*to < *from || *to - *from >= max_range)
        fail(path, line, "range " + halsim::quoted(word) + " runs backwards or holds more than " +
                             std::to_string(max_range) + " numbers");
    std::vector<std::string> out;
    for (long v = *from; v <= *to; ++v)
        out.push_back(std::to_string(v));
    return out;
}

// The offsets at the end of an inject line (+N words); +0 when there are none.
std::vector<long> offsets(std::vector<std::string> &w, const std::string &path, long line)
{
    std::vector<long> out;
    // Taking words from the back leaves the labels or the expression in w for the caller.
    // Inserting at the front keeps the order as written: 5 +0 +3 returns {0, 3} and leaves the 5.
    while (!w.empty() && w.back().starts_with("+")) {
        auto v = whole(w.back().substr(1));
        if (!v || *v < 0)
            fail(path, line, "offset " + halsim::quoted(w.back()) + " is not +N, N periods of 0 or more");
        out.insert(out.begin(), *v);
        w.pop_back();
    }
    if (out.empty())
        out.push_back(0);
    return out;
}

void fault_line(Campaign &c, const std::vector<std::string> &w, const std::string &path, long line)
{
    if (w.size() < 2)
        fail(path, line, "fault needs NAME=VALUES, such as sim-atc.0.stick=1..14");
    // The cross product of the values of every assignment.
    std::vector<FaultSet> sets = {{line, {}}};
    // The list starts as one empty set and is multiplied by one assignment after the other. With
    // a=1,2 b=0..1 it becomes a=1 and a=2, then a=1 b=0, a=1 b=1, a=2 b=0, a=2 b=1. The last
    // assignment varies fastest, and cell numbers follow this order.
    for (std::size_t i = 1; i < w.size(); ++i) {
        // The first equals sign ends the name, so a value may contain another.
        auto eq = w[i].find('=');
        if (eq == std::string::npos || eq == 0)
            fail(path, line, "fault: " + halsim::quoted(w[i]) + " is not NAME=VALUES");
        const std::string name = w[i].substr(0, eq);
        std::vector<std::string> values;
        std::string rest = w[i].substr(eq + 1);
        // The <= gives one more turn at the end of the text, which finds the empty value in both
        // "a=" and "a=1,". After the last value start is one past the size, and the loop ends.
        for (std::size_t start = 0; start <= rest.size();) {
            std::size_t comma = rest.find(',', start);
            if (comma == std::string::npos)
                comma = rest.size();
            const std::string v = rest.substr(start, comma - start);
            if (v.empty())
                fail(path, line, "fault: " + halsim::quoted(w[i]) + " has an empty value (values are V,V,A..B)");
            for (auto &x : expand(v, path, line))
                values.push_back(x);
            start = comma + 1;
        }
        std::vector<FaultSet> next;
        for (auto &s : sets)
            for (auto &v : values) {
                FaultSet f = s;
                f.set.push_back({name, v});
                next.push_back(std::move(f));
            }
        sets = std::move(next);
    }
    for (auto &s : sets)
        c.faults.push_back(std::move(s));
}

void step_line(Campaign &c, const std::vector<std::string> &w, const std::string &path, long line)
{
    if (w.size() < 3)
        fail(path, line, "step needs a LABEL and an expression (step 5 !swingatc.0.dbmask5)");
    const std::string expr = joined(w, 2);
    auto labels = expand(w[1], path, line);
    // Without the braces the steps of a range would share one expression and could not be told
    // apart.
    if (labels.size() > 1 && expr.find("{}") == std::string::npos)
        fail(path, line, "step " + w[1] + ": the expression has no {} for the number");
    for (auto &l : labels) {
        // Labels have to be unique, because inject step takes the first step whose label matches.
        for (auto &s : c.steps)
            if (s.label == l)
                fail(path, line, "step " + halsim::quoted(l) + " is declared already, on line " + std::to_string(s.line));
        std::string e = expr;
        // The search goes on behind the text just put in, so an inserted label is not searched
        // again. "step 1..2 db{}" gives step 1 with db1 and step 2 with db2.
        for (auto at = e.find("{}"); at != std::string::npos; at = e.find("{}", at + l.size()))
            e.replace(at, 2, l);
        c.steps.push_back({line, l, e});
    }
}

// w is a copy, since offsets() shortens it. Period lines are dealt with before that call and take
// no offsets; whole() refuses the plus sign.
void inject_line(Campaign &c, std::vector<std::string> w, const std::string &path, long line)
{
    using Kind = InjectionPoint::Kind;
    if (w.size() < 3)
        fail(path, line, "inject needs step LABEL... [+N...], when EXPR [+N...] or period N...");
    const std::string kind = w[1];
    if (kind == "period") {
        for (std::size_t i = 2; i < w.size(); ++i)
            for (auto &p : expand(w[i], path, line)) {
                auto v = whole(p);
                if (!v || *v < 0)
                    fail(path, line, "inject period: " + halsim::quoted(p) + " is not a period number of 0 or more");
                c.points.push_back({line, Kind::period, 0, "", *v, "period " + p, "p" + p});
            }
        return;
    }
    const auto after = offsets(w, path, line);
    if (kind == "when") {
        // The length is tested again because offsets() may have taken words: "inject when +3" is
        // down to two here.
        if (w.size() < 3)
            fail(path, line, "inject when needs an expression");
        const std::string expr = joined(w, 2);
        // An expression is too long for a narrow column, so the short label uses the point's place
        // in the list. With two points there already, offsets +0 and +5 give w2+0 and w3+5.
        for (long n : after)
            c.points.push_back({line, Kind::when, 0, expr, n, "when " + expr + " +" + std::to_string(n),
                                "w" + std::to_string(c.points.size()) + "+" + std::to_string(n)});
        return;
    }
    if (kind != "step")
        fail(path, line, "inject " + halsim::quoted(kind) + ": not step, when or period");
    if (c.steps.empty())
        fail(path, line, "inject step: no step declared before this line");
    std::vector<std::size_t> chosen;
    for (std::size_t i = 2; i < w.size(); ++i) {
        // Stands for the steps declared so far; a step line further down is not included.
        if (w[i] == "all") {
            for (std::size_t k = 0; k < c.steps.size(); ++k)
                chosen.push_back(k);
            continue;
        }
        for (auto &l : expand(w[i], path, line)) {
            std::size_t k = 0;
            while (k < c.steps.size() && c.steps[k].label != l)
                ++k;
            if (k == c.steps.size())
                fail(path, line, "inject step: no step " + halsim::quoted(l) + " (declare it with a step line first)");
            chosen.push_back(k);
        }
    }
    // Happens when offsets() took what followed the word step, as in "inject step +2".
    if (chosen.empty())
        fail(path, line, "inject step: no step named");
    // Points go step by step and, within a step, offset by offset. A step named twice gets its
    // points twice.
    for (std::size_t k : chosen)
        for (long n : after)
            c.points.push_back({line, Kind::step, k, "", n, "step " + c.steps[k].label + " +" + std::to_string(n),
                                c.steps[k].label + "+" + std::to_string(n)});
}

} // namespace

Campaign parse_campaign(const std::string &text, const std::string &path)
{
    namespace fs = std::filesystem;
    Campaign c;
    c.path = path;
    std::error_code ec;
    // absolute() does not need the file to exist. This folder is also the base for relative source
    // lines in the replays.
    c.dir = fs::absolute(fs::path(path), ec).parent_path().string();
    c.name = fs::path(path).stem().string();
    std::istringstream in(text);
    long n = 0;
    for (std::string raw; std::getline(in, raw);) {
        ++n;
        SplitLine split = split_line(raw);
        if (split.open_quote)
            fail(path, n, "a quote is not closed");
        auto &w = split.words;
        if (w.empty())
            continue;
        const std::string &key = w[0];
        // The commands as written, for the shell to split again.
        std::string rest = raw.substr(raw.find(key) + key.size());
        rest.erase(0, rest.find_first_not_of(" \t"));
        if (key == "config") {
            if (w.size() != 2)
                fail(path, n, "config needs one FILE, the configuration script");
            if (!c.config.text.empty())
                fail(path, n, "config is given already, on line " + std::to_string(c.config.number));
            // operator/ drops the folder when the name is absolute already, so both forms end up
            // as an absolute path.
            c.config = {n, (fs::path(c.dir) / w[1]).lexically_normal().string()};
        } else if (key == "setup" || key == "scenario") {
            if (w.size() < 2)
                fail(path, n, key + " needs a command");
            (key == "setup" ? c.setup : c.scenario).push_back({n, rest});
        } else if (key == "budget") {
            // A later budget line replaces an earlier one.
            if (w.size() != 2 || !whole(w[1]) || *whole(w[1]) < 1)
                fail(path, n, "budget needs a number of periods of 1 or more");
            c.budget = *whole(w[1]);
        } else if (key == "fault") {
            fault_line(c, w, path, n);
        } else if (key == "step") {
            step_line(c, w, path, n);
        } else if (key == "inject") {
            inject_line(c, w, path, n);
        } else if (key == "never") {
            if (w.size() < 2)
                fail(path, n, "never needs an expression");
            c.never.push_back({n, joined(w, 1)});
        } else if (key == "latched") {
            if (w.size() < 2)
                fail(path, n, "latched needs an expression");
            c.latched = CampaignLine{n, joined(w, 1)};
        } else if (key == "record") {
            if (w.size() < 2)
                fail(path, n, "record needs the patterns of what a cell's recording holds");
            // Replaces the default pattern, which stays in force when the file has no record line.
            c.record.assign(w.begin() + 1, w.end());
        } else {
            fail(path, n, "unknown line " + halsim::quoted(key) +
                              " (config, setup, scenario, budget, fault, step, inject, never, latched, record)");
        }
    }
    // What is missing is known only at the end, so these errors carry the number of the last line.
    // Steps, properties, setup, budget and record may be left out.
    if (c.config.text.empty())
        fail(path, n, "no config line: name the configuration script");
    if (c.scenario.empty())
        fail(path, n, "no scenario line: the commands of the run");
    if (c.faults.empty())
        fail(path, n, "no fault line: the faults to inject");
    if (c.points.empty())
        fail(path, n, "no inject line: where to inject each fault");
    return c;
}

Campaign read_campaign(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw Error("cannot read the campaign " + halsim::quoted(path) + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return parse_campaign(text.str(), path);
}

} // namespace halsim
