// Commands about the shell itself.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "shell.h"

namespace halsim {

namespace {

void print_help(Shell &sh, const Words &w)
{
    // Entries are looked up by the first word only, and an unknown name throws before anything is
    // printed.
    const auto &table = sh.commands();
    if (!w.empty()) {
        const auto *e = table.find(w[0]);
        if (!e)
            throw halhost::Error("no command named " + quoted(w[0]));
        // One line per form; an empty usage, as quit has, leaves out the space so that the line
        // has no trailing blank.
        for (auto &f : e->forms)
            sh.out() << e->command.name << (f.usage.empty() ? "" : " ") << f.usage << "\n";
        sh.out() << "    " << e->command.help << "\n";
        return;
    }
    // The longest name sets the column. If it had 6 letters, a 4-letter name would get 6 + 2 - 4 =
    // 4 spaces; as no name exceeds width, the unsigned subtraction cannot wrap.
    std::size_t width = 0;
    for (auto &e : table.entries())
        width = std::max(width, e.command.name.size());
    for (auto &e : table.entries())
        sh.out() << e.command.name << std::string(width + 2 - e.command.name.size(), ' ') << e.command.help << "\n";
    sh.out() << "help COMMAND shows the words a command takes.\n";
}

std::string resolve_script(Shell &sh, const std::string &file)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p(file);
    // A file found from the working directory wins over one beside the script. Passing ec keeps
    // exists from throwing, so a path that cannot be examined counts as absent.
    if (p.is_relative() && !fs::exists(p, ec)) {
        // A script may name its neighbours relative to itself.
        fs::path beside = fs::path(sh.current_source()).parent_path() / p;
        // With the current source "a/b" and the file "c", this tries "a/c". If that is absent too,
        // the name goes back as typed.
        if (fs::exists(beside, ec))
            return beside.string();
    }
    return file;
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
               // A failed script throws Reported, which carries no message from here; a script
               // that quits is no failure, so it ends this command normally.
               switch (sh.run_file(resolve_script(sh, w[0]))) {
               case Shell::Status::failed: throw Reported{};
               case Shell::Status::quit:
               case Shell::Status::ok: break;
               }
           }});
    t.add({"sleep", {"SECONDS"}, "Wait in real time, for threads that run in real time.", [](Shell &sh, const Words &w) {
               double s = parse_real("SECONDS", w[0]);
               // Written as !(s >= 0) so that NaN is refused too, which s < 0 would let through.
               // The upper limit keeps the cast to clock ticks in range: 1000000 s is 1e15 ns,
               // well within 64 bits.
               if (!(s >= 0) || s > 1e6)
                   throw halhost::Error("SECONDS " + quoted(w[0]) + " is not a number of seconds from 0 to 1000000");
               // The deadline is fixed before await is called, so any delay in starting the wait
               // does not lengthen it.
               auto until = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
               sh.await([until] { std::this_thread::sleep_until(until); });
           }});
    t.add({"help", {"[COMMAND]"}, "List the commands, or show the words one takes.", print_help});
    t.add({"quit", {""}, "Unload every module and leave halsim.", [](Shell &sh, const Words &) { sh.quit(); }});
    t.add({"exit", {""}, "Unload every module and leave halsim.", [](Shell &sh, const Words &) { sh.quit(); }});
}

} // namespace halsim
