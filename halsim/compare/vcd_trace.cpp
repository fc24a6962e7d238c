/*
 * Turns the text of a Value Change Dump into a Trace, which holds for each declared variable two
 * parallel lists: the times of its changes in ns and the values as doubles. read_vcd loads a file
 * and parse_vcd runs one Parser over the text. The header has to be read first, since the body
 * names variables only by the short identifiers declared there. Both parts take words from one
 * shared cursor, so each step must consume exactly the words that belong to it. A time stamp sets
 * the current time, and the changes after it are stored at that time.
 */
#include "vcd_trace.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_map>

#include "halhost/host.h"
#include "interpreter/words.h"

namespace halsim {

using halhost::Error;
using halhost::Type;

double TraceSignal::at(std::uint64_t t) const
{
    // Finds the first change after t, so the one before it holds at t, a change exactly at t
    // included. With times 0, 10, 20, at(10) finds index 2 and returns values[1]. The search needs
    // the times in rising order.
    auto it = std::upper_bound(times.begin(), times.end(), t);
    if (it == times.begin())
        return std::numeric_limits<double>::quiet_NaN();
    return values[static_cast<std::size_t>(it - times.begin()) - 1];
}

namespace {

// NaN is unequal to itself, so without the second test each repeated x or z would be stored as a
// new change.
bool same(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

// Good for a single run, which moves the trace out. It keeps a view of the text and a reference to
// the path, so both must outlive it.
class Parser {
public:
    Parser(std::string_view text, const std::string &path) : text_(text), path_(path) {}

    Trace run()
    {
        trace_.path = path_;
        header();
        body();
        return std::move(trace_);
    }

private:
    struct Var {
        bool integer;  // a signed integer of halsim (s32)
        int width;
    };

    [[noreturn]] void fail(const std::string &what) const
    {
        throw Error(quoted(path_) + ":" + std::to_string(line_) + ": " + what);
    }

    // The next word, empty at the end of the text.
    std::string_view word()
    {
        // Line ends are counted only while skipping to a word, so line_ is still that word's line
        // when fail() reports it.
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) {
            if (text_[at_] == '\n')
                ++line_;
            ++at_;
        }
        std::size_t from = at_;
        while (at_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[at_])))
            ++at_;
        // A view into the text, not a copy. It is empty only at the end of the text, which callers
        // use as their end test.
        return text_.substr(from, at_ - from);
    }

    // Reads the rest of a declaration and returns its words without the closing $end; `what` only
    // names the keyword in the error.
    std::vector<std::string_view> until_end(std::string_view what)
    {
        std::vector<std::string_view> words;
        for (;;) {
            std::string_view w = word();
            if (w.empty())
                fail(std::string(what) + " has no $end");
            if (w == "$end")
                return words;
            words.push_back(w);
        }
    }

    void header()
    {
        std::vector<std::string> scopes;
        for (;;) {
            std::string_view w = word();
            if (w.empty())
                fail("no $enddefinitions: not a value change dump");
            if (w == "$enddefinitions") {
                until_end(w);
                return;
            }
            if (w == "$scope") {
                auto words = until_end(w);
                // words[0] is the kind of scope, such as "module", and words[1] its name.
                if (words.size() < 2)
                    fail("$scope without a name");
                scopes.emplace_back(words[1]);
            } else if (w == "$upscope") {
                until_end(w);
                if (scopes.empty())
                    fail("$upscope outside any scope");
                scopes.pop_back();
            } else if (w == "$timescale") {
                timescale(until_end(w));
            } else if (w == "$var") {
                var(until_end(w), scopes);
            } else if (!w.empty() && w[0] == '$') {
                until_end(w); // $date, $version, $comment
            } else {
                fail("unexpected " + quoted(std::string(w)) + " in the header");
            }
        }
    }

    void timescale(const std::vector<std::string_view> &words)
    {
        // The words are joined because the number and unit may be written apart or together: "10
        // us" and "10us" both give "10us", and so a scale of 10 * 1e3 = 10000 ns.
        std::string s;
        for (auto w : words)
            s += w;
        std::size_t digits = 0;
        while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits])))
            ++digits;
        const std::string unit = s.substr(digits);
        const long n = digits ? std::stol(s.substr(0, digits)) : 0;
        const std::pair<const char *, double> units[] = {{"s", 1e9}, {"ms", 1e6}, {"us", 1e3},
                                                         {"ns", 1},  {"ps", 1e-3}, {"fs", 1e-6}};
        for (auto &[name, ns] : units)
            if (unit == name && (n == 1 || n == 10 || n == 100)) {
                scale_ = static_cast<double>(n) * ns;
                return;
            }
        fail("$timescale " + quoted(s) + " is not 1, 10 or 100 of s, ms, us, ns, ps or fs");
    }

    void var(const std::vector<std::string_view> &words, const std::vector<std::string> &scopes)
    {
        if (words.size() < 4)
            fail("$var needs a type, a width, an identifier and a name");
        const std::string_view type = words[0];
        int width = 0;
        std::from_chars(words[1].data(), words[1].data() + words[1].size(), width);
        std::string name;
        // The scope "signals" or "pins" is dropped only when it is the sole one: x in "signals" is
        // named "x", but x in "signals" then "motor" is "signals.motor.x", and x in "top" is
        // "top.x".
        for (std::size_t i = 0; i < scopes.size(); ++i)
            if (!(i == 0 && scopes.size() == 1 && (scopes[0] == "signals" || scopes[0] == "pins")))
                name += scopes[i] + ".";
        name += words[3];
        TraceSignal s;
        s.name = std::move(name);
        const bool real = type == "real" || type == "realtime";
        const bool integer = type == "integer" && width <= 32;
        // The order decides: a real stays a float whatever its width, and width 1 wins over
        // integer. Vectors of other types wider than one bit become floats.
        s.type = real ? Type::Float : width == 1 ? Type::Bit : integer ? Type::S32 : Type::Float;
        // Several variables may share one identifier, so each maps to a list of signals. The index
        // is taken before the push_back below, and vars_ grows in step so that the same index fits
        // both.
        ids_[std::string(words[2])].push_back(trace_.signals.size());
        vars_.push_back({integer || (type == "integer"), width});
        trace_.signals.push_back(std::move(s));
    }

    void set(std::string_view id, double v)
    {
        auto it = ids_.find(std::string(id));
        if (it == ids_.end())
            fail("value for " + quoted(std::string(id)) + ", which no $var declares");
        for (std::size_t i : it->second) {
            TraceSignal &s = trace_.signals[i];
            if (!s.values.empty() && same(s.values.back(), v))
                continue;
            // A second change at the same time replaces the first, so no time occurs twice in a
            // signal and the last value written wins.
            if (!s.times.empty() && s.times.back() == time_) {
                s.values.back() = v;
                continue;
            }
            s.times.push_back(time_);
            s.values.push_back(v);
        }
    }

    double vector_value(std::string_view digits, std::string_view id)
    {
        std::uint64_t v = 0;
        // One x or z digit makes the whole value NaN. Otherwise the bits shift in from the left:
        // "101" goes 1, 2, 5.
        for (char c : digits) {
            if (c != '0' && c != '1')
                return std::numeric_limits<double>::quiet_NaN();
            v = v << 1 | static_cast<std::uint64_t>(c - '0');
        }
        // An undeclared identifier is let through here, since set(), called next with the same
        // one, refuses it.
        auto it = ids_.find(std::string(id));
        if (it != ids_.end() && !it->second.empty()) {
            // Only a full 32 digits can have the sign bit set; a shorter value is taken as
            // positive. Thirty-two ones give 4294967295, which becomes -1.
            const Var &var = vars_[it->second.front()];
            // halsim's s32: its 32 bits as two's complement
            if (var.integer && var.width == 32 && digits.size() == 32)
                return static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
        }
        return static_cast<double>(v);
    }

    void body()
    {
        for (;;) {
            std::string_view w = word();
            if (w.empty())
                return;
            // The first character tells the kind of change. A scalar has its identifier in the
            // same word, as in "1!", while a vector or real has it in the next, as in "b101 !".
            const char c = w[0];
            if (c == '#') {
                std::uint64_t t = 0;
                auto r = std::from_chars(w.data() + 1, w.data() + w.size(), t);
                if (r.ec != std::errc() || r.ptr != w.data() + w.size())
                    fail("bad time " + quoted(std::string(w)));
                // Rounded to whole ns: with a 1 ps timescale, #1600 is 1.6 and becomes 2. Distinct
                // stamps may thus fall on the same ns, so an equal time is accepted below.
                const std::uint64_t ns = static_cast<std::uint64_t>(std::llround(static_cast<double>(t) * scale_));
                if (seen_time_ && ns < time_)
                    fail("time " + std::string(w) + " goes back");
                seen_time_ = true;
                time_ = ns;
                // Follows the stamps and not the changes, so a last stamp with nothing after it
                // still counts towards the length.
                trace_.end_ns = std::max(trace_.end_ns, ns);
            } else if (c == '$') {
                // A comment's free text could look like changes, so it is skipped whole. For other
                // keywords just the one word is passed over.
                if (w == "$comment")
                    until_end(w);
                // $dumpvars, $dumpall, $dumpon, $dumpoff and their $end hold changes as any other
            } else if (c == '0' || c == '1' || c == 'x' || c == 'X' || c == 'z' || c == 'Z') {
                set(w.substr(1), c == '0' ? 0 : c == '1' ? 1 : std::numeric_limits<double>::quiet_NaN());
            } else if (c == 'b' || c == 'B') {
                std::string_view id = word();
                set(id, vector_value(w.substr(1), id));
            } else if (c == 'r' || c == 'R') {
                std::string_view id = word();
                set(id, real(w.substr(1)));
            } else {
                fail("unexpected " + quoted(std::string(w)));
            }
        }
    }

    double real(std::string_view s) const
    {
        if (s == "nan" || s == "-nan" || s == "NaN")
            return std::numeric_limits<double>::quiet_NaN();
        if (s == "inf" || s == "Inf")
            return std::numeric_limits<double>::infinity();
        if (s == "-inf" || s == "-Inf")
            return -std::numeric_limits<double>::infinity();
        double v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        // The whole word must be used up: "1.5abc" would parse as 1.5 and stop at "a", and is
        // refused.
        if (r.ec != std::errc() || r.ptr != s.data() + s.size())
            fail("bad real " + quoted(std::string(s)));
        return v;
    }

    std::string_view text_;
    const std::string &path_;
    std::size_t at_ = 0;
    long line_ = 1;
    double scale_ = 1;
    // Changes before the first stamp are stored at time 0.
    std::uint64_t time_ = 0;
    bool seen_time_ = false;
    Trace trace_;
    std::vector<Var> vars_;
    std::unordered_map<std::string, std::vector<std::size_t>> ids_;
};

} // namespace

Trace parse_vcd(std::string_view text, const std::string &path)
{
    return Parser(text, path).run();
}

Trace read_vcd(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Error("cannot read " + quoted(path) + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    // The temporary string lives until parse_vcd returns, and the Trace holds its own copies of
    // the names, so no view outlasts the text.
    return parse_vcd(text.str(), path);
}

} // namespace halsim
