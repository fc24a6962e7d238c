// Commands that drive the host: modules, looking, changing, threads and
// time, checking, messages and failure injection.
#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>

#include "interrupt.h"
#include "shell.h"

namespace halsim {

using halhost::Error;
using halhost::Host;
using halhost::Kind;
using halhost::Type;
using halhost::Value;

namespace {

// Columns padded to their widest cell; the last column is not padded.
void print_table(std::ostream &out, const std::vector<std::vector<std::string>> &rows)
{
    // The widths must be known before the first line is printed, so the rows are walked twice.
    // Rows may differ in length: width gains a zero entry whenever a row reaches a column not met
    // before. Widths count bytes, as std::string::size does.
    std::vector<std::size_t> width;
    for (auto &row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (width.size() <= i)
                width.push_back(0);
            width[i] = std::max(width[i], row[i].size());
        }
    for (auto &row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The gap is the cell's shortfall plus 2: in a column 6 wide, a cell of 2 characters
            // is followed by 6 spaces and the widest cell by 2.
            if (i + 1 < row.size())
                line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        // An empty last cell, such as the signal of an unlinked pin, leaves the padding of the
        // cell before it at the end of the line; this strips it.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out << line << "\n";
    }
}

std::string pin_dir(hal_pin_dir_t dir)
{
    // A value outside the three directions still gives a cell, so one odd pin does not stop the
    // table.
    switch (dir) {
    case HAL_IN: return "IN";
    case HAL_OUT: return "OUT";
    case HAL_IO: return "I/O";
    default: return "?";
    }
}

// Rounds to whole nanoseconds, halves away from zero, so that a mean can stand beside the integer
// minimum and maximum: 1234.5 becomes "1235".
std::string ns_text(double ns)
{
    return std::to_string(static_cast<long long>(std::llround(ns)));
}

// As in the other show_ functions, the header is the first row, so its words count towards the
// column widths, and title and header are printed even when nothing matches the pattern.
void show_comps(Shell &sh, const std::string &pattern)
{
    std::vector<std::vector<std::string>> rows{{"ID", "Module", "Ready", "Name"}};
    for (auto &c : sh.host().comps(pattern))
        rows.push_back({std::to_string(c.id), c.module.empty() ? "-" : c.module, c.ready ? "yes" : "no", c.name});
    sh.out() << "Components:\n";
    print_table(sh.out(), rows);
}

void show_pins(Shell &sh, const std::string &pattern)
{
    std::vector<std::vector<std::string>> rows{{"Owner", "Type", "Dir", "Value", "Name", "Signal"}};
    for (auto &p : sh.host().pins(pattern)) {
        std::string link;
        // The arrow is drawn from the pin's side: "==> sig" for an output that drives the signal,
        // "<== sig" for the rest. An I/O pin gets "<==" too and is told apart by its Dir column.
        // An unlinked pin keeps an empty cell.
        if (!p.signal.empty())
            link = (p.dir == HAL_OUT ? "==> " : "<== ") + p.signal;
        rows.push_back({p.owner, halhost::type_name(p.type), pin_dir(p.dir), format(p.value), p.name, link});
    }
    sh.out() << "Pins:\n";
    print_table(sh.out(), rows);
}

void show_params(Shell &sh, const std::string &pattern)
{
    std::vector<std::vector<std::string>> rows{{"Owner", "Type", "Dir", "Value", "Name"}};
    // Any direction other than HAL_RW is shown as RO.
    for (auto &p : sh.host().params(pattern))
        rows.push_back({p.owner, halhost::type_name(p.type), p.dir == HAL_RW ? "RW" : "RO", format(p.value), p.name});
    sh.out() << "Parameters:\n";
    print_table(sh.out(), rows);
}

void show_functs(Shell &sh, const std::string &pattern)
{
    std::vector<std::vector<std::string>> rows{{"Owner", "FP", "Thread", "Name"}};
    for (auto &f : sh.host().functs(pattern))
        rows.push_back({f.owner, f.uses_fp ? "yes" : "no", f.thread.empty() ? "-" : f.thread, f.name});
    sh.out() << "Functions:\n";
    print_table(sh.out(), rows);
}

// One signal can take several rows. Its arrows are drawn from the signal's side, the reverse of
// show_pins: "<==" marks the pin that writes it, "==>" the other linked pins.
void show_signals(Shell &sh, const std::string &pattern)
{
    std::vector<std::vector<std::string>> rows{{"Type", "Value", "Name", "Linked"}};
    for (auto &s : sh.host().signals(pattern)) {
        std::vector<std::string> links;
        if (!s.writer.empty())
            links.push_back("<== " + s.writer);
        // The writer was put first above and is skipped here, so that it is not listed twice.
        for (auto &p : s.pins)
            if (p != s.writer)
                links.push_back("==> " + p);
        // The first link shares the signal's row and the others follow with the first three cells
        // blank: writer a.out with pins a.out, b.in and c.in gives three rows, "<== a.out", "==>
        // b.in" and "==> c.in".
        rows.push_back({halhost::type_name(s.type), format(s.value), s.name, links.empty() ? "" : links[0]});
        for (std::size_t i = 1; i < links.size(); ++i)
            rows.push_back({"", "", "", links[i]});
    }
    sh.out() << "Signals:\n";
    print_table(sh.out(), rows);
}

// Execution time of every period; wake-up latency and overruns only for
// threads that have run in real time.
void show_threads(Shell &sh, const std::string &pattern)
{
    std::vector<std::vector<std::string>> rows{{"Period(ns)", "FP", "Periods", "Exec min/mean/max(ns)",
                                                "Wake-up mean/p99/max(ns)", "Overruns", "Name", "Functions"}};
    for (auto &t : sh.host().threads(pattern)) {
        const auto &s = t.stats;
        // A dash means not measured, which a 0 would hide: a thread that has only been stepped
        // shows "-" for overruns, not "0".
        std::string exec = "-", wake = "-", overruns = "-";
        if (s.periods)
            exec = std::to_string(s.exec_min_ns) + "/" + ns_text(s.exec_mean_ns) + "/" + std::to_string(s.exec_max_ns);
        // Wake-ups are counted apart from periods, so a thread can have execution times and still
        // no latency figures.
        if (s.wakeups) {
            wake = ns_text(s.latency_mean_ns) + "/" + std::to_string(s.latency_p99_ns) + "/" +
                   std::to_string(s.latency_max_ns);
            overruns = std::to_string(s.overruns);
        }
        // Functions are numbered from 1, the same count that addf takes as POSITION, so a number
        // read here can be used there. The first shares the thread's row.
        rows.push_back({std::to_string(t.period_ns), t.fp ? "yes" : "no", std::to_string(s.periods), exec, wake,
                        overruns, t.name, t.functs.empty() ? "-" : "1 " + t.functs[0]});
        // The later functions get rows of their own with seven blank cells, one for each column
        // before Functions; a new column needs another blank here.
        for (std::size_t i = 1; i < t.functs.size(); ++i)
            rows.push_back({"", "", "", "", "", "", "", std::to_string(i + 1) + " " + t.functs[i]});
    }
    sh.out() << "Threads:\n";
    print_table(sh.out(), rows);
}

// Takes no words, a kind, or a kind and a pattern. The order of the tables comes from the tests at
// the end, not from the order in kinds.
void show(Shell &sh, const Words &w)
{
    std::string pattern = w.size() > 1 ? w[1] : "*";
    // With no kind given, every kind.
    std::vector<Kind> kinds{Kind::Comp, Kind::Pin, Kind::Param, Kind::Funct, Kind::Signal, Kind::Thread};
    // value() throws std::bad_optional_access for a word that is not a kind, so the choices in the
    // command's form must be names that kind_from_name knows.
    if (!w.empty())
        kinds = {halhost::kind_from_name(w[0]).value()};
    auto wants = [&](Kind k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };
    if (wants(Kind::Comp)) show_comps(sh, pattern);
    if (wants(Kind::Pin)) show_pins(sh, pattern);
    if (wants(Kind::Param)) show_params(sh, pattern);
    if (wants(Kind::Funct)) show_functs(sh, pattern);
    if (wants(Kind::Signal)) show_signals(sh, pattern);
    if (wants(Kind::Thread)) show_threads(sh, pattern);
}

// The first word is the module and the rest go to the host unparsed, as PARAM=VALUE strings. The
// word must be there, since begin() + 1 on an empty list is undefined; the form demands it.
void load(Shell &sh, const Words &w)
{
    Words params(w.begin() + 1, w.end());
    // Both host exceptions leave as Failure with the module's name in front. LoadError has its own
    // handler so that the message carries its numeric code; the other errors keep their text.
    try {
        sh.host().load(w[0], params);
    } catch (const halhost::LoadError &e) {
        throw Failure("load " + w[0] + ": failed with code " + std::to_string(e.code()));
    } catch (const Error &e) {
        throw Failure("load " + w[0] + ": " + e.what());
    }
}

// The value is read first because its type decides how the wanted word is parsed and whether a
// tolerance is allowed. A word that does not suit raises an error, while a mere mismatch goes to
// expect_result with both values in the text.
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
        // Written as a negation so that NaN is refused along with negative numbers; t < 0 would
        // let it through. Zero is accepted.
        if (!(t >= 0))
            throw Error("TOLERANCE " + quoted(w[2]) + " is not 0 or more");
        tolerance = t;
    }
    sh.expect_result(matches(got, want, tolerance),
                     "expect " + name + ": got " + format(got) + ", want " + format(want));
}

// Describes the messages for a check's result line, quoting at most five so that a flood stays
// readable. Seven give: 7 messages "a", "b", "c", "d", "e", ... and none gives "0 messages".
std::string messages_text(const std::vector<std::string> &messages)
{
    std::string out = std::to_string(messages.size()) + (messages.size() == 1 ? " message" : " messages");
    for (std::size_t i = 0; i < messages.size(); ++i) {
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
    // The upper bound of int keeps the count within long on every platform, which the comparison
    // with got.size() below relies on.
    long want = parse_count("N", w[0], 0, std::numeric_limits<int>::max());
    std::vector<std::string> got = sh.host().take_messages();
    // Messages are lines: the line break a module ends one with is not part of it.
    for (auto &m : got)
        if (!m.empty() && m.back() == '\n')
            m.pop_back();
    bool ok = static_cast<long>(got.size()) == want;
    // With a text, the count and every message must match: 2 "x" passes for exactly two messages
    // that both read x. all_of holds for an empty list, so 0 "x" passes when there are no
    // messages.
    if (w.size() > 1)
        ok = ok && std::all_of(got.begin(), got.end(), [&](auto &m) { return m == w[1]; });
    std::string wanted = std::to_string(want) + (w.size() > 1 ? " \"" + w[1] + "\"" : "");
    sh.expect_result(ok, "expect-messages: got " + messages_text(got) + ", want " + wanted);
}

// The comparisons wait takes; == and != for every type, order for numbers.
struct Comparison {
    // The first character also steers wait: '=' and '!' lead to matches(), anything else to holds.
    const char *op;
    // True for the operators that wait refuses on a bit.
    bool ordered;
    // Null for == and !=, so wait must deal with those two before it calls this.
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

// Null means the word is no operator, which wait uses to tell its two forms apart. The pointer
// goes into the static table and stays valid.
const Comparison *find_comparison(const std::string &word)
{
    for (auto &c : comparisons)
        if (word == c.op)
            return &c;
    return nullptr;
}

// Gives an s32 or float as a double, which holds every s32 exactly. A bit must not come here, as
// it would be read through the float member; wait turns bits away before it compares by order.
double number(const Value &v)
{
    return v.type == Type::S32 ? v.s : v.f;
}

// Brings both command forms to one layout, then has the host run periods until the value compares
// as asked, an interrupt comes or the limit is reached.
void wait(Shell &sh, const Words &words)
{
    bool verbose = !words.empty() && words[0] == "-v";
    Words w(words.begin() + (verbose ? 1 : 0), words.end());
    // An operator is looked for only when three words are left, since NAME VALUE has none. "x 5
    // 100" gives null because "5" is no operator; "x >= 5 100" finds >= and drops it. Either way w
    // becomes x, 5, 100, so the value is w[1] and the limit w[2] from here on.
    const Comparison *cmp = w.size() > 2 ? find_comparison(w[1]) : nullptr;
    if (cmp)
        w.erase(w.begin() + 1);
    Host &host = sh.host();
    const std::string &name = w[0];
    Type type = host.type_of(name);
    // This must come before holds can run, because number() cannot read a bit.
    if (cmp && cmp->ordered && type == Type::Bit)
        throw Error("comparison " + std::string(cmp->op) + " applies to s32 and float values only; " + quoted(name) +
                    " is bit");
    Value want = parse_value(type, w[1]);
    long limit = w.size() > 2 ? parse_count("PERIODS", w[2], 0, std::numeric_limits<long>::max()) : 100000;
    // Reads the value afresh at each call. Equality goes through matches() without a tolerance;
    // the order operators compare both sides as doubles.
    auto holds = [&] {
        Value got = host.get(name);
        if (!cmp || cmp->op[0] == '=')
            return matches(got, want);
        if (cmp->op[0] == '!')
            return !matches(got, want);
        return cmp->holds(number(got), number(want));
    };
    std::optional<long> periods;
    // Checked between periods, also on a realtime thread: an interrupt ends the wait.
    sh.await([&] { periods = host.wait_for([&] { return halsim::interrupt::requested() || holds(); }, limit); });
    // An interrupt also makes the awaited condition true, so periods may hold a count although the
    // value was not reached. The check has to come before periods is used.
    sh.check_interrupt();
    // No count means the limit ran out. The value is read again for the text, as in "wait x: still
    // 3 after 100 periods, want >= 5".
    if (!periods)
        throw Failure("wait " + name + ": still " + format(host.get(name)) + " after " + std::to_string(limit) +
                      " periods, want " + (cmp ? std::string(cmp->op) + " " : "") + format(want));
    if (verbose)
        sh.out() << *periods << "\n";
}

// "clear" is tested before the operation names, so it cannot be used as one.
void inject(Shell &sh, const Words &w)
{
    if (w[0] == "clear") {
        sh.host().inject_clear();
        return;
    }
    auto op = halhost::op_from_name(w[0]);
    // The error lists every operation by walking the numbers from 0 to op_count - 1, so the enum
    // must stay without gaps.
    if (!op) {
        std::string ops;
        for (int i = 0; i < halhost::op_count; ++i)
            ops += (i ? ", " : "") + std::string(halhost::op_name(static_cast<halhost::Op>(i)));
        throw Error("no host operation " + quoted(w[0]) + " (" + ops + ")");
    }
    // Calls are counted from 1; a 0 is refused.
    long nth = parse_count("N", w[1], 1, std::numeric_limits<long>::max());
    // The code used when CODE is left out. A given one must be negative too: the range ends at -1,
    // so 0 cannot be injected as a failure.
    int code = -12;
    if (w.size() > 2)
        code = static_cast<int>(parse_count("CODE", w[2], std::numeric_limits<int>::min(), -1));
    sh.host().inject(*op, nth, code);
}

void step(Shell &sh, const Words &w)
{
    long n = 1;
    std::string thread;
    // Decides what a single word means: "step 5" is a count, "step fast" a thread. Signs count as
    // numeric, so "-3" goes to parse_count and its range check instead of being taken for a
    // thread. A thread whose name is all digits needs the two-word form, "step 1 7".
    auto is_number = [](const std::string &s) {
        return !s.empty() && s.find_first_not_of("+-0123456789") == std::string::npos;
    };
    if (w.size() == 2) {
        n = parse_count("N", w[0], 0, std::numeric_limits<long>::max());
        thread = w[1];
    } else if (w.size() == 1 && is_number(w[0])) {
        n = parse_count("N", w[0], 0, std::numeric_limits<long>::max());
    } else if (w.size() == 1) {
        thread = w[0];
    }
    // In slices, so that an interrupt ends a long step between periods.
    constexpr long slice = 1000;
    for (long done = 0; done < n; done += slice) {
        sh.check_interrupt();
        // The last slice is cut to what is left: 2500 periods run as 1000, 1000 and 500. An empty
        // thread name stands for every thread.
        sh.host().step(std::min(slice, n - done), thread);
    }
    if (n == 0)
        sh.host().step(0, thread); // still names a thread that does not exist
}

} // namespace

// Each entry ties the forms to the function that runs them. The functions index their words
// without checking the count, so a word made optional in a form needs a size test in its function
// as well.
void register_host_commands(CommandTable &t)
{
    // Modules
    t.add({"load", {"MODULE [PARAM=VALUE]..."}, "Load a plug-in from the module path, or a .so path holding a /.",
           load});
    t.add({"unload", {"all", "MODULE"}, "Unload a module, or every module in reverse load order.",
           [](Shell &sh, const Words &w) {
               // "all" is compared first, so a module of that name cannot be unloaded alone.
               if (w[0] == "all")
                   sh.host().unload_all();
               else
                   sh.host().unload(w[0]);
           }});
    t.add({"modinfo", {"MODULE"}, "Print a plug-in's metadata records without loading it.",
           [](Shell &sh, const Words &w) {
               for (auto &r : sh.host().modinfo(w[0]))
                   sh.out() << r << "\n";
           }});

    // Looking
    t.add({"list", {"comp|pin|param|funct|sig|thread [PATTERN]"}, "Print the names of one kind, sorted.",
           [](Shell &sh, const Words &w) {
               // The optional is dereferenced unchecked: a kind added to the form must also be
               // known to kind_from_name.
               for (auto &n : sh.host().list(*halhost::kind_from_name(w[0]), w.size() > 1 ? w[1] : "*"))
                   sh.out() << n << "\n";
           }});
    t.add({"show", {"", "comp|pin|param|funct|sig|thread [PATTERN]"}, "Print a table of one kind, or of all.", show});
    t.add({"getp", {"NAME"}, "Print the value of a pin or parameter.",
           [](Shell &sh, const Words &w) { sh.out() << format(sh.host().getp(w[0])) << "\n"; }});
    t.add({"gets", {"SIGNAL"}, "Print the value of a signal.",
           [](Shell &sh, const Words &w) { sh.out() << format(sh.host().gets(w[0])) << "\n"; }});

    // Changing
    t.add({"setp", {"NAME VALUE"}, "Write an unlinked input pin or a read-write parameter.",
           [](Shell &sh, const Words &w) {
               // The current value is read just for its type, which decides how the new word is
               // parsed.
               Type type = sh.host().getp(w[0]).type;
               sh.host().setp(w[0], parse_value(type, w[1]));
           }});
    t.add({"net", {"SIGNAL PIN..."}, "Link pins to a signal, making it when it does not exist.",
           [](Shell &sh, const Words &w) { sh.host().net(w[0], Words(w.begin() + 1, w.end())); }});
    t.add({"unlinkp", {"PIN"}, "Unlink a pin from its signal; it keeps the signal's last value.",
           [](Shell &sh, const Words &w) { sh.host().unlinkp(w[0]); }});
    t.add({"sets", {"SIGNAL VALUE"}, "Write a signal that no output pin drives.", [](Shell &sh, const Words &w) {
               Type type = sh.host().gets(w[0]).type;
               sh.host().sets(w[0], parse_value(type, w[1]));
           }});

    // Threads and time
    t.add({"newthread", {"NAME PERIOD_NS [fp|nofp]"}, "Make a thread with a period in nanoseconds.",
           [](Shell &sh, const Words &w) {
               long period = parse_count("PERIOD_NS", w[1], 1, std::numeric_limits<long>::max());
               // Floating point is the default: two words or "fp" give true, "nofp" gives false.
               sh.host().newthread(w[0], period, w.size() < 3 || w[2] == "fp");
           }});
    t.add({"addf", {"FUNCT THREAD [POSITION]"}, "Add a function to a thread, last or at POSITION (1 first, -1 last).",
           [](Shell &sh, const Words &w) {
               // The range is that of int, so the cast cannot change the number. Without a
               // position, -1 puts the function last.
               int pos = w.size() > 2 ? static_cast<int>(parse_count("POSITION", w[2], std::numeric_limits<int>::min(),
                                                                     std::numeric_limits<int>::max()))
                                      : -1;
               sh.host().addf(w[0], w[1], pos);
           }});
    t.add({"delf", {"FUNCT [THREAD]"}, "Remove a function from its thread.",
           [](Shell &sh, const Words &w) { sh.host().delf(w[0], w.size() > 1 ? w[1] : ""); }});
    t.add({"step", {"[N] [THREAD]"}, "Run N periods (default 1) of every thread, or of one, in simulated time.", step});
    t.add({"start", {""}, "Run every thread in real time, each in its own operating-system thread.",
           [](Shell &sh, const Words &) { sh.start_threads(); }});
    t.add({"stop", {""}, "Stop the threads running in real time; step works again.",
           [](Shell &sh, const Words &) { sh.stop_threads(); }});
    // The two forms overlap in length: "x 5 100" and "x > 5" both have three words, and wait()
    // tells them apart by whether the second is an operator.
    t.add({"wait", {"[-v] NAME VALUE [PERIODS]", "[-v] NAME ==|!=|<|<=|>|>= VALUE [PERIODS]"},
           "Run periods until NAME equals VALUE (or compares so), at most PERIODS (default 100000); -v prints "
           "how many.",
           wait});

    // Checking
    t.add({"expect", {"NAME VALUE [TOLERANCE]"}, "Check the value of a pin, parameter or signal.", expect});
    t.add({"expect-messages", {"N [\"TEXT\"]"}, "Check the operator messages since the last check.", expect_messages});
    t.add({"inject", {"clear", "OP N [CODE]"}, "Make the Nth call of a host operation from now fail.", inject});

    // Messages
    t.add({"msglevel", {"[N]"}, "Print or set the level up to which messages are shown (0 to 5).",
           [](Shell &sh, const Words &w) {
               // Without a word the level is printed; with one it is set, and parse_count holds it
               // to 0 to 5.
               if (w.empty())
                   sh.out() << sh.host().msglevel() << "\n";
               else
                   sh.host().set_msglevel(static_cast<int>(parse_count("N", w[0], 0, 5)));
           }});
}

} // namespace halsim
