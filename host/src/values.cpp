// Values and links: reading and writing pins, parameters and signals, and
// net/unlinkp. While threads run, a write is handed to the thread that runs
// the owner's functions and lands between two of its periods.
#include <algorithm>
#include <cstring>

#include "impl.h"

namespace halhost {


// HAL values are shared memory between the registry side and the periods, as
// on a real machine: aligned words, read whole. These two are the only places
// the registry side touches a value a period may be writing.
HOST_SHARED_MEMORY Value read_value(Type type, const volatile void *storage)
{
    // The type alone decides how many bytes are read, so it must be the one the storage was made
    // for. volatile keeps the compiler from reusing an earlier read.
    switch (type) {
    case Type::Bit: return Value::bit(*static_cast<const volatile bool *>(storage));
    case Type::S32: return Value::s32(*static_cast<const volatile std::int32_t *>(storage));
    case Type::Float: return Value::real(*static_cast<const volatile double *>(storage));
    }
    return {};
}

HOST_SHARED_MEMORY void write_value(void *storage, const Value &value)
{
    // Takes the same raw word and store as a queued write, so both routes leave the same bytes.
    // store_raw by itself does not touch host_writes.
    store_raw(storage, value.type, raw_word(value));
    host_writes.add();
}

// Packs a value into the 64 bits that a Write carries; store_raw is the inverse and must be given
// the same type.
std::uint64_t raw_word(const Value &value)
{
    switch (value.type) {
    case Type::Bit: return value.b;
    // Through the unsigned type the upper half stays zero: -1 becomes 0xFFFFFFFF, which store_raw
    // narrows back to -1.
    case Type::S32: return static_cast<std::uint32_t>(value.s);
    case Type::Float: {
        std::uint64_t raw;
        // The bits are copied, not converted, so -0 and NaN arrive unchanged.
        std::memcpy(&raw, &value.f, sizeof raw);
        return raw;
    }
    }
    return 0;
}

HostWrites host_writes;

HOST_SHARED_MEMORY void store_raw(void *storage, Type type, std::uint64_t raw)
{
    switch (type) {
    case Type::Bit: *static_cast<volatile bool *>(storage) = raw != 0; break;
    case Type::S32: *static_cast<volatile std::int32_t *>(storage) = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)); break;
    case Type::Float: {
        double f;
        std::memcpy(&f, &raw, sizeof f);
        *static_cast<volatile double *>(storage) = f;
        break;
    }
    }
}

// ---- The write path ------------------------------------------------------

Thread *Host::Impl::runner(int comp) const
{
    // Null means that the component is unknown or that no thread runs a function of it; home() and
    // repoint() treat that case differently.
    auto it = comps.find(comp);
    if (it == comps.end())
        return nullptr;
    // Creation order, so that a component with functions in two threads has one home.
    for (auto &t : threads)
        for (auto &[runner, n] : it->second->runners)
            if (runner == t.get())
                return runner;
    return nullptr;
}

void Host::Impl::count_runner(int comp, Thread *t, int change)
{
    Comp *c = this->comp(comp);
    if (!c)
        return;
    auto it = std::find_if(c->runners.begin(), c->runners.end(), [t](auto &r) { return r.first == t; });
    if (it == c->runners.end())
        it = c->runners.insert(it, {t, 0});
    // The addition is unsigned and wraps, so a change of -1 takes one off: 2 becomes 1.
    it->second += static_cast<std::size_t>(change);
    // runner() takes the mere presence of an entry as proof that the thread runs the component, so
    // an entry must go when its count reaches zero.
    if (it->second == 0)
        c->runners.erase(it);
}

// Callers dereference the result unchecked, so there must be a thread whenever realtime is set.
Thread *Host::Impl::home(int comp) const
{
    Thread *t = runner(comp);
    return t ? t : fastest();
}

void Host::Impl::post(Thread &t, const Write &w)
{
    // A full mailbox empties within a period; the periods never wait for this side.
    while (!t.mailbox.push(w))
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    // Counted after the push, so posted is now the sequence number of the entry just queued.
    // write() stores that number and pending_value() compares it with the thread's applied count,
    // so entries that repoint a pin have to count as well.
    ++t.posted;
}

void Host::Impl::post_together(Thread &t, std::span<const Write> ws)
{
    // The loop ends only once the whole span is accepted, which is why set_together() first
    // refuses a share larger than the mailbox.
    while (!t.mailbox.push_all(ws))
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    t.posted += ws.size();
}

void Host::Impl::write(void *storage, const Value &value, int owner)
{
    // With no threads running the value goes straight to memory, and nothing needs to be kept as
    // pending.
    if (!realtime) {
        write_value(storage, value);
        return;
    }
    Thread *t = home(owner);
    post(*t, {Write::store, value.type, storage, raw_word(value), nullptr});
    // Kept until the thread has applied it, so that a read straight after the write returns the
    // new value and not what memory still holds.
    pending.push_back({storage, value, t, t->posted});
}

void Host::Impl::repoint(Pin &p, void *storage)
{
    // Only the thread that runs the component's functions reads the slot;
    // with none (delf has waited for the last to let go), nobody does.
    // A delf held back by a batch has not waited yet.
    land();
    Thread *t = realtime ? runner(p.comp) : nullptr;
    if (!t) {
        point(p, storage);
        return;
    }
    // The slot is the thing to change and the last field is where it shall point; the raw word
    // plays no part and is 0. The thread makes the change itself, so the component's functions do
    // not see their pin move halfway through a period.
    post(*t, {Write::point, p.type(), p.slot.any, 0, storage});
}

std::optional<Value> Host::Impl::pending_value(const void *storage)
{
    if (pending.empty())
        return std::nullopt;
    // Each thread's count read once for the pass: a period that lands its
    // writes midway must not take a newer write of a name and leave an older.
    std::vector<std::pair<const Thread *, std::uint64_t>> applied;
    std::erase_if(pending, [&](const Pending &p) {
        auto it = std::find_if(applied.begin(), applied.end(), [&](const auto &a) { return a.first == p.thread; });
        // The acquire load keeps a following read of the storage from moving ahead of the count.
        if (it == applied.end())
            it = applied.insert(applied.end(), {p.thread, p.thread->applied.load(std::memory_order_acquire)});
        // With applied at 7, entries 5 to 7 of that thread are dropped and 8 stays.
        return it->second >= p.seq;
    });
    // Searched from the newest back, so that of several waiting writes to one storage the last one
    // given answers.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it)
        if (it->storage == storage)
            return it->value;
    return std::nullopt;
}

// ---- Host -------------------------------------------------------------

namespace {
Value read_at(Host::Impl &h, Type type, void *storage)
{
    // The pending list must be asked before memory. The other way round, a write could land after
    // memory was read and then be dropped from the list, and the old value would be returned.
    if (auto v = h.pending_value(storage))
        return *v;
    return read_value(type, storage);
}
} // namespace

Value Host::getp(const std::string &name) const
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    if (Pin *p = h.pin(name))
        return read_at(h, p->type(), h.storage(*p));
    if (Param *p = h.params.find(name))
        return read_at(h, p->type(), const_cast<double *>(p->addr));
    throw Error("no pin or parameter named " + quoted(name));
}

Value Host::gets(const std::string &signal) const
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    Signal *s = h.signals.find(signal);
    if (!s)
        throw Error("no signal named " + quoted(signal));
    return read_at(h, s->type, s->storage);
}

Value Host::get(const std::string &name) const
{
    auto &h = *impl_;
    // getp() and gets() take this lock again, as does net() through getp(), so the mutex has to be
    // recursive.
    std::lock_guard lock(h.mutex);
    if (h.pin(name) || h.params.find(name))
        return getp(name);
    if (h.signals.find(name))
        return gets(name);
    throw Error("no pin, parameter or signal named " + quoted(name));
}

// Looks names up in the same order as get(), so the type belongs to the value that get() returns.
Type Host::type_of(const std::string &name) const
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    if (Pin *p = h.pin(name))
        return p->type();
    if (Param *p = h.params.find(name))
        return p->type();
    if (Signal *s = h.signals.find(name))
        return s->type;
    throw Error("no pin, parameter or signal named " + quoted(name));
}

namespace {
void check_type(const std::string &what, const std::string &name, Type have, const Value &v)
{
    // Nothing is converted: an s32 5 is refused for a float pin. The store goes by the value's
    // type, so a mismatch let through here would write the wrong width.
    if (v.type != have)
        throw Error(what + " " + quoted(name) + " is " + type_name(have) + ", not " + type_name(v.type));
}
} // namespace

// Checks and finds the storage but changes nothing, which lets set_together() test a whole batch
// before the first write.
Host::Impl::Target Host::Impl::setp_target(const std::string &name, const Value &value)
{
    if (Pin *p = pin(name)) {
        if (p->dir() == HAL_OUT)
            throw Error("pin " + quoted(name) + " is an output; only input pins can be set");
        if (p->sig)
            throw Error("pin " + quoted(name) + " is linked to signal " + quoted(p->sig->label) +
                        "; set the signal or unlink the pin");
        check_type("pin", name, p->type(), value);
        // The pin is known to be unlinked here, so its own storage is the one in use.
        return {arena->at(p->own), p->comp};
    }
    if (Param *p = params.find(name)) {
        if (p->dir() != HAL_RW)
            throw Error("parameter " + quoted(name) + " is read-only");
        check_type("parameter", name, p->type(), value);
        // The double pointer says nothing about the parameter's type: write() takes it as a void
        // pointer and stores by the value's type, matched just above.
        return {const_cast<double *>(p->addr), p->comp};
    }
    throw Error("no pin or parameter named " + quoted(name));
}

Host::Impl::Target Host::Impl::sets_target(const std::string &signal, const Value &value)
{
    Signal *s = signals.find(signal);
    if (!s)
        throw Error("no signal named " + quoted(signal));
    if (s->writer)
        throw Error("signal " + quoted(signal) + " is driven by output pin " + quoted(s->writer->name()));
    check_type("signal", signal, s->type, value);
    // The first linked pin's component decides which thread gets the write. Without pins the owner
    // is -1, for which home() falls back to fastest() as long as no component has that id.
    return {s->storage, s->pins.empty() ? -1 : s->pins.front()->comp};
}

void Host::setp(const std::string &name, const Value &value)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    const auto t = h.setp_target(name, value);
    h.write(t.storage, value, t.owner);
}

void Host::write_own_pin(int comp_id, const std::string &name, const Value &value)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    Pin *p = h.pin(name);
    // A pin of another component gives the same error as a missing one.
    if (!p || p->comp != comp_id)
        throw Error("component " + std::to_string(comp_id) + " has no pin " + quoted(name));
    if (p->dir() == HAL_IN)
        throw Error("pin " + quoted(name) + " is an input; its component only reads it");
    check_type("pin", name, p->type(), value);
    // Unlike setp(), this accepts a linked pin, so the storage is looked up through storage() and
    // not taken from the pin's own.
    h.write(h.storage(*p), value, p->comp);
}

void Host::sets(const std::string &signal, const Value &value)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    const auto t = h.sets_target(signal, value);
    h.write(t.storage, value, t.owner);
}

// All or nothing as far as refusals go: names, types and batch sizes are checked before anything
// is stored or queued, and WriteRefused carries the index of the assignment at fault. Writes land
// together per thread; shares of different threads are separate batches.
void Host::set_together(const std::vector<Assignment> &writes)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    std::vector<Impl::Target> targets;
    targets.reserve(writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        try {
            const auto &w = writes[i];
            targets.push_back(w.signal ? h.sets_target(w.name, w.value) : h.setp_target(w.name, w.value));
        } catch (const Error &e) {
            throw WriteRefused(e.what(), i);
        }
    }
    if (!h.realtime) {
        for (std::size_t i = 0; i < writes.size(); ++i)
            write_value(targets[i].storage, writes[i].value);
        return;
    }
    // Each thread's share, in the order given (a name written twice ends as the last).
    std::vector<std::pair<Thread *, std::vector<Write>>> shares;
    std::vector<std::size_t> share_of(writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        Thread *t = h.home(targets[i].owner);
        auto it = std::find_if(shares.begin(), shares.end(), [&](const auto &s) { return s.first == t; });
        if (it == shares.end())
            it = shares.insert(shares.end(), {t, {}});
        // An index is kept because shares may move its elements when it grows.
        share_of[i] = static_cast<std::size_t>(it - shares.begin());
        it->second.push_back({Write::store, writes[i].value.type, targets[i].storage, raw_word(writes[i].value), nullptr});
        // Tested while the shares are still being built, so that no thread has received its part
        // when a later one turns out too large.
        if (it->second.size() > t->mailbox.capacity())
            throw WriteRefused(std::to_string(it->second.size()) + " writes to the components of thread " +
                                   quoted(t->name) + " at once; at most " + std::to_string(t->mailbox.capacity()) +
                                   " land in one period",
                               i);
    }
    std::vector<std::uint64_t> seq;
    for (auto &[t, ws] : shares) {
        h.post_together(*t, ws);
        // The number before the share's first write. If posted was 10 and the share holds 3
        // writes, posted is now 13 and this is 10; the loop below then hands out 11, 12 and 13.
        seq.push_back(t->posted - ws.size());
    }
    // Read back at once on this side, as write() keeps them.
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const std::size_t k = share_of[i];
        // Going through writes in the given order matches the order within each share, so the
        // numbers agree with the queue.
        h.pending.push_back({targets[i].storage, writes[i].value, shares[k].first, ++seq[k]});
    }
}

void Host::net(const std::string &signal, const std::vector<std::string> &pin_names)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    if (auto why = name_fault(signal))
        throw Error("signal name " + *why);
    if (pin_names.empty())
        throw Error("no pins given for signal " + quoted(signal));
    // One namespace for what get() reads: a signal cannot take a pin's name.
    if (h.pin(signal) || h.params.find(signal)) {
        // Collected for the hint in the message: net with "a.in" as signal and "b.out" as pin
        // suggests "net SIGNAL a.in b.out".
        std::string pins;
        for (const auto &p : pin_names)
            pins += " " + p;
        throw Error(quoted(signal) + " is a " + (h.pin(signal) ? "pin" : "parameter") +
                    ", not a signal name; name the signal first: net SIGNAL " + signal + pins);
    }

    Signal *existing = h.signals.find(signal);

    // Check everything first, so that a refused net changes nothing.
    std::vector<Pin *> pins;
    for (const auto &name : pin_names) {
        Pin *p = h.pin(name);
        if (!p)
            throw Error("no pin named " + quoted(name));
        // A pin named twice is taken once, so it is linked and counted once.
        if (std::find(pins.begin(), pins.end(), p) == pins.end())
            pins.push_back(p);
    }
    // A new signal takes the type of the first pin named, and the others must agree with it.
    Type type = existing ? existing->type : pins.front()->type();
    Pin *writer = existing ? existing->writer : nullptr;
    for (Pin *p : pins) {
        if (p->type() != type)
            throw Error("pin " + quoted(p->name()) + " is " + type_name(p->type()) + ", signal " +
                        quoted(signal) + " is " + type_name(type));
        // A pin already in this very signal passes, so repeating a net command is no error.
        if (p->sig && p->sig != existing)
            throw Error("pin " + quoted(p->name()) + " is already linked to signal " + quoted(p->sig->label));
        bool already_here = existing && p->sig == existing;
        // An output already linked here is the existing writer, so only newly added outputs are
        // tested against it.
        if (p->dir() == HAL_OUT && !already_here) {
            if (writer && writer != p)
                throw Error("signal " + quoted(signal) + " would have a second output pin " +
                            quoted(p->name()) + " (it has " + quoted(writer->name()) + ")");
            writer = p;
        }
    }

    Signal *s = existing;
    if (!s) {
        // Allocated before the signal is listed or a pin touched, so a full arena leaves the links
        // as they were.
        void *storage = h.arena->allocate(value_bytes);
        if (!storage)
            throw Error("HAL shared memory is full: no room for signal " + quoted(signal));
        Pin *source = writer ? writer : pins.front();
        // The signal starts with its driver's value, or the first pin's if nothing drives it;
        // getp() also sees a write still pending. Storing directly is possible even while threads
        // run, because no pin points at this storage yet.
        write_value(storage, getp(std::string(source->name())));
        // The address is kept in signals and in each linked pin, so signal_list must not move its
        // elements when it grows.
        s = &h.signal_list.emplace_back(Signal{signal, type, storage, {}, nullptr});
        h.signals.add(s);
    }
    for (Pin *p : pins) {
        // Skipping pins that are already linked keeps linked and s->pins free of double entries.
        if (p->sig == s)
            continue;
        if (Comp *c = h.comp(p->comp))
            ++c->linked; // the checks above: it was in no signal
        p->sig = s;
        s->pins.push_back(p);
        // The link is recorded on this side at once, while the slot may follow only when the
        // component's thread takes the change from its mailbox.
        h.repoint(*p, s->storage);
    }
    s->writer = writer;
    h.changed();
}

void Host::unlinkp(const std::string &pin)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    Pin *p = h.pin(pin);
    if (!p)
        throw Error("no pin named " + quoted(pin));
    // Unlinking a pin that is in no signal is an error, not a silent success.
    if (!p->sig)
        throw Error("pin " + quoted(pin) + " is not linked to a signal");
    h.unlink(*p);
    h.changed();
}

} // namespace halhost
