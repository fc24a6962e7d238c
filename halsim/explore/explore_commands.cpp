// The commands of exploring: free, never, always-reachable, explore, and
// the two checks its counterexamples end in, expect-expr and wait-expr.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unordered_set>

#include "explore/explore.h"
#include "interpreter/interrupt.h"
#include "interpreter/names.h"
#include "interpreter/shell.h"

namespace halsim {

namespace {

using halhost::Error;
using halhost::Host;
using halhost::Value;

// A free input by name. No reference is kept, so explore_setup looks the name up again each time
// explore runs, after whatever was loaded or linked since.
struct FreeDecl {
    std::string name;
    bool signal;
    std::vector<Value> values;
    std::string only_while; // a plant's under-way pin, for its arrive pin
};

// The text is parsed twice: once in property() to refuse a bad line at once, and again in
// explore_setup for the expression that the search uses.
struct PropertyDecl {
    Property::Kind kind;
    std::string text;
};

// Kept per shell and shared by the commands below. Nothing here turns off back to false, so after
// "explore off" the lines free, never, always-reachable and explore return early for the rest of
// that shell's life.
struct ExploreState {
    std::vector<FreeDecl> inputs;
    std::vector<PropertyDecl> properties;
    bool off = false; // a counterexample replays its configuration
};

// Puts an expression back together from the shell's words, with one space between them. Words
// before index from are left out: {"100", "a", "b"} from 1 gives "a b", as wait-expr needs to skip
// its period count.
std::string joined(const Words &w, std::size_t from = 0)
{
    std::string s;
    for (std::size_t i = from; i < w.size(); ++i)
        s += (i > from ? " " : "") + w[i];
    return s;
}

// The returned function holds host by reference, so it must not be called after the host is gone.
Expr::Resolve resolver(Host &host)
{
    return [&host](const std::string &name) { return halhost::value_ref(host, name); };
}

// The second function collects every pin, parameter and signal name for a suggestion. It builds
// that list when called, so an expression whose names are all known need not pay for it.
Expr parse_expr(Host &host, const std::string &text)
{
    return Expr::parse(text, resolver(host), [&host](const std::string &name) {
        std::vector<std::string> names;
        for (auto kind : {halhost::Kind::Pin, halhost::Kind::Param, halhost::Kind::Signal}) {
            auto some = host.list(kind);
            names.insert(names.end(), some.begin(), some.end());
        }
        return did_you_mean(name, names);
    });
}

// The same rules as setp and sets: an input pin no signal is linked to, or a
// signal no output pin writes.
FreeDecl free_decl(Host &host, const std::string &name)
{
    // host.pins takes a pattern, so the name is made literal first; the comparison then accepts
    // nothing but the exact name.
    for (const auto &p : host.pins(halhost::glob_literal(name))) {
        if (p.name != name)
            continue;
        if (p.dir != HAL_IN)
            throw Error("free " + halsim::quoted(name) + ": an output pin is written by its component; free an input pin or a signal");
        if (!p.signal.empty())
            throw Error("free " + halsim::quoted(name) + ": the pin is linked to signal " + halsim::quoted(p.signal) +
                        "; free the signal instead");
        // The values stay empty here. free_input fills them in, while explore_setup calls this for
        // its checks alone and drops the result.
        return {name, false, {}, {}};
    }
    // Reached when no pin has the name, so a pin is preferred to a signal called the same.
    for (const auto &s : host.signals(halhost::glob_literal(name))) {
        if (s.name != name)
            continue;
        if (!s.writer.empty())
            throw Error("free " + halsim::quoted(name) + ": output pin " + halsim::quoted(s.writer) + " writes the signal");
        return {name, true, {}, {}};
    }
    throw Error("free " + halsim::quoted(name) + ": no pin or signal of that name");
}

// The arrive pins of every plant in arrive mode, unless given already.
void add_arrive_inputs(Host &host, std::vector<FreeDecl> &inputs)
{
    const std::string mode = "arrive-mode";
    for (const auto &m : host.pins("*.arrive-mode")) {
        // With the mode pin FALSE, this plant's arrive pins are left alone and add no input
        // combinations.
        if (!host.get(m.name).b)
            continue;
        // The prefix keeps its final dot: "plant.0.arrive-mode" is 19 characters, less 11 for the
        // mode leaves "plant.0.".
        const std::string prefix = m.name.substr(0, m.name.size() - mode.size());
        for (const auto &p : host.pins(halhost::glob_literal(prefix) + "arrive-*")) {
            // The pattern "arrive-*" also matches the mode pin itself, which must not become an
            // input.
            if (p.name == m.name || p.type != halhost::Type::Bit || p.dir != HAL_IN)
                continue;
            std::string name = p.name;
            bool signal = false;
            if (!p.signal.empty()) {
                auto sig = host.signals(halhost::glob_literal(p.signal));
                if (sig.empty() || !sig.front().writer.empty())
                    continue; // something drives it
                // A linked pin takes its value from its signal, so the signal is what the search
                // has to set.
                name = p.signal;
                signal = true;
            }
            // Taken from the pin's name even when a signal stands in for it: "plant.0.arrive-open"
            // gives "open", and so the companion pin "plant.0.under-way-open".
            const std::string motion = p.name.substr(prefix.size() + std::string("arrive-").size());
            std::string under_way = prefix + "under-way-" + motion;
            const auto uw = host.pins(halhost::glob_literal(under_way));
            // Without a bit pin of exactly that name the input has no condition, and both its
            // values are tried in every period.
            if (uw.empty() || uw.front().name != under_way || uw.front().type != halhost::Type::Bit)
                under_way.clear();
            // Compared by the name that will be set. A free line for it therefore wins with its
            // own values, and two arrive pins on one signal give one input. FALSE comes first in
            // the list because the first value is the one kept while the under-way pin is FALSE.
            if (std::none_of(inputs.begin(), inputs.end(), [&](auto &d) { return d.name == name; }))
                inputs.push_back({name, signal, {Value::bit(false), Value::bit(true)}, under_way});
        }
    }
}

// Three significant digits, without an exponent: 0.25 stays "0.25", and 1234, which %.3g would
// print as 1.23e+03, becomes "1234".
std::string number_text(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", v);
    if (std::strchr(buf, 'e')) // 1e-05 s reads worse than 0.00001 s
        std::snprintf(buf, sizeof buf, v < 1 ? "%.6f" : "%.0f", v);
    return buf;
}

// Keeps the exponent, unlike number_text, which would show a probability of 1e-09 as 0.000000.
std::string probability_text(double p)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2g", p);
    return buf;
}

// The counterexample as a script that stands alone: the configuration, the
// inputs of every period and the check that fails at its end. Its periods
// are numbered as log numbers them: after the `before` the configuration ran.
std::string counterexample(const Explorer &ex, const Violation &v, const std::filesystem::path &config,
                           const std::filesystem::path &file, int number, std::uint64_t before)
{
    const Property &p = ex.setup().properties[v.property];
    std::ostringstream s;
    s << "# Counterexample " << number << " of explore, found from " << script_word(config.string()) << ":\n";
    if (p.kind == Property::Kind::never)
        s << "# " << p.text() << " fails after these " << v.path.size() << " periods.\n";
    else
        s << "# " << p.text() << " fails: after these " << v.path.size() << " periods " << p.expr.text()
          << " can never be reached again,\n# whatever the free inputs do (" << v.dead_ends
          << " states are such dead ends).\n";
    s << "# Run it with: halsim " << script_word(file.string()) << "\n";
    // Has to come before the source line, or the configuration would start the whole search again
    // during the replay. expect-expr and wait-expr ignore the off flag, so the check at the end
    // still runs.
    s << "explore off  # the configuration's own explore lines do nothing here\n";
    s << "source " << script_word(config.string()) << "\n";
    // The configuration is taken to leave the inputs at these values, so the first period writes
    // just those that differ. An input that starts FALSE and goes FALSE, TRUE, TRUE, FALSE gets a
    // line in periods 2 and 4.
    std::vector<Value> was = ex.initial_inputs();
    for (std::size_t k = 0; k < v.path.size(); ++k) {
        // If the thread had run 200 periods before the search, the first one here is period 201.
        s << "# period " << before + k + 1 << "\n";
        const auto now = ex.combination(v.path[k]);
        // The isnan test makes sure that a change between NaN and a number gets its line, whatever
        // matches() makes of NaN.
        for (std::size_t i = 0; i < now.size(); ++i)
            if (!halhost::matches(now[i], was[i]) || (std::isnan(now[i].f) != std::isnan(was[i].f)))
                s << (ex.setup().inputs[i].signal ? "sets " : "setp ") << script_word(ex.setup().inputs[i].name) << " "
                  << halhost::format(now[i]) << "\n";
        was = now;
        s << "step 1 " << script_word(ex.thread()) << "\n";
    }
    // An expression that is one name alone can use the plain expect and wait commands; anything
    // else needs the forms that take an expression.
    const std::string bare = p.expr.bare_name();
    if (p.kind == Property::Kind::never) {
        if (!bare.empty())
            s << "expect " << script_word(bare) << " FALSE\n";
        else
            s << "expect-expr !(" << p.expr.text() << ")\n";
    } else {
        // From a dead end no sequence of inputs reaches the expression, so holding them still is
        // as good as any other, and the limit of 10000 periods makes the script end in a failure.
        s << "# The free inputs stay as they are: the wait times out.\n";
        if (!bare.empty())
            s << "wait " << script_word(bare) << " TRUE 10000\n";
        else
            s << "wait-expr 10000 " << p.expr.text() << "\n";
    }
    return s.str();
}

// For number 2: no destination gives "counterexample-2.hal" in the current directory, "out/" gives
// "out/counterexample-2.hal", and "out/bad.hal" gives "out/bad-2.hal" if there are several, else
// "out/bad.hal" unchanged.
std::filesystem::path counterexample_path(const std::string &dest, int number, bool several)
{
    namespace fs = std::filesystem;
    const std::string plain = "counterexample-" + std::to_string(number) + ".hal";
    if (dest.empty())
        return plain;
    // With the error code, a destination that does not exist yet counts as a file name instead of
    // throwing. A trailing slash marks a directory even if none is there.
    std::error_code ec;
    if (dest.back() == '/' || fs::is_directory(dest, ec))
        return fs::path(dest) / plain;
    if (!several)
        return dest;
    // Several counterexamples must not share one path, as each would overwrite the one before.
    fs::path p(dest);
    return p.parent_path() / (p.stem().string() + "-" + std::to_string(number) + p.extension().string());
}

// What the values read where it fails: the names of the expression, NAME=VALUE.
std::string values_of(Host &host, const Expr &e)
{
    std::string s;
    for (const auto &n : e.names())
        s += (s.empty() ? "" : ", ") + n + "=" + halhost::format(host.get(n));
    return s;
}

void explore(Shell &sh, const Words &w)
{
    auto &st = sh.state<ExploreState>();
    // Handled before the off test, so clear still empties the lists after off. Both words count
    // when they stand alone; with another argument they are read as a path.
    if (w.size() == 1 && (w[0] == "clear" || w[0] == "off")) {
        if (w[0] == "off")
            st.off = true;
        st.inputs.clear();
        st.properties.clear();
        return;
    }
    if (st.off)
        return;
    std::uint64_t max_states = 0;
    std::string dest;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i] == "--max-states") {
            if (i + 1 == w.size())
                throw Error("explore: --max-states needs a number of states");
            // Zero is refused because in the setup it means no bound.
            max_states = static_cast<std::uint64_t>(parse_count("--max-states", w[++i], 1, 4000000000L));
        } else if (w[i].starts_with("--")) {
            throw Error("explore: no option " + halsim::quoted(w[i]) + " (there is --max-states N)");
        } else if (!dest.empty()) {
            throw Error("explore: " + halsim::quoted(w[i]) + " after the path " + halsim::quoted(dest) + "; give one path");
        } else {
            dest = w[i];
        }
    }

    ExploreSetup setup = explore_setup(sh);
    setup.max_states = max_states;
    // Ctrl-C ends the run with what it found; the shell then stops the
    // scripts as after any interrupted command.
    setup.interrupted = &interrupt::requested;
    setup.progress = [](const ExploreProgress &p) {
        std::cerr << "explore: " << p.states << " states, " << p.transitions << " transitions, depth " << p.depth
                  << " after " << number_text(p.seconds) << " s ...\n";
    };

    // Explore runs the machine's periods itself: no other client steps meanwhile.
    auto stepping = sh.hold_stepping();
    // The explorer gets its own copy of the setup. The local one stays usable below, and the
    // property indices in the violations fit both.
    Explorer ex(sh.host(), setup);
    std::uint64_t before = 0;
    // Read before run(), which runs periods itself; counterexample() numbers its periods from this
    // count.
    for (const auto &t : sh.host().threads(ex.thread()))
        if (t.name == ex.thread())
            before = t.stats.periods;
    const ExploreResult r = ex.run();

    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string source = sh.current_source();
    // False for input that is not a file, such as typed commands. A counterexample sources its
    // configuration, so none can be written then.
    const bool from_file = fs::is_regular_file(source, ec);
    // The file itself, however the script was named: a counterexample runs from anywhere.
    fs::path config = from_file ? fs::canonical(source, ec) : fs::path();
    // ec can still hold the error of is_regular_file when there is no file, hence the test of
    // from_file. If canonical fails, the absolute path is used with symbolic links left
    // unresolved.
    if (from_file && ec)
        config = fs::absolute(source, ec).lexically_normal();

    std::vector<bool> failed(setup.properties.size(), false);
    int number = 0;
    for (const auto &v : r.violations) {
        failed[v.property] = true;
        const Property &p = setup.properties[v.property];
        std::string what = p.kind == Property::Kind::never
                               ? "violated after " + std::to_string(v.path.size()) + " periods"
                               : std::to_string(v.dead_ends) + " of " + std::to_string(r.states) +
                                     " states can never reach it; the shortest way to one takes " +
                                     std::to_string(v.path.size()) + " periods";
        // Counts violations, not properties: if the first property holds and the second fails, the
        // file is still number 1. It goes up even when no file is written.
        ++number;
        if (!from_file) {
            what += " (no counterexample written: the configuration was not read from a script file)";
        } else {
            const fs::path file = counterexample_path(dest, number, r.violations.size() > 1);
            std::string text;
            // A counterexample that cannot be put into words costs just its file: text stays empty
            // and the violation is still reported. A failed write below ends the command instead.
            try {
                text = counterexample(ex, v, config, file, number, before);
            } catch (const Error &e) {
                what += " (no counterexample written: " + std::string(e.what()) + ")";
            }
            if (!text.empty()) {
                std::ofstream out(file);
                out << text;
                // Closed before the test, because buffered text may not reach the disk until then
                // and a full disk would otherwise go unnoticed.
                out.close();
                if (!out)
                    throw Error("explore: cannot write the counterexample " + halsim::quoted(file.string()));
                what += ": " + file.string();
            }
        }
        sh.out() << "explore: " << p.text() << ": " << what << "\n";
        sh.expect_result(false, "explore: " + p.text() + ": " + what);
    }
    for (std::size_t i = 0; i < setup.properties.size(); ++i)
        if (!failed[i]) {
            // A partial run shows no property: what it did not explore may break it.
            sh.out() << "explore: " << setup.properties[i].text() << ": "
                     << (r.partial ? "not decided (holds in the states explored)" : "holds") << "\n";
            // An undecided property is passed on neither as a success nor as a failure. Violations
            // found by a partial run still count, since their paths are real.
            if (!r.partial)
                sh.expect_result(true, "");
        }
    // The whole table is shared among the states, empty slots included: 8388608 bytes for 1000000
    // states print as 8.39. No states gives 0 rather than a division by zero.
    const auto per_state = [&](std::size_t bytes) {
        return number_text(r.states ? static_cast<double>(bytes) / static_cast<double>(r.states) : 0);
    };
    sh.out() << "explore: " << setup.inputs.size() << " free inputs (at most " << r.combinations
             << " combinations a period), " << r.state_bytes << " bytes of HAL memory a state; visited states kept in "
             << per_state(r.visited_bytes) << " bytes each (and " << per_state(r.path_bytes + r.graph_bytes)
             << " for the way back and the graph); fingerprint collision probability "
             << probability_text(r.collision_probability) << "\n";
    if (r.partial)
        sh.out() << "explore: partial result (" << (r.partial_why.empty() ? "stopped" : r.partial_why)
                 << "): states beyond were not explored\n";
    // A run too short to measure reports a rate of 0.
    const double rate = r.seconds > 0 ? static_cast<double>(r.states) / r.seconds : 0;
    const std::string seconds = number_text(r.seconds);
    sh.out() << "explore: " << r.states << " states, " << r.transitions << " transitions, depth " << r.depth << ", "
             << seconds << " s (" << static_cast<long long>(std::llround(rate)) << " states/s), "
             << r.violations.size() << " violations\n";
}

void free_input(Shell &sh, const Words &w)
{
    auto &st = sh.state<ExploreState>();
    if (st.off)
        return;
    FreeDecl d = free_decl(sh.host(), w[0]);
    const halhost::Type type = sh.host().type_of(w[0]);
    // Values are the same when they print the same (every NaN is one).
    std::unordered_set<std::string> seen;
    for (std::size_t i = 1; i < w.size(); ++i) {
        if (i % 4096 == 0)
            sh.check_interrupt(); // a list of millions takes a while to read
        Value v = parse_value(type, w[i]);
        // The first of equal values is kept, in the order given. A duplicate would multiply the
        // combinations without leading to a new state: inputs with 2, 2 and 3 values already make
        // 12 a period.
        if (seen.insert(halhost::format(v)).second)
            d.values.push_back(v);
    }
    // A second free line for a name replaces the earlier values instead of adding to them, and
    // keeps the input's place in the order.
    auto it = std::find_if(st.inputs.begin(), st.inputs.end(), [&](auto &x) { return x.name == d.name; });
    if (it != st.inputs.end())
        *it = std::move(d);
    else
        st.inputs.push_back(std::move(d));
}

void property(Shell &sh, const Words &w, Property::Kind kind)
{
    auto &st = sh.state<ExploreState>();
    if (st.off)
        return;
    const std::string text = joined(w);
    // The result is dropped; the call is there to throw. That comes before the push, so a refused
    // line leaves no property behind, and the names must exist when the line is read.
    parse_expr(sh.host(), text); // refused now rather than when explore runs
    st.properties.push_back({kind, text});
}

} // namespace

// Binds the stored names and texts to the host as it is now. The bound on states, the progress
// report and the interrupt test keep their defaults here; explore() sets them.
ExploreSetup explore_setup(Shell &sh)
{
    Host &host = sh.host();
    // A copy, so that the arrive pins added below do not stay in the shell's state: a plant that
    // has left arrive mode by the next explore is not carried over.
    std::vector<FreeDecl> decls = sh.state<ExploreState>().inputs;
    for (const auto &d : decls)
        free_decl(host, d.name); // still free: nothing linked or made to write it since
    // Runs after the free lines are in the list, which is how those take precedence.
    add_arrive_inputs(host, decls);
    ExploreSetup setup;
    for (const auto &d : decls)
        setup.inputs.push_back({d.name, halhost::value_ref(host, d.name), d.values,
                                d.only_while.empty() ? std::nullopt
                                                     : std::optional(halhost::value_ref(host, d.only_while)),
                                d.signal});
    for (const auto &p : sh.state<ExploreState>().properties)
        setup.properties.push_back({p.kind, parse_expr(host, p.text)});
    return setup;
}

void register_explore_commands(CommandTable &t)
{
    t.add({"free", {"NAME VALUE..."},
           "Let explore give an input pin or signal any of these values in every period.", free_input});
    t.add({"never", {"EXPR..."}, "A property for explore: EXPR holds in no reachable state.",
           [](Shell &sh, const Words &w) { property(sh, w, Property::Kind::never); }});
    t.add({"always-reachable", {"EXPR..."},
           "A property for explore: from every reachable state some path still reaches EXPR.",
           [](Shell &sh, const Words &w) { property(sh, w, Property::Kind::always_reachable); }});
    t.add({"explore", {"clear", "off", "[ARG]..."},
           "Explore every reachable state: explore [--max-states N] [PATH]; clear forgets the free inputs and "
           "properties; off ignores explore lines from here on.",
           explore, files});
    t.add({"expect-expr", {"EXPR..."}, "Check that an expression of explore's language holds.",
           [](Shell &sh, const Words &w) {
               // Evaluated once, against the values the host holds now, without running a period.
               // The names and values are gathered just for a failure.
               const Expr e = parse_expr(sh.host(), joined(w));
               const bool ok = e.holds();
               sh.expect_result(ok, ok ? "" : "expect-expr " + e.text() + ": false with " + values_of(sh.host(), e));
           }});
    t.add({"wait-expr", {"PERIODS EXPR..."}, "Run periods until an expression of explore's language holds.",
           [](Shell &sh, const Words &w) {
               const long limit = parse_count("PERIODS", w[0], 0, 1000000000L);
               const Expr e = parse_expr(sh.host(), joined(w, 1));
               std::optional<long> took;
               // Declared outside the if so that the hold lasts until the wait is over. When the
               // threads already run by themselves, no hold is taken.
               Bench::Stepping stepping;
               if (!sh.host().running())
                   stepping = sh.hold_stepping();
               sh.await([&] { took = sh.host().wait_for([&] { return e.holds(); }, limit); });
               // took stays empty when the limit passes without the expression holding; a limit of
               // 0 is accepted as well.
               if (!took)
                   throw Error("wait-expr " + e.text() + ": still false after " + std::to_string(limit) +
                               " periods, with " + values_of(sh.host(), e));
           }});
}

} // namespace halsim
