/*
 * Turns the shell's words into a running Modbus server, its stop, or a printed map. Both ways to
 * serve end in start(), which keeps the one server in the bench's state and, under that state's
 * mutex, refuses a second; stop() takes it out again. The map is read and checked against the
 * host's current names before the server is built, so a bad map leaves nothing served.
 */
#include "commands.h"

#include <mutex>

#include "log.h"
#include "served.h"
#include "server.h"

namespace halsim::modbus {

namespace {

using ModbusState = fieldbus::Served<Server>;

// An IPv6 address has colons of its own, so it is bracketed: ::1 with port 502 gives [::1]:502.
std::string where(const Server &s)
{
    const std::string &a = s.address();
    return (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + std::to_string(s.port());
}

void start(Shell &sh, const std::string &listen, const std::string &map_path, bool read_only, bool step)
{
    Bench &bench = sh.bench();
    auto &state = bench.state<ModbusState>();
    std::lock_guard lock(state.mutex);
    if (state.server)
        throw halhost::Error("Modbus is already served at " + where(*state.server) + "; serve modbus stop first");
    ServerOptions o;
    const ListenAddress at = fieldbus::serve_address(listen);
    o.address = at.address;
    o.port = at.port;
    o.read_only = read_only;
    o.step = step;
    halhost::Host &host = bench.host();
    // The step register is one more stepper of the machine: refused while another steps.
    o.run_periods = [&bench, &host, client = &state](long n) {
        // Kept in a local so that the hold lives until host.step returns.
        auto stepping = bench.hold_stepping(client, "a Modbus client's step register");
        host.step(n);
    };
    Map map = read_map(map_path, fieldbus::Points(host));
    // The count and the step address are copied out first, because the map is moved into the
    // server below.
    const std::size_t entries = map.entries.size();
    const auto step_at = map.step;
    state.server = std::make_unique<Server>(host, std::move(map), o, fieldbus::log_line);
    state.stop_on_close(bench);
    if (!is_loopback(o.address))
        sh.out() << "halsim: warning: Modbus on " << o.address
                 << " can be reached from other machines, and Modbus has no authentication: anyone who reaches "
                    "the port can read and write the mapped names\n";
    sh.out() << "modbus at " << where(*state.server) << ": " << entries << (entries == 1 ? " name" : " names");
    if (read_only)
        sh.out() << ", read-only";
    // With step given, the Server constructor has thrown unless the map names the register, so
    // step_at holds a value here.
    if (step)
        sh.out() << ", step register at holding " << *step_at;
    sh.out() << "\n";
    sh.out().flush();
}

void stop(Shell &sh)
{
    auto &state = sh.bench().state<ModbusState>();
    // reset() destroys the server, whose destructor joins its threads, so the message comes after
    // the last client has been dropped.
    state.take("Modbus is not being served").reset();
    sh.out() << "modbus stopped\n";
}

void modbus_command(Shell &sh, const Words &w)
{
    // w[0] is "map".
    const bool csv = w.size() > 2 && w[1] == "csv";
    // csv counts as the format when a pattern follows it; "map csv" alone looks for names that
    // match csv.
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
        // Each word is taken once; a second read-only is refused like an unknown word.
        if (w[i] == "read-only" && !read_only)
            read_only = true;
        else if (w[i] == "step" && !step)
            step = true;
        else
            throw halhost::Error("serve modbus: " + halhost::quoted(w[i]) + " is neither read-only nor step");
    }
    start(sh, w[0], w[1], read_only, step);
}

void serve_modbus_option(Shell &sh, const std::string &listen, const std::string &map)
{
    start(sh, listen, map, false, false);
}

void add_modbus_commands(Shell &shell)
{
    shell.add_subcommand("serve",
                         {"modbus", "Serve the names of a map file over Modbus/TCP at [ADDR:]PORT (default 127.0.0.1), or stop.",
                          serve_modbus, network},
                         {serve_modbus_forms[0], serve_modbus_forms[1]});
    shell.add_command({"modbus",
                       {"map [csv] PATTERN..."},
                       "Print a Modbus map of the matching pins, parameters and signals (zero-based addresses in "
                       "name order), or as CSV.",
                       modbus_command});
}

} // namespace halsim::modbus
