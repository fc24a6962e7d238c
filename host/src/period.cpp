// Threads and the period: the plans the threads run, the one function that
// runs a period, simulated time and the statistics of each thread.
#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <utility>

#include "impl.h"
#include "outbox.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace halhost {

// ---- Statistics -----------------------------------------------------------

namespace {
// One writer: the thread whose statistics these are; relaxed loads and
// stores are plain moves.
template <class T> void add_to(std::atomic<T> &total, T v)
{
    total.store(total.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}
} // namespace

void PeriodStats::add_period(std::int64_t exec_ns)
{
    exec_ns = std::max<std::int64_t>(exec_ns, 0);
    const std::uint64_t timed = timed_.load(std::memory_order_relaxed);
    if (timed == 0 || exec_ns < exec_min_.load(std::memory_order_relaxed))
        exec_min_.store(exec_ns, std::memory_order_relaxed);
    if (exec_ns > exec_max_.load(std::memory_order_relaxed))
        exec_max_.store(exec_ns, std::memory_order_relaxed);
    add_to(exec_total_, exec_ns);
    timed_.store(timed + 1, std::memory_order_relaxed);
    add_to(periods_, std::uint64_t{1});
}

void PeriodStats::add_wakeup(std::int64_t late_ns)
{
    late_ns = std::max<std::int64_t>(late_ns, 0);
    add_to(wakeups_, std::uint64_t{1});
    add_to(latency_total_, late_ns);
    if (late_ns > latency_max_.load(std::memory_order_relaxed))
        latency_max_.store(late_ns, std::memory_order_relaxed);
    auto bucket = std::min<std::size_t>(static_cast<std::size_t>(late_ns / 1000), buckets - 1);
    auto &b = latency_us_[bucket];
    b.store(b.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void PeriodStats::reset_realtime()
{
    wakeups_ = 0;
    overruns_ = 0;
    page_faults_ = 0;
    latency_total_ = 0;
    latency_max_ = 0;
    for (std::size_t i = 0; i < buckets; ++i)
        latency_us_[i] = 0;
}

ThreadStats PeriodStats::snapshot() const
{
    ThreadStats s;
    s.periods = periods_.load(std::memory_order_relaxed);
    s.exec_min_ns = exec_min_.load(std::memory_order_relaxed);
    s.exec_max_ns = exec_max_.load(std::memory_order_relaxed);
    const std::uint64_t timed = timed_.load(std::memory_order_relaxed);
    s.exec_mean_ns = timed ? static_cast<double>(exec_total_.load(std::memory_order_relaxed)) / static_cast<double>(timed) : 0;
    s.wakeups = wakeups_.load(std::memory_order_relaxed);
    s.overruns = overruns_.load(std::memory_order_relaxed);
    s.page_faults = page_faults_.load(std::memory_order_relaxed);
    s.latency_max_ns = latency_max_.load(std::memory_order_relaxed);
    if (s.wakeups) {
        s.latency_mean_ns =
            static_cast<double>(latency_total_.load(std::memory_order_relaxed)) / static_cast<double>(s.wakeups);
        // The upper edge of the bucket that holds the 99th percentile, capped by the maximum.
        std::uint64_t counted = 0;
        for (std::size_t i = 0; i < buckets; ++i)
            counted += latency_us_[i].load(std::memory_order_relaxed);
        const std::uint64_t want = (counted * 99 + 99) / 100;
        std::uint64_t seen = 0;
        s.latency_p99_ns = s.latency_max_ns;
        for (std::size_t i = 0; i < buckets; ++i) {
            seen += latency_us_[i].load(std::memory_order_relaxed);
            if (seen >= want) {
                s.latency_p99_ns = std::min<std::int64_t>(static_cast<std::int64_t>(i + 1) * 1000, s.latency_max_ns);
                break;
            }
        }
    }
    return s;
}

// ---- The period -------------------------------------------------------------

namespace {

void apply(const Write &w)
{
    switch (w.op) {
    case Write::store: store_raw(w.target, w.type, w.raw); break;
    case Write::point: *static_cast<void *volatile *>(w.target) = w.storage; break;
    }
}

// How each kind is read into a tap's word (shared memory, word by word).
// A bit as its byte says it, 0 or 1 (read as a byte: any other bit pattern
// of a bool would be undefined).
struct ReadBit {
    HOST_SHARED_MEMORY static std::uint64_t read(const volatile void *p)
    {
        return *static_cast<const volatile unsigned char *>(p) != 0;
    }
};
struct ReadS32 {
    HOST_SHARED_MEMORY static std::uint64_t read(const volatile void *p)
    {
        return static_cast<std::uint32_t>(*static_cast<const volatile std::int32_t *>(p));
    }
};
struct ReadFloat {
    HOST_SHARED_MEMORY static std::uint64_t read(const volatile void *p)
    {
        const double f = *static_cast<const volatile double *>(p);
        std::uint64_t w;
        __builtin_memcpy(&w, &f, sizeof f);
        return w;
    }
};

// Each storage is compared with what the tap's last record left; those that
// differ are noted in changes and become the last. Most stand still from
// period to period: sixteen at a time are passed over with one test, and
// read again only when one of them moved. Returns how many changed in all.
template <class Kind>
HOST_SHARED_MEMORY std::uint32_t compare_run(const volatile void *const *at, std::uint32_t first, std::uint32_t count,
                                             std::uint64_t *last, std::uint64_t *changes, std::uint32_t m)
{
    std::uint64_t *was = last + first;
    for (std::uint32_t i = 0; i < count; i += 16) {
        const std::uint32_t end = std::min(count, i + 16);
        std::uint64_t diff = 0;
#pragma GCC unroll 8
        for (std::uint32_t k = i; k < end; ++k)
            diff |= Kind::read(at[k]) ^ was[k];
        if (!diff)
            continue;
        for (std::uint32_t k = i; k < end; ++k) {
            const std::uint64_t v = Kind::read(at[k]);
            changes[m] = first + k;
            m += v != was[k];
            was[k] = v;
        }
    }
    return m;
}

// Most of what a tap reads are bits: eight bytes are read into one word and
// compared at once with the word of the last read, and those that moved are
// found by their bytes. A run's pointers come in whole groups of eight, the
// last padded with a byte that stays 0. A group holds the bytes as read: a
// bit changes only when its byte turns from 0 to anything else or back.
HOST_SHARED_MEMORY inline std::uint64_t bit_byte(const volatile void *p)
{
    return *static_cast<const volatile unsigned char *>(p);
}

const unsigned char no_bit = 0;

HOST_SHARED_MEMORY std::uint32_t compare_bits(const volatile void *const *p, const TapRun &run, std::uint64_t *last,
                                              std::uint64_t *group, std::uint64_t *changes, std::uint32_t m)
{
    for (std::uint32_t i = 0; i < run.count; i += 8, p += 8, ++group) {
        const std::uint64_t now = bit_byte(p[0]) | bit_byte(p[1]) << 8 | bit_byte(p[2]) << 16 |
                                  bit_byte(p[3]) << 24 | bit_byte(p[4]) << 32 | bit_byte(p[5]) << 40 |
                                  bit_byte(p[6]) << 48 | bit_byte(p[7]) << 56;
        std::uint64_t diff = now ^ *group;
        if (!diff)
            continue;
        *group = now;
        do {
            const int k = __builtin_ctzll(diff) / 8;
            const std::uint32_t u = run.first + i + static_cast<std::uint32_t>(k);
            const std::uint64_t v = ((now >> (8 * k)) & 0xff) != 0;
            changes[m] = u;
            m += v != last[u];
            last[u] = v;
            diff &= ~(std::uint64_t{0xff} << (8 * k));
        } while (diff);
    }
    return m;
}

// whole: the plan is new, and last and the bit groups hold another plan's
// values: each storage is read on its own and the groups made again.
std::uint32_t compare_values(const TapBinding &b, const TapRuns &runs, TapRing &r, bool whole, std::uint32_t m)
{
    std::uint64_t *last = r.last, *changes = r.changes;
    if (const TapRun &run = runs.bits; run.count) {
        const volatile void *const *at = b.read_at + run.at;
        if (!whole) {
            m = compare_bits(at, run, last, r.bit_groups + runs.group, changes, m);
        } else {
            m = compare_run<ReadBit>(at, run.first, run.count, last, changes, m);
            for (std::uint32_t i = 0; i < run.count; i += 8) {
                std::uint64_t g = 0;
                for (std::uint32_t k = i; k < std::min(run.count, i + 8); ++k)
                    g |= last[run.first + k] << (8 * (k - i));
                r.bit_groups[runs.group + i / 8] = g;
            }
        }
    }
    if (const TapRun &run = runs.s32s; run.count)
        m = compare_run<ReadS32>(b.read_at + run.at, run.first, run.count, last, changes, m);
    if (const TapRun &run = runs.floats; run.count)
        m = compare_run<ReadFloat>(b.read_at + run.at, run.first, run.count, last, changes, m);
    return m;
}

// Only what changed since the tap's last record is written, unless the plan
// is new (the values' storage may have changed) or most values did: then
// everything. Out of line: the period's loop of calls stays small (inlined,
// it cost the period more than the fill itself).
[[gnu::noinline]] void fill(const TapBinding &b, std::uint64_t gen, std::uint64_t period, std::int64_t time_ns)
{
    TapRing &r = *b.ring;
    const std::uint64_t head = r.head.load(std::memory_order_relaxed);
    const std::size_t at = r.start_of(r.write_at);
    const std::uint64_t used = r.written + (at - r.write_at + (at < r.write_at ? r.size : 0));
    // Room for the largest record: what the consumer freed is looked at
    // again only when what was seen of it leaves none.
    auto room = [&] { return head - r.tail_seen < r.capacity && used + r.stride - r.read_seen <= r.size; };
    if (!room()) {
        r.read_seen = r.read_words.load(std::memory_order_acquire);
        r.tail_seen = r.tail.load(std::memory_order_acquire);
        if (!room()) {
            r.dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    // The host's writes counted before any value is read: one that lands
    // meanwhile is read in the next period.
    std::uint64_t writes = host_writes.count.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < b.applied; ++i)
        writes += b.applied_at[i]->load(std::memory_order_acquire);
    const bool whole = r.last_gen != gen;
    std::uint32_t m = compare_values(b, b.written, r, whole, 0);
    if (writes != r.host_writes_seen || whole || host_writes.anywhere.load(std::memory_order_relaxed)) {
        m = compare_values(b, b.host_only, r, whole, m);
        r.host_writes_seen = writes;
    }
    if (m == 0 && !whole && b.changes_only)
        return;
    std::uint64_t *rec = &r.words[at];
    rec[0] = period;
    rec[1] = static_cast<std::uint64_t>(time_ns);
    if (whole || 2 * std::size_t{m} > b.full_words) {
        const std::size_t storages = b.storages, n = r.n;
        rec[2] = TapRing::full | storages;
        __builtin_memcpy(rec + 3, r.last, storages * sizeof(std::uint64_t));
        __builtin_memcpy(rec + 3 + storages, b.of_value.data(), n * sizeof(std::uint32_t));
        __builtin_memcpy(rec + 3 + storages + (n + 1) / 2, b.kinds.data(), n);
        r.last_gen = gen;
        r.write_at = at + 3 + b.full_words;
    } else {
        r.write_at = at + 3 + 2 * std::size_t{m};
        rec[2] = m;
        std::uint64_t *out = rec + 3;
        for (std::uint32_t j = 0; j < m; ++j) {
            const std::uint64_t u = r.changes[j];
            out[2 * j] = u;
            out[2 * j + 1] = r.last[u];
        }
    }
    r.written = used + (r.write_at - at);
    r.written_words.store(r.written, std::memory_order_relaxed);
    r.head.store(head + 1, std::memory_order_release);
}

} // namespace

namespace {
// Inlined into the period: a call for an empty mailbox is most of its cost.
[[gnu::always_inline]] inline void apply_mailbox(Thread &t) noexcept
{
    std::uint64_t applied = 0;
    while (const Write *w = t.mailbox.front()) {
        apply(*w);
        t.mailbox.pop();
        ++applied;
    }
    if (applied)
        t.applied.store(t.applied.load(std::memory_order_relaxed) + applied, std::memory_order_release);
}
} // namespace

void run_pending_writes(Thread &t) noexcept
{
    apply_mailbox(t);
}

bool run_period(Thread &t, std::int64_t time_ns) noexcept
{
    // Between the previous period and this one: the writes handed over.
    apply_mailbox(t);

    const Plan *plan = t.plan.load(std::memory_order_acquire);
    t.seen.store(plan->gen, std::memory_order_release);
    const std::uint64_t period = t.stats.periods() + 1;
    PeriodContext ctx{&t, plan, nullptr, period, false};
    current_period = &ctx;
    const long ns = t.period_ns;
    for (const Call &c : plan->calls) {
        ctx.call = &c;
        c.fn(c.arg, ns);
    }
    current_period = nullptr;
    for (const TapBinding &b : plan->taps)
        fill(b, plan->gen, period, time_ns);
    return ctx.printed;
}

// ---- Plans ------------------------------------------------------------------

void Host::Impl::publish(Thread &t)
{
    auto plan = make_plan(t);
    t.plans.reserve(t.plans.size() + 1);
    install(t, std::move(plan));
}

std::unique_ptr<Plan> Host::Impl::make_plan(Thread &t)
{
    if (++plans_made == plan_fails_at)
        throw std::bad_alloc();
    auto plan = std::make_unique<Plan>();
    plan->gen = t.next_gen++;
    plan->calls.reserve(t.functs.size());
    plan->sources.reserve(t.functs.size());
    for (Funct *f : t.functs) {
        plan->calls.push_back({f->fn, f->arg});
        plan->sources.push_back(f->name().data());
    }
    for (auto &sub : taps) {
        if (sub.thread != &t)
            continue;
        // Each distinct storage once: those a function may write (read every
        // period), then those only the host writes (read after it did); each
        // by kind (one loop each) and then by address (the arena in order,
        // line by line). The absent are never read.
        const std::size_t n = sub.watch->size();
        struct Entry {
            std::uint8_t order; // 0 written by functions, 1 by the host alone, 2 absent
            std::uint8_t kind;
            const volatile void *storage;
            std::uint32_t index;
        };
        std::vector<Entry> entries;
        entries.reserve(n);
        TapBinding b;
        b.ring = sub.ring.get();
        b.changes_only = sub.changes_only;
        b.of_value.resize(n);
        b.kinds.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const Watch::Slot &s = sub.watch->slots_[i];
            const std::uint8_t kind = s.storage ? kind_of(s.type) : std::uint8_t{kind_absent};
            const std::uint8_t order = !s.storage ? 2 : s.host_only ? 1 : 0;
            entries.push_back({order, kind, s.storage, static_cast<std::uint32_t>(i)});
            b.kinds[i] = kind;
        }
        std::sort(entries.begin(), entries.end(), [](const Entry &x, const Entry &y) {
            if (x.order != y.order || x.kind != y.kind)
                return std::pair(x.order, x.kind) < std::pair(y.order, y.kind);
            return std::less<const volatile void *>{}(x.storage, y.storage);
        });
        std::vector<const volatile void *> storage; // distinct: by order, kind, then address
        for (std::size_t j = 0; j < entries.size(); ++j) {
            const Entry &v = entries[j];
            if (j == 0 || v.order != entries[j - 1].order || v.kind != entries[j - 1].kind ||
                v.storage != entries[j - 1].storage) {
                const auto u = static_cast<std::uint32_t>(storage.size());
                storage.push_back(v.storage);
                if (v.order != 2) {
                    TapRuns &runs = v.order == 0 ? b.written : b.host_only;
                    TapRun &run = v.kind == kind_bit ? runs.bits : v.kind == kind_s32 ? runs.s32s : runs.floats;
                    if (!run.count++)
                        run.first = u;
                }
            }
            b.of_value[v.index] = static_cast<std::uint32_t>(storage.size() - 1);
        }
        b.storages = static_cast<std::uint32_t>(storage.size());
        b.full_words = storage.size() + (n + 1) / 2 + (n + 7) / 8;
        // One run of bits of each order: their groups fit the ring's.
        b.host_only.group = (b.written.bits.count + 7) / 8;
        for (TapRuns *runs : {&b.written, &b.host_only})
            for (TapRun *run : {&runs->bits, &runs->s32s, &runs->floats}) {
                run->at = static_cast<std::uint32_t>(b.reads.size());
                b.reads.insert(b.reads.end(), storage.begin() + run->first, storage.begin() + run->first + run->count);
                if (run == &runs->bits)
                    b.reads.resize(b.reads.size() + (8 - run->count % 8) % 8, &no_bit);
            }
        b.applied_by.push_back(&t.applied);
        for (auto &other : threads)
            if (other.get() != &t)
                b.applied_by.push_back(&other->applied);
        b.applied = static_cast<std::uint32_t>(b.applied_by.size());
        // A vector's elements stay where they are as the binding moves into the plan.
        b.read_at = b.reads.data();
        b.applied_at = b.applied_by.data();
        plan->taps.push_back(std::move(b));
        plan->rings.push_back(sub.ring);
    }
    return plan;
}

void Host::Impl::install(Thread &t, std::unique_ptr<Plan> plan)
{
    // Kept before the thread may take it: it is freed only once retired.
    t.plans.push_back(std::move(plan));
    t.plan.store(t.plans.back().get(), std::memory_order_release);
    t.stale = false;
    retire(t);
}

namespace {
// This operating-system thread's batches: how deep, and whether they hold a plan back.
struct BatchState {
    int depth = 0;
    bool held = false;
};
thread_local BatchState batch;
} // namespace

void Host::Impl::replan(Thread &t)
{
    // Stepped, the batch is not read: a thread-local of a shared library is a call.
    if (realtime && !batch.depth) {
        publish(t);
        return;
    }
    t.stale = true;
    if (realtime)
        batch.held = true;
}

void Host::Impl::land()
{
    if (!realtime)
        return;
    // All made before any is published, so that a plan that cannot be made
    // leaves every thread as it was; all published before any is waited
    // for, so that they land in the same periods.
    std::vector<std::pair<Thread *, std::unique_ptr<Plan>>> made;
    made.reserve(threads.size());
    for (auto &t : threads)
        if (t->stale) {
            t->plans.reserve(t->plans.size() + 1);
            made.emplace_back(t.get(), make_plan(*t));
        }
    for (auto &[t, plan] : made)
        install(*t, std::move(plan));
    for (auto &[t, plan] : made)
        settle(*t);
}

Host::Batch::Batch(Host &host) : host_(host)
{
    ++batch.depth;
}

Host::Batch::~Batch()
{
    try {
        end();
    } catch (...) {
        // end() is where a failure is reported; here the threads keep the
        // plans they run, and the next landing tries again.
    }
}

void Host::Batch::end()
{
    if (std::exchange(ended_, true))
        return;
    if (--batch.depth == 0)
        host_.land();
}

void Host::land()
{
    if (!batch.held)
        return;
    std::lock_guard lock(impl_->mutex);
    try {
        impl_->land();
    } catch (const std::bad_alloc &) {
        // Still held: the next landing publishes it.
        throw Error("no memory for the threads' new plans: they run the functions they had until a later "
                    "command lands the change");
    }
    batch.held = false;
}

void Host::inject_plan_failure(long nth)
{
    std::lock_guard lock(impl_->mutex);
    if (nth < 1)
        throw Error("plan number " + std::to_string(nth) + " is not 1 or more");
    impl_->plan_fails_at = impl_->plans_made + static_cast<std::uint64_t>(nth);
}

void Host::Impl::prepare_periods()
{
    if (dirty)
        changed();
    for (auto &t : threads)
        if (t->stale)
            publish(*t);
}

void Host::Impl::retire(Thread &t)
{
    // Running, the thread may still hold any plan from the one it reported on.
    const std::uint64_t oldest_in_use = realtime ? t.seen.load(std::memory_order_acquire) : t.plans.back()->gen;
    while (t.plans.size() > 1 && t.plans.front()->gen < oldest_in_use)
        t.plans.erase(t.plans.begin());
}

void Host::Impl::settle()
{
    for (auto &t : threads)
        settle(*t);
}

void Host::Impl::settle(Thread &t)
{
    if (!realtime)
        return;
    if (t.stale)
        publish(t);
    const std::uint64_t gen = t.plans.back()->gen;
    while (t.seen.load(std::memory_order_acquire) < gen || t.applied.load(std::memory_order_acquire) < t.posted)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    retire(t);
}

void Host::Impl::changed()
{
    dirty = false;
    std::erase_if(watches, [](auto &w) { return w.expired(); });
    for (auto &weak : watches)
        if (auto w = weak.lock())
            resolve(*w);
    for (auto &t : threads)
        replan(*t);
}

// ---- Threads ------------------------------------------------------------------

void Host::newthread(const std::string &name, long period_ns, bool fp)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    if (h.realtime)
        throw Error("newthread is refused while threads run in real time; stop them first");
    if (auto why = name_fault(name))
        throw Error("thread name " + *why);
    if (h.thread(name))
        throw Error("thread " + quoted(name) + " already exists");
    if (period_ns < min_period_ns || period_ns > max_period_ns)
        throw Error("thread period " + std::to_string(period_ns) + " is outside " + std::to_string(min_period_ns) +
                    " to " + std::to_string(max_period_ns) + " nanoseconds (10 s)");
    auto t = std::make_unique<Thread>();
    t->name = name;
    t->period_ns = period_ns;
    t->fp = fp;
    t->next_due_ns = h.sim_now_ns + period_ns;
    h.publish(*t);
    h.threads.push_back(std::move(t));
    // The others' taps count the writes the new thread applies too.
    for (auto &other : h.threads)
        if (other != h.threads.back() && !other->plans.back()->taps.empty())
            h.replan(*other);
}

void Host::addf(const std::string &funct, const std::string &thread, int position)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    Funct *f = h.funct(funct);
    if (!f)
        throw Error("no function named " + quoted(funct));
    Thread *t = h.thread(thread);
    if (!t)
        throw Error("no thread named " + quoted(thread));
    if (f->thread)
        throw Error("function " + quoted(funct) + " is already in thread " + quoted(f->thread->name));
    if (f->fp && !t->fp)
        throw Error("function " + quoted(funct) + " uses floating point and thread " + quoted(thread) +
                    " is nofp");
    // In long: -position of the most negative int does not fit an int.
    const long n = static_cast<long>(t->functs.size());
    const long pos = position;
    long index;
    if (pos > 0 && pos <= n + 1)
        index = pos - 1;
    else if (pos < 0 && -pos <= n + 1)
        index = n + 1 + pos;
    else
        throw Error("position " + std::to_string(pos) + " is outside thread " + quoted(thread) + ", which holds " +
                    std::to_string(n) + " functions: give 1 to " + std::to_string(n + 1) + " or -1 to -" +
                    std::to_string(n + 1));
    // Re-pointings of the component's pins that another thread of it has
    // not applied yet land before this thread may run the function, and so
    // does the plan without it of a thread it left in a batch.
    if (Thread *other = h.runner(f->comp); other && other != t)
        h.settle(*other);
    if (Thread *was = std::exchange(f->left, nullptr); was && was != t)
        h.settle(*was);
    t->functs.insert(static_cast<std::size_t>(index), f);
    f->thread = t;
    h.count_runner(f->comp, t, 1);
    h.replan(*t);
}

void Host::delf(const std::string &funct, const std::string &thread)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    Funct *f = h.funct(funct);
    if (!f)
        throw Error("no function named " + quoted(funct));
    if (!thread.empty() && !h.thread(thread))
        throw Error("no thread named " + quoted(thread));
    if (!f->thread)
        throw Error("function " + quoted(funct) + " is in no thread");
    if (!thread.empty() && f->thread->name != thread)
        throw Error("function " + quoted(funct) + " is in thread " + quoted(f->thread->name) + ", not " +
                    quoted(thread));
    Thread *t = f->thread;
    t->functs.erase(f);
    f->thread = nullptr;
    h.count_runner(f->comp, t, -1);
    h.replan(*t);
    // The period under way may still call it, and the mailbox may still
    // re-point its pins: both are over before another thread can take it
    // (held back by a batch: once it lands).
    if (h.realtime && t->stale) {
        f->left = t;
        return;
    }
    h.settle(*t);
}

// ---- Simulated time ----------------------------------------------------------

namespace {

// Stepped periods are timed with one tick read each; ticks become
// nanoseconds at a rate measured against the monotonic clock.
struct Ticks {
#if defined(__x86_64__)
    static std::uint64_t now() { return __rdtsc(); }
#else
    static std::uint64_t now()
    {
        return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
#endif
    static std::int64_t clock_ns()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    // ns per tick, measured since the first call (1 until enough time has
    // passed); settled after 100 ms, after which it reads no clock. Called
    // with the registry lock held.
    static double scale()
    {
        static const std::uint64_t t0 = now();
        static const std::int64_t c0 = clock_ns();
        static double known = 0;
        static bool settled = false;
        if (settled)
            return known;
        const std::uint64_t t = now();
        const std::int64_t c = clock_ns();
        if (c - c0 > 1000000 && t > t0) {
            known = static_cast<double>(c - c0) / static_cast<double>(t - t0);
            settled = c - c0 > 100'000'000;
        }
        return known > 0 ? known : 1.0;
    }
};

} // namespace

// A clock read costs as much as the host's whole period: stepped periods
// are timed one in every 16 (the first included), the others only counted.
[[gnu::always_inline]] inline bool Host::Impl::run_stepped(Thread &t)
{
    bool printed;
    if (t.stats.periods() % 16 == 0) {
        const std::uint64_t start = Ticks::now();
        printed = run_period(t, t.next_due_ns);
        const std::uint64_t end = Ticks::now();
        t.stats.add_period(static_cast<std::int64_t>(static_cast<double>(end - start) * Ticks::scale()));
    } else {
        printed = run_period(t, t.next_due_ns);
        t.stats.add_untimed_period();
    }
    t.next_due_ns += t.period_ns;
    return printed;
}

void Host::Impl::period_done()
{
    for (auto &[id, hook] : period_hooks)
        hook();
}

// Runs every period due up to `until`, instant by instant (creation order
// within one), ending each instant at which the fastest thread ran with the
// period hooks.
void Host::Impl::step_instants(Thread *fast, std::int64_t until, bool hooks)
{
    for (;;) {
        std::int64_t next = std::numeric_limits<std::int64_t>::max();
        for (auto &t : threads)
            next = std::min(next, t->next_due_ns);
        if (next > until)
            break;
        sim_now_ns = next;
        bool fast_ran = false, printed = false;
        for (auto &t : threads) {
            if (t->next_due_ns != next)
                continue;
            printed |= run_stepped(*t);
            fast_ran |= t.get() == fast;
        }
        if (printed)
            flush_messages();
        if (fast_ran && hooks && !period_hooks.empty())
            period_done();
    }
    sim_now_ns = until;
}

// ---- Drains between chunks ---------------------------------------------------

namespace {
std::uint64_t waiting(const TapRing &r)
{
    return r.head.load(std::memory_order_acquire) - r.tail.load(std::memory_order_acquire);
}

// The ring's words taken: those written and not yet freed.
std::uint64_t words_taken(const TapRing &r)
{
    const std::uint64_t read = r.read_words.load(std::memory_order_acquire);
    const std::uint64_t written = r.written_words.load(std::memory_order_acquire);
    return written > read ? written - read : 0;
}

// Records sure to fit in `words`, each of at most stride words, one of
// them passed over at the ring's end.
std::uint64_t records_in(std::uint64_t words, std::size_t stride)
{
    const std::uint64_t n = words / stride;
    return n > 1 ? n - 1 : 0;
}

bool drain_due(const TapRing &r, const StepDrain &d)
{
    return waiting(r) >= d.every || words_taken(r) >= d.every_words;
}
} // namespace

long Host::Impl::chunk(long left, const Thread &clock)
{
    std::uint64_t least = std::numeric_limits<std::uint32_t>::max();
    for (const TapSub &s : taps) {
        if (!s.drain)
            continue;
        const TapRing &r = *s.ring;
        const StepDrain &d = *s.drain;
        const std::uint64_t now = waiting(r), taken = std::min<std::uint64_t>(words_taken(r), r.size);
        // What the ring surely holds bounds every chunk; a full ring still
        // runs one period, whose sample is dropped and counted.
        std::uint64_t room = std::min<std::uint64_t>(r.capacity - std::min<std::uint64_t>(now, r.capacity),
                                                     records_in(r.size - taken, r.stride));
        // Before the mark, the chunk ends no later than where it may be
        // passed; past it (a drain left too little room), only the ring's
        // room bounds it.
        if (now < d.every && taken < d.every_words)
            room = std::min<std::uint64_t>(
                {room, d.every - now, (d.every_words - taken + r.stride - 1) / r.stride});
        least = std::min(least, room);
    }
    // In periods of clock, the fastest thread or the only one stepped: a
    // slower thread fills fewer samples, one not stepped none.
    drain_clock = &clock;
    drain_check_at = clock.stats.periods() + least;
    return static_cast<long>(std::min<std::uint64_t>(static_cast<std::uint64_t>(left), std::max<std::uint64_t>(least, 1)));
}

bool Host::Impl::drains_clear(const Thread &clock, long n) const
{
    return taps.empty() ||
           (&clock == drain_clock && clock.stats.periods() + static_cast<std::uint64_t>(n) <= drain_check_at);
}

bool Host::Impl::drains_due(const Thread &clock) const
{
    return &clock == drain_clock && clock.stats.periods() >= drain_check_at;
}

bool Host::Impl::drain_taps()
{
    // Kept from one drain to the next: a recording drains every few periods.
    thread_local std::vector<std::shared_ptr<StepDrain>> spare;
    std::vector<std::shared_ptr<StepDrain>> due = std::move(spare);
    due.clear();
    for (const TapSub &s : taps)
        if (s.drain && drain_due(*s.ring, *s.drain))
            due.push_back(s.drain);
    if (due.empty()) {
        spare = std::move(due);
        return false; // a chunk bounded by words ends before its mark: nothing to let go for
    }
    {
        // Taken again however the drains end.
        struct Unlocked {
            std::recursive_mutex &m;
            explicit Unlocked(std::recursive_mutex &m) : m(m) { m.unlock(); }
            ~Unlocked() { m.lock(); }
            Unlocked(const Unlocked &) = delete;
            Unlocked &operator=(const Unlocked &) = delete;
        } unlocked(mutex);
        for (const auto &d : due) {
            std::lock_guard calling(d->calling);
            if (!d->ended)
                d->fn();
        }
    }
    due.clear();
    spare = std::move(due);
    return true;
}

void Host::Impl::step_one(Thread *&fast)
{
    if (drains_due(*fast) && drain_taps()) {
        if (realtime)
            throw Error("the stepped wait ended: threads were started in real time meanwhile");
        if (!(fast = fastest()))
            throw Error("the stepped wait ended: its threads went meanwhile");
        prepare_periods();
    }
    if (!drains_clear(*fast, 1))
        chunk(1, *fast);
    step_instants(fast, sim_now_ns + fast->period_ns, true);
}

void Tap::drain_when(std::size_t every, std::function<void()> drain)
{
    if (drain && (every < 1 || every > capacity()))
        throw Error("a tap drained every " + std::to_string(every) + " samples: give 1 to its capacity, " +
                    std::to_string(capacity()));
    end_drain();
    if (!drain)
        return;
    auto d = std::make_shared<StepDrain>();
    d->every = every;
    const TapRing &r = *ring_;
    d->every_words = (std::uint64_t{every} * r.size + r.capacity - 1) / r.capacity;
    d->fn = std::move(drain);
    auto &h = host_->impl();
    std::lock_guard lock(h.mutex);
    for (TapSub &s : h.taps)
        if (s.id == id_)
            s.drain = d;
    h.drain_clock = nullptr; // its room is looked at before the next period
    step_drain_ = std::move(d);
}

void Tap::end_drain()
{
    const auto d = std::move(step_drain_);
    if (!d)
        return;
    {
        auto &h = host_->impl();
        std::lock_guard lock(h.mutex);
        for (TapSub &s : h.taps)
            if (s.id == id_)
                s.drain.reset();
    }
    std::lock_guard calling(d->calling); // a stepping thread may be in it now
    d->ended = true;
}

// ---- Stepping -----------------------------------------------------------------

namespace {
[[noreturn, gnu::cold, gnu::noinline]] void time_would_pass(long n)
{
    throw Error("cannot step " + std::to_string(n) + " periods: simulated time would pass its end");
}

// A product, not a quotient: a division costs more than a small period.
[[gnu::always_inline]] inline void check_time(const Thread &fast, long k, long n, std::int64_t now)
{
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max() - 2 * max_period_ns;
    std::int64_t span;
    if (__builtin_mul_overflow(k, fast.period_ns, &span) || span > limit - now) [[unlikely]]
        time_would_pass(n);
}
} // namespace

// k periods of `only`, or of the fastest thread when there is no only.
[[gnu::always_inline]] inline void Host::Impl::run_chunk(Thread *only, Thread *fast, long k)
{
    if (only) {
        for (long i = 0; i < k; ++i) {
            if (run_stepped(*only))
                flush_messages();
            period_done();
        }
    } else {
        step_instants(fast, sim_now_ns + k * fast->period_ns, true);
    }
}

void Host::Impl::step_chunks(long n, const std::string &thread, Thread *only, Thread *fast)
{
    for (long done = 0, k; done < n; done += k) {
        if (drains_due(only ? *only : *fast) && drain_taps()) {
            // Anything may have come in meanwhile.
            auto ended = [&](const char *why) {
                return Error("step ended after " + std::to_string(done) + " of " + std::to_string(n) +
                             " periods: " + why);
            };
            if (realtime)
                throw ended("threads were started in real time meanwhile");
            if (only ? !(only = this->thread(thread)) : !(fast = fastest()))
                throw ended("its thread went meanwhile");
            if (fast)
                check_time(*fast, n - done, n, sim_now_ns); // another client may have stepped meanwhile
            prepare_periods();
        }
        k = chunk(n - done, only ? *only : *fast);
        run_chunk(only, fast, k);
    }
}

void Host::step(long n, const std::string &thread)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    if (h.realtime)
        throw Error("step is refused while threads run in real time; stop them first");
    if (n < 0)
        throw Error("cannot step " + std::to_string(n) + " periods");
    Thread *only = nullptr;
    if (!thread.empty() && !(only = h.thread(thread)))
        throw Error("no thread named " + quoted(thread));
    h.prepare_periods();
    Thread *fast = only ? nullptr : h.fastest();
    if (!only && !fast) {
        // No thread runs, but a step is still a step for whoever waits on one.
        for (long i = 0; i < n; ++i)
            h.period_done();
        return;
    }
    if (fast)
        check_time(*fast, n, n, h.sim_now_ns);
    if (!h.drains_clear(only ? *only : *fast, n))
        h.step_chunks(n, thread, only, fast);
    else if (n > 0)
        h.run_chunk(only, fast, n); // no drain comes due: one chunk
}

std::int64_t Host::now_ns() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->sim_now_ns;
}

int Host::on_period(std::function<void()> hook)
{
    std::lock_guard lock(impl_->mutex);
    int id = impl_->next_hook++;
    impl_->period_hooks.emplace(id, std::move(hook));
    return id;
}

void Host::remove_period_hook(int id)
{
    std::lock_guard lock(impl_->mutex);
    impl_->period_hooks.erase(id);
}

} // namespace halhost
