// The C operations that modules call. Each returns 0 or a negative code and
// never throws across the C boundary.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "hal.h"
#include "impl.h"
#include "outbox.h"
#include "rtapi.h"

using namespace halhost;

namespace {

// Turns the calls a module makes while it loads into entries of the registry behind Host::get().
// The creating calls share one shape: take the mutex, let injected() count the call and perhaps
// fail it, check the arguments, then record the result. A module calls hal_init first, passes the
// id it gets to the pin, parameter and function calls, and ends with hal_ready, after which the
// component accepts no more of them. Where a refusal has more to tell than its code, the reason is
// left in h.refusal.
Host::Impl &host()
{
    return Host::get().impl();
}

// Formats a HAL name; false when it is empty or longer than HAL allows.
bool format_name(char (&out)[max_name + 2], const char *fmt, va_list args)
{
    // vsnprintf returns the length the whole name would need even when it cuts it, so an overlong
    // name shows in n. The buffer holds max_name + 1 characters, one more than is accepted.
    int n = std::vsnprintf(out, sizeof out, fmt, args);
    return n > 0 && static_cast<std::size_t>(n) <= max_name;
}

// The refused name in full, and the instance it belongs to, for the load's message.
std::string too_long(const char *fmt, va_list args)
{
    // The measuring pass uses up the argument list it walks, so it gets a copy and args stays
    // fresh for the second pass.
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, fmt, again);
    va_end(again);
    std::string full(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::vsnprintf(full.data(), full.size() + 1, fmt, args);
    // The text before the last dot is taken as the instance: 'conv.0.in' gives 'conv.0'. A name
    // without a dot, or with its only dot in front, gets the plainer message below.
    if (auto dot = full.rfind('.'); dot != std::string::npos && dot > 0)
        return "instance '" + full.substr(0, dot) + "' would have a pin name of " + std::to_string(full.size()) +
               " characters ('" + full + "'); a HAL name has at most " + std::to_string(max_name);
    std::string why = "name '" + full + "' is " + std::to_string(full.size()) + " characters; a HAL name has at most " +
                      std::to_string(max_name);
    return why;
}

std::string duplicate(const std::string &name)
{
    return "duplicate name '" + name + "'";
}

// A function name that is taken may be two instance names cut to the same length.
std::string duplicate_funct(Host::Impl &h, const std::string &name)
{
    // Collects instances whose names begin with the taken name but are longer. For 'abcd', the
    // pins 'abcdef.in' and 'abcdxy.in' give 'abcdef' and 'abcdxy'; fewer than two mean an ordinary
    // duplicate.
    std::vector<std::string> instances;
    for (const Pin *p : h.pins) {
        const std::string_view pin = p->name();
        if (!pin.starts_with(name))
            continue;
        std::string inst(pin.substr(0, pin.rfind('.')));
        if (inst != name && std::find(instances.begin(), instances.end(), inst) == instances.end())
            instances.push_back(inst);
    }
    std::sort(instances.begin(), instances.end());
    if (instances.size() < 2)
        return duplicate(name);
    return "instances '" + instances[0] + "' and '" + instances[1] + "' share their first " +
           std::to_string(name.size()) + " characters, and a function name is the instance name cut to " +
           std::to_string(name.size()) + " ('" + name + "')";
}

// Shared body of the three pin calls; Slot is the value type the module's pointer leads to. The
// argument and name checks come before the arena is touched, because the early returns give no
// storage back.
template <class Slot>
int new_pin(Type type, hal_pin_dir_t dir, Slot **slot, int comp_id, const char *fmt, va_list args)
{
    auto &h = host();
    std::lock_guard lock(h.mutex);
    if (int code = h.injected(Op::hal_pin_new))
        return code;
    char name[max_name + 2];
    if (!fmt || !slot)
        return -EINVAL;
    // format_name uses up args, and too_long has to walk the same arguments from the start.
    va_list again;
    va_copy(again, args);
    bool fits = format_name(name, fmt, args);
    if (!fits)
        h.refusal = too_long(fmt, again);
    va_end(again);
    if (!fits)
        return -EINVAL;
    if (auto why = name_fault(name)) {
        h.refusal = "pin name " + *why;
        return -EINVAL;
    }
    if (dir != HAL_IN && dir != HAL_OUT && dir != HAL_IO)
        return -EINVAL;
    Comp *c = h.comp(comp_id);
    if (!c || c->ready)
        return -EINVAL;
    // A pin may not take a signal's name either: get() reads both.
    if (h.signals.find(name)) {
        h.refusal = "name '" + std::string(name) + "' is taken by a signal";
        return -EINVAL;
    }
    if (h.pins.find(name)) {
        h.refusal = duplicate(name);
        return -EINVAL;
    }
    void *storage = h.arena->allocate(value_bytes);
    if (!storage) {
        h.arena_full(name, value_bytes);
        return -ENOMEM;
    }
    PinSlot at;
    if constexpr (std::is_same_v<Slot, hal_bit_t>)
        at.bit = slot;
    else if constexpr (std::is_same_v<Slot, hal_s32_t>)
        at.s32 = slot;
    else
        at.real = slot;
    Pin &made = c->pins.add(name, type_and_dir(type, dir), Pin{at, nullptr, h.arena->unit(storage), comp_id});
    h.pins.add(&made);
    Arena::gather(c->storage, {storage, value_bytes});
    // From here the module reaches the value through its own pointer; a refused call leaves that
    // pointer as it was.
    h.point(made, storage);
    // Only marked here: hal_ready calls changed() once for all the names added since.
    h.dirty = true;
    return 0;
}

} // namespace

extern "C" {

int hal_init(const char *name)
{
    auto &h = host();
    std::lock_guard lock(h.mutex);
    if (int code = h.injected(Op::hal_init))
        return code;
    if (!name)
        return -EINVAL;
    if (auto why = name_fault(name)) {
        h.refusal = "component name " + *why;
        return -EINVAL;
    }
    if (h.comp_ids.count(name)) {
        h.refusal = "a component named '" + std::string(name) + "' is already registered";
        return -EINVAL;
    }
    auto c = std::make_unique<Comp>();
    c->id = h.next_comp_id++;
    h.arena_full_said = false;
    c->name = name;
    if (h.loading)
        c->module = h.loading->name;
    int id = c->id;
    h.comp_ids.emplace(c->name, id);
    h.comps.emplace(id, std::move(c));
    // hal_malloc has no component argument, so it charges its blocks to the component registered
    // last.
    h.last_comp = id;
    return id;
}

// Every failure is a null pointer here, whatever code was injected. With no component registered
// the block is still handed out, but no component's list holds it.
void *hal_malloc(long size)
{
    auto &h = host();
    std::lock_guard lock(h.mutex);
    if (h.injected(Op::hal_malloc))
        return nullptr;
    if (size <= 0)
        return nullptr;
    const auto bytes = static_cast<std::size_t>(size);
    void *block = h.arena->allocate(bytes);
    Comp *c = h.comp(h.last_comp);
    if (!block)
        h.arena_full(c ? c->name : "hal_malloc", bytes);
    else if (c)
        c->blocks.push_back({block, bytes});
    return block;
}

int hal_pin_bit_newf(hal_pin_dir_t dir, hal_bit_t **data_ptr_addr, int comp_id, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = new_pin(Type::Bit, dir, data_ptr_addr, comp_id, fmt, args);
    va_end(args);
    return r;
}

int hal_pin_s32_newf(hal_pin_dir_t dir, hal_s32_t **data_ptr_addr, int comp_id, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = new_pin(Type::S32, dir, data_ptr_addr, comp_id, fmt, args);
    va_end(args);
    return r;
}

int hal_pin_float_newf(hal_pin_dir_t dir, hal_float_t **data_ptr_addr, int comp_id, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = new_pin(Type::Float, dir, data_ptr_addr, comp_id, fmt, args);
    va_end(args);
    return r;
}

// Unlike a pin, a parameter gets no storage from the host: the registry keeps data_addr and uses
// the value in place, so that memory has to outlive the registration.
int hal_param_float_new(const char *name, hal_param_dir_t dir, hal_float_t *data_addr, int comp_id)
{
    auto &h = host();
    std::lock_guard lock(h.mutex);
    if (int code = h.injected(Op::hal_param_new))
        return code;
    if (!name || !valid_name(name) || !data_addr || (dir != HAL_RO && dir != HAL_RW))
        return -EINVAL;
    Comp *c = h.comp(comp_id);
    if (!c || c->ready)
        return -EINVAL;
    if (h.signals.find(name)) {
        h.refusal = "name '" + std::string(name) + "' is taken by a signal";
        return -EINVAL;
    }
    if (h.params.find(name)) {
        h.refusal = duplicate(name);
        return -EINVAL;
    }
    h.params.add(&c->params.add(name, type_and_dir(Type::Float, dir), Param{data_addr, comp_id}));
    h.dirty = true;
    return 0;
}

// Only registers the function; it belongs to no thread until addf places it in one.
int hal_export_funct(const char *name, hal_funct_t funct, void *arg, int uses_fp, int reentrant,
                     int comp_id)
{
    (void)reentrant; // every function here runs in one thread only
    auto &h = host();
    std::lock_guard lock(h.mutex);
    if (int code = h.injected(Op::hal_export_funct))
        return code;
    if (!name || !valid_name(name) || !funct)
        return -EINVAL;
    Comp *c = h.comp(comp_id);
    if (!c || c->ready)
        return -EINVAL;
    if (h.functs.find(name)) {
        h.refusal = duplicate_funct(h, name);
        return -EINVAL;
    }
    Funct &made = c->functs.add(name, 0, Funct{funct, arg, nullptr, comp_id, uses_fp != 0});
    h.functs.add(&made);
    // Chains a component's functions in the order of export: after a, b and c, a leads to b and b
    // to c.
    if (c->last_made)
        c->last_made->made_next = &made;
    c->last_made = &made;
    return 0;
}

int hal_ready(int comp_id)
{
    auto &h = host();
    std::lock_guard lock(h.mutex);
    Comp *c = h.comp(comp_id);
    if (!c)
        return -EINVAL;
    c->ready = true;
    // Watches waiting for this component's names find them now.
    if (h.dirty)
        h.changed();
    return 0;
}

int hal_exit(int comp_id)
{
    auto &h = host();
    std::lock_guard lock(h.mutex);
    if (!h.comp(comp_id))
        return -EINVAL;
    h.exit_comp(comp_id);
    return 0;
}

void rtapi_print_msg(msg_level_t level, const char *fmt, ...)
{
    auto &h = host();
    // Filtered before any formatting, so a message above the level costs little more than an
    // atomic load.
    if (static_cast<int>(level) > h.msglevel.load(std::memory_order_relaxed) || !fmt)
        return;
    va_list args;
    va_start(args, fmt);
    // With current_period set, the format and its arguments go on unformatted together with that
    // context; otherwise the text is built on the stack and cut to max_message characters.
    if (PeriodContext *ctx = current_period) {
        h.print(*ctx, fmt, args);
    } else {
        char text[max_message + 1];
        std::vsnprintf(text, sizeof text, fmt, args);
        h.print(text);
    }
    va_end(args);
}

int rtapi_snprintf(char *buf, unsigned long size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The result is the length the full text needs, so a value of size or more means that buf
    // holds a cut text.
    int r = std::vsnprintf(buf, size, fmt, args);
    va_end(args);
    return r;
}

} // extern "C"
