// The OPC UA server: a Node.js process that halsim starts and owns, spoken
// to over a socket pair that no other process can reach. halsim's side
// feeds it every change the fastest thread's periods show (a tap, off the
// real-time path), and answers its clients' writes and method calls.
#ifndef HALSIM_OPCUA_SERVER_H
#define HALSIM_OPCUA_SERVER_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interpreter/shell.h"

namespace halsim::opcua {

struct ServerOptions {
    std::string address = "127.0.0.1";
    int port = 4840; // 0: any free port
    std::vector<std::string> patterns{"*"};
    bool read_only = false;
    // Off loopback: the user clients log in as, and the password.
    std::optional<std::string> user, password;
    std::string pki_dir;     // the server's certificates, made at first start
    long long epoch_ms = 0;  // wall-clock time that simulated time 0 stands for
};

using Log = std::function<void(const std::string &)>;

class Server {
public:
    // Serving when it returns. Throws halhost::Error naming what is missing
    // (Node.js, the package) or why node-opcua refused (a port in use).
    Server(Shell &starter, const ServerOptions &options, Log log);
    // Closes the port, ends the process and every thread of its own.
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    const std::string &url() const;
    std::size_t names() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace halsim::opcua

#endif
