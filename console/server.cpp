// HTTP and WebSocket glue over civetweb: the token check, the page, the
// API routes, and the clients with their queues.
#include "server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <civetweb.h>

#include "assets.h"
#include "halhost/signals.h"
#include "scope.h"
#include "tap.h"

namespace halsim::console {

using halhost::Error;
using halhost::Host;
using Clock = std::chrono::steady_clock;

namespace {

// A client that has this much unsent is not reading: it is dropped.
constexpr std::size_t max_queued_messages = 256;
constexpr std::size_t max_queued_bytes = 16u << 20;
constexpr auto values_interval = std::chrono::milliseconds(40);
constexpr auto pump_interval = std::chrono::milliseconds(2);
// Windows from a free-running scope are sent at most this often.
constexpr auto capture_interval = std::chrono::milliseconds(50);
constexpr std::size_t max_clients = 32;
constexpr std::size_t max_pending_messages = 1000;
// Each WebSocket client holds a worker while it is open, and 8 lines may
// run at once; the rest answer quick requests and outwait clients that
// are slow with their headers (the library gives a connection its worker
// before it has read a byte).
constexpr const char *worker_threads = "160";

std::string random_token()
{
    std::random_device rd;
    static const char hex[] = "0123456789abcdef";
    std::string t;
    for (int i = 0; i < 8; ++i) {
        auto word = rd();
        for (int j = 0; j < 4; ++j, word >>= 8) {
            t += hex[(word >> 4) & 15];
            t += hex[word & 15];
        }
    }
    return t;
}

bool same_token(std::string_view a, std::string_view b)
{
    // Time independent of where they differ.
    unsigned diff = a.size() != b.size();
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0 && !a.empty();
}

// The line "period N: rest", as the host shows a message from a period.
std::optional<std::uint64_t> period_of(std::string_view line)
{
    if (!line.starts_with("period "))
        return std::nullopt;
    std::uint64_t n = 0;
    std::size_t i = 7, digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 19; ++i, ++digits)
        n = n * 10 + static_cast<std::uint64_t>(line[i] - '0');
    if (digits == 0 || i >= line.size() || line[i] != ':')
        return std::nullopt;
    return n;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return text;
}

std::string host_form(const std::string &address)
{
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// The names a browser may know the console by: its address first (the one
// its address line shows), loopback, this machine's name, and every
// address of this machine when it listens on all of them.
std::vector<std::string> served_names(const std::string &address)
{
    const bool any = address == "0.0.0.0" || address == "::";
    std::vector<std::string> names = {any ? "127.0.0.1" : lower(host_form(address)), "127.0.0.1", "localhost", "[::1]"};
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) == 0 && name[0])
        names.push_back(lower(name));
    ifaddrs *all = nullptr;
    if (any && getifaddrs(&all) == 0) {
        for (ifaddrs *a = all; a; a = a->ifa_next) {
            if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6))
                continue;
            char text[INET6_ADDRSTRLEN] = "";
            const void *raw = a->ifa_addr->sa_family == AF_INET
                                  ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr)
                                  : static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(a->ifa_addr)->sin6_addr);
            if (inet_ntop(a->ifa_addr->sa_family, raw, text, sizeof text))
                names.push_back(lower(host_form(text)));
        }
        freeifaddrs(all);
    }
    return names;
}

} // namespace

ServeOptions parse_listen(const std::string &text)
{
    try {
        const auto read = parse_serve_address(text);
        ServeOptions o;
        o.address = read.address;
        o.port = read.port;
        return o;
    } catch (const std::invalid_argument &e) {
        throw Error(e.what());
    }
}

// ---- Clients ---------------------------------------------------------------

namespace {

// The library's workers have a stack of about 100 KiB, too little for a
// command line (a script that sources scripts) under a sanitizer: the work
// of a request runs on a thread with the stack the prompt has.
constexpr std::size_t work_stack_bytes = 8u << 20;

void on_own_stack(const std::function<void()> &work)
{
    struct Job {
        const std::function<void()> &work;
        std::exception_ptr failed;
    } job{work, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, work_stack_bytes);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void *p) -> void * {
            auto *j = static_cast<Job *>(p);
            pthread_setname_np(pthread_self(), "console work");
            try {
                j->work();
            } catch (...) {
                j->failed = std::current_exception();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        throw Error(std::string("cannot start a thread for the request: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    if (job.failed)
        std::rethrow_exception(job.failed);
}

// One send of a large message copies it whole in the kernel, and on
// loopback the receiver's side runs there too, with no point at which a
// real-time thread woken on that CPU gets in (the kernel may run without
// preemption). Between pieces this size, it does.
constexpr std::size_t send_piece_bytes = 64u << 10;

bool write_in_pieces(mg_connection *conn, std::string_view data)
{
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t n = std::min(send_piece_bytes, data.size() - at);
        if (mg_write(conn, data.data() + at, n) != static_cast<int>(n))
            return false;
        at += n;
    }
    return true;
}

// A message as one unmasked frame, as mg_websocket_write frames it, under
// the same lock; only the payload goes in pieces.
bool write_frame(mg_connection *conn, int opcode, std::string_view data)
{
    unsigned char header[10];
    std::size_t length = 2;
    const std::uint64_t size = data.size();
    header[0] = static_cast<unsigned char>(0x80 | (opcode & 0x0f));
    if (size < 126) {
        header[1] = static_cast<unsigned char>(size);
    } else if (size <= 0xffff) {
        header[1] = 126;
        header[2] = static_cast<unsigned char>(size >> 8);
        header[3] = static_cast<unsigned char>(size);
        length = 4;
    } else {
        header[1] = 127;
        for (int i = 0; i < 8; ++i)
            header[2 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
        length = 10;
    }
    mg_lock_connection(conn);
    const bool sent = mg_write(conn, header, length) == static_cast<int>(length) && write_in_pieces(conn, data);
    mg_unlock_connection(conn);
    return sent;
}

std::string error_message(const std::string &request, const std::string &message)
{
    return json_text(json{{"type", "error"}, {"request", request}, {"message", message}});
}

struct Client {
    mg_connection *conn = nullptr;
    int id = 0; // its interpreter's number, "console 3"

    // The writer's queue. closed: the connection is going, stop at once;
    // dropped: too far behind, nothing more is sent.
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> queue;
    std::size_t queued_bytes = 0;
    bool closed = false, dropped = false;
    std::thread writer;

    // What the client asked for; guarded by sub_mutex.
    std::mutex sub_mutex;
    std::vector<std::string> names;
    std::shared_ptr<const halhost::Watch> watch;
    std::vector<std::string> sent; // per name, the last value sent as JSON
    std::unique_ptr<Tap> tap;
    std::unique_ptr<Scope> scope;
    Clock::time_point last_capture{};

    // A message that comes in fragments; only the connection's reader uses these.
    std::string assembly;
    bool assembling = false, assembly_text = false, assembly_too_big = false;

    // One data frame; the message once its last fragment came. What is
    // wrong with it is answered here.
    std::optional<std::string> assemble(int opcode, bool fin, std::string_view data)
    {
        if (opcode == MG_WEBSOCKET_OPCODE_CONTINUATION) {
            if (!assembling) {
                send(error_message("", "a continuation frame came with no message before it"));
                return std::nullopt;
            }
        } else {
            if (assembling)
                send(error_message("", "a message began before the last one ended: the unfinished one is dropped"));
            assembling = true;
            assembly.clear();
            assembly_too_big = false;
            assembly_text = opcode == MG_WEBSOCKET_OPCODE_TEXT;
        }
        if (!assembly_too_big && assembly.size() + data.size() <= max_request_bytes) {
            assembly.append(data);
        } else {
            assembly_too_big = true;
            assembly.clear();
        }
        if (!fin)
            return std::nullopt;
        assembling = false;
        if (!assembly_text) {
            send(error_message("", "send each request as one JSON text message"));
            return std::nullopt;
        }
        if (assembly_too_big) {
            send(error_message("", "a message is larger than " + std::to_string(max_request_bytes) + " bytes"));
            return std::nullopt;
        }
        return std::exchange(assembly, std::string());
    }

    void send(std::string text)
    {
        std::lock_guard lock(m);
        if (closed || dropped)
            return;
        if (queue.size() >= max_queued_messages || queued_bytes + text.size() > max_queued_bytes) {
            dropped = true;
            queue.clear();
            queued_bytes = 0;
        } else {
            queued_bytes += text.size();
            queue.push_back(std::move(text));
        }
        cv.notify_one();
    }

    void write_loop()
    {
        pthread_setname_np(pthread_self(), "console send");
        std::unique_lock lock(m);
        for (;;) {
            cv.wait(lock, [&] { return closed || dropped || !queue.empty(); });
            if (closed)
                return;
            if (dropped) {
                lock.unlock();
                static const char going_away[] = "\x03\xe9slow client dropped";
                mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, going_away, sizeof going_away - 1);
                return;
            }
            std::string text = std::move(queue.front());
            queue.pop_front();
            queued_bytes -= text.size();
            lock.unlock();
            const bool sent = write_frame(conn, MG_WEBSOCKET_OPCODE_TEXT, text);
            lock.lock();
            if (!sent) {
                dropped = true;
                return;
            }
        }
    }
};

} // namespace

struct Server::Impl {
    Host &host;
    Api api;
    ServeOptions options;
    std::string page;
    mg_context *ctx = nullptr;
    std::atomic<int> port{0}; // known only once listening, read by the handlers
    std::vector<std::string> host_names; // lower case, IPv6 in brackets; set before the handlers
    // WebSocket clients let in, from the check to the close (before the hello).
    std::set<const mg_connection *> admitted;
    std::atomic<bool> stopping{false};

    std::mutex clients_mutex;
    std::map<const mg_connection *, std::shared_ptr<Client>> clients;

    std::mutex messages_mutex;
    std::deque<std::string> messages;
    std::uint64_t messages_lost = 0;

    std::mutex pump_mutex;
    std::condition_variable pump_cv;
    std::thread pump;

    ClientEvent client_event;
    std::atomic<int> next_client{1};

    Impl(Host &h, RunCommand run, ServeOptions o, ClientEvent events)
        : host(h), api(h, std::move(run), o.read_only), options(std::move(o)), client_event(std::move(events))
    {
        if (options.token.empty())
            options.token = random_token();
        page = compose_page();
        // Every page sees every client's lines, each with whom it ran for.
        api.on_command([this](const json &seen) {
            json m = seen;
            m["type"] = "command";
            std::string text = json_text(m);
            for (auto &c : all_clients())
                c->send(text);
        });
    }

    static std::string compose_page()
    {
        std::string html(asset("index.html"));
        auto put = [&](std::string_view marker, std::string_view body) {
            auto at = html.find(marker);
            if (at != std::string::npos)
                html.replace(at, marker.size(), body);
        };
        put("/*UPLOT_CSS*/", asset("uPlot.min.css"));
        put("/*CONSOLE_CSS*/", asset("console.css"));
        put("/*UPLOT_JS*/", asset("uPlot.iife.min.js"));
        put("/*CONSOLE_JS*/", asset("console.js"));
        return html;
    }

    // ---- HTTP ----

    bool authorised(mg_connection *conn) const
    {
        const mg_request_info *ri = mg_get_request_info(conn);
        if (const char *auth = mg_get_header(conn, "Authorization")) {
            std::string_view a(auth);
            if (a.starts_with("Bearer ") && same_token(a.substr(7), options.token))
                return true;
        }
        if (ri->query_string) {
            char buf[128];
            int n = mg_get_var(ri->query_string, std::strlen(ri->query_string), "token", buf, sizeof buf);
            if (n > 0 && same_token(std::string_view(buf, static_cast<std::size_t>(n)), options.token))
                return true;
        }
        return false;
    }

    static void reply(mg_connection *conn, int status, const std::string &type, std::string_view body)
    {
        if (mg_response_header_start(conn, status) < 0) {
            // A WebSocket upgrade refused: the library's response helpers
            // are off for it, so the answer is written out whole.
            mg_printf(conn,
                      "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
                      "Connection: close\r\n\r\n",
                      status, mg_get_response_code_text(conn, status), type.c_str(), body.size());
            mg_write(conn, body.data(), body.size());
            return;
        }
        mg_response_header_add(conn, "Content-Type", type.c_str(), -1);
        mg_response_header_add(conn, "Content-Length", std::to_string(body.size()).c_str(), -1);
        mg_response_header_add(conn, "Cache-Control", "no-store", -1);
        mg_response_header_add(conn, "X-Content-Type-Options", "nosniff", -1);
        // The token is in the page's address: never hand it on.
        mg_response_header_add(conn, "Referrer-Policy", "no-referrer", -1);
        mg_response_header_add(conn, "X-Frame-Options", "DENY", -1);
        if (type.starts_with("text/html"))
            mg_response_header_add(conn, "Content-Security-Policy",
                                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                   "connect-src 'self'; img-src data: blob:; frame-ancestors 'none'",
                                   -1);
        {
            // The library stamps the Date header with gmtime, whose buffer
            // all threads share: answers sent at once would race on it.
            static std::mutex date;
            std::lock_guard lock(date);
            mg_response_header_send(conn);
        }
        write_in_pieces(conn, body);
    }

    // A page of another site can reach the console through a name of its
    // own that it points here (DNS rebinding); the browser sends that name
    // as Host. Clients that are no browser may send none.
    bool served_name(std::string_view host) const
    {
        const std::string h = lower(std::string(host));
        std::string name = h, port_text;
        if (h.starts_with('[')) {
            auto close = h.find(']');
            if (close == std::string::npos)
                return false;
            name = h.substr(0, close + 1);
            port_text = h.substr(close + 1);
        } else if (auto colon = h.find(':'); colon != std::string::npos) {
            name = h.substr(0, colon);
            port_text = h.substr(colon);
        }
        // Without a port: some clients that are no browser leave it out.
        if (!port_text.empty() && port_text != ":" + std::to_string(port.load()))
            return false;
        return std::find(host_names.begin(), host_names.end(), name) != host_names.end();
    }

    static int on_auth(mg_connection *conn, void *self)
    {
        try {
            return check_access(conn, static_cast<Impl *>(self));
        } catch (...) {
            return 0; // refused: the connection closes
        }
    }

    static int check_access(mg_connection *conn, Impl *impl)
    {
        if (const char *host = mg_get_header(conn, "Host"); host && !impl->served_name(host)) {
            reply_json(conn, error_response(403, "this halsim console answers only to the names it is served on (" +
                                                     impl->host_names.front() + ":" + std::to_string(impl->port) +
                                                     ", localhost, this machine's name), not to " + escaped(host)));
            return 0;
        }
        if (impl->authorised(conn))
            return 1;
        reply_json(conn, error_response(401, "this halsim console needs its access token (the ?token= of the "
                                             "address it printed, or Authorization: Bearer TOKEN)"));
        return 0;
    }

    // Nothing may leave a callback of the library but its return value.
    static int on_request(mg_connection *conn, void *self)
    {
        try {
            return handle_request(conn, static_cast<Impl *>(self));
        } catch (const std::exception &e) {
            return reply_json(conn, error_response(500, std::string("the console could not answer: ") + e.what()));
        } catch (...) {
            return 500;
        }
    }

    static int handle_request(mg_connection *conn, Impl *impl)
    {
        const mg_request_info *ri = mg_get_request_info(conn);
        std::string_view method = ri->request_method ? ri->request_method : "";
        std::string_view path = ri->local_uri ? ri->local_uri : "";
        if (path == "/" || path == "/index.html") {
            if (method != "GET")
                return reply_json(conn, error_response(405, "the page takes GET"));
            reply(conn, 200, "text/html; charset=utf-8", impl->page);
            return 200;
        }
        if (path == "/uplot-license.txt") {
            reply(conn, 200, "text/plain; charset=utf-8", asset("uplot-LICENSE"));
            return 200;
        }
        if (!path.starts_with("/api/"))
            return reply_json(conn, error_response(404, "nothing here: " + std::string(path.substr(0, 200))));
        if (ri->content_length > static_cast<long long>(max_request_bytes))
            return reply_json(conn, error_response(413, "the request is larger than " +
                                                            std::to_string(max_request_bytes) + " bytes"));
        std::string body;
        char buf[8192];
        for (int n; (n = mg_read(conn, buf, sizeof buf)) > 0;) {
            body.append(buf, static_cast<std::size_t>(n));
            if (body.size() > max_request_bytes)
                return reply_json(conn, error_response(413, "the request is larger than " +
                                                                std::to_string(max_request_bytes) + " bytes"));
        }
        std::string_view query = ri->query_string ? ri->query_string : "";
        Response r;
        try {
            on_own_stack([&] { r = impl->api.handle(method, path, query, body); });
        } catch (const std::exception &e) {
            r = error_response(500, std::string("the console could not handle the request: ") + e.what());
        }
        return reply_json(conn, r);
    }

    static int reply_json(mg_connection *conn, const Response &r)
    {
        reply(conn, r.status, r.content_type, r.body);
        return r.status;
    }

    // ---- WebSocket ----

    static int on_ws_connect(const mg_connection *conn, void *self)
    {
        try {
            return admit(conn, static_cast<Impl *>(self));
        } catch (...) {
            return 1;
        }
    }

    static int admit(const mg_connection *conn, Impl *impl)
    {
        if (impl->stopping)
            return 1;
        // A page of another site may open a WebSocket here: the browser says
        // so in Origin. Clients that are no browser send none.
        const char *origin = mg_get_header(conn, "Origin");
        const char *host = mg_get_header(conn, "Host");
        auto *c = const_cast<mg_connection *>(conn); // the library hands the connection to answer on as const
        if (origin) {
            std::string o = origin, h = host ? host : "";
            bool same = !h.empty() && (o == "http://" + h || o == "http://" + h + ":" + std::to_string(impl->port.load()));
            if (!same) {
                reply(c, 403, "text/plain; charset=utf-8",
                      "403 Forbidden: a WebSocket of this console must come from its own page\n");
                return 1;
            }
        }
        // Counted here, where it is checked: many upgrades at once are each
        // let in or refused before any of them is ready.
        std::lock_guard lock(impl->clients_mutex);
        if (impl->admitted.size() >= max_clients) {
            reply(c, 503, "text/plain; charset=utf-8",
                  "503 Service Unavailable: " + std::to_string(max_clients) + " clients are connected already\n");
            return 1;
        }
        impl->admitted.insert(conn);
        return 0;
    }

    // Every connection's end, also one whose upgrade failed after it was let in.
    static void on_connection_close(const mg_connection *conn)
    {
        auto *impl = static_cast<Impl *>(mg_get_user_data(mg_get_context(conn)));
        if (!impl)
            return;
        std::lock_guard lock(impl->clients_mutex);
        impl->admitted.erase(conn);
    }

    static void on_ws_ready(mg_connection *conn, void *self)
    {
        auto *impl = static_cast<Impl *>(self);
        try {
            auto c = std::make_shared<Client>();
            c->conn = conn;
            c->id = impl->next_client++;
            c->writer = std::thread([c] { c->write_loop(); });
            {
                std::lock_guard lock(impl->clients_mutex);
                impl->clients[conn] = c;
            }
            if (impl->client_event)
                impl->client_event(c->id, true);
            c->send(json_text(json{{"type", "hello"},
                                   {"read_only", impl->options.read_only},
                                   {"client", c->id},
                                   {"name", "console " + std::to_string(c->id)}}));
        } catch (const std::exception &) {
            // No hello: its first message finds no client and closes it.
        }
    }

    static int on_ws_data(mg_connection *conn, int bits, char *data, std::size_t len, void *self)
    {
        auto *impl = static_cast<Impl *>(self);
        int opcode = bits & 0x0f;
        if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE)
            return 0;
        if (opcode == MG_WEBSOCKET_OPCODE_PING || opcode == MG_WEBSOCKET_OPCODE_PONG)
            return 1;
        std::shared_ptr<Client> c;
        {
            std::lock_guard lock(impl->clients_mutex);
            auto it = impl->clients.find(conn);
            if (it == impl->clients.end())
                return 0;
            c = it->second;
        }
        try {
            if (auto text = c->assemble(opcode, (bits & 0x80) != 0, std::string_view(data, len)))
                on_own_stack([&] { impl->handle_ws(*c, *text); });
        } catch (const std::exception &e) {
            c->send(error_message("", std::string("the console could not handle the message: ") + e.what()));
        }
        return 1;
    }

    static void on_ws_close(const mg_connection *conn, void *self)
    {
        try {
            close_client(conn, static_cast<Impl *>(self));
        } catch (...) {
            // What is left of the client goes with the last reference to it.
        }
    }

    static void close_client(const mg_connection *conn, Impl *impl)
    {
        std::shared_ptr<Client> c;
        {
            std::lock_guard lock(impl->clients_mutex);
            impl->admitted.erase(conn);
            auto it = impl->clients.find(conn);
            if (it == impl->clients.end())
                return;
            c = it->second;
            impl->clients.erase(it);
        }
        {
            std::lock_guard lock(c->m);
            c->closed = true;
        }
        c->cv.notify_one();
        if (c->writer.joinable())
            c->writer.join();
        if (impl->client_event)
            impl->client_event(c->id, false);
    }

    void handle_ws(Client &c, std::string_view text)
    {
        json j;
        try {
            j = parse_json(text, "the message");
        } catch (const Error &e) {
            c.send(error_message("", e.what()));
            return;
        }
        if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) {
            c.send(error_message("", "a message must be a JSON object with a \"type\""));
            return;
        }
        std::string type = j["type"].get<std::string>();
        try {
            if (type == "subscribe") {
                auto it = j.find("names");
                if (it == j.end() || !it->is_array() || it->size() > max_subscribed_names)
                    throw Error("\"names\" must be a list of at most " + std::to_string(max_subscribed_names) +
                                " names");
                std::vector<std::string> names;
                for (auto &n : *it) {
                    if (!n.is_string())
                        throw Error("a name must be a string, not " + json_excerpt(n));
                    host.type_of(n.get<std::string>()); // throws for an unknown name
                    names.push_back(n.get<std::string>());
                }
                auto watch = host.watch(names);
                std::lock_guard lock(c.sub_mutex);
                c.names = names;
                c.watch = std::move(watch);
                c.sent.assign(names.size(), std::string());
                c.send(json_text(json{{"type", "subscribed"}, {"names", names}}));
            } else if (type == "scope") {
                ScopeConfig config = parse_scope(j, [this](const std::string &name) { return host.type_of(name); });
                auto tap = open_tap(host, config.thread, config.channels);
                if (config.thread.empty())
                    config.thread = fastest_thread();
                std::lock_guard lock(c.sub_mutex);
                c.tap = std::move(tap);
                c.scope = std::make_unique<Scope>(config);
                c.send(json_text(json{{"type", "scope-armed"}, {"thread", config.thread}, {"channels", config.channels}}));
            } else if (type == "scope-stop") {
                std::lock_guard lock(c.sub_mutex);
                c.tap.reset();
                c.scope.reset();
                c.send(json_text(json{{"type", "scope-stopped"}}));
            } else {
                throw Error("unknown message type \"" + type + "\" (subscribe, scope, scope-stop)");
            }
        } catch (const std::exception &e) {
            c.send(error_message(type, e.what()));
        }
    }

    std::string fastest_thread() const
    {
        std::string name;
        long best = 0;
        for (auto &t : host.threads())
            if (name.empty() || t.period_ns < best)
                name = t.name, best = t.period_ns;
        return name;
    }

    // ---- The pump: values, scope windows and messages to the clients ----

    std::vector<std::shared_ptr<Client>> all_clients()
    {
        std::lock_guard lock(clients_mutex);
        std::vector<std::shared_ptr<Client>> v;
        for (auto &[conn, c] : clients)
            v.push_back(c);
        return v;
    }

    void pump_messages(const std::vector<std::shared_ptr<Client>> &cs)
    {
        std::deque<std::string> lines;
        std::uint64_t lost;
        {
            std::lock_guard lock(messages_mutex);
            lines.swap(messages);
            lost = std::exchange(messages_lost, 0);
        }
        for (auto &line : lines) {
            // The period goes in a field of its own: the text is what follows it.
            auto p = period_of(line);
            std::string_view text_of = line;
            if (p) {
                text_of.remove_prefix(line.find(':') + 1);
                if (text_of.starts_with(' '))
                    text_of.remove_prefix(1);
            }
            json m{{"type", "message"}, {"text", text_of}};
            m["period"] = p ? json(*p) : json(nullptr);
            std::string text = json_text(m);
            for (auto &c : cs)
                c->send(text);
        }
        if (lost) {
            std::string text = json_text(json{{"type", "message"},
                                              {"text", std::to_string(lost) + " messages lost by the console"},
                                              {"period", nullptr}});
            for (auto &c : cs)
                c->send(text);
        }
    }

    void pump_values(const std::vector<std::shared_ptr<Client>> &cs)
    {
        for (auto &c : cs) {
            std::lock_guard lock(c->sub_mutex);
            if (!c->watch)
                continue;
            std::string body;
            for (std::size_t i = 0; i < c->names.size(); ++i) {
                auto value = c->watch->read(i);
                std::string v = value ? json_text(to_json(*value)) : "null"; // null: gone since subscribed
                auto &last = c->sent[i];
                if (last == v)
                    continue;
                last = v;
                body += (body.empty() ? "" : ",") + json_text(json(c->names[i])) + ":" + v;
            }
            if (!body.empty())
                c->send("{\"type\":\"values\",\"values\":{" + body + "}}");
        }
    }

    void pump_scopes(const std::vector<std::shared_ptr<Client>> &cs)
    {
        for (auto &c : cs) {
            std::lock_guard lock(c->sub_mutex);
            if (!c->scope)
                continue;
            Scope &scope = *c->scope;
            std::vector<Window> windows;
            std::uint64_t lost = c->tap->drain([&](std::uint64_t period, std::int64_t t, const double *v) {
                if (auto w = scope.feed(period, t, v))
                    windows.push_back(std::move(*w));
            });
            scope.lost(lost);
            for (auto &w : windows) {
                auto now = Clock::now();
                bool free_running = !scope.config().trigger || scope.config().mode == ScopeConfig::Mode::Auto;
                if (free_running && !w.trigger && now - c->last_capture < capture_interval)
                    continue;
                c->last_capture = now;
                c->send(json_text(window_json(scope.config(), w)));
            }
            if (scope.done()) {
                c->tap.reset();
                c->scope.reset();
            }
        }
    }

    void pump_loop()
    {
        pthread_setname_np(pthread_self(), "console pump");
        auto next_values = Clock::now();
        std::unique_lock lock(pump_mutex);
        while (!stopping) {
            pump_cv.wait_for(lock, pump_interval, [&] { return stopping.load(); });
            if (stopping)
                break;
            lock.unlock();
            // Nothing may end this thread but the stop: an exception here would end halsim.
            try {
                auto cs = all_clients();
                pump_messages(cs);
                pump_scopes(cs);
                if (Clock::now() >= next_values) {
                    next_values = Clock::now() + values_interval;
                    pump_values(cs);
                }
            } catch (const std::exception &) {
                // The registry changed under a read; the next round reads again.
            }
            lock.lock();
        }
    }
};

Server::Server(Host &host, RunCommand run, ServeOptions options, ClientEvent clients)
    : impl_(std::make_unique<Impl>(host, std::move(run), std::move(options), std::move(clients)))
{
    auto &o = impl_->options;
    bool v6 = o.address.find(':') != std::string::npos;
    std::string listen = (v6 ? "[" + o.address + "]" : o.address) + ":" + std::to_string(o.port);
    const char *civet_options[] = {"listening_ports",
                                   listen.c_str(),
                                   "num_threads",
                                   worker_threads,
                                   "request_timeout_ms",
                                   "5000",
                                   "websocket_timeout_ms",
                                   "5000",
                                   "enable_websocket_ping_pong",
                                   "yes",
                                   "enable_keep_alive",
                                   "yes",
                                   nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = [](const mg_connection *, const char *) { return 1; }; // errors reach us as results
    callbacks.connection_close = Impl::on_connection_close;
    const halhost::SignalsBlocked blocked; // the library's threads and ours
    impl_->ctx = mg_start(&callbacks, impl_.get(), civet_options);
    if (!impl_->ctx)
        throw Error("cannot serve the console on " + listen + " (address in use, or not this machine's?)");
    mg_server_port ports[4];
    int n = mg_get_server_ports(impl_->ctx, 4, ports);
    impl_->port = n > 0 ? ports[0].port : o.port;
    impl_->host_names = served_names(o.address);
    mg_set_auth_handler(impl_->ctx, "/", Impl::on_auth, impl_.get());
    mg_set_request_handler(impl_->ctx, "/", Impl::on_request, impl_.get());
    mg_set_websocket_handler(impl_->ctx, "/api/ws", Impl::on_ws_connect, Impl::on_ws_ready, Impl::on_ws_data,
                             Impl::on_ws_close, impl_.get());
    impl_->pump = std::thread([impl = impl_.get()] { impl->pump_loop(); });
}

Server::~Server()
{
    impl_->stopping = true;
    impl_->pump_cv.notify_all();
    if (impl_->pump.joinable())
        impl_->pump.join();
    // The library's listener notices the stop only when its poll of the
    // listening socket ends (seconds): a connection of our own ends it now.
    std::string address = impl_->options.address;
    if (address == "0.0.0.0")
        address = "127.0.0.1";
    else if (address == "::")
        address = "::1";
    int port = impl_->port;
    std::thread waker([address, port] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        char err[128];
        if (mg_connection *c = mg_connect_client(address.c_str(), port, 0, err, sizeof err))
            mg_close_connection(c);
    });
    mg_stop(impl_->ctx);
    waker.join();
}

int Server::port() const
{
    return impl_->port;
}

const std::string &Server::token() const
{
    return impl_->options.token;
}

std::string Server::url() const
{
    auto &a = impl_->options.address;
    std::string host = a == "0.0.0.0" ? "127.0.0.1" : a == "::" ? "[::1]" : a.find(':') != std::string::npos ? "[" + a + "]" : a;
    return "http://" + host + ":" + std::to_string(impl_->port) + "/?token=" + impl_->options.token;
}

void Server::post_message(std::string_view line)
{
    while (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    std::lock_guard lock(impl_->messages_mutex);
    if (impl_->messages.size() >= max_pending_messages) {
        ++impl_->messages_lost;
        return;
    }
    impl_->messages.emplace_back(line);
}

} // namespace halsim::console
