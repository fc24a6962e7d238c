// halsim [-M DIR]... [--shmem BYTES] [-k] [-i] [--serve [ADDR:]PORT [--read-only]]
//        [--modbus [ADDR:]PORT MAP] [--opcua [ADDR:]PORT] [--campaign FILE] [-e COMMAND | SCRIPT]...
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "campaign/worker.h"
#include "modbus/commands.h"
#include "interpreter/interrupt.h"
#include "interpreter/listen.h"
#include "interpreter/shell.h"
#include "opcua.h"
#include "serve.h"
#include "terminal.h"
#include "version.h"

namespace {

using halsim::Shell;
namespace interrupt = halsim::interrupt;

// Turns the command line into an ordered list of scripts and commands, runs them on one shell and
// makes the outcome the exit status. parse_options ends the process on a bad option before the
// host is touched. main then sizes the host's arena, sets the plug-in path, and either becomes a
// campaign worker or builds the shell and runs the items. The console is served before the first
// item, while Modbus and OPC UA wait until the items have run or one is about to read standard
// input. Signals are looked at between these stages, and the shell is finished before the process
// ends by one.
constexpr unsigned long long min_shmem = halhost::min_arena_bytes, max_shmem = halhost::max_arena_bytes;

std::string usage()
{
    return "usage: halsim [-M DIR]... [--shmem BYTES] [-k] [-i] [--serve [ADDR:]PORT [--read-only]]\n"
           "              [--modbus [ADDR:]PORT MAP] [--opcua [ADDR:]PORT] [--campaign FILE] [-e COMMAND | SCRIPT]...\n"
           "       halsim --version | --help\n"
           "  -M DIR                 look for plug-ins in DIR first\n"
           "  --shmem BYTES          size of the HAL shared memory, " + std::to_string(min_shmem) + " to " +
           std::to_string(max_shmem) + " (default 1048576)\n"
           "  -k                     keep going after a failed command\n"
           "  -i                     read commands from the terminal after the scripts\n"
           "  --serve [ADDR:]PORT    serve the live console on ADDR (default 127.0.0.1)\n"
           "  --read-only            the console refuses every write and command\n"
           "  --modbus [ADDR:]PORT MAP  serve the names of the map file over Modbus/TCP\n"
           "  --opcua [ADDR:]PORT    serve every pin, parameter and signal over OPC UA\n"
           "                         (default address 127.0.0.1) once the scripts have built the machine\n"
           "  --campaign FILE        run the campaign FILE, as the command campaign FILE does\n"
           "  -e COMMAND             run COMMAND (with the SCRIPTs, in the order given)\n"
           "  SCRIPT                 a file of commands, or - for standard input\n";
}

struct Item {
    bool command; // -e COMMAND, else a SCRIPT
    std::string text;
};

struct Options {
    std::vector<std::string> module_dirs;
    std::size_t shmem = halhost::Host::default_arena_bytes;
    bool keep_going = false;
    bool interactive = false;
    std::optional<halsim::ListenAddress> serve;
    std::optional<std::pair<std::string, std::string>> modbus; // [ADDR:]PORT, MAP
    std::optional<std::string> opcua;                          // [ADDR:]PORT
    bool read_only = false;
    std::vector<Item> items; // in command-line order
    // Set by --campaign-worker, which usage() does not list. When it is not empty, main returns
    // the worker's result before a shell exists, so items and the serve options have no effect.
    std::string campaign_worker; // the campaign whose cells this process runs
};

// Exits with 2, the status main also returns when the arena or a server cannot be set up. Since it
// never returns, the switch in parse_options needs no break after it.
[[noreturn]] void bad_usage(const std::string &why)
{
    std::cerr << "halsim: " << why << "\n" << usage();
    std::exit(2);
}

std::size_t parse_shmem(const char *text)
{
    // The caller must clear errno first, as ERANGE is the only sign of overflow. Twenty digits is
    // the length of the largest 64-bit number, yet twenty nines still overflow, so the length test
    // does not replace the errno test.
    std::string t = text;
    // Digits only: strtoull would take " 5", "+5" and "-5" (as a huge number).
    bool digits = !t.empty() && t.size() <= 20 && t.find_first_not_of("0123456789") == std::string::npos;
    unsigned long long n = digits ? std::strtoull(text, nullptr, 10) : 0;
    if (!digits || errno == ERANGE || n < min_shmem || n > max_shmem)
        bad_usage("--shmem '" + t + "' is not a number of bytes from " + std::to_string(min_shmem) + " to " +
                  std::to_string(max_shmem));
    return static_cast<std::size_t>(n);
}

Options parse_options(int argc, char **argv)
{
    // Codes start at 256, above every character, so a long option cannot be mistaken for a short
    // letter or for the 1 and ':' that getopt_long returns.
    enum { opt_shmem = 256, opt_help, opt_version, opt_serve, opt_read_only, opt_campaign, opt_campaign_worker, opt_modbus, opt_opcua };
    static const option longs[] = {
        {"shmem", required_argument, nullptr, opt_shmem},
        {"help", no_argument, nullptr, opt_help},
        {"version", no_argument, nullptr, opt_version},
        {"serve", required_argument, nullptr, opt_serve},
        {"read-only", no_argument, nullptr, opt_read_only},
        {"campaign", required_argument, nullptr, opt_campaign},
        {"campaign-worker", required_argument, nullptr, opt_campaign_worker},
        {"modbus", required_argument, nullptr, opt_modbus},
        {"opcua", required_argument, nullptr, opt_opcua},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    // getopt stays silent and bad_usage words the errors. The ':' in the option string makes a
    // missing value come back as ':', apart from an unknown option.
    opterr = 0;
    int c;
    // The leading '-' keeps SCRIPTs in their place among the -e commands.
    while ((c = getopt_long(argc, argv, "-:M:kie:h", longs, nullptr)) != -1) {
        switch (c) {
        case 1: o.items.push_back({false, optarg}); break;
        case 'M': o.module_dirs.emplace_back(optarg); break;
        case 'k': o.keep_going = true; break;
        case 'i': o.interactive = true; break;
        case 'e': o.items.push_back({true, optarg}); break;
        case opt_shmem: errno = 0; o.shmem = parse_shmem(optarg); break;
        case opt_serve:
            try {
                o.serve = halsim::parse_serve_address(optarg);
            } catch (const std::invalid_argument &e) {
                bad_usage("--serve " + halhost::quoted(optarg) + ": " + e.what());
            }
            break;
        case opt_read_only: o.read_only = true; break;
        // The command is parsed again as a line, so FILE must be made one word: my runs.txt
        // becomes campaign "my runs.txt".
        case opt_campaign: o.items.push_back({true, "campaign " + halsim::script_word(optarg)}); break;
        case opt_campaign_worker: o.campaign_worker = optarg; break;
        case opt_modbus:
            // The map is the word after the address.
            if (optind >= argc)
                bad_usage("--modbus takes [ADDR:]PORT MAP");
            // Moving optind past MAP matters: otherwise the next getopt_long call would return the
            // map file as a SCRIPT.
            o.modbus.emplace(optarg, argv[optind++]);
            break;
        case opt_opcua:
            o.opcua = optarg;
            break;
        case 'h':
        case opt_help: std::cout << usage(); std::exit(0);
        case opt_version: std::cout << "halsim " << halsim::version << "\n"; std::exit(0);
        case ':': bad_usage(std::string("option ") + argv[optind - 1] + " needs a value");
        default: bad_usage(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    for (int i = optind; i < argc; ++i) // after "--"
        o.items.push_back({false, argv[i]});
    // Checked after the whole scan, so --read-only may stand before or after --serve.
    if (o.read_only && !o.serve)
        bad_usage("--read-only applies to --serve");
    return o;
}

// -M first, then HALSIM_MODULE_PATH, then the plug-ins built beside halsim.
std::vector<std::string> module_path(const Options &o)
{
    std::vector<std::string> dirs = o.module_dirs;
    if (const char *env = std::getenv("HALSIM_MODULE_PATH")) {
        std::string s = env;
        std::size_t start = 0;
        // Empty pieces are skipped: "a::b" gives a and b. The last piece has no colon, so colon
        // becomes s.size() and the next start is one beyond it, which ends the loop.
        for (std::size_t colon; start <= s.size(); start = colon + 1) {
            colon = s.find(':', start);
            if (colon == std::string::npos)
                colon = s.size();
            if (colon > start)
                dirs.push_back(s.substr(start, colon - start));
        }
    }
    // With an error code, an unreadable link only leaves out the built-in directory instead of
    // throwing. For /opt/x/bin/halsim the directory is /opt/x/modules.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        dirs.push_back((exe.parent_path() / ".." / "modules").lexically_normal().string());
    return dirs;
}

// A closed 0, 1 or 2 would be taken by the next file opened (a recording),
// and error text would land in it.
void open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open returns the lowest free descriptor. Going upward from 0, that is normally fd
            // itself and nothing more is needed; otherwise the copy goes to fd and the spare is
            // closed.
            int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (got >= 0 && got != fd) {
                dup2(got, fd);
                close(got);
            }
        }
}

// Standard input: with line editing on a terminal, else as a script.
Shell::Status run_stdin(Shell &shell)
{
    if (isatty(STDIN_FILENO)) {
        halsim::run_terminal(shell);
        // An interrupt is tested before quitting, so a terminal session ended by a signal counts
        // as failed, not as a clean quit.
        if (interrupt::requested())
            return Shell::Status::failed;
        return shell.quitting() ? Shell::Status::quit : Shell::Status::ok;
    }
    return shell.run_cfile(stdin, "stdin");
}

} // namespace

int main(int argc, char **argv)
{
    open_standard_descriptors();
    Options o = parse_options(argc, argv);
    interrupt::install();
    auto &host = halhost::Host::get();
    try {
        host.reset(o.shmem);
    } catch (const std::exception &e) { // std::bad_alloc: more than this machine gives
        std::cerr << "halsim: --shmem " << o.shmem << ": cannot make an arena of that size: " << e.what() << "\n";
        return 2;
    }
    host.set_module_path(module_path(o));
    // Comes after the arena and the module path, both of which the worker's host has by then, but
    // before any shell.
    if (!o.campaign_worker.empty())
        return halsim::campaign_worker(host, o.campaign_worker);

    Shell shell(host, std::cout, std::cerr);
    shell.set_keep_going(o.keep_going);
    halsim::console::add_serve_command(shell);
    halsim::modbus::add_modbus_commands(shell);
    halsim::opcua::add_opcua_commands(shell);

    // Served until the shell finishes.
    if (o.serve) {
        try {
            halsim::console::serve_from_command_line(shell, o.serve->address, o.serve->port, o.read_only);
        } catch (const std::exception &e) {
            std::cerr << "halsim: --serve " << o.serve->address << ":" << o.serve->port << ": " << e.what() << "\n";
            return 2;
        }
    }

    // --modbus maps the names that the scripts make: it starts after them,
    // before standard input is read (a "-" among them, or the terminal).
    bool modbus = false;
    // True means served or nothing to serve. The flag lets main call this before each "-" item and
    // again after the items without starting a second server; it stays false after a failure.
    auto serve_modbus = [&] {
        if (!o.modbus || modbus)
            return true;
        try {
            halsim::modbus::serve_modbus_option(shell, o.modbus->first, o.modbus->second);
            modbus = true;
            return true;
        } catch (const std::exception &e) {
            std::cerr << "halsim: --modbus " << o.modbus->first << " " << o.modbus->second << ": " << e.what() << "\n";
            return false;
        }
    };
    bool opcua = false;
    auto serve_opcua = [&] {
        if (!o.opcua || opcua)
            return true;
        try {
            halsim::opcua::serve_opcua_option(shell, *o.opcua);
            opcua = true;
            return true;
        } catch (const std::exception &e) {
            std::cerr << "halsim: --opcua " << *o.opcua << ": " << e.what() << "\n";
            return false;
        }
    };
    auto serve_buses = [&] { return serve_modbus() && serve_opcua(); };

    // A failed command ends the scripts unless -k; quit ends everything.
    bool go = true;
    long number = 0;
    for (const auto &item : o.items) {
        if (!go)
            break;
        // Standard input may stay open for a long time, so the buses must be up before it is read.
        // Only names made by earlier items exist at this point.
        if (!item.command && item.text == "-" && !serve_buses()) {
            shell.finish();
            return 2;
        }
        Shell::Status s;
        if (item.command)
            s = shell.run_line(item.text, "-e", ++number);
        else
            s = item.text == "-" ? run_stdin(shell) : shell.run_file(item.text);
        // With -k a failed item lets the next one run, but quit and a signal stop the list in any
        // case.
        go = !interrupt::requested() && (s == Shell::Status::ok || (s == Shell::Status::failed && o.keep_going));
    }
    int ending = interrupt::pending();
    if (ending)
        shell.note_interrupt();
    // With -i, Ctrl-C during the scripts ends only the scripts. The interrupt has to be cleared,
    // or the terminal session would be reported as interrupted from the start.
    if (ending == SIGINT && o.interactive) {
        shell.clear_interrupt(); // a failed command: the terminal follows, with -i
        ending = 0;
    }
    // When a failed script has stopped the list, go is false and the buses are not started,
    // although with -i the terminal still opens.
    if (go && !ending && !shell.quitting() && !serve_buses()) {
        shell.finish();
        return 2;
    }
    if (!ending && !shell.quitting() && (o.items.empty() || o.interactive))
        run_stdin(shell);

    // Catches a signal that arrived during the terminal session or the start of the buses, after
    // ending was first read.
    if (int late = interrupt::pending()) {
        shell.note_interrupt();
        ending = late;
    }
    shell.finish();
    int status = shell.exit_status();
    // Flushed by hand because a process killed by the raise below does not flush its streams.
    std::cout.flush();
    std::cerr.flush();
    // Ended by a signal other than Ctrl-C: after finishing everything, end
    // as that signal would have, so that the caller sees why.
    if (ending && ending != SIGINT) {
        std::signal(ending, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, ending);
        // A blocked signal would only stay pending after raise, and main would return an ordinary
        // status instead of dying by the signal.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        std::raise(ending);
    }
    return status;
}
