// Commands about the shell itself.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include <poll.h>

#include "interpreter/interrupt.h"
#include "interpreter/names.h"
#include "interpreter/shell.h"

namespace halsim {

namespace {

constexpr const char *globs_help =
    "A PATTERN is a shell-style glob of names: * any text, ? one character, [abc] one of them.";

void print_help(Shell &sh, const Words &w)
{
    const auto &table = sh.commands();
    if (!w.empty()) {
        const auto *e = table.find(w[0]);
        if (!e) {
            throw halhost::Error("no command named " + quoted(w[0]) + did_you_mean(w[0], table.names()));
        }
        bool globs = false;
        for (auto &f : e->forms) {
            sh.out() << e->command.name << (f.usage.empty() ? "" : " ") << f.usage << "\n";
            globs = globs || f.usage.find("PATTERN") != std::string::npos;
        }
        if (!e->command.help.empty())
            sh.out() << "    " << e->command.help << "\n";
        for (auto &sub : e->subcommands)
            sh.out() << "    " << e->command.name << " " << sub.word << ": " << sub.help << "\n";
        if (globs)
            sh.out() << "    " << globs_help << "\n";
        return;
    }
    std::size_t width = 0;
    for (auto &e : table.entries())
        width = std::max(width, e.command.name.size());
    for (auto &e : table.entries())
        sh.out() << e.command.name << std::string(width + 2 - e.command.name.size(), ' ') << e.command.help << "\n";
    sh.out() << "help COMMAND shows the words a command takes.\n" << globs_help << "\n";
}

// Sleeps until the time, or until a signal asks the command to stop or the client goes.
void sleep_until(const Shell &sh, std::chrono::steady_clock::time_point until)
{
    using namespace std::chrono;
    for (auto now = steady_clock::now(); now < until && !sh.interrupted(); now = steady_clock::now()) {
        // Before install there is no descriptor to wake on, and a client that
        // goes wakes nobody: look again now and then.
        auto left = duration_cast<milliseconds>(until - now) + milliseconds(1);
        int ms = static_cast<int>(std::min<long long>(left.count(), interrupt::fd() < 0 ? 100 : 200));
        pollfd p{interrupt::fd(), POLLIN, 0};
        ::poll(&p, 1, ms);
    }
}

// A script names its neighbours relative to itself, so that a file of the
// same name in the current directory cannot stand in for one of them; only
// at the top level is a relative name taken from the current directory.
std::string resolve_script(Shell &sh, const std::string &file)
{
    namespace fs = std::filesystem;
    fs::path p(file);
    if (p.is_absolute() || sh.current_script().empty())
        return file;
    return (fs::path(sh.current_script()).parent_path() / p).string();
}

} // namespace

void register_shell_commands(CommandTable &t)
{
    t.add({"echo", {"[WORDS]..."}, "Print the words, separated by spaces.", [](Shell &sh, const Words &w) {
               for (std::size_t i = 0; i < w.size(); ++i)
                   sh.out() << (i ? " " : "") << w[i];
               sh.out() << "\n";
           }});
    t.add({"source", {"FILE"}, "Run the commands of another script.", [](Shell &sh, const Words &w) {
               switch (sh.run_file(resolve_script(sh, w[0]))) {
               case Shell::Status::failed: throw Reported{};
               case Shell::Status::quit:
               case Shell::Status::ok: break;
               }
           },
           files});
    t.add({"sleep", {"SECONDS"}, "Wait in real time, for threads that run in real time.", [](Shell &sh, const Words &w) {
               double s = parse_real("SECONDS", w[0]);
               if (!(s >= 0) || s > 1e6)
                   throw halhost::Error("SECONDS " + quoted(w[0]) + " is not a number of seconds from 0 to 1000000");
               auto until = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
               sh.await([&sh, until] { sleep_until(sh, until); });
               sh.check_interrupt();
           },
           wall_clock});
    t.add({"help", {"[COMMAND]"}, "List the commands, or show the words one takes.", print_help});
    for (const char *word : {"quit", "exit"})
        t.add({word, {""}, "Unload every module and leave halsim.", [word](Shell &sh, const Words &) {
                   // Here, not where a client's line comes in: a sourced script's quit is refused alike.
                   if (!sh.first_client())
                       throw halhost::Error(std::string(word) + " ends halsim from its own input only, not from " +
                                            sh.client());
                   sh.quit();
               }});
}

} // namespace halsim
