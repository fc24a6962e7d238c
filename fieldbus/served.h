// The host's one server of a kind (Modbus, OPC UA), whichever client
// started it: stopped by `serve KIND stop`, or before the first client
// finishes.
#ifndef HALSIM_FIELDBUS_SERVED_H
#define HALSIM_FIELDBUS_SERVED_H

#include <memory>
#include <mutex>
#include <string>

#include <stdexcept>

#include "halhost/host.h"
#include "interpreter/bench.h"
#include "interpreter/listen.h"

namespace halsim::fieldbus {

// A serve command's [ADDR:]PORT, refused as the command's own error.
inline ListenAddress serve_address(const std::string &text)
{
    try {
        return parse_serve_address(text);
    } catch (const std::invalid_argument &e) {
        throw halhost::Error(e.what());
    }
}

template <class Server> class Served {
public:
    std::mutex mutex; // for one serve or stop
    std::unique_ptr<Server> server;

    Served() = default;
    Served(const Served &) = delete;
    Served &operator=(const Served &) = delete;
    ~Served()
    {
        if (bench_ && closer_)
            bench_->remove_on_close(closer_);
    }

    // Under the mutex, once server is set: the bench stops it before it finishes.
    void stop_on_close(Bench &bench)
    {
        if (closer_)
            return;
        bench_ = &bench;
        closer_ = bench.on_close([this] {
            std::unique_ptr<Server> going;
            std::lock_guard lock(mutex);
            going = std::move(server);
            closer_ = 0;
        });
    }

    // The server, out of reach of other clients, for the caller to drop
    // without the mutex (a client's step ends first); throws none when
    // nothing is served.
    std::unique_ptr<Server> take(const std::string &none)
    {
        std::lock_guard lock(mutex);
        if (!server)
            throw halhost::Error(none);
        return std::move(server);
    }

private:
    int closer_ = 0;
    Bench *bench_ = nullptr;
};

} // namespace halsim::fieldbus

#endif
