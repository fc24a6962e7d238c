// The commands that look at the host: list, show, getp and gets.
#include <fnmatch.h>

#include <algorithm>
#include <cmath>
#include <ostream>

#include "interpreter/names.h"
#include "interpreter/shell.h"

namespace halsim {

using halhost::Kind;

// Columns padded to their widest cell; the last column is not padded.
void print_table(std::ostream &out, const std::vector<std::vector<std::string>> &rows)
{
    // The widths need a full pass over the rows before anything is printed. Rows may differ in
    // length; the list of widths grows to the longest one.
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
            // Padding fills the cell to its column's width plus two spaces between columns: "ID"
            // in a column of width 4 is followed by four spaces.
            if (i + 1 < row.size())
                line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        // A row that ends in empty cells, such as a pin with no signal, would otherwise end in the
        // padding of the cells before them.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out << line << "\n";
    }
}

namespace {


std::string pin_dir(hal_pin_dir_t dir)
{
    switch (dir) {
    case HAL_IN: return "IN";
    case HAL_OUT: return "OUT";
    case HAL_IO: return "I/O";
    default: return "?";
    }
}

// The mean times are doubles while the other times are whole numbers; rounding to the nearest
// nanosecond lets them stand side by side. A half goes away from zero, so 1234.5 gives "1235".
std::string ns_text(double ns)
{
    return std::to_string(static_cast<long long>(std::llround(ns)));
}

// Like the other table functions below, it prints its heading even when nothing matches and
// returns the number of rows without the heading. The callers use that number to tell whether the
// pattern matched.
std::size_t show_comps(Shell &sh, const std::string &pattern)
{
    std::vector<std::vector<std::string>> rows{{"ID", "Module", "Ready", "Name"}};
    for (auto &c : sh.host().comps(pattern))
        rows.push_back({std::to_string(c.id), c.module.empty() ? "-" : c.module, c.ready ? "yes" : "no", c.name});
    sh.out() << "Components:\n";
    print_table(sh.out(), rows);
    return rows.size() - 1;
}

std::size_t show_pins(Shell &sh, const std::string &pattern)
{
    std::vector<std::vector<std::string>> rows{{"Owner", "Type", "Dir", "Value", "Name", "Signal"}};
    for (auto &p : sh.host().pins(pattern)) {
        std::string link;
        // The arrow is seen from the pin: "==>" for an output that drives the signal, "<==" for an
        // input and also for an I/O pin. An unlinked pin keeps an empty cell.
        if (!p.signal.empty())
            link = (p.dir == HAL_OUT ? "==> " : "<== ") + p.signal;
        rows.push_back({p.owner, halhost::type_name(p.type), pin_dir(p.dir), format(p.value), p.name, link});
    }
    sh.out() << "Pins:\n";
    print_table(sh.out(), rows);
    return rows.size() - 1;
}

std::size_t show_params(Shell &sh, const std::string &pattern)
{
    std::vector<std::vector<std::string>> rows{{"Owner", "Type", "Dir", "Value", "Name"}};
    // Any direction other than HAL_RW is shown as RO.
    for (auto &p : sh.host().params(pattern))
        rows.push_back({p.owner, halhost::type_name(p.type), p.dir == HAL_RW ? "RW" : "RO", format(p.value), p.name});
    sh.out() << "Parameters:\n";
    print_table(sh.out(), rows);
    return rows.size() - 1;
}

std::size_t show_functs(Shell &sh, const std::string &pattern)
{
    std::vector<std::vector<std::string>> rows{{"Owner", "FP", "Thread", "Name"}};
    // A dash under Thread marks the functions that warn_idle_functions warns about.
    for (auto &f : sh.host().functs(pattern))
        rows.push_back({f.owner, f.uses_fp ? "yes" : "no", f.thread.empty() ? "-" : f.thread, f.name});
    sh.out() << "Functions:\n";
    print_table(sh.out(), rows);
    return rows.size() - 1;
}

// The arrows here are seen from the signal, the reverse of show_pins: "<==" marks the pin that
// writes it and "==>" the others. With writer a and pins a, b and c, the rows read "<== a", "==>
// b" and "==> c".
std::size_t show_signals(Shell &sh, const std::string &pattern)
{
    std::vector<std::vector<std::string>> rows{{"Type", "Value", "Name", "Linked"}};
    for (auto &s : sh.host().signals(pattern)) {
        std::vector<std::string> links;
        if (!s.writer.empty())
            links.push_back("<== " + s.writer);
        // The writer has been put first already, so it is skipped here to keep it from appearing
        // twice.
        for (auto &p : s.pins)
            if (p != s.writer)
                links.push_back("==> " + p);
        rows.push_back({halhost::type_name(s.type), format(s.value), s.name, links.empty() ? "" : links[0]});
        // Further links get rows of their own with the other cells blank. They count in the
        // returned number too, so that number tells none from some, not how many signals there
        // are.
        for (std::size_t i = 1; i < links.size(); ++i)
            rows.push_back({"", "", "", links[i]});
    }
    sh.out() << "Signals:\n";
    print_table(sh.out(), rows);
    return rows.size() - 1;
}

// Execution time of every period; wake-up latency and overruns only for
// threads that have run in real time.
std::size_t show_threads(Shell &sh, const std::string &pattern)
{
    std::vector<std::vector<std::string>> rows{{"Period(ns)", "FP", "Periods", "Exec min/mean/max(ns)",
                                                "Wake-up mean/p99/max(ns)", "Overruns", "Name", "Functions"}};
    for (auto &t : sh.host().threads(pattern)) {
        const auto &s = t.stats;
        // A dash stays where nothing has been measured, so that a thread which has not run does
        // not seem to have taken 0 ns.
        std::string exec = "-", wake = "-", overruns = "-";
        if (s.periods)
            exec = std::to_string(s.exec_min_ns) + "/" + ns_text(s.exec_mean_ns) + "/" + std::to_string(s.exec_max_ns);
        if (s.wakeups) {
            wake = ns_text(s.latency_mean_ns) + "/" + std::to_string(s.latency_p99_ns) + "/" +
                   std::to_string(s.latency_max_ns);
            overruns = std::to_string(s.overruns);
        }
        // The functions are numbered from 1, as POSITION is in addf. The first shares the thread's
        // row and the rest follow on rows that are blank up to the last column.
        rows.push_back({std::to_string(t.period_ns), t.fp ? "yes" : "no", std::to_string(s.periods), exec, wake,
                        overruns, t.name, t.functs.empty() ? "-" : "1 " + t.functs[0]});
        for (std::size_t i = 1; i < t.functs.size(); ++i)
            rows.push_back({"", "", "", "", "", "", "", std::to_string(i + 1) + " " + t.functs[i]});
    }
    sh.out() << "Threads:\n";
    print_table(sh.out(), rows);
    // These two lines describe the host as a whole, so they appear whatever the pattern matched,
    // but only when the host has something to report.
    if (const std::string idle = sh.host().idle_policy(); !idle.empty())
        sh.out() << "CPU idle states: " << idle << "\n";
    if (const std::string cpu = sh.host().placement(); !cpu.empty())
        sh.out() << "Real-time CPU: " << cpu << "\n";
    return rows.size() - 1;
}

// The person's word for a kind, in "no pin matches 'x*'".
std::string kind_noun(const std::string &kind)
{
    if (kind == "comp") return "component";
    if (kind == "param") return "parameter";
    if (kind == "funct") return "function";
    if (kind == "sig") return "signal";
    return kind; // pin, thread, module
}

// Said on stderr, not a failure: a script may look for what is not there.
void note_no_match(Shell &sh, const Words &w)
{
    sh.write_error("no " + kind_noun(w[0]) + " matches " + quoted(w[1]));
}

// Whether each is loaded, and where load finds it.
std::size_t show_modules(Shell &sh, const std::string &pattern)
{
    std::vector<std::vector<std::string>> rows{{"Name", "Loaded", "Directory"}};
    auto loaded = sh.host().modules();
    // Modules are files and not host objects, so the pattern is applied here instead of by the
    // host. The list of loaded modules is fetched once, before the loop.
    for (auto &m : module_files(sh.host()))
        if (fnmatch(pattern.c_str(), m.name.c_str(), 0) == 0) {
            bool is_loaded = std::find(loaded.begin(), loaded.end(), m.name) != loaded.end();
            rows.push_back({m.name, is_loaded ? "yes" : "no", m.dir});
        }
    sh.out() << "Modules:\n";
    print_table(sh.out(), rows);
    return rows.size() - 1;
}

// Without words it prints a table for each host kind; with a kind, only that one, narrowed by the
// pattern if there is one.
void show(Shell &sh, const Words &w)
{
    std::string pattern = w.size() > 1 ? w[1] : "*";
    if (!w.empty() && w[0] == "module") {
        // An empty table is remarked on only when a pattern was given, as a plain "show module"
        // with no modules is an answer in itself.
        if (show_modules(sh, pattern) == 0 && w.size() > 1)
            note_no_match(sh, w);
        return;
    }
    // With no kind given, every kind (of the host: modules are files).
    std::vector<Kind> kinds{Kind::Comp, Kind::Pin, Kind::Param, Kind::Funct, Kind::Signal, Kind::Thread};
    // The word must name a host kind by now: value() throws on an empty optional. "module" has
    // been handled above because it is not among the host's kinds.
    if (!w.empty())
        kinds = {halhost::kind_from_name(w[0]).value()};
    auto wants = [&](Kind k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };
    // A pattern can only follow a kind, so when the sum is tested below it holds the count of that
    // single table.
    std::size_t shown = 0;
    if (wants(Kind::Comp)) shown += show_comps(sh, pattern);
    if (wants(Kind::Pin)) shown += show_pins(sh, pattern);
    if (wants(Kind::Param)) shown += show_params(sh, pattern);
    if (wants(Kind::Funct)) shown += show_functs(sh, pattern);
    if (wants(Kind::Signal)) shown += show_signals(sh, pattern);
    if (wants(Kind::Thread)) shown += show_threads(sh, pattern);
    if (w.size() > 1 && shown == 0)
        note_no_match(sh, w);
}

// Prints bare names, one to a line, with no heading, which suits scripts. Unlike show it needs a
// kind, since w[0] is read without a check.
void list(Shell &sh, const Words &w)
{
    std::string pattern = w.size() > 1 ? w[1] : "*";
    std::vector<std::string> names;
    if (w[0] == "module") {
        for (auto &m : modules_on_path(sh.host()))
            if (fnmatch(pattern.c_str(), m.c_str(), 0) == 0)
                names.push_back(m);
    } else {
        // The optional is dereferenced unchecked, so a word that is no kind must be refused before
        // this point.
        names = sh.host().list(*halhost::kind_from_name(w[0]), pattern);
    }
    for (auto &n : names)
        sh.out() << n << "\n";
    if (w.size() > 1 && names.empty())
        note_no_match(sh, w);
}

} // namespace

// The empty usage string lets show run without words; list has no such form.
void register_look_commands(CommandTable &t)
{
    t.add({"list", {"comp|pin|param|funct|sig|thread|module [PATTERN]"},
           "Print the names of one kind, sorted; module: the plug-ins on the module path.", list});
    t.add({"show", {"", "comp|pin|param|funct|sig|thread|module [PATTERN]"},
           "Print a table of one kind, or of all; module: the plug-ins on the module path and where.", show});
    t.add({"getp", {"NAME"}, "Print the value of a pin or parameter.",
           [](Shell &sh, const Words &w) { sh.out() << format(sh.host().getp(w[0])) << "\n"; }});
    t.add({"gets", {"SIGNAL"}, "Print the value of a signal.",
           [](Shell &sh, const Words &w) { sh.out() << format(sh.host().gets(w[0])) << "\n"; }});
}

} // namespace halsim
