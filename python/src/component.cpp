/*
 * Holds a component's pins and carries values between them and its Python update. add_pin
 * registers pins with the host until make_ready has run. For an update, a copy_in fills each pin's
 * cached value and clears its written mark, get and set then touch only those copies, and copy_out
 * or take_written passes on what was written. Outside an update, get and set go through the
 * session's host. The values_ mutex guards the pin list and the copies.
 */
#include "component.h"

#include "error.h"
#include "interpreter/names.h"
#include "session.h"

namespace halsim_py {

using halhost::Type;
using halhost::Value;

namespace {

using halhost::quoted;

Value read_pin(const PyPin &p)
{
    switch (p.type) {
    case Type::Bit: return Value::bit(*p.ptr.bit);
    case Type::S32: return Value::s32(*p.ptr.s32);
    case Type::Float: return Value::real(*p.ptr.real);
    }
    return {};
}

void write_pin(const PyPin &p, const Value &v)
{
    switch (p.type) {
    case Type::Bit: *p.ptr.bit = v.b; break;
    case Type::S32: *p.ptr.s32 = v.s; break;
    case Type::Float: *p.ptr.real = v.f; break;
    }
}

} // namespace

PyComp::PyComp(Session &session, int id, std::string name, double interval_s)
    : session_(session), id_(id), name_(std::move(name)), interval_(interval_s)
{
}

std::string PyComp::add_pin(const std::string &pin, const std::string &type, const std::string &dir)
{
    if (!alive())
        throw Error("pin: component " + quoted(name_) + " has left the host");
    Type t;
    if (type == "bit")
        t = Type::Bit;
    else if (type == "s32")
        t = Type::S32;
    else if (type == "float")
        t = Type::Float;
    else
        throw Error("pin: type " + quoted(type) + " is not bit, s32 or float");
    hal_pin_dir_t d;
    if (dir == "in")
        d = HAL_IN;
    else if (dir == "out")
        d = HAL_OUT;
    else if (dir == "io")
        d = HAL_IO;
    else
        throw Error("pin: direction " + quoted(dir) + " is not in, out or io");
    if (ready_)
        throw Error("pin: component " + quoted(name_) + " is ready (it has run); declare its pins before");
    std::string full = name_ + "." + pin;
    // An empty pin is let through here on purpose, so that the next check reports it as not a pin
    // name instead of giving the fault of a name ending in a dot.
    if (auto why = halhost::name_fault(full); why && !pin.empty())
        throw Error("pin: name " + *why);
    if (pin.empty() || !session_.host().list(halhost::Kind::Pin, full).empty() ||
        full.find_first_of("*?[") != std::string::npos) {
        if (pin.empty() || full.find_first_of("*?[") != std::string::npos)
            throw Error("pin: " + quoted(pin) + " is not a pin name");
        throw Error("pin: a pin named " + quoted(full) + " exists already");
    }
    PyPin *p;
    {
        std::lock_guard lock(values_);
        // The entry must exist before the host call, which is given the address of its ptr member.
        // Growing the deque at its end does not move entries, so that address stays good.
        p = &pins_.emplace_back();
        p->name = full;
        p->type = t;
        p->dir = d;
    }
    // values_ is free during the host call. Stepped copies take it while the registry is held, so
    // holding it here and then entering the host could deadlock.
    int r = 0;
    switch (t) {
    case Type::Bit: r = hal_pin_bit_newf(d, &p->ptr.bit, id_, "%s", full.c_str()); break;
    case Type::S32: r = hal_pin_s32_newf(d, &p->ptr.s32, id_, "%s", full.c_str()); break;
    case Type::Float: r = hal_pin_float_newf(d, &p->ptr.real, id_, "%s", full.c_str()); break;
    }
    std::lock_guard lock(values_);
    if (r != 0) {
        // The entry goes again, so that the copies do not visit a pin the host does not have.
        pins_.pop_back();
        throw Error("pin: the host refused pin " + quoted(full) + " (code " + std::to_string(r) + ")");
    }
    p->cached = read_pin(*p);
    return full;
}

void PyComp::make_ready()
{
    if (ready_ || !alive())
        return;
    hal_ready(id_);
    ready_ = true;
}

std::vector<std::string> PyComp::pin_names() const
{
    std::lock_guard lock(values_);
    return short_names();
}

std::vector<std::string> PyComp::short_names() const
{
    std::vector<std::string> out;
    for (auto &p : pins_)
        out.push_back(p.name.substr(name_.size() + 1));
    return out;
}

PyPin &PyComp::find(const std::string &pin)
{
    // Compares what follows the prefix and its dot without building a string: for component c and
    // pin x.y, the full name c.x.y has 1 + 1 + 3 characters.
    for (auto &p : pins_)
        if (p.name.size() == name_.size() + 1 + pin.size() && p.name.compare(name_.size() + 1, pin.size(), pin) == 0)
            return p;
    throw Error("component " + quoted(name_) + " has no pin " + quoted(pin) + halsim::did_you_mean(pin, short_names()));
}

Type PyComp::type_of(const std::string &pin)
{
    std::lock_guard lock(values_);
    return find(pin).type;
}

Value PyComp::get(const std::string &pin)
{
    if (!alive())
        throw Error("component " + quoted(name_) + " has left the host");
    if (in_update) {
        std::lock_guard lock(values_);
        return find(pin).cached;
    }
    // Only the name is taken under values_; the lock is gone before the host is asked.
    std::string full;
    {
        std::lock_guard lock(values_);
        full = find(pin).name;
    }
    return session_.host().getp(full);
}

void PyComp::set(const std::string &pin, const Value &value)
{
    if (!alive())
        throw Error("component " + quoted(name_) + " has left the host");
    // Both paths below run this check, so a write to an input or of another type fails the same
    // way inside an update and outside it. Nothing is converted here.
    auto check = [&](PyPin &p) {
        if (p.dir == HAL_IN)
            throw Error("pin " + quoted(p.name) + " is an input; the component only reads it");
        if (value.type != p.type)
            throw Error("pin " + quoted(p.name) + " is " + halhost::type_name(p.type) + ", not " +
                        halhost::type_name(value.type));
    };
    if (in_update) {
        std::lock_guard lock(values_);
        PyPin &p = find(pin);
        check(p);
        p.cached = value;
        p.written = true;
        return;
    }
    std::string full;
    {
        std::lock_guard lock(values_);
        PyPin &p = find(pin);
        check(p);
        full = p.name;
    }
    // Between periods: at once when stepped, through the mailbox while running.
    session_.host().write_own_pin(id_, full, value);
}

void PyComp::copy_in()
{
    std::lock_guard lock(values_);
    for (auto &p : pins_) {
        p.cached = read_pin(p);
        p.written = false;
    }
}

void PyComp::copy_out()
{
    std::lock_guard lock(values_);
    for (auto &p : pins_) {
        if (p.written && p.dir != HAL_IN)
            write_pin(p, p.cached);
        p.written = false;
    }
}

std::vector<std::string> PyComp::full_names() const
{
    std::lock_guard lock(values_);
    std::vector<std::string> out;
    for (auto &p : pins_)
        out.push_back(p.name);
    return out;
}

void PyComp::copy_in(const std::vector<std::optional<Value>> &values)
{
    std::lock_guard lock(values_);
    for (std::size_t i = 0; i < pins_.size() && i < values.size(); ++i) {
        // Values match pins by position. A pin with no value, one of another type, or one beyond
        // the end of the list keeps its earlier copy, but its written mark is cleared all the
        // same.
        if (values[i] && values[i]->type == pins_[i].type)
            pins_[i].cached = *values[i];
        pins_[i].written = false;
    }
}

std::vector<std::pair<std::string, Value>> PyComp::take_written()
{
    std::lock_guard lock(values_);
    std::vector<std::pair<std::string, Value>> out;
    for (auto &p : pins_) {
        if (p.written && p.dir != HAL_IN)
            out.emplace_back(p.name, p.cached);
        // Clearing the mark hands each write out once; the next call returns only newer ones.
        p.written = false;
    }
    return out;
}

void PyComp::exit()
{
    if (!alive())
        return;
    hal_exit(id_);
    id_ = 0;
}

} // namespace halsim_py
