// Operator messages. A period only queues its messages in its thread's
// outbox; this side formats and shows them ("period N: SOURCE: text"), keeps
// them for take_messages and counts what a full outbox lost.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "outbox.h"
#include "rtapi.h"

namespace halhost {

thread_local PeriodContext *current_period __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

constexpr std::size_t max_kept = 100000;

void write_all(const char *text, std::size_t size)
{
    while (size) {
        ssize_t n = ::write(2, text, size);
        if (n <= 0)
            return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The line in one write where the system allows it, so that lines of two
// writers do not mix; no allocation.
void write_stderr(std::string_view text)
{
    const bool add_newline = text.empty() || text.back() != '\n';
    iovec parts[2] = {{const_cast<char *>(text.data()), text.size()}, {const_cast<char *>("\n"), 1}};
    ssize_t n = ::writev(2, parts, add_newline ? 2 : 1);
    if (n < 0)
        return;
    const auto done = static_cast<std::size_t>(n);
    if (done < text.size())
        write_all(text.data() + done, text.size() - done);
    if (add_newline && done <= text.size())
        write_all("\n", 1);
}

void copy_text(char *to, std::size_t size, const char *from)
{
    std::size_t n = from ? std::strlen(from) : 0;
    n = std::min(n, size - 1);
    std::memcpy(to, from ? from : "", n);
    to[n] = '\0';
}

std::string lost_line(std::uint64_t n)
{
    return std::to_string(n) + (n == 1 ? " message lost" : " messages lost");
}

} // namespace

// Called with msg_mutex held.
void Host::Impl::show(std::string_view line)
{
    if (sink)
        sink(line);
    else
        write_stderr(line);
}

// A period only takes the format's arguments: the text is made when shown.
void Host::Impl::print(PeriodContext &ctx, const char *fmt, va_list args) noexcept
{
    Thread &t = *ctx.thread;
    ctx.printed = true;
    MessageSlot *slot = t.outbox.claim();
    if (!slot) {
        t.messages_lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    slot->seq = msg_seq.fetch_add(1, std::memory_order_relaxed);
    slot->period = ctx.period;
    const char *source = ctx.call ? ctx.plan->sources[static_cast<std::size_t>(ctx.call - ctx.plan->calls.data())] : "";
    copy_text(slot->source, sizeof slot->source, source);
    defer_format(slot->text, fmt, args);
    t.outbox.commit();
}

void Host::Impl::print(const char *text)
{
    const std::uint64_t seq = msg_seq.fetch_add(1, std::memory_order_relaxed);
    // Outside any period (a module loading, a test calling a function):
    // shown at once, kept without allocating.
    auto &l = loose;
    while (l.busy.test_and_set(std::memory_order_acquire)) {
    }
    if (l.count == LooseMessages::slots) {
        ++l.lost;
    } else {
        auto &slot = l.ring[(l.head + l.count) % LooseMessages::slots];
        slot.seq = seq;
        copy_text(slot.text, sizeof slot.text, text);
        ++l.count;
    }
    l.busy.clear(std::memory_order_release);
    if (sink)
        sink(text);
    else
        write_stderr(text);
}

void Host::Impl::flush_messages()
{
    std::lock_guard lock(msg_mutex);
    for (auto &tp : threads) {
        Thread &t = *tp;
        // At most one outbox's worth a flush: threads that print faster than
        // this formats must not keep the flusher here for ever.
        std::size_t budget = t.outbox.capacity();
        while (MessageSlot *m = budget ? t.outbox.front() : nullptr) {
            --budget;
            std::string text = render(m->text);
            if (text.size() > max_message)
                text.resize(max_message);
            showing = m;
            show(text);
            showing = nullptr;
            if (kept.size() < max_kept)
                kept.push_back({m->seq, std::move(text)});
            else
                ++lost_since_take;
            t.outbox.pop();
        }
        const std::uint64_t lost = t.messages_lost.load(std::memory_order_relaxed);
        if (lost != t.messages_lost_shown) {
            lost_since_take += lost - t.messages_lost_shown;
            show(lost_line(lost - t.messages_lost_shown));
            t.messages_lost_shown = lost;
        }
    }
}

void Host::Impl::arena_full(const std::string &what, std::size_t bytes)
{
    if (arena_full_said)
        return;
    arena_full_said = true;
    std::lock_guard lock(msg_mutex);
    show("HAL memory is too small (" + std::to_string(arena->size()) + " bytes, " + std::to_string(arena->used()) +
         " in use): no room for " + std::to_string(bytes) + " more bytes for " + quoted(what) +
         "; give more with --shmem");
}

// ---- Host -------------------------------------------------------------

std::string Host::message_line(std::string_view text) const
{
    // Read on the thread that shows the message, which holds msg_mutex.
    const MessageSlot *m = impl_->showing;
    if (!m)
        return std::string(text);
    return "period " + std::to_string(m->period) + ": " + m->source + ": " + std::string(text);
}

int Host::msglevel() const { return impl_->msglevel.load(); }

void Host::set_msglevel(int level)
{
    if (level < RTAPI_MSG_NONE || level > RTAPI_MSG_ALL)
        throw Error("message level " + std::to_string(level) + " is outside 0 to 5");
    impl_->msglevel = level;
}

void Host::set_message_sink(std::function<void(std::string_view)> sink)
{
    std::lock_guard lock(impl_->msg_mutex);
    impl_->sink = std::move(sink);
}

void Host::flush_messages()
{
    std::lock_guard lock(impl_->mutex);
    impl_->flush_messages();
}

std::vector<std::string> Host::take_messages(std::uint64_t *lost)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    h.flush_messages();
    std::lock_guard mlock(h.msg_mutex);
    std::vector<Impl::Kept> all(std::make_move_iterator(h.kept.begin()), std::make_move_iterator(h.kept.end()));
    h.kept.clear();
    auto &l = h.loose;
    while (l.busy.test_and_set(std::memory_order_acquire)) {
    }
    for (std::size_t i = 0; i < l.count; ++i) {
        auto &slot = l.ring[(l.head + i) % LooseMessages::slots];
        all.push_back({slot.seq, slot.text});
    }
    l.head = (l.head + l.count) % LooseMessages::slots;
    l.count = 0;
    const std::uint64_t loose_lost = l.lost;
    l.lost = 0;
    l.busy.clear(std::memory_order_release);
    std::stable_sort(all.begin(), all.end(), [](auto &a, auto &b) { return a.seq < b.seq; });
    std::vector<std::string> out;
    out.reserve(all.size());
    for (auto &k : all)
        out.push_back(std::move(k.text));
    if (lost)
        *lost = h.lost_since_take + loose_lost;
    h.lost_since_take = 0;
    return out;
}

} // namespace halhost
