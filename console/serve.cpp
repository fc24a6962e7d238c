// The serve command: one console per shell, its commands run in the
// shell's interpreter one line at a time.
#include "serve.h"

#include <atomic>
#include <memory>

#include "commands.h"
#include "serve_hook.h"
#include "server.h"

namespace halsim::console {

namespace {

// Set while a line from the page runs: serve would wait for itself.
thread_local bool in_console_line = false;

struct ConsoleState {
    Shell *shell = nullptr;
    std::shared_ptr<std::atomic<bool>> stopping;
    std::unique_ptr<Server> server;

    ~ConsoleState() { stop(); }
    void stop()
    {
        if (!server)
            return;
        shell->set_message_observer(nullptr);
        *stopping = true; // lines waiting for the interpreter give up
        server.reset();
    }
};

void start(Shell &sh, ServeOptions o)
{
    auto &state = sh.state<ConsoleState>();
    if (state.server)
        throw halhost::Error("the console is already served at " + state.server->url() + "; serve stop first");
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    auto lines = std::make_shared<std::atomic<long>>(0);
    Shell *shell = &sh;
    RunCommand run = [shell, stopping, lines](const std::string &line) {
        // halsim ends only from its own input: a quit from the page would
        // leave the rest of a script running, doing nothing.
        if (auto words = split_line(line).words; !words.empty() && (words[0] == "quit" || words[0] == "exit"))
            return CommandResult{false, "", words[0] + " ends halsim from its own input only, not from the console\n"};
        in_console_line = true;
        auto r = shell->run_captured(line, "console", ++*lines, [stopping] { return stopping->load(); });
        in_console_line = false;
        if (!r)
            return CommandResult{false, "", "halsim is stopping the console\n"};
        return CommandResult{r->status != Shell::Status::failed, std::move(r->out), std::move(r->err)};
    };
    auto server = std::make_unique<Server>(sh.host(), std::move(run), o);
    Server *s = server.get();
    sh.set_message_observer([s](std::string_view line) { s->post_message(line); });
    state.shell = &sh;
    state.stopping = stopping;
    state.server = std::move(server);
    if (!is_loopback(o.address))
        sh.out() << "halsim: warning: the console on " << o.address
                 << " can be reached from other machines; anyone with the address below can drive this machine\n";
    sh.out() << "console at " << s->url() << (o.read_only ? " (read-only)" : "") << "\n";
    sh.out().flush();
}

void serve(Shell &sh, const Words &w)
{
    if (in_console_line)
        throw halhost::Error("serve cannot be run from the console itself");
    if (!w.empty() && w[0] == "modbus") {
        modbus::serve_modbus(sh, Words(w.begin() + 1, w.end()));
        return;
    }
    auto &state = sh.state<ConsoleState>();
    if (!w.empty() && w[0] == "stop") {
        if (!state.server)
            throw halhost::Error("the console is not being served");
        state.stop();
        sh.out() << "console stopped\n";
        return;
    }
    // serve, serve read-only: the documented port on loopback.
    bool port_given = !w.empty() && w[0] != "read-only";
    ServeOptions o = port_given ? parse_listen(w[0]) : ServeOptions{};
    o.read_only = w.size() > (port_given ? 1u : 0u);
    start(sh, o);
}

} // namespace

void add_serve_command(Shell &shell)
{
    // --serve: the same console, stopped when halsim lets go of it.
    set_serve_starter([](Shell &sh, const halsim::ServeOptions &hook) -> std::shared_ptr<void> {
        ServeOptions o;
        o.address = hook.address;
        o.port = hook.port;
        o.read_only = hook.read_only;
        start(sh, o);
        return std::shared_ptr<void>(new int(0), [&sh](void *p) {
            delete static_cast<int *>(p);
            sh.state<ConsoleState>().stop();
        });
    });
    shell.add_command({"serve",
                       {"[PORT] [read-only]", "stop", modbus::serve_modbus_forms[0], modbus::serve_modbus_forms[1]},
                       "Serve the live console (a web page and its API) at [ADDR:]PORT (default 127.0.0.1:8321), or stop it.",
                       serve, network});
}

} // namespace halsim::console
