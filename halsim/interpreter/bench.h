// What the clients of one host share: the prompt's interpreter, each
// console page, later each field-bus client. Each client has its own Shell;
// they share the host, the command table, the recordings, the operator
// messages and the right to step the machine. Nothing here is held across
// a command that takes time: the host serialises its own operations, and a
// shared state guards itself for one operation.
#ifndef HALSIM_BENCH_H
#define HALSIM_BENCH_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "halhost/host.h"
#include "interpreter/command_table.h"

namespace halsim {

class Bench {
public:
    explicit Bench(halhost::Host &host);
    ~Bench(); // drops the shared states, the newest first
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    halhost::Host &host() const { return host_; }
    // Filled before any client but the first runs a line; read-only after.
    CommandTable &commands() { return table_; }
    const CommandTable &commands() const { return table_; }

    // State shared by every client, made on first use. It guards itself:
    // a mutex of its own, held for one operation.
    template <class T> T &state()
    {
        std::lock_guard lock(states_mutex_);
        for (auto &[type, slot] : states_)
            if (type == std::type_index(typeid(T)))
                return *static_cast<T *>(slot.get());
        states_.emplace_back(std::type_index(typeid(T)), std::make_shared<T>());
        return *static_cast<T *>(states_.back().second.get());
    }
    // Drops every shared state, the newest first (the console before the
    // recordings it may have started).
    void clear_states();

    // Operator messages reach every listener: the prompt's standard error,
    // every console page. realtime: the host's drain thread shows it while
    // threads run (write it without taking what a period's writer holds).
    using Listener = std::function<void(std::string_view text, bool realtime)>;
    int add_listener(Listener listener);
    void remove_listener(int id);

    // Operator messages shown since the client's previous take (or since it
    // came): each client's expect-messages counts its own. lost counts those
    // the host lost meanwhile, and those past what one client keeps.
    void open_messages(const void *client);
    void close_messages(const void *client);
    std::vector<std::string> take_messages(const void *client, std::uint64_t &lost);

    // The right to step: one client at a time runs periods in simulated
    // time (step, a stepped wait, explore), and start is refused while one
    // does. Refused at once, never queued, naming who holds it.
    class Stepping {
    public:
        Stepping() = default;
        Stepping(Stepping &&other) noexcept : bench_(std::exchange(other.bench_, nullptr)) {}
        Stepping &operator=(Stepping &&other) noexcept
        {
            if (this != &other) {
                release();
                bench_ = std::exchange(other.bench_, nullptr);
            }
            return *this;
        }
        ~Stepping() { release(); }

    private:
        friend class Bench;
        explicit Stepping(Bench *bench) : bench_(bench) {}
        void release() noexcept;
        Bench *bench_ = nullptr;
    };
    // client: who asks (the same client may hold it again, nested); what:
    // "wait at t.hal:12". Throws halhost::Error naming the holder.
    Stepping hold_stepping(const void *client, const std::string &what);

    // Real time: start refuses while a client steps; returns the host's
    // warning (empty when none). Messages go on reaching every listener.
    std::string start(const void *client, const std::string &what, const halhost::StartOptions &options = {});
    void stop();

    // What serves other clients (the console) registers how to stop; the
    // first client stops them all before it finishes. close_servers runs
    // each once, newest first.
    int on_close(std::function<void()> stop);
    void remove_on_close(int id);
    void close_servers();

private:
    void show(std::string_view text, bool realtime);

    halhost::Host &host_;
    CommandTable table_;

    std::mutex states_mutex_;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;

    std::mutex listeners_mutex_;
    std::map<int, Listener> listeners_;
    int next_listener_ = 1;

    struct Messages {
        std::vector<std::string> texts;
        std::uint64_t lost = 0;
    };
    void collect_messages(); // with messages_mutex_
    std::mutex messages_mutex_;
    std::map<const void *, Messages> messages_;

    std::mutex stepping_mutex_;
    const void *stepper_ = nullptr; // the client that steps, with stepping_mutex_
    int stepping_depth_ = 0;
    std::string stepping_what_;

    std::mutex clients_mutex_;
    std::map<int, std::function<void()>> closers_; // with clients_mutex_
    int next_closer_ = 1;
};

} // namespace halsim

#endif
