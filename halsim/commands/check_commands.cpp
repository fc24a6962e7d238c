// The commands that check: expect, expect-messages, wait, and inject
// (which makes the host fail where a test wants it to).
#include <algorithm>
#include <limits>
#include <ostream>
#include <thread>

#include "commands/idle_functions.h"
#include "interpreter/interrupt.h"
#include "interpreter/shell.h"

namespace halsim {

using halhost::Error;
using halhost::Host;
using halhost::Type;
using halhost::Value;

namespace {

// Reads the value before parsing anything, since its type selects the parser for the wanted word
// and rules on the tolerance. Both values go into the result text.
void expect(Shell &sh, const Words &w)
{
    const std::string &name = w[0];
    Value got = sh.host().get(name);
    Value want = parse_value(got.type, w[1]);
    std::optional<double> tolerance;
    if (w.size() > 2) {
        if (got.type != Type::Float)
            throw Error("a tolerance applies to float values only; " + quoted(name) + " is " +
                        halhost::type_name(got.type));
        double t = parse_real("TOLERANCE", w[2]);
        // The negated test also refuses NaN, for which t < 0 would be false.
        if (!(t >= 0))
            throw Error("TOLERANCE " + quoted(w[2]) + " is not 0 or more");
        tolerance = t;
    }
    sh.expect_result(matches(got, want, tolerance),
                     "expect " + name + ": got " + format(got) + ", want " + format(want));
}

std::string messages_text(const std::vector<std::string> &messages)
{
    std::string out = std::to_string(messages.size()) + (messages.size() == 1 ? " message" : " messages");
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // Five messages are quoted and the rest become "...", while the count in front still tells
        // the full number.
        if (i == 5) {
            out += ", ...";
            break;
        }
        out += (i ? ", \"" : " \"") + messages[i] + "\"";
    }
    return out;
}

void expect_messages(Shell &sh, const Words &w)
{
    long want = parse_count("N", w[0], 0, std::numeric_limits<int>::max());
    // Filled in by take_messages with the number of messages that were dropped.
    std::uint64_t lost = 0;
    std::vector<std::string> got = sh.host().take_messages(&lost);
    // Messages are lines: the line break a module ends one with is not part of it.
    for (auto &m : got)
        if (!m.empty() && m.back() == '\n')
            m.pop_back();
    bool ok = static_cast<long>(got.size()) == want;
    // An empty list satisfies all_of, so with a wanted count of 0 the text has no effect.
    if (w.size() > 1)
        ok = ok && std::all_of(got.begin(), got.end(), [&](auto &m) { return m == w[1]; });
    // Messages that did not fit the host's queue cannot be checked: never a pass.
    ok = ok && lost == 0;
    std::string wanted = std::to_string(want) + (w.size() > 1 ? " \"" + w[1] + "\"" : "");
    // Names the loss in the result, or the text could show the wanted count beside a failure: got
    // 1 message "a" and 2 messages lost, want 1.
    std::string missing = lost ? " and " + std::to_string(lost) + (lost == 1 ? " message" : " messages") + " lost" : "";
    sh.expect_result(ok, "expect-messages: got " + messages_text(got) + missing + ", want " + wanted);
}

// The comparisons wait takes; == and != for every type, order for numbers.
struct Comparison {
    const char *op;
    bool ordered;
    // Null for the two equality operators, which wait settles through matches() before it gets
    // here.
    bool (*holds)(double got, double want);
};

constexpr Comparison comparisons[] = {
    {"==", false, nullptr},
    {"!=", false, nullptr},
    {"<", true, [](double g, double w) { return g < w; }},
    {"<=", true, [](double g, double w) { return g <= w; }},
    {">", true, [](double g, double w) { return g > w; }},
    {">=", true, [](double g, double w) { return g >= w; }},
};

const Comparison *find_comparison(const std::string &word)
{
    for (auto &c : comparisons)
        if (word == c.op)
            return &c;
    return nullptr;
}

// Meant for s32 and float; a bit would be read through the float member, so wait refuses order
// comparisons on bits first.
double number(const Value &v)
{
    return v.type == Type::S32 ? v.s : v.f;
}

void wait(Shell &sh, const Words &words)
{
    bool verbose = !words.empty() && words[0] == "-v";
    Words w(words.begin() + (verbose ? 1 : 0), words.end());
    // With an operator found and erased, "x >= 5 100" has the same layout as "x 5 100": name,
    // value, limit. Two words alone cannot hold an operator, hence the size test.
    const Comparison *cmp = w.size() > 2 ? find_comparison(w[1]) : nullptr;
    if (cmp)
        w.erase(w.begin() + 1);
    Host &host = sh.host();
    const std::string &name = w[0];
    Type type = host.type_of(name);
    if (cmp && cmp->ordered && type == Type::Bit)
        throw Error("comparison " + std::string(cmp->op) + " applies to s32 and float values only; " + quoted(name) +
                    " is bit");
    Value want = parse_value(type, w[1]);
    long limit = w.size() > 2 ? parse_count("PERIODS", w[2], 0, std::numeric_limits<long>::max()) : 100000;
    // Judges a value handed to it instead of reading the host, so that the sample taken in a
    // period is the one compared.
    auto holds = [&](const Value &got) {
        if (!cmp || cmp->op[0] == '=')
            return matches(got, want);
        if (cmp->op[0] == '!')
            return !matches(got, want);
        return cmp->holds(number(got), number(want));
    };
    // Every period's value is seen, in real time too; an interrupt ends the wait.
    auto watch = host.watch({name});
    // True ends the wait. Index 0 is the one watched name; a sample without a value for it does
    // not count as a match.
    auto done = [&](const halhost::TapSample &s) {
        if (sh.interrupted())
            return true;
        auto got = s.value(0);
        return got && holds(*got);
    };
    warn_idle_functions(sh, "wait");
    std::optional<long> periods;
    // With threads running, one call covers the whole limit, since the periods pass by themselves
    // and this thread just waits for them.
    if (host.running()) {
        sh.await([&] { periods = host.wait_for(watch, done, limit); });
    } else {
        // Stepped, the wait runs the periods: it steps the machine throughout,
        // in slices, so that the other clients' host operations come in between.
        auto stepping = sh.hold_stepping();
        constexpr long slice = 1000;
        // The test taken == 0 lets a limit of 0 still make one call, with n at 0. Otherwise the
        // loop ends on a match, at the limit or on an interrupt.
        for (long taken = 0; !periods && (taken < limit || taken == 0) && !sh.interrupted(); taken += slice) {
            const long n = std::min(slice, limit - taken);
            // wait_for counts from the start of its slice, so the periods already taken are added:
            // with a limit of 2500 the slices are 1000, 1000 and 500, and a match after 300
            // periods of the third gives 2300.
            if (auto got = host.wait_for(watch, done, n))
                periods = taken + *got;
            std::this_thread::yield();
        }
    }
    // done also returns true on an interrupt, which can leave a count in periods without a match,
    // so this comes before periods is read.
    sh.check_interrupt();
    if (!periods)
        throw Failure("wait " + name + ": still " + format(host.get(name)) + " after " + std::to_string(limit) +
                      " periods, want " + (cmp ? std::string(cmp->op) + " " : "") + format(want));
    if (verbose)
        sh.out() << *periods << "\n";
}

void inject(Shell &sh, const Words &w)
{
    if (w[0] == "clear") {
        sh.host().inject_clear();
        return;
    }
    auto op = halhost::op_from_name(w[0]);
    // An unknown name is answered with the full list, built from the numbers 0 to op_count - 1.
    if (!op) {
        std::string ops;
        for (int i = 0; i < halhost::op_count; ++i)
            ops += (i ? ", " : "") + std::string(halhost::op_name(static_cast<halhost::Op>(i)));
        throw Error("no host operation " + quoted(w[0]) + " (" + ops + ")");
    }
    long nth = parse_count("N", w[1], 1, std::numeric_limits<long>::max());
    int code = -12;
    // A code given by the user must lie below zero, as the default does.
    if (w.size() > 2)
        code = static_cast<int>(parse_count("CODE", w[2], std::numeric_limits<int>::min(), -1));
    sh.host().inject(*op, nth, code);
}

} // namespace

// In the order help lists them: wait first, with the commands of time.
void register_check_commands(CommandTable &t)
{
    // wait() accepts both forms: it looks for an operator in the second word after an optional -v,
    // which must come first.
    t.add({"wait", {"[-v] NAME VALUE [PERIODS]", "[-v] NAME ==|!=|<|<=|>|>= VALUE [PERIODS]"},
           "Run periods until NAME equals VALUE (or compares so), at most PERIODS (default 100000); -v prints "
           "how many.",
           wait});

    // Checking
    t.add({"expect", {"NAME VALUE [TOLERANCE]"}, "Check the value of a pin, parameter or signal.", expect});
    t.add({"expect-messages", {"N [\"TEXT\"]"}, "Check the operator messages since the last check.", expect_messages});
    t.add({"inject", {"clear", "OP N [CODE]"}, "Make the Nth call of a host operation from now fail.", inject});
}

} // namespace halsim
