// The console's public API without the transport: JSON requests in, JSON
// answers out. The HTTP server hands each authorised request here; the
// tests and the fuzz target drive it the same way.
#ifndef HALSIM_CONSOLE_API_H
#define HALSIM_CONSOLE_API_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "halhost/host.h"
#include "json_text.h"

namespace halsim::console {

using json = nlohmann::json;

// Requests and WebSocket messages larger than this are refused unread.
inline constexpr std::size_t max_request_bytes = 64 * 1024;
// A command line from the page, and a name in a request.
inline constexpr std::size_t max_line_bytes = 4096;
inline constexpr std::size_t max_subscribed_names = 2000;
inline constexpr int default_port = 8321;

// What one command line printed, run in its client's interpreter.
struct CommandResult {
    bool ok = false;
    std::string output;
    std::string errors;
    std::string client; // who it ran for: "console 3"
};
// Runs one line in the interpreter of the client (a page's number from its
// hello, 0 for a caller that names none), at once or refused: never queued
// behind another line.
using RunCommand = std::function<CommandResult(int client, const std::string &line)>;

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

// A value as the API carries it: bit as true/false, s32 as an integer,
// float as a number, or "nan", "inf", "-inf" (JSON has no such numbers).
json to_json(const halhost::Value &value);
// The text setp/sets read for a JSON value; throws halhost::Error naming
// what was wrong when the JSON is no value at all.
std::string value_text(const json &value);

class Api {
public:
    Api(halhost::Host &host, RunCommand run, bool read_only);
    // Sees every command that ran, with its result, as the answer has it.
    void on_command(std::function<void(const json &)> seen) { seen_ = std::move(seen); }

    // method is GET or POST; path without the query; query as sent.
    Response handle(std::string_view method, std::string_view path, std::string_view query, std::string_view body);

    json registry() const;
    json overview() const;
    // setp or sets NAME VALUE straight to the host, with the shell's
    // parsing and its error texts.
    CommandResult set(const std::string &name, const json &value);
    CommandResult command(const std::string &line, int client = 0);
    bool read_only() const { return read_only_; }
    halhost::Host &host() const { return host_; }

private:
    halhost::Host &host_;
    RunCommand run_;
    bool read_only_;
    std::function<void(const json &)> seen_;
};

Response error_response(int status, const std::string &message);

} // namespace halsim::console

#endif
