// Where the live console plugs into halsim's command line: `--serve
// [ADDR:]PORT [--read-only]` is parsed by halsim and handed to the starter
// that the console registers. Without one, --serve fails with a clear error.
#ifndef HALSIM_SERVE_HOOK_H
#define HALSIM_SERVE_HOOK_H

#include <functional>
#include <memory>
#include <string>

namespace halsim {

class Shell;

struct ServeOptions {
    std::string address = "127.0.0.1";
    int port = 0; // 0: any free port
    bool read_only = false;
};

// Starts serving for the shell and returns what keeps it serving: halsim
// drops it (which must stop the server) before the shell finishes. Throws
// with a message for a person when it cannot serve.
using ServeStarter = std::function<std::shared_ptr<void>(Shell &, const ServeOptions &)>;

// Call before main runs its scripts (a static initialiser will do).
void set_serve_starter(ServeStarter starter);
const ServeStarter &serve_starter();

// "[ADDR:]PORT" as --serve and the serve command take it; throws
// std::invalid_argument naming the part that is wrong.
ServeOptions parse_serve_address(const std::string &text);
// Whether only this machine can reach the address.
bool is_loopback(const std::string &address);

} // namespace halsim

#endif
