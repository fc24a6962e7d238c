// Commands that drive the host: modules, changing values and links,
// threads and time, and messages; with the groups that look and check, in
// the order help lists them.
#include <sched.h>

#include <algorithm>
#include <limits>
#include <ostream>

#include "commands/idle_functions.h"
#include "interpreter/shell.h"

namespace halsim {

using halhost::Error;
using halhost::Type;

namespace {

// The first word names the module and the rest go to the host as its parameters. A host error is
// thrown again as a Failure that puts the command and module name in front of the host's own
// message.
void load(Shell &sh, const Words &w)
{
    Words params(w.begin() + 1, w.end());
    try {
        sh.host().load(w[0], params);
    } catch (const Error &e) { // a LoadError reads "failed with code N: its meaning"
        throw Failure("load " + w[0] + ": " + e.what());
    }
}

// What was said last, so that a script stepping in a loop hears it once.
struct IdleFunctionsSaid {
    std::string text;
};

// Takes no words, a count, a thread, or a count and then a thread. A lone word is a count when it
// holds only digits and signs: "5" gives n = 5 with an empty thread name, "servo" gives n = 1 for
// that thread. A thread named "100" therefore needs the two-word form, "step 1 100".
void step(Shell &sh, const Words &w)
{
    long n = 1;
    std::string thread;
    // This only sorts a lone word into count or thread name. Something like "1-2" passes here and
    // is left to parse_count to judge, instead of being looked up as a thread.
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
    // Kept in a local until the function returns, so one hold spans all the slices and the warning
    // after them.
    auto stepping = sh.hold_stepping();
    // In slices, so that an interrupt ends a long step between periods, and
    // the other clients' host operations come in between.
    constexpr long slice = 1000;
    // The last slice is cut to what remains: 2500 periods go to the host as 1000, 1000 and 500.
    // With n = 0 the body does not run at all, hence the separate call below.
    for (long done = 0; done < n; done += slice) {
        sh.check_interrupt();
        sh.host().step(std::min(slice, n - done), thread);
    }
    if (n == 0)
        sh.host().step(0, thread); // still names a thread that does not exist
    // Comes after the stepping, so a step that throws gives its error without this warning.
    warn_idle_functions(sh, "step");
}

} // namespace

// The target is read first only to learn its type, which decides how the text is parsed. Any
// command word other than "sets" takes the pin and parameter path.
void set_value(halhost::Host &host, const std::string &command, const std::string &name, const std::string &text)
{
    if (command == "sets")
        host.sets(name, parse_value(host.gets(name).type, text));
    else
        host.setp(name, parse_value(host.getp(name).type, text));
}

// Builds the text that fits the host's present state and writes it only when it differs from the
// text kept last time. An unchanged state costs a look through the functions but prints nothing.
void warn_idle_functions(Shell &sh, std::string_view command)
{
    std::string idle;
    for (const auto &f : sh.host().functs())
        if (f.thread.empty())
            idle += (idle.empty() ? "" : ", ") + f.name;
    std::string text;
    // The advice depends on what is missing: without a thread, addf has no target, so newthread is
    // named first. Once a thread exists, only functions outside every thread are worth a word, and
    // with none of those the text stays empty.
    if (sh.host().threads().empty())
        text = idle.empty() ? "there is no thread, so nothing runs (make one with newthread)"
                            : "there is no thread, so no function runs: " + idle +
                                  " (make one with newthread, then addf FUNCT THREAD)";
    else if (!idle.empty())
        text = "functions in no thread never run: " + idle + " (addf FUNCT THREAD)";
    // A reference into the shell's state, so the assignment below lasts to the next call. The
    // command name is not part of the kept text: what step has said, start does not repeat.
    auto &said = sh.state<IdleFunctionsSaid>().text;
    if (text == said)
        return;
    // An empty text is kept too. After a function is added to a thread and the warning clears,
    // taking it out again with delf brings the same warning back.
    said = text;
    if (!text.empty())
        sh.write_error("warning: " + std::string(command) + ": " + text);
}

// The handlers index their words without checking how many there are, so the count must already
// fit the usage strings given here. Changing a usage string means checking the handler's indexes
// as well.
void register_host_commands(CommandTable &t)
{
    // Modules
    t.add({"load", {"MODULE [PARAM=VALUE]..."}, "Load a plug-in from the module path, or a .so path holding a /.",
           load, plugins});
    t.add({"unload", {"all", "MODULE"}, "Unload a module, or every module in reverse load order.",
           [](Shell &sh, const Words &w) {
               // The word "all" is taken before any module name, so a module of that name cannot
               // be unloaded singly.
               if (w[0] == "all")
                   sh.host().unload_all();
               else
                   sh.host().unload(w[0]);
           }});
    register_modinfo_commands(t);

    register_look_commands(t);

    // Changing
    t.add({"setp", {"NAME VALUE"}, "Write an unlinked input pin or a read-write parameter.",
           [](Shell &sh, const Words &w) { set_value(sh.host(), "setp", w[0], w[1]); }});
    t.add({"net", {"SIGNAL PIN..."}, "Link pins to a signal, making it when it does not exist.",
           [](Shell &sh, const Words &w) { sh.host().net(w[0], Words(w.begin() + 1, w.end())); }});
    t.add({"unlinkp", {"PIN"}, "Unlink a pin from its signal; it keeps the signal's last value.",
           [](Shell &sh, const Words &w) { sh.host().unlinkp(w[0]); }});
    t.add({"sets", {"SIGNAL VALUE"}, "Write a signal that no output pin drives.",
           [](Shell &sh, const Words &w) { set_value(sh.host(), "sets", w[0], w[1]); }});

    // Threads and time
    t.add({"newthread", {"NAME PERIOD_NS [fp|nofp]"}, "Make a thread with a period in nanoseconds.",
           [](Shell &sh, const Words &w) {
               long period = parse_count("PERIOD_NS", w[1], halhost::min_period_ns, halhost::max_period_ns);
               // Floating point is the default: a missing third word counts as fp, and any word
               // other than "fp" turns it off.
               sh.host().newthread(w[0], period, w.size() < 3 || w[2] == "fp");
           }});
    t.add({"addf", {"FUNCT THREAD [POSITION]"}, "Add a function to a thread, last or at POSITION (1 first, -1 last).",
           [](Shell &sh, const Words &w) {
               // The bounds are those of int, so the cast loses nothing. Zero passes this check
               // and is left to the host.
               int pos = w.size() > 2 ? static_cast<int>(parse_count("POSITION", w[2], std::numeric_limits<int>::min(),
                                                                     std::numeric_limits<int>::max()))
                                      : -1;
               sh.host().addf(w[0], w[1], pos);
           }});
    t.add({"delf", {"FUNCT [THREAD]"}, "Remove a function from its thread.",
           [](Shell &sh, const Words &w) { sh.host().delf(w[0], w.size() > 1 ? w[1] : ""); }});
    t.add({"step", {"[N] [THREAD]"}, "Run N periods (default 1) of every thread, or of one, in simulated time.", step});
    t.add({"start", {"[noidle=on|noidle=off] [cpu=N|cpu=auto]"},
           "Run every thread in real time, each in its own operating-system thread (noidle=off: let CPUs idle "
           "deeply; cpu=N: run them on CPU N and halsim's other threads off it).",
           [](Shell &sh, const Words &w) {
               halhost::StartOptions options;
               // The options may come in any order, and a later word for the same setting replaces
               // an earlier one.
               for (const auto &word : w) {
                   if (word.starts_with("noidle="))
                       options.hold_idle = word == "noidle=on";
                   else if (word == "cpu=auto")
                       options.cpu = halhost::StartOptions::quiet_cpu;
                   else
                       options.cpu = static_cast<int>(parse_count("cpu", word.substr(4), 0, CPU_SETSIZE - 1));
               }
               sh.start_threads(options);
               warn_idle_functions(sh, "start");
           },
           wall_clock});
    t.add({"stop", {""}, "Stop the threads running in real time; step works again.",
           [](Shell &sh, const Words &) { sh.stop_threads(); }, wall_clock});
    register_check_commands(t);

    // Messages
    t.add({"msglevel", {"[N]"}, "Print or set the level up to which messages are shown (0 to 5).",
           [](Shell &sh, const Words &w) {
               if (w.empty())
                   sh.out() << sh.host().msglevel() << "\n";
               else
                   sh.host().set_msglevel(static_cast<int>(parse_count("N", w[0], 0, 5)));
           }});
}

} // namespace halsim
