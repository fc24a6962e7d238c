// The registry: components and what they own, and the queries over it.
#include <fnmatch.h>

#include <algorithm>

#include "impl.h"
#include "rtapi.h"

namespace halhost {

// The view may not end in a NUL, which fnmatch needs, so the pattern is copied first. With no
// flags set, '*' also matches '/' and a leading dot, and a backslash takes the next character
// literally, which glob_literal relies on.
bool glob(std::string_view pattern, const char *name)
{
    std::string p(pattern);
    return fnmatch(p.c_str(), name, 0) == 0;
}

// Puts a backslash before each character glob would treat as special, so the result matches this
// one name: "a*b" becomes "a\*b". A ']' needs none, since it means something only after an open
// '['.
std::string glob_literal(std::string_view name)
{
    std::string p;
    for (char c : name) {
        if (c == '*' || c == '?' || c == '[' || c == '\\')
            p += '\\';
        p += c;
    }
    return p;
}

std::string quoted(std::string_view name)
{
    return "'" + std::string(name) + "'";
}

// Puts word and a colon before message unless it already starts with word followed by a colon or a
// space. With word "addf", "addf: no thread" stays as it is, while "addfx" becomes "addf: addfx".
// The size test comes before the indexing, so a message equal to word is not read past its end.
std::string attributed(std::string_view word, std::string_view message)
{
    const bool named = message.starts_with(word) && message.size() > word.size() &&
                       (message[word.size()] == ':' || message[word.size()] == ' ');
    return named ? std::string(message) : std::string(word) + ": " + std::string(message);
}

namespace {

bool is_control(char c)
{
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20 without
    // the cast. With it, the bytes of UTF-8 names pass.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

} // namespace

// Gives nothing for a usable name, otherwise the quoted name and what is wrong with it, ready to
// go into a message. A control byte is reported ahead of excess length when a name has both.
std::optional<std::string> name_fault(std::string_view name)
{
    if (name.empty())
        return "'' is empty";
    const auto control = std::find_if(name.begin(), name.end(), is_control);
    if (name.size() <= max_name && control == name.end())
        return std::nullopt;
    std::string shown = "'";
    for (char c : name) {
        if (is_control(c)) {
            static const char hex[] = "0123456789abcdef";
            const auto b = static_cast<unsigned char>(c);
            // High four bits first, then the low four: a newline, 0x0a, is shown as \x0a. The
            // message thus stays on one line and a NUL cannot cut it short.
            shown += {'\\', 'x', hex[b >> 4], hex[b & 15]};
        } else {
            shown += c;
        }
    }
    shown += "'";
    if (control == name.end())
        return shown + " is longer than " + std::to_string(max_name) + " characters";
    // control points at the first offending byte, and that one alone picks the wording, even if
    // other kinds follow.
    return shown + (*control == '\0' ? " holds a NUL byte" : " holds a control character") +
           " (names hold none)";
}

bool valid_name(std::string_view name)
{
    return !name_fault(name);
}

std::optional<Kind> kind_from_name(std::string_view name)
{
    if (name == "comp") return Kind::Comp;
    if (name == "pin") return Kind::Pin;
    if (name == "param") return Kind::Param;
    if (name == "funct") return Kind::Funct;
    if (name == "sig") return Kind::Signal;
    if (name == "thread") return Kind::Thread;
    return std::nullopt;
}

// ---- Impl -------------------------------------------------------------

Comp *Host::Impl::comp(int id)
{
    // The map owns the component, so the pointer holds only until exit_comp erases the entry. An
    // id that is not there gives nullptr, which owner_of and detach count on.
    auto it = comps.find(id);
    return it == comps.end() ? nullptr : it->second.get();
}

Thread *Host::Impl::thread(const std::string &name)
{
    for (auto &t : threads)
        if (t->name == name)
            return t.get();
    return nullptr;
}

// The comparison is strict, so of several threads with the same period the first in the list wins.
// Without threads the result is nullptr, and callers must check for it.
Thread *Host::Impl::fastest() const
{
    Thread *best = nullptr;
    for (auto &t : threads)
        if (!best || t->period_ns < best->period_ns)
            best = t.get();
    return best;
}

// Bets that functions are looked up in the order they were made. recent holds the last ones found,
// newest first, and each entry's successor is compared before the registry is searched. The first
// null entry ends the scan, so the entries must stay packed at the front. A name that is not found
// leaves recent as it was.
Funct *Host::Impl::funct(std::string_view name)
{
    std::size_t at = 0;
    Funct *f = nullptr;
    for (; at < recent.size() && recent[at]; ++at) {
        Funct *next = recent[at]->made_next;
        if (next && next->name() == name) {
            f = next;
            break;
        }
    }
    if (!f) {
        f = functs.find(name);
        if (!f)
            return nullptr;
        at = recent.size() - 1; // the oldest goes
    }
    // Entries before at move back one place and overwrite the one at at, so a run of lookups keeps
    // a single place. From {a, b}, asking for b's successor c gives at = 1 and leaves {c, a}.
    // copy_backward is needed because the ranges overlap.
    std::copy_backward(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(at),
                       recent.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    recent[0] = f;
    // Where the next lookup in this run looks: fetched meanwhile, name and all.
    if (const Funct *next = f->made_next) {
        __builtin_prefetch(next);
        __builtin_prefetch(reinterpret_cast<const char *>(next) + 64);
    }
    return f;
}

// The slot is the address of the component's own pointer variable. Storing through it changes
// where the component reads and writes the pin; the value itself is not copied. The type picks the
// member so that the pointer is stored with its proper type.
void Host::Impl::point(Pin &p, void *storage)
{
    switch (p.type()) {
    case Type::Bit: *p.slot.bit = static_cast<hal_bit_t *>(storage); break;
    case Type::S32: *p.slot.s32 = static_cast<hal_s32_t *>(storage); break;
    case Type::Float: *p.slot.real = static_cast<hal_float_t *>(storage); break;
    }
}

// The order matters: the signal's value is copied into the pin's own storage before the pointer is
// turned to it, so the component goes on seeing the last value. detach comes last because it
// clears p.sig, which the copy needs. An unlinked pin is left alone.
void Host::Impl::unlink(Pin &p)
{
    Signal *s = p.sig;
    if (!s)
        return;
    // Nobody reads the pin's own storage while it is linked.
    void *own = arena->at(p.own);
    write_value(own, read_value(s->type, s->storage));
    repoint(p, own);
    detach(p);
}

// Only the bookkeeping: the signal's pin list, its writer and the component's count of linked
// pins. The component's pointer still leads to the signal's storage unless it was turned away
// first, as unlink does.
void Host::Impl::detach(Pin &p)
{
    Signal *s = p.sig;
    if (!s)
        return;
    s->pins.erase(std::remove(s->pins.begin(), s->pins.end(), &p), s->pins.end());
    if (s->writer == &p)
        s->writer = nullptr;
    p.sig = nullptr;
    // exit_comp skips its pass over the pins when this count is zero, so it must follow every link
    // that is undone.
    if (Comp *c = comp(p.comp))
        --c->linked;
}

template <class T> void Host::Impl::forget(ByName<T> &reg, Records<T> Comp::*owned, const Comp &gone)
{
    // Picks the cheaper way by size. Of 100 entries with 30 going, 30 < 70 and they are erased
    // singly; with 60 going, 60 < 40 fails and the other 40 are added to an emptied registry. The
    // min keeps the subtraction from wrapping below zero.
    const std::size_t n = (gone.*owned).size(), rest = reg.size() - std::min(n, reg.size());
    if (n < rest) {
        for (const T &obj : gone.*owned)
            reg.erase(&obj);
        return;
    }
    // Most of the registry goes: what stays is added back, each component's in one pass over its records.
    reg.clear();
    for (auto &[id, c] : comps)
        if (c.get() != &gone)
            for (T &obj : (*c).*owned)
                reg.add(&obj);
}

// Takes a component apart from the outside in: first the threads, then the registries and signals
// that point at its records, and last its memory and the records themselves. Each step relies on
// the ones before it. An unknown id does nothing.
void Host::Impl::exit_comp(int id)
{
    Comp *c = comp(id);
    if (!c)
        return;
    for (Funct &f : c->functs)
        if (f.thread)
            f.thread->functs.erase(&f);
    // The functions have left the threads' lists above, so the plans made here no longer hold
    // them.
    for (auto &[t, n] : c->runners)
        replan(*t);
    // The component's memory and functions must be out of every period before they go,
    // and its messages shown while their formats are still loaded.
    settle();
    flush_messages();

    // These pointers lead into records that are about to be freed. remove_if keeps the survivors
    // in order and packed at the front, and the freed places become null, as the scan in funct()
    // expects.
    const auto kept = std::remove_if(recent.begin(), recent.end(), [id](Funct *f) { return f && f->comp == id; });
    std::fill(kept, recent.end(), nullptr);
    forget(functs, &Comp::functs, *c);
    forget(pins, &Comp::pins, *c);
    forget(params, &Comp::params, *c);
    // The slots lie in the component's memory, which goes too: the signals
    // only let go of its pins, each signal once.
    if (c->linked) {
        std::vector<Signal *> linked;
        for (Pin &p : c->pins)
            if (p.sig) {
                // The pins leave the signal's list further down, but the writer is a separate
                // pointer and must be cleared too, or it would dangle once the records are gone.
                if (p.sig->writer == &p)
                    p.sig->writer = nullptr;
                linked.push_back(p.sig);
            }
        std::sort(linked.begin(), linked.end());
        linked.erase(std::unique(linked.begin(), linked.end()), linked.end());
        // One pass over the signal's list removes all of the component's pins. Calling detach for
        // each pin would go through the same list once per pin.
        for (Signal *s : linked)
            std::erase_if(s->pins, [id](const Pin *p) { return p->comp == id; });
    }
    arena->release(std::move(c->storage), std::move(c->blocks));
    // The name has to be read before the next line, which destroys the component and leaves c
    // dangling.
    comp_ids.erase(c->name);
    comps.erase(id);
    if (last_comp == id)
        last_comp = -1;
    changed();
}

// ---- Host -------------------------------------------------------------

Host &Host::get()
{
    // Built on the first call, which C++ makes safe between threads, and destroyed at program
    // exit.
    static Host host;
    return host;
}

Host::Host() : impl_(std::make_unique<Impl>())
{
    impl_->arena = std::make_unique<Arena>(default_arena_bytes);
}

Host::~Host()
{
    // An exception leaving a destructor would end the process, so one thrown while stopping or
    // unloading is dropped here. Both calls need impl_, which is destroyed only after this body.
    try {
        stop();
        unload_all();
    } catch (...) {
    }
}

// Brings the host back to its starting state with an arena of the given size. The size is checked
// before anything is touched, so a refusal leaves the host as it was.
void Host::reset(std::size_t arena_bytes)
{
    auto &h = *impl_;
    if (arena_bytes > max_arena_bytes)
        throw Error("HAL memory of " + std::to_string(arena_bytes) + " bytes is more than the " +
                    std::to_string(max_arena_bytes) + " allowed");
    stop();
    std::lock_guard lock(h.mutex);
    unload_all();
    // Components registered outside any module (by a test, say) go too.
    while (!h.comps.empty())
        h.exit_comp(h.comps.begin()->first);
    h.signals.clear();
    h.signal_list.clear();
    h.threads.clear();
    // A Tap still held by a caller later finds no entry with its id, and its destructor then has
    // no thread to publish to.
    h.taps.clear();
    h.watches.clear();
    h.pending.clear();
    h.period_hooks.clear();
    h.sim_now_ns = 0;
    // The old memory is given back before the new is allocated, so the two never exist together.
    // Components, signals and watches, which hold addresses in it, were dropped above.
    h.arena.reset();
    h.arena = std::make_unique<Arena>(arena_bytes);
    h.calls = {};
    h.tracing = false;
    h.trace.clear();
    for (auto &list : h.injections)
        list.clear();
    h.plan_fails_at = 0;
    h.msglevel = RTAPI_MSG_WARN;
    take_messages();
}

std::size_t Host::arena_size() const { return impl_->arena->size(); }
std::size_t Host::arena_used() const { return impl_->arena->used(); }
const void *Host::arena_data() const { return impl_->arena->data(); }

std::size_t Host::arena_extent() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->arena->extent();
}

// Names are copied out under the lock, so the result stays good after the registry changes. They
// are sorted because the containers need not be in name order.
std::vector<std::string> Host::list(Kind kind, std::string_view pattern) const
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    std::vector<std::string> out;
    auto add = [&](std::string_view name) {
        // Every name here is NUL-terminated.
        if (glob(pattern, name.data()))
            out.push_back(std::string(name));
    };
    switch (kind) {
    case Kind::Comp: for (auto &[id, c] : h.comps) add(c->name); break;
    case Kind::Pin: for (const Pin *p : h.pins) add(p->name()); break;
    case Kind::Param: for (const Param *p : h.params) add(p->name()); break;
    case Kind::Funct: for (const Funct *f : h.functs) add(f->name()); break;
    case Kind::Signal: for (const Signal *s : h.signals) add(s->name()); break;
    case Kind::Thread: for (auto &t : h.threads) add(t->name); break;
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<CompInfo> Host::comps(std::string_view pattern) const
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    std::vector<CompInfo> out;
    for (auto &[id, c] : h.comps)
        if (glob(pattern, c->name.c_str()))
            out.push_back({c->name, c->id, c->module, c->ready});
    std::sort(out.begin(), out.end(), [](auto &a, auto &b) { return a.name < b.name; });
    return out;
}

namespace {
std::string owner_of(Host::Impl &h, int comp)
{
    // An id without a component yields an empty name instead of failing the whole query.
    Comp *c = h.comp(comp);
    return c ? c->name : "";
}
} // namespace

namespace {
// The entries of one registry whose names match, each described by info.
template <class Info, class T, class Describe>
std::vector<Info> matching(Host::Impl &h, const ByName<T> &reg, std::string_view pattern, Describe info)
{
    // The lock is held to the end, since found points at live records and info reads more of them.
    // Sorting the pointers first means that only matches are described, and already in their final
    // order.
    std::lock_guard lock(h.mutex);
    std::vector<const T *> found;
    for (const T *obj : reg)
        if (glob(pattern, obj->name().data()))
            found.push_back(obj);
    std::sort(found.begin(), found.end(), [](const T *a, const T *b) { return a->name() < b->name(); });
    std::vector<Info> out;
    for (const T *obj : found)
        out.push_back(info(*obj));
    return out;
}
} // namespace

std::vector<PinInfo> Host::pins(std::string_view pattern) const
{
    auto &h = *impl_;
    return matching<PinInfo>(h, h.pins, pattern, [&](const Pin &p) {
        // getp looks the pin up again by its name; matching still holds the lock, so the pin
        // cannot have gone in between.
        return PinInfo{std::string(p.name()), owner_of(h, p.comp), p.type(), p.dir(), getp(std::string(p.name())),
                       p.sig ? p.sig->label : ""};
    });
}

std::vector<ParamInfo> Host::params(std::string_view pattern) const
{
    auto &h = *impl_;
    return matching<ParamInfo>(h, h.params, pattern, [&](const Param &p) {
        return ParamInfo{std::string(p.name()), owner_of(h, p.comp), p.type(), p.dir(), getp(std::string(p.name()))};
    });
}

std::vector<FunctInfo> Host::functs(std::string_view pattern) const
{
    auto &h = *impl_;
    return matching<FunctInfo>(h, h.functs, pattern, [&](const Funct &f) {
        return FunctInfo{std::string(f.name()), owner_of(h, f.comp), f.fp, f.thread ? f.thread->name : "", f.fn, f.arg};
    });
}

std::vector<SignalInfo> Host::signals(std::string_view pattern) const
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    std::vector<const Signal *> found;
    for (const Signal *s : h.signals)
        if (glob(pattern, s->label.c_str()))
            found.push_back(s);
    std::sort(found.begin(), found.end(), [](const Signal *a, const Signal *b) { return a->label < b->label; });
    std::vector<SignalInfo> out;
    for (const Signal *s : found) {
        // A signal may have no writer, in which case the writer's name is left empty. The pins are
        // listed in the order the signal holds them.
        SignalInfo info{s->label, s->type, gets(s->label), s->writer ? std::string(s->writer->name()) : "", {}};
        for (Pin *p : s->pins)
            info.pins.push_back(std::string(p->name()));
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<ThreadInfo> Host::threads(std::string_view pattern) const
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    std::vector<ThreadInfo> out;
    // Unlike the other queries this one does not sort: threads come out in the order the host
    // keeps them, and each one's functions in that thread's order.
    for (auto &t : h.threads) {
        if (!glob(pattern, t->name.c_str()))
            continue;
        ThreadInfo info{t->name, t->period_ns, t->fp, {}, t->stats.snapshot()};
        for (Funct *f : t->functs)
            info.functs.push_back(std::string(f->name()));
        out.push_back(std::move(info));
    }
    return out;
}

} // namespace halhost
