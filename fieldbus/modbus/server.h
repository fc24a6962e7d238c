// The Modbus/TCP server over a map: a thread that accepts, one thread per
// client, and the image that all of them read. No thread of it is a
// real-time one, and none waits for the shell's line or for another client.
#ifndef HALSIM_MODBUS_SERVER_H
#define HALSIM_MODBUS_SERVER_H

#include <functional>
#include <memory>
#include <string>

#include "halhost/host.h"
#include "lockstep.h"
#include "map.h"

namespace halsim::modbus {

struct ServerOptions {
    std::string address = "127.0.0.1";
    int port = 502; // 0: any free port
    bool read_only = false; // writes are refused with exception 01
    bool step = false;      // the map's @step register runs periods
    int max_clients = 256;  // beyond this a new connection is closed, and said so
    fieldbus::RunPeriods run_periods; // how the step register steps (default: host.step)
};

// Gets each line for halsim's log (a refused write, a dropped client), from
// the server's threads.
using Log = std::function<void(const std::string &)>;

class Server {
public:
    // Listening when it returns. Throws halhost::Error naming the address
    // or the map entry that is wrong.
    Server(halhost::Host &host, Map map, const ServerOptions &options, Log log);
    // Closes every connection and the listener; returns once every thread has ended.
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    const std::string &address() const;
    int port() const; // the one bound, also for port 0
    std::size_t clients() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace halsim::modbus

#endif
