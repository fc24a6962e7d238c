// The live console's server: the page and its API over HTTP, and one
// WebSocket per client for values, scope windows and operator messages.
// It runs on threads of its own (the HTTP library's workers, one pump and
// one writer per WebSocket client), never on a real-time thread.
#ifndef HALSIM_CONSOLE_SERVER_H
#define HALSIM_CONSOLE_SERVER_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api.h"
#include "interpreter/listen.h"

namespace halsim::console {

struct ServeOptions {
    std::string address = "127.0.0.1";
    int port = default_port; // 0: any free port
    bool read_only = false;
    std::string token; // empty: a random one
};

// "[ADDR:]PORT" as the serve command and --serve take it; throws halhost::Error.
ServeOptions parse_listen(const std::string &text);
using halsim::is_loopback;

// A page's WebSocket came (its hello carries the client's number) or went.
using ClientEvent = std::function<void(int client, bool connected)>;

class Server {
public:
    // Listens at once; throws halhost::Error naming the address when it cannot.
    Server(halhost::Host &host, RunCommand run, ServeOptions options, ClientEvent clients = {});
    ~Server(); // stops serving, closes every client
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int port() const;
    const std::string &token() const;
    std::string url() const; // what to open, with the token in it
    // An operator message as the shell showed it ("period N: ..."), from any thread.
    void post_message(std::string_view line);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace halsim::console

#endif
