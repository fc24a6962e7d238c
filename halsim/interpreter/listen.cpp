/*
 * Splits the text of a listening address into a numeric address and a port, throwing on bad text,
 * and tells whether an address is loopback.
 */
#include "interpreter/listen.h"

#include <arpa/inet.h>

#include <charconv>
#include <stdexcept>

#include "halhost/value.h"

namespace halsim {

using halhost::quoted;

ListenAddress parse_serve_address(const std::string &text)
{
    ListenAddress o;
    std::string port = text;
    // The last colon splits, so ::1:8080 works without brackets, while :8080 has an empty address
    // and is refused below.
    if (auto colon = text.rfind(':'); colon != std::string::npos) {
        std::string address = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (address.size() > 2 && address.front() == '[' && address.back() == ']')
            address = address.substr(1, address.size() - 2); // [::1]:8080
        // The listener takes addresses only; localhost is the one name everyone types.
        if (address == "localhost")
            address = "127.0.0.1";
        in_addr a4;
        in6_addr a6;
        if (inet_pton(AF_INET, address.c_str(), &a4) != 1 && inet_pton(AF_INET6, address.c_str(), &a6) != 1)
            throw std::invalid_argument(quoted(address) + " is not an IPv4 or IPv6 address, nor localhost");
        o.address = address;
    }
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // from_chars stops at the first character that is no digit, so 80x leaves end short; -1 parses
    // and is caught by the range.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535)
        throw std::invalid_argument(quoted(port) + " is not a port number from 0 to 65535");
    o.port = n;
    return o;
}

bool is_loopback(const std::string &address)
{
    in_addr a4;
    if (inet_pton(AF_INET, address.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    return address == "::1";
}

} // namespace halsim
