// The serve command and --serve: one console per host, each of its clients
// (a page, or a caller of the API that names none) with an interpreter of
// its own beside the prompt's.
#include "serve.h"

#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "commands.h"
#include "opcua.h"
#include "server.h"

namespace halsim::console {

namespace {

// Lines of several clients run at once, each on an HTTP worker: a few are
// kept free for the page's quick requests.
constexpr int max_running_lines = 8;

// One client's interpreter and what it prints, one line at a time.
struct Client {
    Client(Bench &bench, std::string name) : shell(bench, std::move(name), out, err) {}
    std::mutex busy; // taken for one line; a second line is refused, not queued
    std::ostringstream out, err;
    Shell shell;
    long lines = 0;
    std::string line; // the one running, with busy
};

class Console {
public:
    Console(Shell &starter, const ServeOptions &o) : bench_(starter.bench())
    {
        server_ = std::make_unique<Server>(
            bench_.host(), [this](int client, const std::string &line) { return run(client, line); }, o,
            [this](int client, bool connected) { client_event(client, connected); });
        Server *s = server_.get();
        halhost::Host &host = bench_.host();
        listener_ = bench_.add_listener([s, &host](std::string_view text, bool) { s->post_message(host.message_line(text)); });
    }

    ~Console()
    {
        bench_.remove_listener(listener_);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (auto &[id, c] : clients_)
                c->shell.cancel(); // a wait or sleep of a page ends now
        }
        server_.reset(); // waits for the lines that still run
    }

    const Server &server() const { return *server_; }

private:
    std::shared_ptr<Client> make(int id)
    {
        return std::make_shared<Client>(bench_, id ? "console " + std::to_string(id) : std::string("console"));
    }

    void client_event(int id, bool connected)
    {
        std::lock_guard lock(mutex_);
        if (!connected) {
            if (auto it = clients_.find(id); it != clients_.end()) {
                it->second->shell.cancel();
                clients_.erase(it); // a line still running keeps it until it ends
            }
        } else if (!stopping_) {
            clients_.emplace(id, make(id));
        }
    }

    CommandResult run(int id, const std::string &line)
    {
        std::shared_ptr<Client> c;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return {false, "", "halsim is stopping the console\n", ""};
            auto it = clients_.find(id);
            if (it == clients_.end() && id == 0)
                it = clients_.emplace(0, make(0)).first;
            if (it == clients_.end())
                return {false, "", "no console client " + std::to_string(id) +
                                       " is connected (a page's hello gives its number; leave it out for one of your own)\n",
                        ""};
            c = it->second;
            if (running_ >= max_running_lines)
                return {false, "", "refused: " + std::to_string(running_) +
                                       " console lines run already; try again when one ends\n",
                        c->shell.client()};
            ++running_;
        }
        struct Running {
            Console &console;
            ~Running()
            {
                std::lock_guard lock(console.mutex_);
                --console.running_;
            }
        } running{*this};
        const std::string &name = c->shell.client();
        // halsim ends only from its own input: a quit from the page would
        // leave the rest of a script running, doing nothing.
        if (auto words = split_line(line).words; !words.empty() && (words[0] == "quit" || words[0] == "exit"))
            return {false, "", words[0] + " ends halsim from its own input only, not from the console\n", name};
        std::unique_lock busy(c->busy, std::try_to_lock);
        if (!busy.owns_lock()) {
            std::string other;
            {
                std::lock_guard lock(mutex_);
                other = c->line;
            }
            return {false, "", name + " is still running " + halhost::quoted(other) +
                                   "; one line at a time for each client, refused rather than run later\n",
                    name};
        }
        {
            std::lock_guard lock(mutex_);
            c->line = line;
        }
        c->out.str("");
        c->err.str("");
        Shell::Status status = c->shell.run_line(line, name, ++c->lines);
        c->shell.print_pending();
        CommandResult r{status != Shell::Status::failed, c->out.str(), c->err.str(), name};
        {
            std::lock_guard lock(mutex_);
            c->line.clear();
        }
        return r;
    }

    Bench &bench_;
    std::mutex mutex_; // the clients, running_ and stopping_
    std::map<int, std::shared_ptr<Client>> clients_;
    int running_ = 0;
    bool stopping_ = false;
    int listener_ = 0;
    std::unique_ptr<Server> server_; // last: it goes first, while the clients are still here
};

// The host's one console, whichever client asked for it.
struct ConsoleState {
    std::mutex mutex; // for one serve or serve stop
    std::unique_ptr<Console> console;
    int closer = 0;
    Bench *bench = nullptr;

    ~ConsoleState()
    {
        if (bench && closer)
            bench->remove_on_close(closer);
    }
};

void start(Shell &sh, const ServeOptions &o)
{
    auto &state = sh.bench().state<ConsoleState>();
    std::lock_guard lock(state.mutex);
    if (state.console)
        throw halhost::Error("the console is already served at " + state.console->server().url() + "; serve stop first");
    state.console = std::make_unique<Console>(sh, o);
    if (!state.closer) {
        state.bench = &sh.bench();
        state.closer = sh.bench().on_close([&state] {
            std::unique_ptr<Console> going;
            {
                std::lock_guard l(state.mutex);
                going = std::move(state.console);
                state.closer = 0;
            }
        });
    }
    const Server &s = state.console->server();
    if (!is_loopback(o.address))
        sh.out() << "halsim: warning: the console on " << o.address
                 << " can be reached from other machines; anyone with the address below can drive this machine\n";
    sh.out() << "console at " << s.url() << (o.read_only ? " (read-only)" : "") << "\n";
    sh.out().flush();
}

void serve(Shell &sh, const Words &w)
{
    if (sh.client().starts_with("console"))
        throw halhost::Error("serve cannot be run from the console itself");
    if (!w.empty() && w[0] == "modbus") {
        modbus::serve_modbus(sh, Words(w.begin() + 1, w.end()));
        return;
    }
    if (!w.empty() && w[0] == "opcua") {
        opcua::serve_opcua(sh, Words(w.begin() + 1, w.end()));
        return;
    }
    auto &state = sh.bench().state<ConsoleState>();
    if (!w.empty() && w[0] == "stop") {
        std::unique_ptr<Console> going;
        {
            std::lock_guard lock(state.mutex);
            if (!state.console)
                throw halhost::Error("the console is not being served");
            going = std::move(state.console);
        }
        going.reset(); // without the lock: its lines end first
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
    shell.add_command({"serve",
                       {"[[ADDR:]PORT] [read-only]", "stop", modbus::serve_modbus_forms[0], modbus::serve_modbus_forms[1],
                        opcua::serve_opcua_forms[0], opcua::serve_opcua_forms[1]},
                       "Serve the live console (a web page and its API) at [ADDR:]PORT (default 127.0.0.1:8321), or stop it.",
                       serve, network});
}

void serve_from_command_line(Shell &shell, const std::string &address, int port, bool read_only)
{
    ServeOptions o;
    o.address = address;
    o.port = port;
    o.read_only = read_only;
    start(shell, o);
}

} // namespace halsim::console
