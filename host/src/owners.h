// Owners of the operating system's handles that the loader holds: each is
// released once, by whoever holds it last, on every path.
#ifndef HOST_OWNERS_H
#define HOST_OWNERS_H

#include <dlfcn.h>
#include <unistd.h>

#include <utility>

namespace halhost {

// These move-only wrappers close a file descriptor or a dlopen handle when destroyed. A move
// leaves the source at its empty value, -1 or null, so its destructor releases nothing; replacing
// and destroying both go through reset.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept
    {
        // The exchange empties o before reset runs, so moving an object onto itself closes nothing
        // and puts the descriptor back.
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Must not be given the descriptor already held, which would be closed and then kept.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

class DlHandle {
public:
    DlHandle() = default;
    explicit DlHandle(void *h) : h_(h) {}
    DlHandle(DlHandle &&o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    DlHandle &operator=(DlHandle &&o) noexcept
    {
        reset(std::exchange(o.h_, nullptr));
        return *this;
    }
    ~DlHandle() { reset(); }

    void *get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset(void *h = nullptr)
    {
        if (h_)
            ::dlclose(h_);
        h_ = h;
    }

private:
    void *h_ = nullptr;
};

} // namespace halhost

#endif
