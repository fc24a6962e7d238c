// Snapshots of HAL state. Every component keeps all of its state in HAL
// memory (records, pins, private data blocks, signals) and the frame writes
// its module variables only while loading, so the bytes of the arena are the
// whole machine's state: copying them back puts the machine where it was.
// For stepped runs only: refused while threads run in real time.
#ifndef HALHOST_SNAPSHOT_H
#define HALHOST_SNAPSHOT_H

#include <cstddef>
#include <string>
#include <vector>

#include "halhost/host.h"

namespace halhost {

// The arena's live bytes, from its base to the end of the highest block in
// use. Valid until the next allocation, release or reset.
struct ArenaBytes {
    std::byte *data;
    std::size_t size;
};
ArenaBytes arena_bytes(Host &host);

// What the functions of component `comp` may write in a period: the blocks
// it allocated (its instances and their data) but for the references to its
// pins in them, and the storage of its pins that are not inputs. Empty for
// no such component.
std::vector<ArenaBytes> writable_bytes(Host &host, const std::string &comp);

class Snapshot {
public:
    explicit Snapshot(Host &host);

    // Puts the bytes back. Throws Error when the arena has grown or shrunk
    // since (a module loaded, a signal made): the snapshot no longer fits.
    void restore() const;
    // The arena holds exactly these bytes.
    bool matches() const;
    const std::vector<std::byte> &bytes() const { return bytes_; }

private:
    ArenaBytes live() const;

    Host *host_;
    std::vector<std::byte> bytes_;
};

// Holds the host's lock while it lives, so that no other thread (a console
// serving requests) reads or writes HAL values in between: for a run of
// periods that calls the functions directly.
class HostLock {
public:
    explicit HostLock(Host &host);
    ~HostLock();
    HostLock(const HostLock &) = delete;
    HostLock &operator=(const HostLock &) = delete;

private:
    Host &host_;
};

// Where the value of a pin, parameter or signal is stored now (a linked
// pin's is its signal's), for reading and writing it directly.
struct ValueRef {
    Type type;
    void *addr;
};
// Pins first, then parameters, then signals, as Host::get looks.
ValueRef value_ref(Host &host, const std::string &name);

} // namespace halhost

#endif
