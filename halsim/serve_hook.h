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
    int port = 0; // 1 to 65535
    bool read_only = false;
};

// Starts serving for the shell and returns what keeps it serving: halsim
// drops it (which must stop the server) before the shell finishes. Throws
// with a message for a person when it cannot serve.
using ServeStarter = std::function<std::shared_ptr<void>(Shell &, const ServeOptions &)>;

// Call before main runs its scripts (a static initialiser will do).
void set_serve_starter(ServeStarter starter);
const ServeStarter &serve_starter();

// "[ADDR:]PORT"; throws std::invalid_argument naming the text when it is none.
ServeOptions parse_serve_address(const std::string &text);

} // namespace halsim

#endif
