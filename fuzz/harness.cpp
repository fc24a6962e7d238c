// The fuzzed paths: the shell's interpreter against a host with every
// plug-in loaded, and the module parameters a load is given.
#include "harness.h"
#include "module.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <vector>

#include "halhost/host.h"
#include "interpreter/shell.h"

namespace fuzzing {

namespace {

using halhost::Host;
using halhost::Kind;

std::string module_dir;
std::vector<std::string> modules; // every plug-in of module_dir, sorted

// Output nobody reads; the fuzzed code still formats all of it.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

[[noreturn]] void broken(const std::string &why)
{
    std::fprintf(stderr, "fuzz harness: %s\n", why.c_str());
    std::abort();
}

// Nothing of any module is left in the host.
void expect_no_module_left(const Host &host, const std::string &after)
{
    if (!host.modules().empty())
        broken(after + ": module " + host.modules().front() + " is still loaded");
    for (Kind k : {Kind::Comp, Kind::Pin, Kind::Param, Kind::Funct}) {
        const auto left = host.list(k);
        if (!left.empty())
            broken(after + ": " + left.front() + " is still there");
    }
}

// The registry agrees with itself: a signal and its pins name each other and
// read alike, its writer is one of its output pins, and a thread's functions
// know their thread.
void expect_consistent(const Host &host)
{
    // A name with a NUL byte could never be named again (C strings end at it).
    for (Kind k : {Kind::Comp, Kind::Pin, Kind::Param, Kind::Funct, Kind::Signal, Kind::Thread})
        for (const auto &name : host.list(k))
            if (name.find('\0') != std::string::npos)
                broken("a name holds a NUL byte: " + name.substr(0, name.find('\0')));
    for (const auto &m : host.modules())
        if (m.find('\0') != std::string::npos)
            broken("a module name holds a NUL byte: " + m.substr(0, m.find('\0')));
    std::map<std::string, halhost::PinInfo> pins;
    for (auto &p : host.pins())
        pins.emplace(p.name, p);
    for (const auto &s : host.signals()) {
        for (const auto &name : s.pins) {
            auto it = pins.find(name);
            if (it == pins.end())
                broken("signal " + s.name + " lists " + name + ", which is no pin");
            if (it->second.signal != s.name)
                broken("signal " + s.name + " lists " + name + ", which is linked to '" + it->second.signal + "'");
            if (!halhost::matches(it->second.value, s.value))
                broken("pin " + name + " reads " + halhost::format(it->second.value) + ", its signal " + s.name +
                       " " + halhost::format(s.value));
        }
        if (!s.writer.empty() &&
            (std::find(s.pins.begin(), s.pins.end(), s.writer) == s.pins.end() || pins[s.writer].dir != HAL_OUT))
            broken("signal " + s.name + " is written by " + s.writer + ", not one of its output pins");
    }
    // Names may hold glob characters: look them up in the full lists.
    std::map<std::string, std::vector<std::string>> signals;
    for (auto &s : host.signals())
        signals.emplace(s.name, s.pins);
    for (const auto &[name, p] : pins) {
        if (p.signal.empty())
            continue;
        auto it = signals.find(p.signal);
        if (it == signals.end() || std::find(it->second.begin(), it->second.end(), name) == it->second.end())
            broken("pin " + name + " is linked to " + p.signal + ", which does not list it");
    }
    std::map<std::string, std::string> functs;
    for (auto &f : host.functs())
        functs.emplace(f.name, f.thread);
    for (const auto &t : host.threads()) {
        for (const auto &f : t.functs) {
            auto it = functs.find(f);
            if (it == functs.end() || it->second != t.name)
                broken("thread " + t.name + " holds " + f + ", which is not in it");
        }
    }
}

void fresh_host(Host &host)
{
    host.reset();
    host.set_module_path({module_dir});
    host.set_message_sink([](std::string_view) {});
}

std::optional<long> whole_number(const std::string &word)
{
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(word.c_str(), &end, 0);
    if (word.empty() || *end || errno)
        return std::nullopt;
    return v;
}

constexpr long max_periods = 2000;

// Lines the fuzzer may not run: what the command table marks as reaching
// outside the process (files, plug-ins other than the module directory's,
// real time, the network), and long runs of periods.
bool runs_here(const halsim::CommandTable &table, std::string_view line)
{
    const auto words = halsim::split_line(line).words;
    if (words.empty())
        return true;
    const std::string &command = words[0];
    if (const auto *entry = table.find(command)) {
        unsigned reach = entry->reach(halsim::Words(words.begin() + 1, words.end()));
        if (reach & (halsim::files | halsim::wall_clock | halsim::network))
            return false;
        if ((reach & halsim::plugins) &&
            std::any_of(words.begin(), words.end(), [](auto &w) { return w.find('/') != std::string::npos; }))
            return false;
    }
    if (command == "step")
        return std::none_of(words.begin() + 1, words.end(), [](auto &w) {
            auto n = whole_number(w);
            return n && *n > max_periods;
        });
    if (command == "wait-expr") {
        auto n = words.size() > 1 ? whole_number(words[1]) : std::nullopt;
        return n && *n <= max_periods;
    }
    if (command == "wait") {
        // Only with a bound: wait [-v] NAME [OP] VALUE PERIODS.
        std::size_t first = words.size() > 1 && words[1] == "-v" ? 2 : 1;
        static const std::vector<std::string> ops = {"==", "!=", "<", "<=", ">", ">="};
        bool op = words.size() > first + 1 && std::count(ops.begin(), ops.end(), words[first + 1]);
        if (words.size() != first + 3 + (op ? 1 : 0))
            return false;
        auto n = whole_number(words.back());
        return n && *n <= max_periods;
    }
    return true;
}

} // namespace

void set_module_dir(std::string dir)
{
    module_dir = std::move(dir);
    modules.clear();
    for (const auto &entry : std::filesystem::directory_iterator(module_dir))
        if (entry.path().extension() == ".so")
            modules.push_back(entry.path().stem().string());
    std::sort(modules.begin(), modules.end());
    if (modules.empty())
        broken("no plug-ins in " + module_dir);
}

void run_script(std::string_view input)
{
    Host &host = Host::get();
    fresh_host(host);
    for (const auto &m : modules) {
        try {
            host.load(m);
        } catch (const halhost::Error &e) {
            broken("plug-in " + m + " does not load: " + e.what());
        }
    }

    NullBuffer null;
    std::ostream out(&null), err(&null);
    halsim::Shell shell(host, out, err);
    shell.set_keep_going(true);

    // Skipped lines become blank ones, so line numbers stay as written.
    std::string script;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string_view line = input.substr(start, end - start);
        if (runs_here(shell.commands(), line))
            script.append(line);
        script += '\n';
        start = end + 1;
    }

    shell.run_text(script, "fuzz");
    expect_consistent(host);
    shell.finish();
    const int status = shell.exit_status();
    if (status < 0 || status > 2)
        broken("exit status " + std::to_string(status));
    expect_no_module_left(host, "the end of the script");
    host.set_message_sink(nullptr);
}

void load_with_params(std::string_view input)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        lines.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    const std::string module = lines.front();
    if (module.find('/') != std::string::npos)
        return; // plug-ins from the module directory only
    const std::vector<std::string> params(lines.begin() + 1, lines.end());

    Host &host = Host::get();
    fresh_host(host);
    const std::size_t empty = host.arena_used();
    bool loaded = false;
    try {
        host.load(module, params);
        loaded = true;
    } catch (const halhost::Error &) {
    }
    if (loaded) {
        if (host.modules() != std::vector<std::string>{module} && !(module.size() > 3 && module.ends_with(".so")))
            broken("loaded as " + (host.modules().empty() ? std::string("nothing") : host.modules().front()));
        if (host.list(Kind::Comp).empty())
            broken(module + " loaded without a component");
        // A module with instance parameters that loads has made an instance.
        if (host.module_symbol(module, RTAPI_MODULE_PARAMS_SYMBOL) && host.list(Kind::Funct).empty())
            broken(module + " loaded without an instance");
        // The word that loaded a module names it for unload too.
        try {
            host.unload(module);
        } catch (const halhost::Error &e) {
            broken("loaded by '" + module + "' but not unloaded by it: " + e.what());
        }
    }
    expect_no_module_left(host, loaded ? "unload" : "a refused load");
    if (host.arena_used() != empty)
        broken("HAL memory not released: " + std::to_string(host.arena_used() - empty) + " bytes");
    host.set_message_sink(nullptr);
}

void parse_value_text(std::string_view input)
{
    using halhost::Type;
    for (Type type : {Type::Bit, Type::S32, Type::Float}) {
        const auto value = halhost::parse(type, input);
        if (!value)
            continue;
        if (value->type != type)
            broken("a " + std::string(halhost::type_name(type)) + " text read as another type");
        const std::string text = halhost::format(*value);
        const auto again = halhost::parse(type, text);
        if (!again)
            broken("'" + text + "', written for a value read, does not read back");
        const bool same = type == Type::Bit   ? again->b == value->b
                          : type == Type::S32 ? again->s == value->s
                                              : (std::isnan(again->f) && std::isnan(value->f)) ||
                                                    std::memcmp(&again->f, &value->f, sizeof(double)) == 0;
        if (!same)
            broken("'" + text + "' reads back as '" + halhost::format(*again) + "'");
    }
    // Both number types follow one rule of signs and digits: a text that is
    // an s32 is the same number as a float.
    if (const auto s = halhost::parse(Type::S32, input)) {
        const auto f = halhost::parse(Type::Float, input);
        if (!f || f->f != s->s)
            broken("'" + std::string(input) + "' reads as s32 " + std::to_string(s->s) + " but not as that float");
    }
}

} // namespace fuzzing
