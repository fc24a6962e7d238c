/*
 * Saves HAL memory as plain bytes, puts it back, and hands out raw addresses into it. A Snapshot
 * copies the arena's extent when it is made; restore() copies the bytes back and matches()
 * compares them, both through live(), which asks for the arena afresh each time. Taking and
 * restoring are refused while threads run in real time. The functions that give out writable
 * addresses first set the shared flag host_writes.anywhere, and restore() also calls
 * host_writes.add() once its copy is done.
 */
#include "halhost/snapshot.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "impl.h"

namespace halhost {

namespace {

// HAL storage is volatile for the modules; the callers here read and write it between periods.
void *plain(volatile void *p) { return const_cast<void *>(p); }

void refuse_while_running(Host::Impl &h, const char *what)
{
    if (h.realtime)
        throw Error(std::string(what) + " is refused while threads run in real time; stop them first");
}

std::size_t value_size(Type t)
{
    return t == Type::Bit ? sizeof(hal_bit_t) : t == Type::S32 ? sizeof(hal_s32_t) : sizeof(hal_float_t);
}

} // namespace

ArenaBytes arena_bytes(Host &host)
{
    // The host hands out its arena read-only; a snapshot's restore is the
    // one writer beside the modules, between periods.
    host_writes.anywhere.store(true, std::memory_order_relaxed);
    return {static_cast<std::byte *>(const_cast<void *>(host.arena_data())), host.arena_extent()};
}

// Lists what the component may write: its memory blocks with the pin pointers cut out, then the
// values of its pins that are not inputs. An unknown name gives an empty list.
std::vector<ArenaBytes> writable_bytes(Host &host, const std::string &comp)
{
    auto &h = host.impl();
    std::lock_guard lock(h.mutex);
    host_writes.anywhere.store(true, std::memory_order_relaxed);
    std::vector<ArenaBytes> out;
    for (const auto &[id, c] : h.comps) {
        if (c->name != comp)
            continue;
        // The references to its pins are the host's, set when it links them.
        std::vector<std::byte *> slots;
        for (const Pin &p : c->pins)
            slots.push_back(static_cast<std::byte *>(p.slot.any));
        std::sort(slots.begin(), slots.end());
        for (const auto &b : c->blocks) {
            auto *at = static_cast<std::byte *>(b.at);
            auto *const end = at + b.size;
            // With 8-byte pointers, a block of 100 bytes and slots at offsets 0 and 40 yield the
            // pieces 8 to 40 and 48 to 100. Slots must be sorted for this walk, and those in other
            // blocks fall outside its bounds.
            for (auto it = std::lower_bound(slots.begin(), slots.end(), at); it != slots.end() && *it < end; ++it) {
                if (*it > at)
                    out.push_back({at, static_cast<std::size_t>(*it - at)});
                at = std::max(at, *it + sizeof(void *));
            }
            if (at < end)
                out.push_back({at, static_cast<std::size_t>(end - at)});
        }
        for (const Pin &p : c->pins)
            if (p.dir() != HAL_IN)
                out.push_back({static_cast<std::byte *>(h.storage(p)), value_size(p.type())});
    }
    return out;
}

Snapshot::Snapshot(Host &host) : host_(&host)
{
    auto &h = host.impl();
    std::lock_guard lock(h.mutex);
    refuse_while_running(h, "a snapshot");
    const ArenaBytes a = live();
    bytes_.assign(a.data, a.data + a.size);
}

ArenaBytes Snapshot::live() const
{
    return arena_bytes(*host_);
}

void Snapshot::restore() const
{
    auto &h = host_->impl();
    std::lock_guard lock(h.mutex);
    refuse_while_running(h, "restoring a snapshot");
    const ArenaBytes a = live();
    // The bytes are put back by position alone, so a different extent means they no longer fit
    // what lies there. Nothing has been written when this throws.
    if (a.size != bytes_.size())
        throw Error("the snapshot holds " + std::to_string(bytes_.size()) + " bytes of HAL memory, the arena now " +
                    std::to_string(a.size) + ": something was loaded or made since");
    if (a.size)
        std::memcpy(a.data, bytes_.data(), a.size);
    host_writes.add();
}

bool Snapshot::matches() const
{
    const ArenaBytes a = live();
    return a.size == bytes_.size() && (a.size == 0 || std::memcmp(a.data, bytes_.data(), a.size) == 0);
}

// Holds the host's mutex across several calls. Functions here lock it again while it is held, as a
// Snapshot does through arena_extent(), so it has to be a recursive one.
HostLock::HostLock(Host &host) : host_(host)
{
    host_.impl().mutex.lock();
}

HostLock::~HostLock()
{
    host_.impl().mutex.unlock();
}

ValueRef value_ref(Host &host, const std::string &name)
{
    auto &h = host.impl();
    std::lock_guard lock(h.mutex);
    host_writes.anywhere.store(true, std::memory_order_relaxed);
    // Tried as a pin, then a parameter, then a signal, so the first kind that has the name wins.
    // Watches resolve names in the same order.
    if (const Pin *p = h.pins.find(name))
        return {p->type(), h.storage(*p)};
    if (const Param *p = h.params.find(name))
        return {p->type(), plain(p->addr)};
    if (const Signal *s = h.signals.find(name))
        return {s->type, s->storage};
    throw Error("no pin, parameter or signal named " + quoted(name));
}

} // namespace halhost
