// A real halsim serving its console on a free loopback port, and HTTP and
// WebSocket clients for it (civetweb's client side), for the API tests and
// the console benchmark.
#ifndef TESTS_CONSOLE_CLIENT_H
#define TESTS_CONSOLE_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <civetweb.h>
#include <nlohmann/json.hpp>

namespace console_test {

using json = nlohmann::json;

// A port that was free a moment ago.
inline int free_port()
{
    // The zeroed address asks for port 0, so bind makes the kernel choose a free port and
    // getsockname reads the choice back. Closing gives the port up again, so a caller should bind
    // it soon.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// halsim -e "serve 127.0.0.1:0" [ARGS...] - (or --serve PORT when ARGS
// hold one), its commands fed on standard input.
class Halsim {
public:
    // Returns once halsim has printed its console address, so port and token are ready for use
    // straight after construction.
    explicit Halsim(std::vector<std::string> args = {})
    {
        mg_init_library(0);
        int in[2], out[2];
        if (pipe(in) || pipe(out))
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // Were the child to keep its copy of this write end, closing stdin_ in the parent
            // would not give halsim an end of input, and the destructor would wait in vain.
            close(in[1]);
            close(out[0]);
            // Served once the -e commands have built the machine.
            std::vector<std::string> all = {HALSIM_EXE};
            all.insert(all.end(), args.begin(), args.end());
            // The serve command goes after the caller's arguments, so the -e commands that build
            // the machine come before it.
            if (std::find(args.begin(), args.end(), "--serve") == args.end())
                all.insert(all.end(), {"-e", "serve 127.0.0.1:0"});
            all.push_back("-");
            // argv points into the strings of all, so all must not change from here on. execv
            // needs the null at the end.
            std::vector<char *> argv;
            for (auto &a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied
            // from the parent, which must run and be flushed there.
            _exit(127);
        }
        // With the parent's copy of out[1] closed, fgets sees an end of file if halsim dies early,
        // and the constructor throws instead of hanging.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = fdopen(out[0], "r");
        // The first line says where: "console at http://127.0.0.1:PORT/?token=T".
        char line[512];
        while (fgets(line, sizeof line, stdout_)) {
            std::string l = line;
            auto at = l.find("http://127.0.0.1:");
            if (at == std::string::npos)
                continue;
            auto rest = l.substr(at + 17);
            port = std::stoi(rest);
            auto t = rest.find("token=");
            // For "8080/?token=ab" and a newline, t is 6 and the newline is at 14, so 14 - 6 - 6 =
            // 2 characters are taken: "ab".
            token = rest.substr(t + 6, rest.find_first_of(" \n", t) - t - 6);
            return;
        }
        throw std::runtime_error("halsim printed no console address");
    }
    ~Halsim()
    {
        // End of input asks halsim to finish. It gets about 5 s (500 polls of 10 ms) before it is
        // killed.
        close(stdin_);
        int status = 0;
        for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            usleep(10000);
        // If the loop has already reaped the child, this call returns -1, not 0, so a process that
        // ended by itself is not signalled.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        // Closed last, so that halsim can still write to its output while it shuts down.
        fclose(stdout_);
    }
    Halsim(const Halsim &) = delete;
    Halsim &operator=(const Halsim &) = delete;

    // A command line on halsim's standard input, as typed at its prompt.
    void line(const std::string &text)
    {
        std::string l = text + "\n";
        // A short write counts as a failure too, since halsim would have got part of a command.
        if (write(stdin_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            throw std::runtime_error("halsim's input is closed");
    }

    int port = 0;
    std::string token;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE *stdout_ = nullptr;
};

struct Reply {
    int status = 0;
    std::string body;
    // With exceptions off, a body that is not JSON becomes a discarded value. Calling value() on
    // that throws, because it is no object.
    json j() const { return json::parse(body, nullptr, false); }
};

// One HTTP request; headers are extra lines such as "Authorization: Bearer T"
// (a Host among them replaces the loopback one).
inline Reply http(int port, const std::string &method, const std::string &target, const std::string &body = "",
                  const std::string &headers = "")
{
    char err[256] = "";
    mg_connection *c = mg_connect_client("127.0.0.1", port, 0, err, sizeof err);
    if (!c)
        throw std::runtime_error(std::string("cannot connect: ") + err);
    // A caller's own Connection line, as in an upgrade request, takes the place of this one. The
    // search is for this exact spelling.
    const char *close = headers.find("Connection:") == std::string::npos ? "Connection: close\r\n" : "";
    std::string host = headers.find("Host:") == std::string::npos ? "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" : "";
    // The last line break here ends the header block, so each line in headers must bring its own
    // "\r\n".
    mg_printf(c, "%s %s HTTP/1.1\r\n%sContent-Length: %zu\r\n%s%s\r\n", method.c_str(), target.c_str(), host.c_str(),
              body.size(), close, headers.c_str());
    mg_write(c, body.data(), body.size());
    Reply r;
    if (mg_get_response(c, err, sizeof err, 10000) < 0) {
        mg_close_connection(c);
        throw std::runtime_error(std::string("no response: ") + err);
    }
    // The response info belongs to the connection, so the status is copied before the close.
    r.status = mg_get_response_info(c)->status_code;
    char buf[8192];
    for (int n; (n = mg_read(c, buf, sizeof buf)) > 0;)
        r.body.append(buf, static_cast<std::size_t>(n));
    mg_close_connection(c);
    return r;
}

// A WebSocket client that keeps every message it gets.
class Socket {
public:
    // A refused connection does not throw: open() is then false and error holds the library's
    // text. The callbacks run on the library's reader thread, possibly before this constructor
    // returns, but the members they use are initialised by then.
    Socket(int port, const std::string &token, const char *origin = nullptr)
    {
        char err[256] = "";
        std::string path = "/api/ws?token=" + token;
        conn_ = mg_connect_websocket_client("127.0.0.1", port, 0, err, sizeof err, path.c_str(), origin, on_data,
                                            on_close, this);
        if (!conn_)
            error = err;
    }
    ~Socket()
    {
        // The close waits for the reader thread, so a stalled socket must be released with
        // stall(false) first. The members outlive the callbacks for the same reason.
        if (conn_)
            mg_close_connection(conn_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // Tells whether the handshake succeeded. It stays true after the server hangs up; closed()
    // reports that.
    bool open() const { return conn_ != nullptr; }
    void send(const json &message) { send_text(message.dump()); }
    void send_text(const std::string &text)
    {
        mg_websocket_client_write(conn_, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
    }
    // The first message not yet taken for which pred holds, waiting up to timeout.
    std::optional<json> wait_for(const std::function<bool(const json &)> &pred,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock lock(m_);
        // One deadline for the whole call: messages that do not match do not extend the wait.
        auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto it = messages_.begin(); it != messages_.end(); ++it)
                if (pred(*it)) {
                    // pred runs with m_ held, so it must not call received() or stall(). Messages
                    // before the match are dropped with it: from hello, message, error, waiting
                    // for "message" leaves just error.
                    json j = *it;
                    messages_.erase(messages_.begin(), it + 1);
                    return j;
                }
            if (cv_.wait_until(lock, until) == std::cv_status::timeout)
                return std::nullopt;
        }
    }
    std::optional<json> wait_type(const std::string &type, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return wait_for([&](const json &j) { return j.value("type", "") == type; }, timeout);
    }
    // Makes the client stop reading: its data callback blocks until released.
    void stall(bool on)
    {
        std::lock_guard lock(m_);
        // Changed under the lock, so a reader about to wait in on_data cannot miss the wake-up.
        stalled_ = on;
        cv_.notify_all();
    }
    bool closed() const { return closed_; }
    std::size_t received(const std::string &type)
    {
        // Counts what is still queued; messages that wait_for has taken or dropped are no longer
        // included.
        std::lock_guard lock(m_);
        return static_cast<std::size_t>(std::count_if(messages_.begin(), messages_.end(),
                                                       [&](const json &j) { return j.value("type", "") == type; }));
    }
    std::string error;

private:
    static int on_data(mg_connection *, int bits, char *data, std::size_t len, void *self)
    {
        auto *s = static_cast<Socket *>(self);
        // The low four bits hold the opcode. Returning 1 keeps the connection open.
        if ((bits & 0x0f) != MG_WEBSOCKET_OPCODE_TEXT)
            return 1;
        std::unique_lock lock(s->m_);
        // The wait gives up m_ while stalled, so the test can still take earlier messages.
        s->cv_.wait(lock, [s] { return !s->stalled_; });
        json j = json::parse(data, data + len, nullptr, false);
        s->messages_.push_back(j);
        s->cv_.notify_all();
        return 1;
    }
    static void on_close(const mg_connection *, void *self) { static_cast<Socket *>(self)->closed_ = true; }

    mg_connection *conn_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<json> messages_;
    bool stalled_ = false;
    // Atomic because the library's thread sets it and closed() reads it without the lock.
    std::atomic<bool> closed_{false};
};

} // namespace console_test

#endif
