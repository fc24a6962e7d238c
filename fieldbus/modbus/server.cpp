/*
 * Serves the mapped names over Modbus/TCP with one acceptor thread and a thread for each client.
 * The constructor turns the map into slots and per-table address arrays, opens the listener and
 * then starts the acceptor; from there on these tables are read and not changed, so the client
 * threads share them without a lock. A client thread alternates between read_frame() and handle(),
 * which checks a request, reads the image or writes through apply(), and replies. A refusal is
 * thrown as an Exception and becomes a Modbus exception reply. An eventfd wakes the threads when
 * the server is destroyed.
 */
#include "server.h"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "halhost/signals.h"
#include "image.h"
#include "lockstep.h"
#include "registers.h"

namespace halsim::modbus {

using halhost::Value;

namespace {

constexpr int header_bytes = 7;         // transaction, protocol, length, unit
constexpr int max_length_field = 254;   // unit, function and data: 260 bytes in all
constexpr int frame_timeout_ms = 1000;  // for the rest of a frame once it has begun
constexpr int send_timeout_s = 2;       // a client that stops reading is dropped

enum : std::uint8_t {
    ex_function = MODBUS_EXCEPTION_ILLEGAL_FUNCTION,
    ex_address = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS,
    ex_value = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE,
    ex_failure = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE,
};

// What an address of a table holds: an entry's index, or one of these.
enum : std::int32_t { unmapped = -1, step_periods = -2, step_time_hi = -3, step_time_lo = -4 };

// A map entry bound to the point it names. Entries with the same name share one value index.
struct Slot {
    Entry entry;
    fieldbus::Point point;
    std::size_t value; // index into the image
};

// An answer other than the normal reply.
struct Exception {
    // One of the ex_ codes above, passed on to modbus_reply_exception().
    std::uint8_t code;
};

// Owns the libmodbus mapping of one reply, so that it is freed even when an Exception is thrown
// while it is being filled.
struct Mapping {
    modbus_mapping_t *m;
    explicit Mapping(modbus_mapping_t *p) : m(p)
    {
        if (!m)
            throw std::bad_alloc();
    }
    ~Mapping() { modbus_mapping_free(m); }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
};

unsigned be16(const std::uint8_t *p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

std::string peer_name(const sockaddr_storage &sa)
{
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (sa.ss_family == AF_INET) {
        auto *a = reinterpret_cast<const sockaddr_in *>(&sa);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    auto *a = reinterpret_cast<const sockaddr_in6 *>(&sa);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

// How read_frame() ended; everything but frame ends the connection.
enum class Got { frame, closed, malformed, late, stopped };

// handle()'s answer for a frame whose length its function code belies.
constexpr int malformed = -2;

// Waits until fd can be read: false when stop_fd is set or the time is up.
bool readable(int fd, int stop_fd, int timeout_ms, bool &stopped)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        int n = poll(p, 2, timeout_ms);
        if (n < 0 && errno == EINTR)
            continue;
        // The stop wins when both descriptors are ready, so a client that keeps sending cannot
        // hold up the shutdown.
        stopped = n > 0 && (p[1].revents & POLLIN);
        return n > 0 && !stopped;
    }
}

} // namespace

struct Server::Impl {
    halhost::Host &host;
    ServerOptions options;
    Log log;
    // Filled in the constructor and left alone after that: the arrays in at hold indexes into it,
    // and a Change points to its elements.
    std::vector<Slot> slots;
    std::array<std::vector<std::int32_t>, 4> at; // per table, what each address holds
    // Holds one value for each distinct name, in the order in which the map first mentions it.
    std::unique_ptr<fieldbus::Image> image;

    std::string address;
    int port = 0;
    // Closes its descriptor on destruction. Members are destroyed even when Impl's constructor
    // throws, so a failed start leaves no socket open.
    struct Fd {
        int fd = -1;
        ~Fd()
        {
            if (fd >= 0)
                close(fd);
        }
    };
    Fd listen_fd, stop_fd; // the listener's socket is ours: the library's context only made it

    // The entry of one connection. Its thread owns fd and closes it at the end of serve(); after
    // done is set the thread touches the entry no more.
    struct Client {
        std::thread thread;
        int fd;
        std::string peer;
        std::atomic<bool> done{false};
    };
    mutable std::mutex clients_mutex;
    // A list, because each thread holds a reference to its Client while others are added and
    // erased around it.
    std::list<Client> clients; // guarded by clients_mutex
    std::thread acceptor;

    Impl(halhost::Host &h, Map map, const ServerOptions &o, Log l);
    ~Impl();
    void listen();
    void accept_loop();
    void serve(Client &c);
    Got read_frame(int fd, std::uint8_t *buf, int &len, std::string &why);
    // The normal reply, or an exception; -1 when the reply could not be sent.
    int handle(modbus_t *ctx, const std::uint8_t *req, int len, const std::string &peer);

    // Every address from first on is served (and, to write, written whole).
    void check_range(Table t, unsigned first, unsigned count, bool write) const;
    void fill_bits(Table t, unsigned first, unsigned count, std::uint8_t *out) const;
    void fill_registers(Table t, unsigned first, unsigned count, std::uint16_t *out, const std::string &peer) const;
    // One decoded value on its way to apply(). slot points into slots, so it stays valid as long
    // as the server.
    struct Change {
        const Slot *slot;
        Value value;
    };
    void apply(const std::vector<Change> &changes, long step, const std::string &peer);
    void say(const std::string &peer, const std::string &what) const
    {
        if (log)
            log("modbus: " + peer + ": " + what);
    }
};

Server::Impl::Impl(halhost::Host &h, Map map, const ServerOptions &o, Log l)
    : host(h), options(o), log(std::move(l)), address(o.address)
{
    if (options.step && !map.step)
        throw halhost::Error("step needs the map to name the step register (a line '@step ADDRESS')");
    fieldbus::Points points(host);
    std::vector<std::string> names;
    for (auto &t : at)
        t.assign(65536, unmapped);
    for (auto &e : map.entries) {
        const fieldbus::Point *p = points.find(e.name);
        if (!p)
            throw halhost::Error("no pin, parameter or signal named " + halhost::quoted(e.name));
        // Looks for the name among those already seen; v ends at names.size() for a new one. The
        // position is the value's index in the image, because the image is given names in this
        // same order.
        std::size_t v = 0;
        while (v < names.size() && names[v] != e.name)
            ++v;
        if (v == names.size())
            names.push_back(e.name);
        const auto index = static_cast<std::int32_t>(slots.size());
        // Both addresses of a 32-bit entry lead to one slot: a float at holding 10 fills addresses
        // 10 and 11. parse_map() has made sure that the last one is at most 65535.
        for (int i = 0; i < width(e.format); ++i)
            at[static_cast<std::size_t>(e.table)][e.address + i] = index;
        slots.push_back({e, *p, v});
    }
    // Without the option these three addresses stay unmapped, and a client that asks for them gets
    // an address exception.
    if (options.step) {
        auto &holding = at[static_cast<std::size_t>(Table::holding)];
        holding[*map.step] = step_periods;
        holding[*map.step + 1] = step_time_hi;
        holding[*map.step + 2] = step_time_lo;
    }
    image = std::make_unique<fieldbus::Image>(host, std::move(names));
    // The acceptor uses the image and both descriptors at once, so it starts after them. If
    // listen() throws, there is no thread yet that would have to be joined.
    listen();
    const halhost::SignalsBlocked blocked; // for the acceptor and the client threads it starts
    acceptor = std::thread([this] { accept_loop(); });
}

Server::Impl::~Impl()
{
    const std::uint64_t one = 1; // stays readable: every thread polling it wakes
    [[maybe_unused]] auto n = write(stop_fd.fd, &one, sizeof one);
    // The acceptor goes first. It alone changes the list, so once it has ended the clients can be
    // walked without the mutex. It must not be held here for another reason as well: the acceptor
    // may be waiting for it.
    acceptor.join();
    for (auto &c : clients)
        c.thread.join();
}

void Server::Impl::listen()
{
    const std::string where = (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
                              std::to_string(options.port);
    std::unique_ptr<modbus_t, decltype(&modbus_free)> ctx(
        modbus_new_tcp_pi(address.c_str(), std::to_string(options.port).c_str()), modbus_free);
    if (!ctx)
        throw halhost::Error("cannot serve Modbus at " + where + ": " + modbus_strerror(errno));
    listen_fd.fd = modbus_tcp_pi_listen(ctx.get(), 128);
    if (listen_fd.fd < 0)
        throw halhost::Error("cannot serve Modbus at " + where + ": " + std::strerror(errno));
    // The port is read back from the socket, because with port 0 the system chooses one, and
    // port() must report the real number.
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    getsockname(listen_fd.fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&sa)->sin_port
                                         : reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port);
    stop_fd.fd = eventfd(0, EFD_CLOEXEC);
    if (stop_fd.fd < 0)
        throw halhost::Error(std::string("cannot serve Modbus: ") + std::strerror(errno));
}

void Server::Impl::accept_loop()
{
    for (;;) {
        bool stopped = false;
        // -1 waits without a limit, so an idle server sleeps here until a client or the stop
        // comes.
        if (!readable(listen_fd.fd, stop_fd.fd, -1, stopped)) {
            if (stopped)
                return;
            continue;
        }
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        const int fd = accept4(listen_fd.fd, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(10)); // until a client leaves
            continue;
        }
        // Held for the rest of this pass. Clients that are done are joined and erased first, so
        // that they do not count towards max_clients; the join is short, since setting done is the
        // last thing serve() does.
        std::lock_guard lock(clients_mutex);
        for (auto it = clients.begin(); it != clients.end();) {
            if (it->done.load(std::memory_order_acquire)) {
                it->thread.join();
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
        const std::string peer = peer_name(sa);
        if (clients.size() >= static_cast<std::size_t>(options.max_clients)) {
            say(peer, "refused: already " + std::to_string(clients.size()) + " clients, the most served at once");
            close(fd);
            continue;
        }
        // Without a limit on sending, a client that stops reading would hold its thread in send()
        // and so hold up the destructor, which joins that thread.
        timeval tv{send_timeout_s, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const int on = 1;
        // Replies are small and the client waits for them, so they go out at once instead of being
        // gathered.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A client may stay idle without limit between frames, so keepalive is what notices a peer
        // that vanished without closing.
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        // Built in place, since a Client holds an atomic and cannot be copied or moved. Its fd and
        // peer are set before the thread that reads them starts.
        Client &c = clients.emplace_back();
        c.fd = fd;
        c.peer = peer;
        c.thread = std::thread([this, &c] { serve(c); });
    }
}

// Reads one frame into buf, which must have room for 260 bytes. It first asks for the 7 header
// bytes and, once the length field is known, for the rest. It asks for no byte beyond that, so a
// following frame stays in the socket for the next call.
Got Server::Impl::read_frame(int fd, std::uint8_t *buf, int &len, std::string &why)
{
    int have = 0, want = header_bytes;
    while (have < want) {
        bool stopped = false;
        // Between frames a client may take as long as it likes; once a byte has come, each wait
        // for more is limited to 1 s.
        if (!readable(fd, stop_fd.fd, have == 0 ? -1 : frame_timeout_ms, stopped))
            return stopped ? Got::stopped : Got::late;
        const ssize_t n = recv(fd, buf + have, static_cast<std::size_t>(want - have), 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return Got::closed;
        // Interrupted, or nothing there after all: poll again.
        if (n < 0)
            continue;
        have += static_cast<int>(n);
        // This is true once per frame: a length of at least 2 makes want at least 8, so the test
        // cannot match again.
        if (have == header_bytes && want == header_bytes) {
            if (be16(buf + 2) != 0) {
                why = "protocol id " + std::to_string(be16(buf + 2)) + ", not 0";
                return Got::malformed;
            }
            const unsigned length = be16(buf + 4);
            if (length < 2 || length > max_length_field) {
                why = "length field " + std::to_string(length) + ", not 2 to " + std::to_string(max_length_field);
                return Got::malformed;
            }
            // The length field counts from the unit byte, the seventh, so 6 bytes lie before it: a
            // length of 6 makes a frame of 12 bytes, and the largest, 254, one of 260.
            want = 6 + static_cast<int>(length);
        }
    }
    len = have;
    return Got::frame;
}

void Server::Impl::serve(Client &c)
{
    // It is not connected anywhere: the address only fills the constructor's arguments, and the
    // client's socket is set next. If no context can be made, the connection is closed without an
    // answer.
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", 502); // a context for replies only
    if (ctx) {
        modbus_set_socket(ctx, c.fd);
        std::uint8_t buf[MODBUS_MAX_ADU_LENGTH];
        for (;;) {
            int len = 0;
            std::string why;
            const Got got = read_frame(c.fd, buf, len, why);
            if (got == Got::malformed)
                say(c.peer, "malformed frame (" + why + "); connection closed");
            else if (got == Got::late)
                say(c.peer, "a frame did not arrive whole within 1 s; connection closed");
            if (got != Got::frame)
                break;
            // Below 0 ends the connection: -1 is logged here, while handle() has already logged a
            // malformed frame. An exception reply that was sent is not below 0, so the client may
            // go on.
            const int rc = handle(ctx, buf, len, c.peer);
            if (rc == -1)
                say(c.peer, "the reply could not be sent within " + std::to_string(send_timeout_s) +
                                " s (the client stops reading); connection closed");
            if (rc < 0)
                break;
        }
        modbus_free(ctx);
    }
    // modbus_free() does not close the socket, so it is done here.
    close(c.fd);
    // This comes last because the acceptor joins the thread as soon as it sees done. The release
    // pairs with the acquire in accept_loop() and clients().
    c.done.store(true, std::memory_order_release);
}

// Runs before the fill functions and apply(), which index the tables without a test of their own
// and count on each address being mapped and in range.
void Server::Impl::check_range(Table t, unsigned first, unsigned count, bool write) const
{
    // Address 65535 with a count of 1 just fits; with a count of 2 the sum is 65537 and is
    // refused.
    if (first + count > 65536)
        throw Exception{ex_address};
    const auto &table = at[static_cast<std::size_t>(t)];
    for (unsigned a = first; a < first + count; ++a) {
        const std::int32_t i = table[a];
        if (i == unmapped)
            throw Exception{ex_address};
        // A read may take half of a 32-bit value or any part of the step registers; the rules
        // below are for writes.
        if (!write)
            continue;
        if (i == step_time_hi || i == step_time_lo || (i == step_periods && count != 1))
            throw Exception{ex_address}; // the step register is written alone
        if (i >= 0) {
            const Entry &e = slots[static_cast<std::size_t>(i)].entry;
            // For a float at 10, a write of 10 to 11 passes. A write of 10 alone fails since 12 >
            // 11, and one of 11 alone fails since 10 < 11.
            if (e.address < first || e.address + static_cast<unsigned>(width(e.format)) > first + count)
                throw Exception{ex_address}; // half of a 32-bit value
        }
    }
}

// Writes one byte per bit, 0 or 1, as a libmodbus mapping stores them.
void Server::Impl::fill_bits(Table t, unsigned first, unsigned count, std::uint8_t *out) const
{
    const auto &table = at[static_cast<std::size_t>(t)];
    bool absent = false;
    image->catch_up();
    image->read([&](std::span<const std::optional<Value>> values) {
        for (unsigned k = 0; k < count; ++k) {
            const auto &v = values[slots[static_cast<std::size_t>(table[first + k])].value];
            absent |= !v;
            out[k] = v && v->b;
        }
    });
    // One name that is gone fails the whole request, as the reply has no way to mark a single bit
    // as unknown. It is thrown after read() has returned, not from inside its callback.
    if (absent)
        throw Exception{ex_failure};
}

void Server::Impl::fill_registers(Table t, unsigned first, unsigned count, std::uint16_t *out,
                                  const std::string &peer) const
{
    const auto &table = at[static_cast<std::size_t>(t)];
    std::optional<fieldbus::Progress> progress;
    // The step codes are the ones below unmapped, -2 to -4. Progress is taken once, and just when
    // one of them is asked for, so that the period count and both halves of the time in a reply
    // come from the same reading.
    for (unsigned k = 0; k < count && !progress; ++k)
        if (table[first + k] < unmapped)
            progress = fieldbus::progress(host, *image);
    std::string absent;
    image->catch_up();
    image->read([&](std::span<const std::optional<Value>> values) {
        for (unsigned k = 0; k < count; ++k) {
            const std::int32_t i = table[first + k];
            if (i == step_periods) {
                // The low 16 bits: after 65535 periods the register reads 0 again, so a client
                // must compare differences.
                out[k] = static_cast<std::uint16_t>(progress->periods);
                continue;
            }
            if (i == step_time_hi || i == step_time_lo) {
                // 100 ms is 100000 microseconds, read as 1 and 34464 (65536 + 34464). The cast
                // keeps 32 bits, so the time starts over after about 71 minutes.
                const auto us = static_cast<std::uint32_t>(progress->time_ns / 1000);
                out[k] = static_cast<std::uint16_t>(i == step_time_hi ? us >> 16 : us);
                continue;
            }
            const Slot &s = slots[static_cast<std::size_t>(i)];
            const auto &v = values[s.value];
            if (!v) {
                absent = s.entry.name;
                // Leaves the callback only; the exception follows below, once read() is over.
                return;
            }
            // The index is 0 or 1, the register of the value that is wanted: a read that starts at
            // 11 gets the second register of a float at 10.
            out[k] = encode(s.entry.format, s.entry.order, *v)[first + k - s.entry.address];
        }
    });
    if (!absent.empty()) {
        say(peer, "read " + halhost::quoted(absent) + ": no pin, parameter or signal of that name now");
        throw Exception{ex_failure};
    }
}

// Carries out a request that has passed its checks. It brings value changes or a step, not both,
// since check_range() lets the step register be written only alone. A refusal by the host is
// logged with its reason, while the client gets just a failure code.
void Server::Impl::apply(const std::vector<Change> &changes, long step, const std::string &peer)
{
    if (!changes.empty()) {
        std::vector<fieldbus::PointWrite> writes;
        writes.reserve(changes.size());
        // writes keeps the order of changes, which is what lets e.index() find the name of the
        // refused entry.
        for (const Change &c : changes)
            writes.push_back({&c.slot->point, c.value});
        try {
            fieldbus::write(host, writes);
        } catch (const halhost::WriteRefused &e) {
            say(peer, "write " + halhost::quoted(changes[e.index()].slot->entry.name) + " refused: " + e.what());
            throw Exception{ex_failure};
        }
        // While the threads stand still the image is refreshed here, so that a read that follows
        // finds the written values.
        if (!host.running())
            image->refresh();
    }
    // Writing 0 to the step register runs nothing and still gets a normal reply.
    if (step > 0) {
        try {
            fieldbus::step(host, *image, step, options.run_periods);
        } catch (const halhost::Error &e) {
            say(peer, "step " + std::to_string(step) + " refused: " + e.what());
            throw Exception{ex_failure};
        }
    }
}

// For each known function the length of the data is tested first, then whether writing is allowed,
// the counts and the address range, and last the values. apply() comes after all of these, so a
// request refused by one of them has changed nothing.
int Server::Impl::handle(modbus_t *ctx, const std::uint8_t *req, int len, const std::string &peer)
{
    const std::uint8_t function = req[header_bytes];
    const std::uint8_t *d = req + header_bytes + 1; // the data after the function code
    // read_frame() delivers at least 8 bytes, so the function code is there and n is not negative.
    const int n = len - header_bytes - 1;
    // The length a function's data must have; a frame that says otherwise is malformed.
    auto sized = [&](int want) {
        if (n != want) {
            say(peer, "malformed frame (function " + std::to_string(function) + " with " + std::to_string(n) +
                          " data bytes, not " + std::to_string(want) + "); connection closed");
            return false;
        }
        return true;
    };
    try {
        // Data too short for these fields gives 0 instead of a read past the frame; the sized()
        // test of each function then turns it down.
        const unsigned address = n >= 2 ? be16(d) : 0, count = n >= 4 ? be16(d + 2) : 0;
        switch (function) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS: {
            if (!sized(4))
                return malformed;
            if (count < 1 || count > MODBUS_MAX_READ_BITS)
                throw Exception{ex_value};
            const Table t = function == MODBUS_FC_READ_COILS ? Table::coil : Table::discrete;
            check_range(t, address, count, false);
            // The mapping covers just the range asked for, starting at its address, so
            // modbus_reply() finds each requested address in it, and a small read needs no full
            // table.
            Mapping m(function == MODBUS_FC_READ_COILS
                          ? modbus_mapping_new_start_address(address, count, 0, 0, 0, 0, 0, 0)
                          : modbus_mapping_new_start_address(0, 0, address, count, 0, 0, 0, 0));
            fill_bits(t, address, count, function == MODBUS_FC_READ_COILS ? m.m->tab_bits : m.m->tab_input_bits);
            return modbus_reply(ctx, req, len, m.m);
        }
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS: {
            if (!sized(4))
                return malformed;
            if (count < 1 || count > MODBUS_MAX_READ_REGISTERS)
                throw Exception{ex_value};
            const bool holding = function == MODBUS_FC_READ_HOLDING_REGISTERS;
            const Table t = holding ? Table::holding : Table::input;
            check_range(t, address, count, false);
            Mapping m(holding ? modbus_mapping_new_start_address(0, 0, 0, 0, address, count, 0, 0)
                              : modbus_mapping_new_start_address(0, 0, 0, 0, 0, 0, address, count));
            fill_registers(t, address, count, holding ? m.m->tab_registers : m.m->tab_input_registers, peer);
            return modbus_reply(ctx, req, len, m.m);
        }
        case MODBUS_FC_WRITE_SINGLE_COIL:
        case MODBUS_FC_WRITE_MULTIPLE_COILS: {
            const bool single = function == MODBUS_FC_WRITE_SINGLE_COIL;
            // d[4] is the byte count and is used when it has arrived; with fewer than 5 bytes the
            // wanted size is 5, which cannot match. Ten coils have 2 bytes of values, so n must be
            // 7.
            if (!sized(single ? 4 : n >= 5 ? 5 + d[4] : 5))
                return malformed;
            if (options.read_only)
                throw Exception{ex_function};
            const unsigned qty = single ? 1 : count;
            // A single coil takes 0xFF00 for on and 0 for off, nothing else. For several, the byte
            // count must match the quantity: 10 coils need (10 + 7) / 8 = 2 bytes.
            if (single ? count != 0xFF00 && count != 0 : qty < 1 || qty > MODBUS_MAX_WRITE_BITS || d[4] != (qty + 7) / 8)
                throw Exception{ex_value};
            check_range(Table::coil, address, qty, true);
            std::vector<Change> changes;
            const auto &table = at[static_cast<std::size_t>(Table::coil)];
            for (unsigned k = 0; k < qty; ++k) {
                // The first coil is the lowest bit of the first byte: for k = 9 it is bit 1 of
                // d[6].
                const bool on = single ? count == 0xFF00 : (d[5 + k / 8] >> (k % 8)) & 1;
                changes.push_back({&slots[static_cast<std::size_t>(table[address + k])], Value::bit(on)});
            }
            apply(changes, 0, peer);
            // modbus_reply() carries out the write on the mapping it is given. The values have
            // already gone to the host, so this one is scratch, made to get the normal reply.
            Mapping m(modbus_mapping_new_start_address(address, qty, 0, 0, 0, 0, 0, 0));
            return modbus_reply(ctx, req, len, m.m);
        }
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        case MODBUS_FC_WRITE_AND_READ_REGISTERS: {
            const bool single = function == MODBUS_FC_WRITE_SINGLE_REGISTER;
            const bool both = function == MODBUS_FC_WRITE_AND_READ_REGISTERS;
            // The byte count is d[8] for function 23, after two pairs of address and quantity, and
            // d[4] for function 16. Function 6 has none and is always 4 bytes of data.
            if (!sized(single ? 4 : both ? (n >= 9 ? 9 + d[8] : 9) : (n >= 5 ? 5 + d[4] : 5)))
                return malformed;
            if (options.read_only)
                throw Exception{ex_function};
            // Write 23's write part follows its read part.
            const unsigned waddr = both ? be16(d + 4) : address;
            const unsigned wqty = single ? 1 : both ? be16(d + 6) : count;
            const std::uint8_t *values = single ? d + 2 : both ? d + 9 : d + 5;
            if (both && (count < 1 || count > MODBUS_MAX_WR_READ_REGISTERS || wqty < 1 ||
                         wqty > MODBUS_MAX_WR_WRITE_REGISTERS || d[8] != wqty * 2))
                throw Exception{ex_value};
            if (!single && !both && (wqty < 1 || wqty > MODBUS_MAX_WRITE_REGISTERS || d[4] != wqty * 2))
                throw Exception{ex_value};
            // Both ranges are tested before anything is written, so a request with a bad read part
            // does not leave its write part done.
            check_range(Table::holding, waddr, wqty, true);
            if (both)
                check_range(Table::holding, address, count, false);
            std::vector<Change> changes;
            long step = 0;
            const auto &table = at[static_cast<std::size_t>(Table::holding)];
            for (unsigned k = 0; k < wqty; ++k) {
                const std::int32_t i = table[waddr + k];
                // check_range() lets this address through only when it is the sole register
                // written, so step is set just when changes stays empty.
                if (i == step_periods) {
                    step = be16(values + 2 * k);
                    continue;
                }
                const Slot &s = slots[static_cast<std::size_t>(i)];
                if (s.entry.address != waddr + k)
                    continue; // the second register of a value begun before
                RegisterPair w{static_cast<std::uint16_t>(be16(values + 2 * k)), 0};
                // The second word is within the data, because check_range() has refused a write
                // that covers half of a value.
                if (width(s.entry.format) == 2)
                    w[1] = static_cast<std::uint16_t>(be16(values + 2 * k + 2));
                auto v = decode(s.entry.format, s.entry.order, w);
                // Thrown before apply(), so one value that does not fit leaves the others of the
                // request unwritten too.
                if (!v)
                    throw Exception{ex_value};
                changes.push_back({&s, *v});
            }
            apply(changes, step, peer);
            if (!both) {
                Mapping m(modbus_mapping_new_start_address(0, 0, 0, 0, waddr, wqty, 0, 0));
                return modbus_reply(ctx, req, len, m.m);
            }
            // Built here: the library would read the step register back as the
            // count written, not as the periods run.
            std::uint16_t regs[MODBUS_MAX_WR_READ_REGISTERS];
            // This follows apply(), so periods run by this request are already in the count and
            // time it reads back.
            fill_registers(Table::holding, address, count, regs, peer);
            // With 10 to 11 written and 10 to 13 read, the first two registers come from the
            // request and the last two from the image. The step codes are below 0 and keep what
            // fill_registers() gave them.
            for (unsigned k = 0; k < count; ++k) {
                const unsigned a = address + k;
                if (a >= waddr && a < waddr + wqty && table[a] >= 0)
                    regs[k] = static_cast<std::uint16_t>(be16(values + 2 * (a - waddr))); // as written, not yet sampled
            }
            std::uint8_t rsp[header_bytes + 2 + 2 * MODBUS_MAX_WR_READ_REGISTERS];
            std::memcpy(rsp, req, header_bytes); // transaction, protocol and unit as asked
            // The 3 stands for the unit, the function and the byte count: 2 registers make a
            // length of 7 and a frame of 13 bytes.
            const unsigned length = 3 + 2 * count;
            rsp[4] = static_cast<std::uint8_t>(length >> 8);
            rsp[5] = static_cast<std::uint8_t>(length);
            rsp[header_bytes] = function;
            rsp[header_bytes + 1] = static_cast<std::uint8_t>(2 * count);
            for (unsigned k = 0; k < count; ++k) {
                // Registers go out with the high byte first, the way be16() reads them.
                rsp[header_bytes + 2 + 2 * k] = static_cast<std::uint8_t>(regs[k] >> 8);
                rsp[header_bytes + 3 + 2 * k] = static_cast<std::uint8_t>(regs[k]);
            }
            const auto size = header_bytes + 2 + 2 * count;
            // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE for the whole
            // process. A reply sent in part counts as failed, since the client could no longer
            // tell where the next frame begins.
            return send(modbus_get_socket(ctx), rsp, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size) ? 0 : -1;
        }
        default: throw Exception{ex_function};
        }
    } catch (const Exception &e) {
        // The connection stays open after an exception, unless this reply cannot be sent either.
        return modbus_reply_exception(ctx, req, e.code);
    }
}

Server::Server(halhost::Host &host, Map map, const ServerOptions &options, Log log)
    : impl_(std::make_unique<Impl>(host, std::move(map), options, std::move(log)))
{
}

// Defined here, where Impl is complete, because unique_ptr needs its destructor.
Server::~Server() = default;

const std::string &Server::address() const { return impl_->address; }
int Server::port() const { return impl_->port; }

std::size_t Server::clients() const
{
    std::lock_guard lock(impl_->clients_mutex);
    std::size_t n = 0;
    // A client that has gone stays in the list until the next connection clears it out, so it is
    // left out of the count by its done flag.
    for (auto &c : impl_->clients)
        n += !c.done.load(std::memory_order_acquire);
    return n;
}

} // namespace halsim::modbus
