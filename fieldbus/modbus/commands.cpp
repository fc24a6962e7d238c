#include "commands.h"

#include <iostream>
#include <mutex>

#include "serve_hook.h"
#include "server.h"

namespace halsim::modbus {

namespace {

struct ModbusState {
    std::unique_ptr<Server> server;
};

// halsim's log is its standard error; lines come from the server's threads.
void log_line(const std::string &line)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cerr << line << '\n' << std::flush;
}

std::string where(const Server &s)
{
    const std::string &a = s.address();
    return (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + std::to_string(s.port());
}

void start(Shell &sh, const std::string &listen, const std::string &map_path, bool read_only, bool step)
{
    auto &state = sh.state<ModbusState>();
    if (state.server)
        throw halhost::Error("Modbus is already served at " + where(*state.server) + "; serve modbus stop first");
    ServerOptions o;
    try {
        const ServeOptions at = parse_serve_address(listen);
        o.address = at.address;
        o.port = at.port;
    } catch (const std::invalid_argument &e) {
        throw halhost::Error(e.what());
    }
    o.read_only = read_only;
    o.step = step;
    Map map = read_map(map_path, fieldbus::Points(sh.host()));
    const std::size_t entries = map.entries.size();
    const auto step_at = map.step;
    state.server = std::make_unique<Server>(sh.host(), std::move(map), o, log_line);
    if (!is_loopback(o.address))
        sh.out() << "halsim: warning: Modbus on " << o.address
                 << " can be reached from other machines, and Modbus has no authentication: anyone who reaches "
                    "the port can read and write the mapped names\n";
    sh.out() << "modbus at " << where(*state.server) << ": " << entries << " names";
    if (read_only)
        sh.out() << ", read-only";
    if (step)
        sh.out() << ", step register at holding " << *step_at;
    sh.out() << "\n";
    sh.out().flush();
}

void stop(Shell &sh)
{
    auto &state = sh.state<ModbusState>();
    if (!state.server)
        throw halhost::Error("Modbus is not being served");
    state.server.reset();
    sh.out() << "modbus stopped\n";
}

void modbus_command(Shell &sh, const Words &w)
{
    // w[0] is "map".
    const bool csv = w.size() > 2 && w[1] == "csv";
    const std::vector<std::string> patterns(w.begin() + (csv ? 2 : 1), w.end());
    const Map map = make_map(fieldbus::Points(sh.host()).select(patterns));
    sh.out() << (csv ? map_csv(map) : map_text(map));
}

} // namespace

void serve_modbus(Shell &sh, const Words &w)
{
    if (w.size() == 1 && w[0] == "stop") {
        stop(sh);
        return;
    }
    if (w.size() < 2)
        throw halhost::Error("serve modbus takes [ADDR:]PORT MAP [read-only] [step], or stop");
    bool read_only = false, step = false;
    for (std::size_t i = 2; i < w.size(); ++i) {
        if (w[i] == "read-only" && !read_only)
            read_only = true;
        else if (w[i] == "step" && !step)
            step = true;
        else
            throw halhost::Error("serve modbus: " + halhost::quoted(w[i]) + " is neither read-only nor step");
    }
    start(sh, w[0], w[1], read_only, step);
}

std::shared_ptr<void> serve_modbus_option(Shell &sh, const std::string &listen, const std::string &map)
{
    start(sh, listen, map, false, false);
    return std::shared_ptr<void>(new int(0), [&sh](void *p) {
        delete static_cast<int *>(p);
        sh.state<ModbusState>().server.reset();
    });
}

void add_modbus_commands(Shell &shell)
{
    shell.add_command({"modbus",
                       {"map [csv] PATTERN..."},
                       "Print a Modbus map of the matching pins, parameters and signals (zero-based addresses in "
                       "name order), or as CSV.",
                       modbus_command});
}

} // namespace halsim::modbus
