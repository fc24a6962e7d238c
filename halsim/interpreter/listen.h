// Where a server of halsim listens: "[ADDR:]PORT" as --serve and the serve
// commands take it, for the console and the field buses alike.
#ifndef HALSIM_LISTEN_H
#define HALSIM_LISTEN_H

#include <string>

namespace halsim {

struct ListenAddress {
    std::string address = "127.0.0.1";
    int port = 0; // 0: any free port
};

// Throws std::invalid_argument naming the part that is wrong.
ListenAddress parse_serve_address(const std::string &text);
// Whether only this machine can reach the address.
bool is_loopback(const std::string &address);

} // namespace halsim

#endif
