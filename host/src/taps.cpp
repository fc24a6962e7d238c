// Watches and taps: names resolved to storage once, off the real-time
// threads, and the rings through which a thread hands out samples of them.
#include <algorithm>
#include <chrono>
#include <thread>

#include "impl.h"

namespace halhost {

// stride is the largest a full record can be, in 64-bit words: 3 of header, one per value, then a
// 32-bit index and a one-byte kind per value, each rounded up. Five values take 3 + 5 + 3 + 1 =
// 12. Without a wanted size, the ring gets one stride more than cap samples need; a wanted size is
// raised to two strides at least. size uses stride and words uses size, so the members must stay
// declared in that order.
TapRing::TapRing(std::size_t values, std::size_t cap, std::size_t words_wanted)
    : capacity(cap), stride(3 + values + (values + 1) / 2 + (values + 7) / 8),
      size(words_wanted ? std::max(words_wanted, 2 * stride) : (cap + 1) * stride), words(new std::uint64_t[size]()),
      n(values), now_words(values), now_kinds(values, kind_absent), now_changed(values)
{
    // At most one run of bits of each order, so (values + 7) / 8 + 2 groups.
    const std::size_t groups = (values + 7) / 8 + 2;
    // One zeroed block is cut into three: the groups first, then two arrays of one word per value.
    // Five values give 3 groups and 13 words, with last at 3 and changes at 8.
    state.reset(new std::uint64_t[groups + 2 * values]());
    bit_groups = state.get();
    last = bit_groups + groups;
    changes = last + values;
}

// Empty for an index out of range or a name that resolved to nothing. A write still waiting for
// its thread is looked for before the storage, so a value set from this side reads back at once.
std::optional<Value> Watch::read(std::size_t i) const
{
    std::lock_guard lock(host_->impl().mutex);
    if (i >= slots_.size() || !slots_[i].storage)
        return std::nullopt;
    const Slot &s = slots_[i];
    if (auto v = host_->impl().pending_value(const_cast<const void *>(s.storage)))
        return v;
    return read_value(s.type, s.storage);
}

std::optional<Type> Watch::type(std::size_t i) const
{
    std::lock_guard lock(host_->impl().mutex);
    if (i >= slots_.size() || !slots_[i].storage)
        return std::nullopt;
    return slots_[i].type;
}

// Removes the host's entry for this tap and publishes the thread again without it. The thread is
// copied out first because erasing invalidates the iterator. After a reset no entry has this id,
// and nothing is published.
Tap::~Tap()
{
    end_drain();
    auto &h = host_->impl();
    std::lock_guard lock(h.mutex);
    for (auto it = h.taps.begin(); it != h.taps.end(); ++it) {
        if (it->id != id_)
            continue;
        Thread *t = it->thread;
        h.taps.erase(it);
        h.publish(*t);
        return;
    }
}

std::size_t Tap::drain(const std::function<void(const TapSample &)> &f) { return drain(f, false); }

std::size_t Tap::drain_changes(const std::function<void(const TapSample &)> &f) { return drain(f, true); }

std::size_t Tap::waiting() const
{
    return static_cast<std::size_t>(ring_->head.load(std::memory_order_acquire) -
                                    ring_->tail.load(std::memory_order_acquire));
}

// Tells whether the ring is filled to the fraction parts/whole, by samples or by words, whichever
// gets there first. With parts 1, whole 2 and a capacity of 4096, 2048 waiting samples are enough.
bool Tap::filled_past(std::size_t parts, std::size_t whole) const
{
    const TapRing &r = *ring_;
    // The consumer's counts first: the producer's can only be ahead of them.
    const std::uint64_t read = r.read_words.load(std::memory_order_acquire);
    const std::uint64_t tail = r.tail.load(std::memory_order_acquire);
    const std::uint64_t head = r.head.load(std::memory_order_acquire);
    const std::uint64_t written = r.written_words.load(std::memory_order_acquire);
    // The two word counts are read at different moments. The test keeps the unsigned difference
    // from wrapping to a huge number if written is not ahead.
    const std::uint64_t records = head - tail, words = written > read ? written - read : 0;
    // Asked between every two stepped periods: products, not quotients.
    return records * whole >= parts * r.capacity || words * whole >= parts * r.size;
}

// How many samples fit even if each one is a full record of the largest size. One stride is held
// back because a record is not split at the ring's end, which can leave words unused there. A ring
// of 132 words with stride 12 gives 10, if the capacity allows as many.
std::size_t Tap::whole_samples() const
{
    return std::min(ring_->capacity, ring_->size / ring_->stride - 1);
}

// The consumer's side: replays the waiting records into now_words and now_kinds and calls f with a
// sample that points at them, so what f is given is good only during the call. head is read once,
// so samples that arrive meanwhile wait for the next drain. Delta records build on the state left
// by earlier ones, so no record may be skipped, even when f is not called for it.
std::size_t Tap::drain(const std::function<void(const TapSample &)> &f, bool changes_only)
{
    TapRing &r = *ring_;
    std::uint64_t tail = r.tail.load(std::memory_order_relaxed);
    const std::uint64_t head = r.head.load(std::memory_order_acquire);
    std::size_t n = 0;
    TapSample s;
    s.n_ = r.n;
    s.raw_ = r.now_words.data();
    s.kinds_ = r.now_kinds.data();
    std::uint32_t *changed = r.now_changed.data(); // room for every value
    std::uint64_t freed = r.read_words.load(std::memory_order_relaxed);
    for (; tail != head; ++tail, ++n) {
        const std::size_t at = r.start_of(r.read_at);
        // Words skipped at the ring's end count as freed too, or the count would fall behind the
        // producer's. With size 132, read_at 125 and a record that starts at 0, the unsigned sum 0
        // - 125 + 132 gives 7.
        freed += at - r.read_at + (at < r.read_at ? r.size : 0);
        const std::uint64_t *rec = &r.words[at];
        s.period_ = rec[0];
        s.time_ns_ = static_cast<std::int64_t>(rec[1]);
        std::size_t m = 0; // values changed
        if (rec[2] & TapRing::full) {
            // The low bits of a full record's third word count distinct storages. Values can share
            // one, as pins on the same signal do, so each value carries the index of its storage.
            const std::size_t storages = rec[2] & ~TapRing::full;
            const std::uint64_t *raw = rec + 3;
            const auto *of_value = reinterpret_cast<const std::uint32_t *>(rec + 3 + storages);
            const auto *kinds = reinterpret_cast<const std::uint8_t *>(rec + 3 + storages + (r.n + 1) / 2);
            // Which values each storage holds, until the next full record.
            r.start.assign(storages + 1, 0);
            for (std::size_t i = 0; i < r.n; ++i)
                ++r.start[of_value[i] + 1];
            for (std::size_t u = 0; u < storages; ++u)
                r.start[u + 1] += r.start[u];
            r.by_storage.resize(r.n);
            std::vector<std::uint32_t> next(r.start.begin(), r.start.end() - 1);
            for (std::uint32_t i = 0; i < r.n; ++i)
                r.by_storage[next[of_value[i]]++] = i;
            for (std::uint32_t i = 0; i < r.n; ++i) {
                const std::uint64_t word = raw[of_value[i]];
                // A full record lists everything, but only what differs from the last state counts
                // as changed. The first one ever drained marks all values, since there is nothing
                // yet to compare with, and a value of zero would otherwise go unreported.
                if (r.drained_any && word == r.now_words[i] && kinds[i] == r.now_kinds[i])
                    continue;
                r.now_words[i] = word;
                r.now_kinds[i] = kinds[i];
                changed[m++] = i;
            }
            r.drained_any = true;
            // The same layout as stride, with the number of storages in place of the number of
            // values.
            r.read_at = at + 3 + storages + (r.n + 1) / 2 + (r.n + 7) / 8;
        } else {
            // A delta record: after the header come count pairs of a storage index and its new
            // word, so 3 changes take 3 + 6 = 9 words. Kinds are not repeated, as they stay those
            // of the last full record.
            const std::uint64_t count = rec[2];
            r.read_at = at + 3 + 2 * count;
            // Each storage's values at once, through plain pointers: a drain
            // runs through every change of every value.
            const std::uint32_t *start = r.start.data(), *by_storage = r.by_storage.data();
            std::uint64_t *now = r.now_words.data();
            for (std::uint64_t j = 0; j < count; ++j) {
                const auto u = static_cast<std::uint32_t>(rec[3 + 2 * j]);
                const std::uint64_t word = rec[4 + 2 * j];
                for (std::uint32_t k = start[u]; k < start[u + 1]; ++k) {
                    now[by_storage[k]] = word;
                    changed[m++] = by_storage[k];
                }
            }
            // A period changes a few values: in place, with no call.
            if (m > 32) {
                std::sort(changed, changed + m);
            } else {
                for (std::size_t j = 1; j < m; ++j) {
                    const std::uint32_t v = changed[j];
                    std::size_t k = j;
                    for (; k > 0 && changed[k - 1] > v; --k)
                        changed[k] = changed[k - 1];
                    changed[k] = v;
                }
            }
        }
        s.changed_ = changed;
        s.n_changed_ = m;
        // A sample without changes is still consumed and counted in the result, though f does not
        // see it when only changes are wanted.
        if (!changes_only || m)
            f(s);
        freed += r.read_at - at;
        // Handed back only after the record has been read and f has returned, since the producer
        // may overwrite the words from then on. The release order makes those reads finish before
        // the producer sees the space as free.
        r.read_words.store(freed, std::memory_order_release);
        r.tail.store(tail + 1, std::memory_order_release);
    }
    return n;
}

std::uint64_t Tap::dropped() const { return ring_->dropped.load(std::memory_order_relaxed); }
std::size_t Tap::capacity() const { return ring_->capacity; }

void Host::Impl::resolve(Watch &w)
{
    // Starts from empty slots, so a watch can be resolved again. A name that matches nothing keeps
    // a null storage, which read() and type() report as absent.
    w.slots_.assign(w.names_.size(), {});
    for (std::size_t i = 0; i < w.names_.size(); ++i) {
        const std::string &name = w.names_[i];
        Watch::Slot &s = w.slots_[i];
        // Functions read their inputs and write their outputs (and parameters).
        auto undriven = [](const Signal &sig) {
            return std::ranges::none_of(sig.pins, [](const Pin *p) { return p->dir() != HAL_IN; });
        };
        if (Pin *p = pin(name))
            s = {storage(*p), p->type(), p->sig ? undriven(*p->sig) : p->dir() == HAL_IN};
        else if (Param *p = params.find(name))
            s = {p->addr, p->type(), false};
        else if (Signal *sig = signals.find(name))
            s = {sig->storage, sig->type, undriven(*sig)};
    }
}

std::shared_ptr<const Watch> Host::watch(std::vector<std::string> names)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    std::shared_ptr<Watch> w(new Watch(*this, std::move(names)));
    h.resolve(*w);
    h.watches.push_back(w);
    return w;
}

// Builds a sample without a ring, from this side's view of the values, pending writes included.
// Every value is listed as changed, and names without storage get kind_absent. The sample points
// into the vectors of into, so into must outlive its use.
void Host::read_current(const Watch &watch, std::int64_t time_ns, Current &into)
{
    const std::size_t n = watch.size();
    into.raw.assign(n, 0);
    into.kinds.assign(n, kind_absent);
    into.all.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (auto v = watch.read(i)) {
            into.raw[i] = raw_word(*v);
            into.kinds[i] = kind_of(v->type);
        }
        into.all[i] = static_cast<std::uint32_t>(i);
    }
    TapSample &s = into.sample;
    s.time_ns_ = time_ns;
    s.n_ = n;
    s.raw_ = into.raw.data();
    s.kinds_ = into.kinds.data();
    s.changed_ = into.all.data();
    s.n_changed_ = n;
}

std::unique_ptr<Tap> Host::tap(std::shared_ptr<const Watch> watch, const std::string &thread, std::size_t capacity,
                               std::size_t words, const std::function<void(Tap &, const TapSample &)> &subscribed,
                               bool changes_only)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    if (!watch)
        throw Error("no watch to tap");
    // All refusals come before the ring is made and the entry added, so a failed call leaves the
    // host unchanged.
    if (capacity < 1 || capacity > (std::size_t{1} << 24))
        throw Error("tap capacity " + std::to_string(capacity) + " is outside 1 to 16777216 samples");
    Thread *t = thread.empty() ? h.fastest() : h.thread(thread);
    if (!t)
        throw Error(thread.empty() ? std::string("no thread to tap; make one with newthread")
                                   : "no thread named " + quoted(thread));
    if (words > (std::size_t{1} << 27))
        throw Error("tap of " + std::to_string(words) + " words is larger than 134217728 (1 GiB)");
    // The host's entry and the Tap share the ring, so it lives until both have let go of it. The
    // thread learns of the ring only from the publish() that follows the new entry.
    auto ring = std::make_shared<TapRing>(watch->size(), capacity, words);
    const int id = h.next_tap++;
    h.taps.push_back({id, t, watch, ring, nullptr, changes_only});
    h.publish(*t);
    std::unique_ptr<Tap> tap(new Tap(*this, std::move(watch), t->name, std::move(ring), id));
    // Called under the lock and before the tap is returned, with the current values all marked as
    // changed, so a subscriber has a complete state to apply later changes to.
    if (subscribed) {
        Current now;
        read_current(tap->watch(), h.sim_now_ns, now);
        subscribed(*tap, now.sample);
    }
    return tap;
}

// ---- Waiting ------------------------------------------------------------------

std::optional<long> Host::wait_for(const std::function<bool()> &cond, long max_periods)
{
    auto &h = *impl_;
    std::unique_lock lock(h.mutex);
    // A condition that already holds costs no period and needs no thread. In stepped mode a limit
    // of zero then ends in an empty result.
    if (cond())
        return 0L;
    if (!h.realtime) {
        Thread *fast = h.fastest();
        if (!fast)
            return std::nullopt;
        h.prepare_periods();
        for (long n = 1; n <= max_periods; ++n) {
            h.step_one(fast);
            if (cond())
                return n;
        }
        return std::nullopt;
    }
    // In real time the condition is read as the shell reads values, after
    // each period of the fastest thread that this side sees end.
    Thread *fast = h.realtime->fastest;
    const std::uint64_t start = fast->stats.periods();
    std::uint64_t checked = start;
    while (h.realtime) {
        const std::uint64_t now = fast->stats.periods();
        if (now != checked) {
            checked = now;
            // This side may wake after several periods, so the count can jump past the limit. From
            // 100 to 103 with a limit of 2, taken is 3: a condition that now holds returns 2,
            // otherwise the wait ends empty.
            const long taken = static_cast<long>(now - start);
            if (cond())
                return std::min(taken, max_periods);
            if (taken >= max_periods)
                return std::nullopt;
        }
        // The lock is given up for the sleep so that others can use the host. They may stop the
        // threads meanwhile, which is why the loop tests h.realtime again before fast is used.
        lock.unlock();
        // About a quarter of a period: 1000000 ns gives 251 microseconds. The added 1 keeps very
        // short periods from spinning without sleep, and the cap of 1000 bounds the delay with
        // long ones.
        std::this_thread::sleep_for(std::chrono::microseconds(std::min<long>(fast->period_ns / 4000 + 1, 1000)));
        lock.lock();
    }
    return std::nullopt;
}

// Unlike the other wait_for, this one judges the samples a tap takes on the thread, so a condition
// that holds for a single period is not missed merely because this side slept through it.
std::optional<long> Host::wait_for(std::shared_ptr<const Watch> watch,
                                   const std::function<bool(const TapSample &)> &cond, long max_periods)
{
    auto &h = *impl_;
    std::unique_lock lock(h.mutex);
    if (!watch)
        throw Error("no watch to wait for");
    auto holds_now = [&] {
        Current now;
        read_current(*watch, h.sim_now_ns, now);
        return cond(now.sample);
    };
    if (holds_now())
        return 0L;
    if (!h.fastest())
        return std::nullopt;
    long taken = 0;
    if (h.realtime) {
        // A watched value written from here that another thread owns and has
        // not applied yet would be sampled by the tapped thread as it was
        // before the write: the samples start once every such write has
        // landed. Until then cond sees this side's view each period (so that
        // an interrupt ends it). The tapped thread applies its own writes
        // before the period it samples.
        Thread *fast = h.realtime->fastest;
        std::vector<Impl::Pending> unapplied;
        for (std::size_t i = 0; i < watch->size(); ++i)
            for (const Impl::Pending &p : h.pending)
                if (p.thread != fast && p.storage == watch->slots_[i].storage)
                    unapplied.push_back(p);
        auto landed = [&] {
            return std::ranges::all_of(unapplied, [](const Impl::Pending &p) {
                return p.thread->applied.load(std::memory_order_acquire) >= p.seq;
            });
        };
        const std::uint64_t start = fast->stats.periods();
        std::uint64_t checked = start;
        while (!landed()) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(std::min<long>(fast->period_ns / 2000 + 1, 1000)));
            lock.lock();
            if (!h.realtime)
                return std::nullopt;
            const std::uint64_t now = fast->stats.periods();
            if (now == checked)
                continue;
            checked = now;
            taken = static_cast<long>(now - start);
            // The limit covers this phase too, and the periods spent here stay in taken, so the
            // sampling that follows gets only what is left.
            if (holds_now())
                return std::min(taken, max_periods);
            if (taken >= max_periods)
                return std::nullopt;
        }
    }
    // An empty thread name picks the fastest thread. The tap is a local, so each way out of the
    // function ends it.
    auto tap = this->tap(watch, "", 4096);
    bool met = false;
    auto check = [&](const TapSample &s) {
        // One drain can bring many samples. Those after the first match, or past the limit, are
        // ignored, so taken stays at the period in which cond first held.
        if (met || taken >= max_periods)
            return;
        ++taken;
        met = cond(s);
    };
    if (!h.realtime) {
        Thread *fast = h.fastest();
        h.prepare_periods();
        while (!met && taken < max_periods) {
            h.step_one(fast);
            // Drained after each step, so no period is run beyond the one that meets the
            // condition.
            tap->drain(check);
        }
    } else {
        std::uint64_t dropped = 0;
        const long sleep_us = std::min<long>(h.realtime->fastest->period_ns / 2000 + 1, 1000);
        while (!met && taken < max_periods && h.realtime) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
            lock.lock();
            tap->drain(check);
            // Periods whose samples were lost still count as periods.
            const std::uint64_t d = tap->dropped();
            // The ring's counter only gives a total, so the difference since the last look is
            // added: from 3 to 5 adds 2. Without this, a ring that keeps overflowing would stretch
            // the wait past max_periods.
            taken += static_cast<long>(d - dropped);
            dropped = d;
        }
    }
    if (met)
        return taken;
    return std::nullopt;
}

} // namespace halhost
