/*
 * A signal is kept as one atomic number plus a byte in a non-blocking pipe. note, called by the
 * handler or directly, sets both; pending reads the number, and fd gives pollers the read end.
 * clear empties both, after which the next signal counts as the first again.
 */
#include "interpreter/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace halsim::interrupt {

namespace {

std::atomic<int> noted{0};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");
int pipe_fds[2] = {-1, -1};

void handle(int signo)
{
    note(signo);
}

} // namespace

void note(int signo) noexcept
{
    int none = 0;
    noted.compare_exchange_strong(none, signo); // the first reason wins
    if (pipe_fds[1] >= 0) {
        // A handler can land between a failed call and its caller's look at errno, so write must
        // not leave its own value there.
        int saved = errno;
        char byte = 1;
        [[maybe_unused]] auto n = ::write(pipe_fds[1], &byte, 1); // full pipe: already awake
        errno = saved;
    }
}

void install()
{
    // A repeated install keeps the pipe, so a descriptor taken from fd stays good.
    if (pipe_fds[0] < 0 && ::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        pipe_fds[0] = pipe_fds[1] = -1; // signals still noted, only not woken on
    struct sigaction sa {};
    sa.sa_handler = handle;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaction(s, &sa, nullptr);
}

int pending() noexcept
{
    return noted.load();
}

void clear() noexcept
{
    if (pipe_fds[0] >= 0) {
        char buf[64];
        while (::read(pipe_fds[0], buf, sizeof buf) > 0) {
        }
    }
    noted.store(0);
}

int fd() noexcept
{
    return pipe_fds[0];
}

std::string name(int signo)
{
    switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    default: return "signal " + std::to_string(signo);
    }
}

} // namespace halsim::interrupt
