/*
 * Turns the words after `serve opcua`, or the command line's listen address, into ServerOptions
 * and starts or stops the bench's one OPC UA server. Both ways in meet in start(), which settles
 * address, login, certificate directory and clock offset before it constructs the Server. The
 * running server is kept in the bench's OpcuaState, where a later stop finds it. Errors leave as
 * halhost::Error, worded for the person at the prompt.
 */
#include "opcua.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include "log.h"
#include "served.h"
#include "opcua_server.h"

namespace halsim::opcua {

namespace {

// Kept with the bench rather than the server, so the password outlives a stop: serving again uses
// the same one and does not print it again.
struct OpcuaState : fieldbus::Served<Server> {
    std::string generated_password; // made once, printed once
};

// Draws 20 characters from an alphabet without l, I, O, 0 and 1, which are easily misread when
// copied by hand. The array's size counts its terminating NUL, hence the minus one.
std::string random_password()
{
    std::random_device rd;
    static const char letters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string p;
    for (int i = 0; i < 20; ++i)
        p += letters[rd() % (sizeof letters - 1)];
    return p;
}

// A variable that is set but empty counts as unset, so an empty XDG_CONFIG_HOME falls through to
// HOME.
std::string config_dir()
{
    if (const char *x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        return std::string(x) + "/halsim/opcua";
    if (const char *h = std::getenv("HOME"); h && *h)
        return std::string(h) + "/.config/halsim/opcua";
    throw halhost::Error("serve opcua keeps its certificates in the user's configuration directory, but neither "
                         "XDG_CONFIG_HOME nor HOME is set");
}

// Unset and empty come back alike as "", so callers need a single test.
std::string env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

void start(Shell &sh, const std::string &listen, std::vector<std::string> patterns, bool read_only)
{
    Bench &bench = sh.bench();
    auto &state = bench.state<OpcuaState>();
    // Held until the server is up, which may take up to a minute, so two starts cannot both find
    // none running.
    std::lock_guard lock(state.mutex);
    if (state.server)
        throw halhost::Error("OPC UA is already served at " + state.server->url() + "; serve opcua stop first");
    ServerOptions o;
    const ListenAddress at = fieldbus::serve_address(listen);
    o.address = at.address;
    o.port = at.port;
    // With no patterns the default "*" stays, which selects every name.
    if (!patterns.empty())
        o.patterns = std::move(patterns);
    o.read_only = read_only;
    const bool loopback = is_loopback(o.address);
    if (!loopback) {
        // Off this machine only encrypted, and only with a login.
        const std::string user = env("HALSIM_OPCUA_USER");
        if (user.empty())
            throw halhost::Error("OPC UA on " + o.address +
                                 " could be reached from other machines without encryption or login: set "
                                 "HALSIM_OPCUA_USER (and HALSIM_OPCUA_PASSWORD, or one is made) to serve an "
                                 "encrypted endpoint with a login, or serve on 127.0.0.1");
        o.user = user;
        std::string password = env("HALSIM_OPCUA_PASSWORD");
        if (password.empty()) {
            if (state.generated_password.empty()) {
                state.generated_password = random_password();
                sh.out() << "opcua password for " << user << ": " << state.generated_password
                         << " (made for this run; set HALSIM_OPCUA_PASSWORD to choose one)\n";
            }
            password = state.generated_password;
        }
        o.password = password;
    }
    o.pki_dir = config_dir() + "/pki";
    std::error_code ec;
    std::filesystem::create_directories(o.pki_dir, ec);
    // The mode goes on the parent of pki, so it covers the whole opcua directory.
    std::filesystem::permissions(config_dir(), std::filesystem::perms::owner_all, ec);
    using namespace std::chrono;
    // Wall clock minus simulated time, in milliseconds: at wall time 1,700,000,010,000 with 10 s
    // already simulated, time 0 is 1,700,000,000,000.
    o.epoch_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() -
                 bench.host().now_ns() / 1'000'000;
    state.server = std::make_unique<Server>(sh, o, fieldbus::log_line);
    state.stop_on_close(bench);
    const auto epoch = system_clock::time_point(milliseconds(o.epoch_ms));
    const std::time_t t = system_clock::to_time_t(epoch);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", std::gmtime(&t));
    const std::size_t n = state.server->names();
    // Adding 1000 and dropping the first digit pads the milliseconds: 7 becomes 1007, then "007".
    sh.out() << "opcua at " << state.server->url() << ": " << n << (n == 1 ? " name" : " names")
             << (read_only ? ", read-only" : "") << (loopback ? "" : ", Basic256Sha256 SignAndEncrypt with login")
             << "; simulated time 0 is " << when << "." << std::to_string(1000 + o.epoch_ms % 1000).substr(1) << "Z\n";
    sh.out().flush();
}

void stop(Shell &sh)
{
    auto &state = sh.bench().state<OpcuaState>();
    // The server's destructor runs here, so its port is closed before the message appears.
    state.take("OPC UA is not being served").reset();
    sh.out() << "opcua stopped\n";
}

} // namespace

void serve_opcua(Shell &sh, const Words &w)
{
    if (w.size() == 1 && w[0] == "stop") {
        stop(sh);
        return;
    }
    if (w.empty())
        throw halhost::Error("serve opcua takes [ADDR:]PORT [PATTERN...] [read-only], or stop");
    std::vector<std::string> patterns(w.begin() + 1, w.end());
    bool read_only = false;
    // Counts only as the last word; anywhere earlier it is taken as a pattern. `4840 read-only`
    // leaves no patterns and so serves every name.
    if (!patterns.empty() && patterns.back() == "read-only") {
        read_only = true;
        patterns.pop_back();
    }
    start(sh, w[0], std::move(patterns), read_only);
}

void serve_opcua_option(Shell &sh, const std::string &listen)
{
    start(sh, listen, {}, false);
}

void add_opcua_commands(Shell &shell)
{
    // The usage forms are passed one by one: a form added to serve_opcua_forms must be added here
    // too.
    shell.add_subcommand("serve",
                         {"opcua", "Serve pins, parameters and signals over OPC UA at [ADDR:]PORT (default 127.0.0.1), or stop.",
                          serve_opcua, network},
                         {serve_opcua_forms[0], serve_opcua_forms[1]});
}

} // namespace halsim::opcua
