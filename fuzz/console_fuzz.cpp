// libFuzzer target: the console's request side, through the HTTP library's
// parser and handlers into our routing and JSON. An input whose first byte
// is even goes to the server as raw bytes on a fresh connection; an odd
// one is sent, after a proper WebSocket handshake, as one text message.
// Command lines reach a stand-in interpreter: shell_fuzz covers the real one.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <civetweb.h>

#include "halhost/host.h"
#include "server.h"

namespace {

std::unique_ptr<halsim::console::Server> server;
const char token[] = "fuzztoken";

void drain(int fd)
{
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 2000) > 0 && read(fd, buf, sizeof buf) > 0) {
    }
}

void raw(const std::uint8_t *data, std::size_t size)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(server->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        for (std::size_t done = 0; done < size;) {
            ssize_t n = write(fd, data + done, size - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        drain(fd);
    }
    close(fd);
}

int answered(mg_connection *, int, char *, std::size_t, void *)
{
    return 1;
}

void message(const std::uint8_t *data, std::size_t size)
{
    char err[256];
    std::string path = std::string("/api/ws?token=") + token;
    mg_connection *c = mg_connect_websocket_client("127.0.0.1", server->port(), 0, err, sizeof err, path.c_str(),
                                                   nullptr, answered, nullptr, nullptr);
    if (!c)
        return;
    mg_websocket_client_write(c, MG_WEBSOCKET_OPCODE_TEXT, reinterpret_cast<const char *>(data), size);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    mg_close_connection(c);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    auto &host = halhost::Host::get();
    host.reset();
    host.set_module_path({HALSIM_MODULE_DIR});
    // Names of each type and direction for the requests to find.
    for (const char *m : {"halt_keeper", "swingatc"})
        host.load(m);
    host.net("estop-reset", {"halt-keeper.0.reset"});
    host.newthread("servo", 1000000, true);
    host.addf("halt-keeper.0", "servo");
    halsim::console::ServeOptions o;
    o.port = 0;
    o.token = token;
    server = std::make_unique<halsim::console::Server>(
        host, [](int, const std::string &line) { return halsim::console::CommandResult{true, line + "\n", "", "console"}; }, o);
    mg_init_library(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 1)
        message(data + 1, size - 1);
    else
        raw(data + 1, size - 1);
    return 0;
}
