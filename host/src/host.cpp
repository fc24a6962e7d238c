// The registry: components and what they own, signals, threads, messages
// and failure injection.
#include <fnmatch.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "impl.h"
#include "rtapi.h"

namespace halhost {

namespace {

// Carries out Host's public calls on the registry: they look names up in Impl's containers under
// one mutex and act or throw Error. A pin's value lives in its own storage until net() turns the
// module's pointer to a signal's storage; unlinking copies the value back. Threads hold plain
// pointers to functions, which step() runs through run_period(), so a component that exits must
// first take its functions off their threads. Some public calls use others with the lock held, so
// the mutex has to be recursive. Messages take another way, through a ring that print() fills and
// take_messages() empties.
bool glob(std::string_view pattern, const std::string &name)
{
    // fnmatch needs terminated text, which a string_view does not promise. With no flags set, *
    // also matches dots and slashes, so 'conv.*' finds 'conv.0.in'.
    std::string p(pattern);
    return fnmatch(p.c_str(), name.c_str(), 0) == 0;
}

std::string quoted(const std::string &name)
{
    return "'" + name + "'";
}

void write_all(const char *text, std::size_t size)
{
    while (size) {
        ssize_t n = ::write(2, text, size);
        // A short write goes round again with the rest; after an error, or a write of nothing, the
        // rest is dropped.
        if (n <= 0)
            return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Realtime functions print through here: no allocation, and the line in one
// write where the system allows it, so that lines of two threads do not mix.
void write_stderr(std::string_view text)
{
    // The newline is added only where the text lacks one, so empty text prints an empty line.
    const bool add_newline = text.empty() || text.back() != '\n';
    iovec parts[2] = {{const_cast<char *>(text.data()), text.size()}, {const_cast<char *>("\n"), 1}};
    ssize_t n = ::writev(2, parts, add_newline ? 2 : 1);
    if (n < 0)
        return;
    const auto done = static_cast<std::size_t>(n);
    // writev may stop early. For 'abc' and its newline, a result of 2 leaves 'c' and the newline
    // to write, 3 leaves only the newline, and 4 leaves nothing.
    if (done < text.size())
        write_all(text.data() + done, text.size() - done);
    if (add_newline && done <= text.size())
        write_all("\n", 1);
}

} // namespace

// The volatile access makes the compiler load the value on each call, since the module changes the
// same memory through its own pointer. The type must be the one the storage is used with; nothing
// here can tell a wrong one.
Value read_value(Type type, const void *storage)
{
    switch (type) {
    case Type::Bit: return Value::bit(*static_cast<const volatile bool *>(storage));
    case Type::S32: return Value::s32(*static_cast<const volatile std::int32_t *>(storage));
    case Type::Float: return Value::real(*static_cast<const volatile double *>(storage));
    }
    return {};
}

// The value's own type decides how many bytes are written, so setp() and sets() compare it with
// the target's type before they call this.
void write_value(void *storage, const Value &value)
{
    switch (value.type) {
    case Type::Bit: *static_cast<volatile bool *>(storage) = value.b; break;
    case Type::S32: *static_cast<volatile std::int32_t *>(storage) = value.s; break;
    case Type::Float: *static_cast<volatile double *>(storage) = value.f; break;
    }
}

bool valid_name(std::string_view name)
{
    return !name.empty() && name.size() <= max_name;
}

std::optional<Op> op_from_name(std::string_view name)
{
    // Searching through op_name() keeps the spelling of the names in one place. It relies on the
    // values of Op running from 0 to op_count - 1.
    for (int i = 0; i < op_count; ++i)
        if (name == op_name(static_cast<Op>(i)))
            return static_cast<Op>(i);
    return std::nullopt;
}

const char *op_name(Op op)
{
    switch (op) {
    case Op::hal_init: return "hal_init";
    case Op::hal_malloc: return "hal_malloc";
    case Op::hal_pin_new: return "hal_pin_new";
    case Op::hal_param_new: return "hal_param_new";
    case Op::hal_export_funct: return "hal_export_funct";
    }
    return "?";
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

int Host::Impl::injected(Op op)
{
    // Each call is counted, also one that is about to fail, and inject() aims at that count: after
    // 3 calls, an injection for the 2nd from then is stored as 5 and hits the fifth. An entry is
    // removed as it fires, and a code of 0 becomes enomem, so that an injected failure cannot pass
    // for success.
    auto i = static_cast<std::size_t>(op);
    std::uint64_t n = ++calls[i];
    if (tracing)
        trace.push_back(op);
    auto &list = injections[i];
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->at == n) {
            int code = it->code;
            list.erase(it);
            return code ? code : enomem;
        }
    }
    return 0;
}

Comp *Host::Impl::comp(int id)
{
    auto it = comps.find(id);
    return it == comps.end() ? nullptr : it->second.get();
}

Pin *Host::Impl::pin(const std::string &name)
{
    auto it = pins.find(name);
    return it == pins.end() ? nullptr : it->second.get();
}

Thread *Host::Impl::thread(const std::string &name)
{
    for (auto &t : threads)
        if (t->name == name)
            return t.get();
    return nullptr;
}

// Writes the address into the module's own pointer. That is how a link takes effect without the
// module's help: its next access through the pointer lands in the new storage.
void Host::Impl::point(Pin &p, void *storage)
{
    switch (p.type) {
    case Type::Bit: *p.slot.bit = static_cast<hal_bit_t *>(storage); break;
    case Type::S32: *p.slot.s32 = static_cast<hal_s32_t *>(storage); break;
    case Type::Float: *p.slot.real = static_cast<hal_float_t *>(storage); break;
    }
}

void Host::Impl::unlink(Pin &p)
{
    Signal *s = p.sig;
    if (!s)
        return;
    // The pin keeps the signal's last value. The copy comes before the pointer is turned back, so
    // that the module does not meet the stale value its own storage has held since before the
    // link.
    write_value(p.own, read_value(s->type, s->storage));
    point(p, p.own);
    detach(p);
}

void Host::Impl::detach(Pin &p)
{
    Signal *s = p.sig;
    if (!s)
        return;
    // Drops the link on both sides but leaves the module's pointer alone, so a pin that lives on
    // needs point() as well, as in unlink(). A signal that loses its writer here can be set
    // through sets() again.
    s->pins.erase(std::remove(s->pins.begin(), s->pins.end(), &p), s->pins.end());
    if (s->writer == &p)
        s->writer = nullptr;
    p.sig = nullptr;
}

void Host::Impl::exit_comp(int id)
{
    // A function leaves its thread's list before it is erased, because that list holds plain
    // pointers and the next period would call through a dangling one.
    for (auto it = functs.begin(); it != functs.end();) {
        Funct &f = *it->second;
        if (f.comp != id) {
            ++it;
            continue;
        }
        if (f.thread) {
            auto &v = f.thread->functs;
            v.erase(std::remove(v.begin(), v.end(), &f), v.end());
        }
        it = functs.erase(it);
    }
    for (auto it = pins.begin(); it != pins.end();) {
        Pin &p = *it->second;
        if (p.comp != id) {
            ++it;
            continue;
        }
        // The slot lies in the component's memory, which goes too: only detach.
        detach(p);
        arena->release(p.own);
        it = pins.erase(it);
    }
    std::erase_if(params, [id](auto &kv) { return kv.second->comp == id; });
    if (Comp *c = comp(id))
        for (void *b : c->blocks)
            arena->release(b);
    comps.erase(id);
    // Otherwise hal_malloc would go on looking for a component that is gone; -1 stands for none.
    if (last_comp == id)
        last_comp = -1;
}

void Host::Impl::print(int, const char *text)
{
    // Adding to head gives each caller a message number of its own, so threads that print at the
    // same time get different slots as long as the ring does not wrap around between them.
    std::uint64_t n = messages.head.fetch_add(1, std::memory_order_acq_rel);
    auto &slot = messages.ring[n % MessageRing::slots];
    // strncpy does not terminate text that fills the space, hence the zero written after it.
    // Longer messages are cut to MessageRing::text - 1 characters.
    std::strncpy(slot.text, text, MessageRing::text - 1);
    slot.text[MessageRing::text - 1] = '\0';
    // Stored last and with release order, so a reader that finds n + 1 here also sees the text
    // written before it. Message 0 carries the mark 1, message 1 the mark 2.
    slot.seq.store(n + 1, std::memory_order_release);
    if (sink)
        sink(slot.text);
    else
        write_stderr(slot.text);
}

// ---- Host -------------------------------------------------------------

Host &Host::get()
{
    // Built at the first call, by one thread only even if several arrive together, and destroyed
    // when the program exits.
    static Host host;
    return host;
}

Host::Host() : impl_(std::make_unique<Impl>())
{
    impl_->arena = std::make_unique<Arena>(default_arena_bytes);
}

Host::~Host()
{
    // An exception that left a destructor would end the program, so errors are swallowed here.
    // Threads stop before the modules are unloaded, since they run the modules' functions.
    try {
        stop();
        unload_all();
    } catch (...) {
    }
}

void Host::reset(std::size_t arena_bytes)
{
    auto &h = *impl_;
    stop();
    std::lock_guard lock(h.mutex);
    unload_all();
    // Components registered outside any module (by a test, say) go too.
    while (!h.comps.empty())
        h.exit_comp(h.comps.begin()->first);
    h.signals.clear();
    h.threads.clear();
    h.period_hooks.clear();
    // Replaced only now, when components and signals are gone: their storage lies in the old
    // arena, and exit_comp() still hands pieces back to it.
    h.arena = std::make_unique<Arena>(arena_bytes);
    h.calls = {};
    h.tracing = false;
    h.trace.clear();
    for (auto &list : h.injections)
        list.clear();
    h.msglevel = RTAPI_MSG_WARN;
    // Drops unread messages by moving the reader up to the writer; the ring itself is not cleared.
    h.messages.tail = h.messages.head.load();
}

std::size_t Host::arena_size() const { return impl_->arena->size(); }
std::size_t Host::arena_used() const { return impl_->arena->used(); }

std::vector<std::string> Host::list(Kind kind, std::string_view pattern) const
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    std::vector<std::string> out;
    auto add = [&](const std::string &name) {
        if (glob(pattern, name))
            out.push_back(name);
    };
    switch (kind) {
    case Kind::Comp: for (auto &[id, c] : h.comps) add(c->name); break;
    case Kind::Pin: for (auto &[n, p] : h.pins) add(n); break;
    case Kind::Param: for (auto &[n, p] : h.params) add(n); break;
    case Kind::Funct: for (auto &[n, f] : h.functs) add(n); break;
    case Kind::Signal: for (auto &[n, s] : h.signals) add(n); break;
    case Kind::Thread: for (auto &t : h.threads) add(t->name); break;
    }
    // Threads, for one, are kept in the order they were made, so the sort gives all kinds the same
    // order by name.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<CompInfo> Host::comps(std::string_view pattern) const
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    std::vector<CompInfo> out;
    for (auto &[id, c] : h.comps)
        if (glob(pattern, c->name))
            out.push_back({c->name, c->id, c->module, c->ready});
    std::sort(out.begin(), out.end(), [](auto &a, auto &b) { return a.name < b.name; });
    return out;
}

namespace {
std::string owner_of(Host::Impl &h, int comp)
{
    // The name is empty when the component is not registered.
    Comp *c = h.comp(comp);
    return c ? c->name : "";
}
} // namespace

std::vector<PinInfo> Host::pins(std::string_view pattern) const
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    std::vector<PinInfo> out;
    // getp() locks the mutex a second time on this thread. It reads through the pin's pointer, so
    // a linked pin is listed with its signal's value.
    for (auto &[n, p] : h.pins)
        if (glob(pattern, n))
            out.push_back({n, owner_of(h, p->comp), p->type, p->dir, getp(n),
                           p->sig ? p->sig->name : ""});
    return out;
}

std::vector<ParamInfo> Host::params(std::string_view pattern) const
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    std::vector<ParamInfo> out;
    for (auto &[n, p] : h.params)
        if (glob(pattern, n))
            out.push_back({n, owner_of(h, p->comp), p->type, p->dir, Value::real(*p->addr)});
    return out;
}

std::vector<FunctInfo> Host::functs(std::string_view pattern) const
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    std::vector<FunctInfo> out;
    for (auto &[n, f] : h.functs)
        if (glob(pattern, n))
            out.push_back({n, owner_of(h, f->comp), f->fp, f->thread ? f->thread->name : "", f->fn, f->arg});
    return out;
}

std::vector<SignalInfo> Host::signals(std::string_view pattern) const
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    std::vector<SignalInfo> out;
    for (auto &[n, s] : h.signals) {
        if (!glob(pattern, n))
            continue;
        SignalInfo info{n, s->type, read_value(s->type, s->storage), s->writer ? s->writer->name : "", {}};
        for (Pin *p : s->pins)
            info.pins.push_back(p->name);
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<ThreadInfo> Host::threads(std::string_view pattern) const
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    std::vector<ThreadInfo> out;
    for (auto &t : h.threads) {
        if (!glob(pattern, t->name))
            continue;
        ThreadInfo info{t->name, t->period_ns, t->fp, {}, t->stats};
        // Worked out only when asked for and put into the copy, so the thread's own stats stay as
        // they are.
        info.stats.latency_p99_ns = latency_p99(*t);
        for (Funct *f : t->functs)
            info.functs.push_back(f->name);
        out.push_back(std::move(info));
    }
    return out;
}

Value Host::getp(const std::string &name) const
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    // Reads where the module's pointer leads and not p->own, which is out of date while the pin is
    // linked. Pins are tried first, so a pin hides a parameter of the same name.
    if (Pin *p = h.pin(name)) {
        switch (p->type) {
        case Type::Bit: return read_value(p->type, const_cast<bool *>(*p->slot.bit));
        case Type::S32: return read_value(p->type, const_cast<std::int32_t *>(*p->slot.s32));
        case Type::Float: return read_value(p->type, const_cast<double *>(*p->slot.real));
        }
    }
    auto it = h.params.find(name);
    if (it != h.params.end())
        return Value::real(*it->second->addr);
    throw Error("no pin or parameter named " + quoted(name));
}

Value Host::gets(const std::string &signal) const
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    auto it = h.signals.find(signal);
    if (it == h.signals.end())
        throw Error("no signal named " + quoted(signal));
    return read_value(it->second->type, it->second->storage);
}

Value Host::get(const std::string &name) const
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    // The lock is held across the nested call, so the name cannot vanish between the test and the
    // read.
    if (h.pins.count(name) || h.params.count(name))
        return getp(name);
    if (h.signals.count(name))
        return gets(name);
    throw Error("no pin, parameter or signal named " + quoted(name));
}

Type Host::type_of(const std::string &name) const
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    // Searches in the same order as get(), so the type is that of the value get() returns for the
    // name.
    if (Pin *p = h.pin(name))
        return p->type;
    if (auto it = h.params.find(name); it != h.params.end())
        return it->second->type;
    if (auto it = h.signals.find(name); it != h.signals.end())
        return it->second->type;
    throw Error("no pin, parameter or signal named " + quoted(name));
}

namespace {
void check_type(const std::string &what, const std::string &name, Type have, const Value &v)
{
    // No conversion is tried: an s32 value for a float pin is refused, even where the number would
    // fit.
    if (v.type != have)
        throw Error(what + " " + quoted(name) + " is " + type_name(have) + ", not " + type_name(v.type));
}

Value parse_or_throw(Type type, std::string_view text)
{
    auto v = parse(type, text);
    if (!v)
        throw Error("'" + std::string(text) + "' is not a " + type_name(type) + " value");
    return *v;
}
} // namespace

void Host::setp(const std::string &name, const Value &value)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    if (Pin *p = h.pin(name)) {
        // HAL_IO pins pass this test along with the inputs. A linked pin is refused next, because
        // its own storage is not what the module reads at that time.
        if (p->dir == HAL_OUT)
            throw Error("pin " + quoted(name) + " is an output; only input pins can be set");
        if (p->sig)
            throw Error("pin " + quoted(name) + " is linked to signal " + quoted(p->sig->name) +
                        "; set the signal or unlink the pin");
        check_type("pin", name, p->type, value);
        // An unlinked pin's pointer leads to its own storage, so the module finds the new value at
        // its next read.
        write_value(p->own, value);
        return;
    }
    if (auto it = h.params.find(name); it != h.params.end()) {
        Param &p = *it->second;
        if (p.dir != HAL_RW)
            throw Error("parameter " + quoted(name) + " is read-only");
        // Has to come before value.f is taken below, since that member holds the number only in a
        // Float value.
        check_type("parameter", name, p.type, value);
        *p.addr = value.f;
        return;
    }
    throw Error("no pin or parameter named " + quoted(name));
}

void Host::setp(const std::string &name, std::string_view text)
{
    // The text can be parsed only once the target's type is known. The lock stays held into the
    // other setp(), so the target cannot change in between. Text that does not parse is reported
    // before a read-only or linked target is.
    std::lock_guard lock(impl_->mutex);
    Type type;
    if (Pin *p = impl_->pin(name))
        type = p->type;
    else if (auto it = impl_->params.find(name); it != impl_->params.end())
        type = it->second->type;
    else
        throw Error("no pin or parameter named " + quoted(name));
    setp(name, parse_or_throw(type, text));
}

void Host::sets(const std::string &signal, const Value &value)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    auto it = h.signals.find(signal);
    if (it == h.signals.end())
        throw Error("no signal named " + quoted(signal));
    Signal &s = *it->second;
    // net() records only HAL_OUT pins as writers, so a signal that joins just HAL_IN and HAL_IO
    // pins can still be set here.
    if (s.writer)
        throw Error("signal " + quoted(signal) + " is driven by output pin " + quoted(s.writer->name));
    check_type("signal", signal, s.type, value);
    write_value(s.storage, value);
}

void Host::sets(const std::string &signal, std::string_view text)
{
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->signals.find(signal);
    if (it == impl_->signals.end())
        throw Error("no signal named " + quoted(signal));
    sets(signal, parse_or_throw(it->second->type, text));
}

void Host::net(const std::string &signal, const std::vector<std::string> &pin_names)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    if (!valid_name(signal))
        throw Error("signal name " + quoted(signal) + " is empty or longer than 127 characters");
    if (pin_names.empty())
        throw Error("no pins given for signal " + quoted(signal));

    Signal *existing = nullptr;
    if (auto it = h.signals.find(signal); it != h.signals.end())
        existing = it->second.get();

    // Check everything first, so that a refused net changes nothing.
    std::vector<Pin *> pins;
    for (const auto &name : pin_names) {
        Pin *p = h.pin(name);
        if (!p)
            throw Error("no pin named " + quoted(name));
        // Naming a pin twice in one call counts as naming it once.
        if (std::find(pins.begin(), pins.end(), p) == pins.end())
            pins.push_back(p);
    }
    // An existing signal keeps its type; a new one takes the type of the first pin named.
    Type type = existing ? existing->type : pins.front()->type;
    Pin *writer = existing ? existing->writer : nullptr;
    for (Pin *p : pins) {
        if (p->type != type)
            throw Error("pin " + quoted(p->name) + " is " + type_name(p->type) + ", signal " +
                        quoted(signal) + " is " + type_name(type));
        if (p->sig && p->sig != existing)
            throw Error("pin " + quoted(p->name) + " is already linked to signal " + quoted(p->sig->name));
        // A pin that is on this signal already is let through, so the same net can be given again
        // or extended with further pins.
        bool already_here = existing && p->sig == existing;
        if (p->dir == HAL_OUT && !already_here) {
            // writer starts as the signal's present driver and then takes up a new output, so both
            // kinds of clash end here. With a and b both outputs on a new signal, a becomes the
            // writer and b is refused.
            if (writer && writer != p)
                throw Error("signal " + quoted(signal) + " would have a second output pin " +
                            quoted(p->name) + " (it has " + quoted(writer->name) + ")");
            writer = p;
        }
    }

    Signal *s = existing;
    if (!s) {
        // A full arena is still reported before any pin has changed. Double is the largest of the
        // three value types, so its size serves them all.
        void *storage = h.arena->allocate(sizeof(double));
        if (!storage)
            throw Error("HAL shared memory is full: no room for signal " + quoted(signal));
        auto made = std::make_unique<Signal>(Signal{signal, type, storage, {}, nullptr});
        // A new signal starts from its output pin's value, or from the first pin named when there
        // is no output, so linking does not disturb what the driver last wrote.
        Pin *source = writer ? writer : pins.front();
        write_value(storage, getp(source->name));
        s = made.get();
        h.signals.emplace(signal, std::move(made));
    }
    for (Pin *p : pins) {
        // Pins already on the signal are skipped, or they would stand in its list twice. A pin
        // that joins an existing signal takes over the signal's value, and what its own storage
        // held is no longer read.
        if (p->sig == s)
            continue;
        p->sig = s;
        s->pins.push_back(p);
        h.point(*p, s->storage);
    }
    s->writer = writer;
}

void Host::unlinkp(const std::string &pin)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    Pin *p = h.pin(pin);
    if (!p)
        throw Error("no pin named " + quoted(pin));
    if (!p->sig)
        throw Error("pin " + quoted(pin) + " is not linked to a signal");
    // The signal stays registered with its value, even when this was its last pin.
    h.unlink(*p);
}

void Host::newthread(const std::string &name, long period_ns, bool fp)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    // Tested first, so the list of threads does not change while they run.
    if (h.realtime)
        throw Error("newthread is refused while threads run in real time; stop them first");
    if (!valid_name(name))
        throw Error("thread name " + quoted(name) + " is empty or longer than 127 characters");
    if (h.thread(name))
        throw Error("thread " + quoted(name) + " already exists");
    if (period_ns <= 0)
        throw Error("thread period " + std::to_string(period_ns) + " is not a positive number of nanoseconds");
    auto t = std::make_unique<Thread>();
    t->name = name;
    t->period_ns = period_ns;
    t->fp = fp;
    // The list owns threads through unique_ptr, so a Thread keeps its address when the vector
    // grows. Functions rely on that, as they hold plain pointers to their thread.
    h.threads.push_back(std::move(t));
}

void Host::addf(const std::string &funct, const std::string &thread, int position)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    auto it = h.functs.find(funct);
    if (it == h.functs.end())
        throw Error("no function named " + quoted(funct));
    Funct &f = *it->second;
    Thread *t = h.thread(thread);
    if (!t)
        throw Error("no thread named " + quoted(thread));
    // A function has room for one thread only, so it must leave with delf() before it can join
    // another.
    if (f.thread)
        throw Error("function " + quoted(funct) + " is already in thread " + quoted(f.thread->name));
    if (f.fp && !t->fp)
        throw Error("function " + quoted(funct) + " uses floating point and thread " + quoted(thread) +
                    " is nofp");
    long n = static_cast<long>(t->functs.size());
    long index;
    // Positions count from 1 at the front and from -1 at the back. In a thread of 3 functions, 1
    // gives index 0, while 4 and -1 both give index 3, the end, and -4 gives index 0 again.
    // Position 0 matches neither case and is refused.
    if (position > 0 && position <= n + 1)
        index = position - 1;
    else if (position < 0 && -position <= n + 1)
        index = n + 1 + position;
    else
        throw Error("position " + std::to_string(position) + " is outside thread " + quoted(thread) +
                    ", which holds " + std::to_string(n) + " functions");
    t->functs.insert(t->functs.begin() + index, &f);
    f.thread = t;
}

void Host::delf(const std::string &funct, const std::string &thread)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    auto it = h.functs.find(funct);
    if (it == h.functs.end())
        throw Error("no function named " + quoted(funct));
    Funct &f = *it->second;
    // An empty thread name stands for whichever thread holds the function. A name that is given
    // must exist and must be that thread, and each mistake has a message of its own.
    if (!thread.empty() && !h.thread(thread))
        throw Error("no thread named " + quoted(thread));
    if (!f.thread)
        throw Error("function " + quoted(funct) + " is in no thread");
    if (!thread.empty() && f.thread->name != thread)
        throw Error("function " + quoted(funct) + " is in thread " + quoted(f.thread->name) + ", not " +
                    quoted(thread));
    auto &v = f.thread->functs;
    v.erase(std::remove(v.begin(), v.end(), &f), v.end());
    f.thread = nullptr;
}

void Host::Impl::run_period(Thread &t)
{
    auto start = std::chrono::steady_clock::now();
    // Functions run in list order, and each gets the nominal period, not the time measured here.
    for (Funct *f : t.functs)
        f->fn(f->arg, t.period_ns);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    auto &s = t.stats;
    // The first period sets the minimum outright, as there is no earlier one to compare with; this
    // is why periods is raised only afterwards. Runs of 400 and 600 ns give a minimum of 400, a
    // maximum of 600 and a mean of 500.
    s.exec_min_ns = s.periods ? std::min<std::int64_t>(s.exec_min_ns, ns) : ns;
    s.exec_max_ns = std::max<std::int64_t>(s.exec_max_ns, ns);
    ++s.periods;
    t.exec_total_ns += static_cast<double>(ns);
    s.exec_mean_ns = t.exec_total_ns / static_cast<double>(s.periods);
}

void Host::Impl::period_done()
{
    for (auto &[id, hook] : period_hooks)
        hook();
}

void Host::step(long n, const std::string &thread)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    if (h.realtime)
        throw Error("step is refused while threads run in real time; stop them first");
    if (n < 0)
        throw Error("cannot step " + std::to_string(n) + " periods");
    // Looked up before the loop, so an unknown thread name runs nothing at all. An empty name
    // leaves this null and means all threads.
    Thread *only = nullptr;
    if (!thread.empty() && !(only = h.thread(thread)))
        throw Error("no thread named " + quoted(thread));
    // One turn runs each chosen thread once, whatever its period, and then the hooks. Three steps
    // with two threads make six calls of run_period() and three rounds of hooks; zero steps do
    // nothing.
    for (long i = 0; i < n; ++i) {
        if (only)
            h.run_period(*only);
        else
            for (auto &t : h.threads)
                h.run_period(*t);
        h.period_done();
    }
}

int Host::on_period(std::function<void()> hook)
{
    std::lock_guard lock(impl_->mutex);
    // Ids count upwards and are not handed out again, so an old id cannot remove a newer hook.
    int id = impl_->next_hook++;
    impl_->period_hooks.emplace(id, std::move(hook));
    return id;
}

void Host::remove_period_hook(int id)
{
    std::lock_guard lock(impl_->mutex);
    impl_->period_hooks.erase(id);
}

int Host::msglevel() const { return impl_->msglevel.load(); }

void Host::set_msglevel(int level)
{
    if (level < RTAPI_MSG_NONE || level > RTAPI_MSG_ALL)
        throw Error("message level " + std::to_string(level) + " is outside 0 to 5");
    // The level is atomic because rtapi_print_msg reads it without taking the mutex.
    impl_->msglevel = level;
}

void Host::set_message_sink(std::function<void(std::string_view)> sink)
{
    std::lock_guard lock(impl_->mutex);
    // An empty function brings standard error back, since print() writes there when it has no
    // sink.
    impl_->sink = std::move(sink);
}

std::vector<std::string> Host::take_messages()
{
    auto &m = impl_->messages;
    std::vector<std::string> out;
    std::uint64_t head = m.head.load(std::memory_order_acquire);
    // Messages more than one ring behind have been overwritten. With tail at 0 and head at slots +
    // 3, tail moves to 3 and the three oldest are left out without a mark.
    if (head - m.tail > MessageRing::slots)
        m.tail = head - MessageRing::slots;
    for (; m.tail < head; ++m.tail) {
        auto &slot = m.ring[m.tail % MessageRing::slots];
        // Another number in seq means that the slot's text is not finished yet or already belongs
        // to a later message. The reader moves on either way, so such a message is not offered
        // again.
        if (slot.seq.load(std::memory_order_acquire) == m.tail + 1)
            out.emplace_back(slot.text);
        else
            out.emplace_back("(message lost)");
    }
    return out;
}

void Host::inject(Op op, long nth, int code)
{
    std::lock_guard lock(impl_->mutex);
    if (nth < 1)
        throw Error("call number " + std::to_string(nth) + " is not 1 or more");
    auto i = static_cast<std::size_t>(op);
    // Stored as an absolute call number, counted from the calls made so far, so nth 1 hits the
    // very next one.
    impl_->injections[i].push_back({impl_->calls[i] + static_cast<std::uint64_t>(nth), code});
}

void Host::inject_clear()
{
    std::lock_guard lock(impl_->mutex);
    for (auto &list : impl_->injections)
        list.clear();
}

std::uint64_t Host::calls(Op op) const
{
    std::lock_guard lock(impl_->mutex);
    // The C calls count themselves before they check their arguments, so refused calls are
    // included.
    return impl_->calls[static_cast<std::size_t>(op)];
}

void Host::trace(bool on)
{
    std::lock_guard lock(impl_->mutex);
    impl_->tracing = on;
    // Cleared when tracing is switched off as well as on, so traced() has to be read before
    // trace(false).
    impl_->trace.clear();
}

std::vector<Op> Host::traced() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->trace;
}

} // namespace halhost
