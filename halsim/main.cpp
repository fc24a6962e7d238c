// halsim [-M DIR]... [--shmem BYTES] [-k] [-i] [--serve [ADDR:]PORT [--read-only]] [-e COMMAND]... [SCRIPT]...
#include <getopt.h>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "api.h"
#include "serve.h"
#include "shell.h"

namespace {

using halsim::Shell;

const char usage[] = "usage: halsim [-M DIR]... [--shmem BYTES] [-k] [-i] [--serve [ADDR:]PORT [--read-only]]\n"
                     "              [-e COMMAND]... [SCRIPT]...\n"
                     "  -M DIR         look for plug-ins in DIR first\n"
                     "  --shmem BYTES  size of the HAL shared memory (default 1048576)\n"
                     "  -k             keep going after a failed command\n"
                     "  -i             read commands from the terminal after the scripts\n"
                     "  --serve [ADDR:]PORT  serve the live console on ADDR (default 127.0.0.1)\n"
                     "  --read-only    the console refuses every write and command\n"
                     "  -e COMMAND     run COMMAND before the scripts\n"
                     "  SCRIPT         a file of commands, or - for standard input\n";

struct Options {
    std::vector<std::string> module_dirs;
    std::size_t shmem = halhost::Host::default_arena_bytes;
    bool keep_going = false;
    bool interactive = false;
    std::vector<std::string> commands;
    std::vector<std::string> scripts;
    std::string serve; // [ADDR:]PORT, empty: no console
    bool read_only = false;
};

[[noreturn]] void bad_usage(const std::string &why)
{
    std::cerr << "halsim: " << why << "\n" << usage;
    std::exit(2);
}

Options parse_options(int argc, char **argv)
{
    enum { opt_shmem = 256, opt_help, opt_serve, opt_read_only };
    static const option longs[] = {
        {"shmem", required_argument, nullptr, opt_shmem},
        {"serve", required_argument, nullptr, opt_serve},
        {"read-only", no_argument, nullptr, opt_read_only},
        {"help", no_argument, nullptr, opt_help},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":M:kie:h", longs, nullptr)) != -1) {
        switch (c) {
        case 'M': o.module_dirs.emplace_back(optarg); break;
        case 'k': o.keep_going = true; break;
        case 'i': o.interactive = true; break;
        case 'e': o.commands.emplace_back(optarg); break;
        case opt_shmem: {
            char *end = nullptr;
            errno = 0;
            unsigned long long n = std::strtoull(optarg, &end, 10);
            if (!*optarg || *end || errno || n == 0 || optarg[0] == '-')
                bad_usage(std::string("--shmem '") + optarg + "' is not a positive number of bytes");
            o.shmem = static_cast<std::size_t>(n);
            break;
        }
        case opt_serve: o.serve = optarg; break;
        case opt_read_only: o.read_only = true; break;
        case 'h':
        case opt_help: std::cout << usage; std::exit(0);
        case ':': bad_usage(std::string("option ") + argv[optind - 1] + " needs a value");
        default: bad_usage(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    for (int i = optind; i < argc; ++i)
        o.scripts.emplace_back(argv[i]);
    if (o.read_only && o.serve.empty())
        bad_usage("--read-only is for the console: give --serve too");
    return o;
}

// -M first, then HALSIM_MODULE_PATH, then the plug-ins built beside halsim.
std::vector<std::string> module_path(const Options &o)
{
    std::vector<std::string> dirs = o.module_dirs;
    if (const char *env = std::getenv("HALSIM_MODULE_PATH")) {
        std::string s = env;
        std::size_t start = 0;
        for (std::size_t colon; start <= s.size(); start = colon + 1) {
            colon = s.find(':', start);
            if (colon == std::string::npos)
                colon = s.size();
            if (colon > start)
                dirs.push_back(s.substr(start, colon - start));
        }
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        dirs.push_back((exe.parent_path() / ".." / "modules").lexically_normal().string());
    return dirs;
}

// ---- The terminal ----------------------------------------------------------

Shell *terminal_shell = nullptr;
std::vector<std::string> completions;

char *next_completion(const char *, int state)
{
    static std::size_t i;
    if (state == 0)
        i = 0;
    return i < completions.size() ? strdup(completions[i++].c_str()) : nullptr;
}

char **complete(const char *text, int, int end)
{
    auto c = terminal_shell->complete(std::string_view(rl_line_buffer, static_cast<std::size_t>(end)));
    if (c.files)
        return nullptr; // readline completes file names
    rl_attempted_completion_over = 1;
    completions = std::move(c.candidates);
    return rl_completion_matches(text, next_completion);
}

void run_terminal(Shell &shell)
{
    terminal_shell = &shell;
    rl_readline_name = "halsim";
    rl_basic_word_break_characters = const_cast<char *>(" \t");
    rl_completer_quote_characters = const_cast<char *>("\"");
    rl_attempted_completion_function = complete;
    long number = 0;
    while (!shell.quitting()) {
        char *line = readline("halsim> ");
        if (!line) {
            std::cout << "\n";
            break;
        }
        std::string text = line;
        std::free(line);
        if (text.find_first_not_of(" \t") != std::string::npos)
            add_history(text.c_str());
        shell.run_line(text, "stdin", ++number);
    }
    terminal_shell = nullptr;
}

// Standard input: with line editing on a terminal, else as a script.
Shell::Status run_stdin(Shell &shell)
{
    if (isatty(STDIN_FILENO)) {
        run_terminal(shell);
        return shell.quitting() ? Shell::Status::quit : Shell::Status::ok;
    }
    return shell.run_stream(std::cin, "stdin");
}

} // namespace

int main(int argc, char **argv)
{
    Options o = parse_options(argc, argv);
    auto &host = halhost::Host::get();
    host.reset(o.shmem);
    host.set_module_path(module_path(o));

    Shell shell(host, std::cout, std::cerr);
    shell.set_keep_going(o.keep_going);
    halsim::console::add_serve_command(shell);
    if (!o.serve.empty() &&
        shell.run_line("serve " + halsim::console::shell_word(o.serve) + (o.read_only ? " read-only" : ""), "--serve",
                       1) != Shell::Status::ok) {
        shell.finish();
        return 2;
    }

    // A failed command ends the scripts unless -k; quit ends everything.
    bool go = true;
    long number = 0;
    for (const auto &command : o.commands) {
        if (!go)
            break;
        auto s = shell.run_line(command, "-e", ++number);
        go = s == Shell::Status::ok || (s == Shell::Status::failed && o.keep_going);
    }
    for (const auto &script : o.scripts) {
        if (!go)
            break;
        auto s = script == "-" ? run_stdin(shell) : shell.run_file(script);
        go = s == Shell::Status::ok || (s == Shell::Status::failed && o.keep_going);
    }
    if (o.commands.empty() && o.scripts.empty())
        run_stdin(shell);
    else if (o.interactive && !shell.quitting())
        run_stdin(shell);

    shell.finish();
    return shell.exit_status();
}
