// Routing of the console's HTTP API and the JSON shapes it answers with.
#include "api.h"

#include <algorithm>
#include <cmath>

#include <civetweb.h>

#include "interpreter/shell.h"
#include "interpreter/words.h"

namespace halsim::console {

using halhost::Host;
using halhost::Type;
using halhost::Value;

// The switch names three types and has no default, so any other type drops out of it and becomes
// JSON null.
json to_json(const Value &value)
{
    switch (value.type) {
    case Type::Bit: return value.b;
    case Type::S32: return value.s;
    case Type::Float:
        // The JSON library writes a non-finite double as null, which would lose the difference
        // between nan, inf and -inf, so only finite values go out as numbers.
        if (std::isfinite(value.f))
            return value.f;
        return halhost::format(value);
    }
    return nullptr;
}

// Turns each scalar JSON kind into text. Booleans are no numbers to the JSON library, so true
// becomes TRUE and never 1; null, arrays and objects match no test and reach the throw.
std::string value_text(const json &value)
{
    if (value.is_boolean())
        return value.get<bool>() ? "TRUE" : "FALSE";
    // Signed and unsigned integers both land here and keep their exact digits, so 42 becomes "42"
    // without a detour through double.
    if (value.is_number_integer())
        return value.dump();
    if (value.is_number_float())
        return halhost::format(Value::real(value.get<double>()));
    if (value.is_string())
        return value.get<std::string>();
    throw halhost::Error("value must be a string, a number or true/false, not " + json_excerpt(value));
}

// The message may quote bytes from a request or a module, so it goes through json_text, which
// replaces invalid UTF-8 where a plain dump would throw.
Response error_response(int status, const std::string &message)
{
    return {status, "application/json", json_text(json{{"error", message}})};
}

namespace {

const char *dir_name(hal_pin_dir_t dir)
{
    switch (dir) {
    case HAL_IN: return "in";
    case HAL_OUT: return "out";
    case HAL_IO: return "io";
    default: return "?";
    }
}

const char *dir_name(hal_param_dir_t dir)
{
    // Anything that is not HAL_RO reads as rw; unlike the pin version there is no "?" for an
    // unknown value.
    return dir == HAL_RO ? "ro" : "rw";
}

json thread_json(const halhost::ThreadInfo &t)
{
    const auto &s = t.stats;
    return {{"name", t.name},
            {"period_ns", t.period_ns},
            {"fp", t.fp},
            {"functs", t.functs},
            {"periods", s.periods},
            {"exec_ns", {{"min", s.exec_min_ns}, {"mean", s.exec_mean_ns}, {"max", s.exec_max_ns}}},
            {"wakeups", s.wakeups},
            {"latency_ns", {{"mean", s.latency_mean_ns}, {"p99", s.latency_p99_ns}, {"max", s.latency_max_ns}}},
            {"overruns", s.overruns}};
}

// Control characters would let one request become two lines, or a line
// that reads differently from what was sent.
void check_text(const std::string &what, const std::string &text)
{
    // The length comes first, so escaped below never has to copy more than max_line_bytes into an
    // error text.
    if (text.size() > max_line_bytes)
        throw halhost::Error(what + " is longer than " + std::to_string(max_line_bytes) + " bytes");
    // The loop variable is unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fall
    // under 0x20; they pass.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            throw halhost::Error(what + " " + escaped(text) + " holds a control character (a command is one line)");
}

// The reference points into body, so body must outlive its use. A member that is present but null
// counts as found.
const json &member(const json &body, const char *key)
{
    auto it = body.find(key);
    if (it == body.end())
        throw halhost::Error(std::string("the request has no \"") + key + "\"");
    return *it;
}

std::string string_member(const json &body, const char *key)
{
    const json &v = member(body, key);
    if (!v.is_string())
        throw halhost::Error(std::string("\"") + key + "\" must be a string, not " + json_excerpt(v));
    return v.get<std::string>();
}

json result_json(const CommandResult &r)
{
    json j{{"ok", r.ok}, {"output", r.output}, {"errors", r.errors}};
    // Api::set leaves the client empty, and then the key is left out altogether.
    if (!r.client.empty())
        j["client"] = r.client;
    if (!r.ok) {
        // Only the first line of the errors becomes the summary: "a\nb\n" gives "a". Without a
        // newline, find returns npos and substr takes the whole text.
        std::string first = r.errors.substr(0, r.errors.find('\n'));
        j["error"] = first.empty() ? "the command failed" : first;
    }
    return j;
}

// The status is read back from the "ok" that result_json stored. The caller picks the code for a
// failure: /api/set passes 400, while /api/command passes 200 and leaves the failure to the body.
Response command_response(const json &j, int failed_status)
{
    return {j["ok"] == true ? 200 : failed_status, "application/json", json_text(j)};
}

int client_member(const json &body)
{
    auto it = body.find("client");
    if (it == body.end())
        return 0;
    // The kind is tested before the comparisons, so they only ever see an integer; 3.0 is refused
    // as a float. The upper bound keeps the later get<int> within a 32-bit int.
    if (!it->is_number_integer() || *it < 0 || *it > 1000000000)
        throw halhost::Error("\"client\" must be the number the console's hello gave, not " + json_excerpt(*it));
    return it->get<int>();
}

// One parameter of a query string, decoded by the HTTP library.
std::string query_value(std::string_view query, const char *key)
{
    std::string q(query);
    // One byte more than the limit, for the terminating NUL, so a decoded value of exactly
    // max_line_bytes still fits.
    std::vector<char> buf(max_line_bytes + 1);
    int n = mg_get_var(q.c_str(), q.size(), key, buf.data(), buf.size());
    if (n == -2)
        throw halhost::Error(std::string("\"") + key + "\" is longer than " + std::to_string(max_line_bytes) + " bytes");
    if (n < 0)
        throw halhost::Error(std::string("the query has no \"") + key + "\"");
    // Built from the returned length and not up to the first NUL, so a decoded %00 stays in the
    // text and check_text can refuse it.
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

} // namespace

// The host is held by reference and must outlive the Api.
Api::Api(Host &host, RunCommand run, bool read_only) : host_(host), run_(std::move(run)), read_only_(read_only) {}

json Api::overview() const
{
    json comps = json::array();
    for (auto &c : host_.comps())
        comps.push_back({{"name", c.name}, {"id", c.id}, {"module", c.module}, {"ready", c.ready}});
    json threads = json::array();
    for (auto &t : host_.threads())
        threads.push_back(thread_json(t));
    json functs = json::array();
    for (auto &f : host_.functs())
        functs.push_back({{"name", f.name}, {"owner", f.owner}, {"fp", f.uses_fp}, {"thread", f.thread}});
    return {{"running", host_.running()},
            {"read_only", read_only_},
            {"modules", host_.modules()},
            {"comps", comps},
            {"functs", functs},
            {"threads", threads}};
}

json Api::registry() const
{
    json j = overview();
    json pins = json::array();
    for (auto &p : host_.pins())
        pins.push_back({{"name", p.name},
                        {"owner", p.owner},
                        {"type", halhost::type_name(p.type)},
                        {"dir", dir_name(p.dir)},
                        {"value", to_json(p.value)},
                        {"signal", p.signal}});
    json params = json::array();
    for (auto &p : host_.params())
        params.push_back({{"name", p.name},
                          {"owner", p.owner},
                          {"type", halhost::type_name(p.type)},
                          {"dir", dir_name(p.dir)},
                          {"value", to_json(p.value)}});
    json signals = json::array();
    for (auto &s : host_.signals())
        signals.push_back({{"name", s.name},
                           {"type", halhost::type_name(s.type)},
                           {"value", to_json(s.value)},
                           {"writer", s.writer},
                           {"pins", s.pins}});
    // The arrays are moved because copying a json value copies everything beneath it, and a
    // machine can have many pins.
    j["pins"] = std::move(pins);
    j["params"] = std::move(params);
    j["signals"] = std::move(signals);
    return j;
}

// Goes to the host without run_, so no client interpreter takes part. A bad name or value throws,
// while a write the host refuses comes back as a result with ok false. The read-only test is in
// handle, not here.
CommandResult Api::set(const std::string &name, const json &value)
{
    check_text("the name", name);
    std::string text = value_text(value);
    check_text("the value", text);
    // binary_search relies on list returning the names in ascending order. A name that is no
    // signal, even an unknown one, goes to setp, whose error is then reported.
    auto signals = host_.list(halhost::Kind::Signal);
    const std::string command = std::binary_search(signals.begin(), signals.end(), name) ? "sets" : "setp";
    try {
        set_value(host_, command, name, text);
    } catch (const std::exception &e) {
        return {false, "", command_error(host_, command, e) + "\n", ""};
    }
    return {true, "", "", ""};
}

CommandResult Api::command(const std::string &line, int client)
{
    check_text("the command", line);
    return run_(client, line);
}

// Checks run from cheap to costly: body size, method, read-only mode, then parsing. Errors thrown
// by the helpers are caught at the end and become a 400, so the helpers need no status of their
// own.
Response Api::handle(std::string_view method, std::string_view path, std::string_view query, std::string_view body)
{
    try {
        if (body.size() > max_request_bytes)
            return error_response(413, "the request is larger than " + std::to_string(max_request_bytes) + " bytes");
        bool get = method == "GET", post = method == "POST";
        if (path == "/api/registry" || path == "/api/overview") {
            if (!get)
                return error_response(405, std::string(path) + " takes GET");
            return {200, "application/json", json_text(path == "/api/registry" ? registry() : overview())};
        }
        if (path == "/api/get") {
            if (!get)
                return error_response(405, "/api/get takes GET");
            std::string name = query_value(query, "name");
            check_text("the name", name);
            Value v;
            // This inner try separates an unknown name, answered with 404, from a malformed query,
            // which the outer handler answers with 400.
            try {
                v = host_.get(name);
            } catch (const halhost::Error &e) {
                return error_response(404, e.what());
            }
            return {200, "application/json",
                    json_text(json{{"name", name}, {"type", halhost::type_name(v.type)}, {"value", to_json(v)}})};
        }
        if (path == "/api/set" || path == "/api/command") {
            if (!post)
                return error_response(405, std::string(path) + " takes POST");
            // Tested before the body is parsed, so a read-only console answers 403 whatever the
            // body holds.
            if (read_only_)
                return error_response(403, "the console is read-only: writes and commands are refused");
            json j = parse_json(body, "the request body");
            if (!j.is_object())
                return error_response(400, "the request body must be a JSON object");
            if (path == "/api/set")
                return command_response(result_json(set(string_member(j, "name"), member(j, "value"))), 400);
            std::string line = string_member(j, "line");
            // A line that check_text refuses throws here, so the observer below hears only of
            // lines that were handed to run_. Writes through /api/set are not reported to it
            // either.
            json answer = result_json(command(line, client_member(j)));
            if (seen_) {
                // A copy, because the line is added for the observer only; the caller's answer
                // goes out without it.
                json seen = answer;
                seen["line"] = line;
                seen_(seen);
            }
            return command_response(answer, 200);
        }
        // Cut to 200 bytes to bound the answer. A cut inside a UTF-8 character does no harm, as
        // json_text replaces the broken bytes.
        return error_response(404, "no such API path: " + std::string(path.substr(0, 200)));
    } catch (const halhost::Error &e) {
        return error_response(400, e.what());
    } catch (const json::exception &e) {
        return error_response(400, std::string("bad request: ") + e.what());
    }
}

} // namespace halsim::console
