/*
 * Keeps the process's one serve starter, an empty function until set_serve_starter fills it, and
 * turns "[ADDR:]PORT" text into the options a starter takes.
 */
#include "serve_hook.h"

#include <charconv>
#include <stdexcept>

namespace halsim {

namespace {

ServeStarter &starter()
{
    static ServeStarter s; // made on first use, whatever the order of static initialisers
    return s;
}

} // namespace

void set_serve_starter(ServeStarter s)
{
    starter() = std::move(s);
}

const ServeStarter &serve_starter()
{
    return starter();
}

ServeOptions parse_serve_address(const std::string &text)
{
    ServeOptions o;
    std::string port = text;
    // The last colon splits, so "[::1]:8080" gives "[::1]" and "8080". Without a colon the whole
    // text is the port and the address keeps its default.
    if (auto colon = text.rfind(':'); colon != std::string::npos) {
        o.address = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (o.address.size() > 2 && o.address.front() == '[' && o.address.back() == ']')
            o.address = o.address.substr(1, o.address.size() - 2); // [::1]:8080
        if (o.address.empty())
            throw std::invalid_argument("--serve '" + text + "' has an empty address before the ':'");
    }
    int n = 0;
    // from_chars skips no spaces and stops at the first non-digit, so "80x" leaves end short and
    // is refused.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535)
        throw std::invalid_argument("--serve '" + text + "': the port must be a number from 1 to 65535");
    o.port = n;
    return o;
}

} // namespace halsim
