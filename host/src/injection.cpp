// Failure injection and tracing of the host operations that can fail.
#include "impl.h"

namespace halhost {

// Tries each value from 0 to op_count - 1 against op_name, so both directions share one set of
// names; the match is exact.
std::optional<Op> op_from_name(std::string_view name)
{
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

// Counts the call even when it is made to fail, and returns 0 if no injection is due. It takes no
// lock itself, though inject and calls use the same counters under the mutex.
int Host::Impl::injected(Op op)
{
    auto i = static_cast<std::size_t>(op);
    std::uint64_t n = ++calls[i];
    if (tracing)
        trace.push_back(op);
    auto &list = injections[i];
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->at == n) {
            // Copied out before erase destroys the entry, which fires only once.
            int code = it->code;
            list.erase(it);
            // A code of 0 would read as no failure.
            return code ? code : -ENOMEM;
        }
    }
    return 0;
}

void Host::inject(Op op, long nth, int code)
{
    std::lock_guard lock(impl_->mutex);
    if (nth < 1)
        throw Error("call number " + std::to_string(nth) + " is not 1 or more");
    auto i = static_cast<std::size_t>(op);
    // Stored as an absolute count: after 5 calls, nth 2 fires on call 7.
    impl_->injections[i].push_back({impl_->calls[i] + static_cast<std::uint64_t>(nth), code});
}

void Host::inject_clear()
{
    std::lock_guard lock(impl_->mutex);
    for (auto &list : impl_->injections)
        list.clear();
    impl_->plan_fails_at = 0;
}

std::uint64_t Host::calls(Op op) const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->calls[static_cast<std::size_t>(op)];
}

void Host::trace(bool on)
{
    std::lock_guard lock(impl_->mutex);
    impl_->tracing = on;
    // Switching off empties the trace too, so call traced() first.
    impl_->trace.clear();
}

std::vector<Op> Host::traced() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->trace;
}

} // namespace halhost
