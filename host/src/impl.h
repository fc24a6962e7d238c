// The registry behind the host: who owns what, and the state the C
// operations and the C++ interface share. The parts a real-time thread
// touches (Plan, Mailbox, Outbox, PeriodStats, TapRing) are marked; all else
// belongs to the side that holds the registry lock.
#ifndef HOST_IMPL_H
#define HOST_IMPL_H

#include <sched.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <map>
#include <unordered_map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "arena.h"
#include "deferred_format.h"
#include "group_memory.h"
#include "halhost/host.h"
#include "module.h"
#include "owners.h"
#include "records.h"
#include "spsc.h"

namespace halhost {

inline constexpr std::size_t max_name = 127;
inline constexpr int einval = -EINVAL;
inline constexpr int enomem = -ENOMEM;
inline constexpr int eexist = -EEXIST;

struct Signal;
struct Thread;
struct PeriodContext;

// Where a pin's value pointer lives inside its component's record.
union PinSlot {
    hal_bit_t **bit;
    hal_s32_t **s32;
    hal_float_t **real;
    void *any;
};

inline constexpr std::size_t value_bytes = sizeof(double); // arena storage of one pin or signal

// A pin's or parameter's type (the low two bits) and direction (HAL_IN..,
// HAL_RO.., all above them) share the byte behind its record, which keeps a
// pin at 24 bytes and its name.
inline constexpr std::uint8_t type_bits = 3;
static_assert(HAL_IO <= 0xff && (HAL_IO & type_bits) == 0 && HAL_RW <= 0xff && ((HAL_RO | HAL_RW) & type_bits) == 0);
constexpr std::uint8_t type_and_dir(Type type, int dir)
{
    return static_cast<std::uint8_t>(static_cast<int>(type) | dir);
}

struct Pin {
    PinSlot slot;
    Signal *sig = nullptr;
    std::uint32_t own; // the arena unit of the pin's storage while unlinked
    int comp;
    std::string_view name() const { return record_name(this); }
    Type type() const { return static_cast<Type>(record_bits(this) & type_bits); }
    hal_pin_dir_t dir() const { return static_cast<hal_pin_dir_t>(record_bits(this) & ~type_bits); }
};

struct Param {
    hal_float_t *addr;
    int comp;
    std::string_view name() const { return record_name(this); }
    Type type() const { return static_cast<Type>(record_bits(this) & type_bits); }
    hal_param_dir_t dir() const { return static_cast<hal_param_dir_t>(record_bits(this) & ~type_bits); }
};

struct Funct {
    hal_funct_t fn;
    void *arg;
    Thread *thread = nullptr;
    int comp;
    bool fp;
    Funct *prev = nullptr, *next = nullptr; // in its thread's order
    Funct *made_next = nullptr;             // the one its component made after it
    Thread *left = nullptr;                 // whose published plan may still call it, after a held-back delf
    std::string_view name() const { return record_name(this); }
};

// A thread's functions in call order, linked through the functions, so that
// one leaves from anywhere in the list without a search or moving the rest.
class CallOrder {
public:
    std::size_t size() const { return size_; }
    // index <= size(): the function comes before the one now at index.
    void insert(std::size_t index, Funct *f)
    {
        Funct *after = nullptr; // the one f comes before; nullptr: the end
        if (index < size_) {
            // From the nearer end.
            if (index <= size_ / 2) {
                after = first_;
                for (std::size_t i = 0; i < index; ++i)
                    after = after->next;
            } else {
                after = last_;
                for (std::size_t i = size_ - 1; i > index; --i)
                    after = after->prev;
            }
        }
        f->next = after;
        f->prev = after ? after->prev : last_;
        (f->prev ? f->prev->next : first_) = f;
        (after ? after->prev : last_) = f;
        ++size_;
    }
    void erase(Funct *f)
    {
        (f->prev ? f->prev->next : first_) = f->next;
        (f->next ? f->next->prev : last_) = f->prev;
        f->prev = f->next = nullptr;
        --size_;
    }

    class iterator {
    public:
        explicit iterator(Funct *f) : f_(f) {}
        Funct *operator*() const { return f_; }
        iterator &operator++()
        {
            f_ = f_->next;
            return *this;
        }
        bool operator!=(const iterator &o) const { return f_ != o.f_; }

    private:
        Funct *f_;
    };
    iterator begin() const { return iterator(first_); }
    iterator end() const { return iterator(nullptr); }

private:
    Funct *first_ = nullptr, *last_ = nullptr;
    std::size_t size_ = 0;
};

struct Comp {
    int id;
    std::string name;
    std::string module; // empty when no module was loading
    bool ready = false;
    // What it registered, so that its exit touches only its own.
    Records<Pin> pins;
    Records<Param> params;
    Records<Funct> functs;
    Funct *last_made = nullptr;
    // The threads that run any of its functions, with how many each.
    std::vector<std::pair<Thread *, std::size_t>> runners;
    std::vector<Arena::Block> blocks; // hal_malloc memory
    std::vector<Arena::Block> storage; // its pins' own, neighbours joined
    std::size_t linked = 0;            // of its pins, those in a signal
};

struct Signal {
    std::string label; // its name
    Type type;
    void *storage;
    std::vector<Pin *> pins;
    Pin *writer = nullptr;
    std::string_view name() const { return label; }
};

inline std::size_t hash_name(std::string_view name)
{
    return std::hash<std::string_view>{}(name);
}

// Objects by the name each holds, hashed as Hash::of(object) says: a pointer
// a slot of bookkeeping (open addressing, linear probing, at most 7/8 full:
// the tags keep a long probe from touching the objects it passes).
// It owns nothing; its slots come from `memory`.
template <class T, class Hash> class NameTable {
public:
    explicit NameTable(std::pmr::memory_resource *memory = std::pmr::get_default_resource()) : slots_(memory) {}
    NameTable(const NameTable &) = delete;
    NameTable &operator=(const NameTable &) = delete;

    // h: what Hash::of gives for an object of that name.
    T *find(std::size_t h, std::string_view name) const
    {
        if (slots_.empty())
            return nullptr;
        for (std::size_t i = home(h);; i = next(i)) {
            const std::uintptr_t s = slots_[i];
            if (!s)
                return nullptr;
            if (s != gone && may_be(s, h) && object(s)->name() == name)
                return object(s);
        }
    }
    // The caller has found no object of that name.
    void add(T *obj, std::size_t h)
    {
        if ((count_ + 1) * 8 > slots_.size() * 7)
            grow();
        else if ((count_ + gone_ + 1) * 8 > slots_.size() * 7)
            rehash(slots_.size(), tagged_); // as many places of the gone as there are left
        if (tagged_ && (reinterpret_cast<std::uintptr_t>(obj) >> tag_shift)) {
            tagged_ = false; // an address that uses the tag bits: compare names only
            rehash(slots_.size(), true);
        }
        place(obj, h);
        ++count_;
    }
    // Leaves a mark that probes pass over: no other entry moves, and no
    // other name is hashed or touched (at millions of names, each a miss).
    // False when the table does not hold obj.
    bool erase(const T *obj, std::size_t h)
    {
        if (slots_.empty())
            return false;
        std::size_t i = home(h);
        while (slots_[i] && (slots_[i] == gone || object(slots_[i]) != obj))
            i = next(i);
        if (!slots_[i])
            return false;
        slots_[i] = gone;
        --count_;
        ++gone_;
        return true;
    }
    // Empty, with a table for `count` objects.
    void reset(std::size_t count)
    {
        std::size_t size = 0;
        if (count) {
            size = min_slots;
            while (count * 8 > size * 7)
                size *= 2;
        }
        decltype(slots_)(size, 0, slots_.get_allocator()).swap(slots_);
        count_ = 0;
        gone_ = 0;
        tagged_ = true;
    }
    std::size_t size() const { return count_; }

    // Every object, in no particular order.
    class iterator {
    public:
        iterator(const NameTable *reg, std::size_t at) : reg_(reg), at_(at) { skip(); }
        T *operator*() const { return reg_->object(reg_->slots_[at_]); }
        iterator &operator++()
        {
            ++at_;
            skip();
            return *this;
        }
        bool operator!=(const iterator &o) const { return at_ != o.at_; }

    private:
        void skip()
        {
            while (at_ != reg_->slots_.size() && (!reg_->slots_[at_] || reg_->slots_[at_] == gone))
                ++at_;
        }
        const NameTable *reg_;
        std::size_t at_;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, slots_.size()}; }

private:
    // A slot holds the object's address with the top bits of its name's hash
    // in the bits above any user-space address (48 and up on the machines we
    // build for), so that a probe past other names rarely touches their
    // objects: at millions of names each touch is a cache miss. Should an
    // address ever use those bits, the table stops tagging.
    static constexpr int tag_shift = 48;
    static constexpr std::uintptr_t address_mask = (std::uintptr_t{1} << tag_shift) - 1;

    std::size_t home(std::size_t h) const { return h & (slots_.size() - 1); }
    std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }
    std::uintptr_t tag(std::size_t h) const { return tagged_ ? (std::uintptr_t{h} >> tag_shift) << tag_shift : 0; }
    bool may_be(std::uintptr_t slot, std::size_t h) const { return !tagged_ || (slot & ~address_mask) == tag(h); }
    T *object(std::uintptr_t slot) const { return reinterpret_cast<T *>(tagged_ ? slot & address_mask : slot); }

    void place(T *obj, std::size_t h)
    {
        std::size_t i = home(h);
        while (slots_[i] && slots_[i] != gone)
            i = next(i);
        if (slots_[i] == gone)
            --gone_;
        slots_[i] = reinterpret_cast<std::uintptr_t>(obj) | tag(h);
    }
    static constexpr std::size_t min_slots = 16;
    void grow() { rehash(std::max(min_slots, slots_.size() * 2), tagged_); }
    void rehash(std::size_t size, bool old_tagged)
    {
        decltype(slots_) old(size, 0, slots_.get_allocator());
        old.swap(slots_);
        gone_ = 0;
        // In batches whose names and new places are fetched ahead: each is
        // a miss at millions of names, and a batch's misses overlap.
        constexpr std::size_t batch = 16;
        T *objs[batch];
        std::size_t hashes[batch];
        auto place_batch = [&](std::size_t n) {
            for (std::size_t k = 0; k < n; ++k) {
                hashes[k] = Hash::of(objs[k]);
                __builtin_prefetch(&slots_[home(hashes[k])], 1);
            }
            for (std::size_t k = 0; k < n; ++k)
                place(objs[k], hashes[k]);
        };
        std::size_t n = 0;
        for (std::uintptr_t s : old) {
            if (!s || s == gone)
                continue;
            objs[n] = reinterpret_cast<T *>(old_tagged ? s & address_mask : s);
            __builtin_prefetch(objs[n]);
            if (++n == batch) {
                place_batch(n);
                n = 0;
            }
        }
        place_batch(n);
    }

    static_assert(sizeof(std::uintptr_t) == 8 && sizeof(std::size_t) == 8, "tags need 64-bit addresses");
    static constexpr std::uintptr_t gone = 1; // a slot whose object was erased; no address is 1
    std::pmr::vector<std::uintptr_t> slots_;
    std::size_t count_ = 0, gone_ = 0;
    bool tagged_ = true;
};

// Registries keyed by the name each object holds, in two levels: names are
// grouped by what comes before their last dot (an instance's), each group
// with its own table of the rest. The names a component makes one after
// another then fall in a few tables, small and recently touched, whatever
// the number of names in all; a flat table would have each land on a line
// of its own in a table far larger than the caches. Unordered: listings sort.
template <class T> class ByName {
    static std::pair<std::string_view, std::string_view> split(std::string_view name)
    {
        const std::size_t dot = name.rfind('.');
        if (dot == std::string_view::npos)
            return {{}, name};
        return {name.substr(0, dot), name.substr(dot + 1)};
    }
    struct LastPart {
        static std::size_t of(const T *obj) { return hash_name(split(obj->name()).second); }
    };
    // Everything a group holds comes from the registry's pool, so that
    // clearing it drops the pool's few chunks and touches no group: at an
    // instance a group, an unload would free each and miss the cache on it.
    struct Group {
        Group(std::string_view p, std::size_t i, std::pmr::memory_resource *memory)
            : prefix(p, memory), index(i), members(memory)
        {
        }
        std::pmr::string prefix;
        std::size_t index; // in groups_
        NameTable<T, LastPart> members;
        std::string_view name() const { return prefix; }
    };
    struct Prefix {
        static std::size_t of(const Group *g) { return hash_name(g->prefix); }
    };

public:
    ByName() = default;
    ByName(const ByName &) = delete;
    ByName &operator=(const ByName &) = delete;

    T *find(std::string_view name) const
    {
        const auto [prefix, last] = split(name);
        const Group *g = by_prefix_.find(hash_name(prefix), prefix);
        return g ? g->members.find(hash_name(last), name) : nullptr;
    }
    // The caller has found no object of that name.
    void add(T *obj)
    {
        const auto [prefix, last] = split(obj->name());
        const std::size_t h = hash_name(prefix);
        Group *g = by_prefix_.find(h, prefix);
        if (!g) {
            g = std::pmr::polymorphic_allocator<>(&pool_).new_object<Group>(prefix, groups_.size(), &pool_);
            groups_.push_back(g);
            by_prefix_.add(g, h);
        }
        g->members.add(obj, hash_name(last));
        ++count_;
    }
    void erase(const T *obj)
    {
        const auto [prefix, last] = split(obj->name());
        const std::size_t h = hash_name(prefix);
        Group *g = by_prefix_.find(h, prefix);
        if (!g || !g->members.erase(obj, hash_name(last)))
            return;
        --count_;
        if (g->members.size())
            return;
        by_prefix_.erase(g, h);
        // The last group takes its place.
        const std::size_t at = g->index;
        groups_[at] = groups_.back();
        groups_[at]->index = at;
        groups_.pop_back();
        std::pmr::polymorphic_allocator<>(&pool_).delete_object(g);
    }
    // Also when most objects go at once: adding back those that stay
    // touches far less than erasing the rest.
    void clear()
    {
        by_prefix_.reset(0);
        groups_.clear();
        pool_.release(); // the groups with it, unvisited: they hold nothing else
        count_ = 0;
    }
    std::size_t size() const { return count_; }

    // Every object, in no particular order.
    class iterator {
    public:
        iterator(const ByName *reg, std::size_t group) : reg_(reg), group_(group) { settle(); }
        T *operator*() const { return **at_; }
        iterator &operator++()
        {
            ++*at_;
            if (!(*at_ != reg_->groups_[group_]->members.end())) {
                ++group_;
                settle();
            }
            return *this;
        }
        bool operator!=(const iterator &o) const
        {
            return group_ != o.group_ || (at_ && o.at_ && *at_ != *o.at_);
        }

    private:
        void settle()
        {
            // Every group holds at least one object.
            if (group_ != reg_->groups_.size())
                at_ = reg_->groups_[group_]->members.begin();
            else
                at_.reset();
        }
        const ByName *reg_;
        std::size_t group_;
        std::optional<typename NameTable<T, LastPart>::iterator> at_;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, groups_.size()}; }

private:
    GroupMemory pool_; // before what it serves, so that it goes after
    NameTable<Group, Prefix> by_prefix_;
    std::vector<Group *> groups_;
    std::size_t count_ = 0;
};

// ---- What a real-time thread reads and writes ------------------------------

// One call of a thread's period.
struct Call {
    hal_funct_t fn;
    void *arg;
};

// A sample ring: one producer (the thread whose periods fill it), one
// consumer (the tap's holder). head is written only by the producer, tail
// only by the consumer; tail <= head <= tail + capacity. The thread reads
// each distinct storage once (a signal and its pins are one), and a record
// holds what changed since the record before it: [period, time, count,
// then count pairs (storage index, raw value)]. The first under a new plan,
// or one where most values changed, holds everything: [period, time,
// full | storages, each storage's raw value, each value's storage index
// (32 bits each, padded to 8 bytes), each value's kind byte (padded)].
// Records follow one another in words, so that the periods between two
// drains touch few lines of cache; one that might not fit before the end
// starts at the beginning (the words passed over count as used). The ring
// is full when capacity records wait or when the largest record might not
// fit in the words left: records of a few changes are a few words, so a
// ring of the same words holds many more of them than of whole ones. With
// no words given, (capacity + 1) * stride: only the records run out.
struct TapRing {
    TapRing(std::size_t values, std::size_t capacity, std::size_t words = 0);
    static constexpr std::uint64_t full = std::uint64_t{1} << 63;
    // What every period's fill reads and writes, on two lines of their own.
    alignas(64) std::size_t capacity, stride; // stride: the words of the largest record
    std::size_t size;                         // of words
    std::unique_ptr<std::uint64_t[]> words;
    // Where a record meant to start at `at` starts.
    std::size_t start_of(std::size_t at) const { return size - at < stride ? 0 : at; }
    std::size_t write_at = 0; // the producer's
    // The producer's: the words it has used in all (those passed over at the
    // end included), and what it last saw of the consumer's counts, so that
    // it reads the consumer's line only when the ring looks full.
    std::uint64_t written = 0, tail_seen = 0, read_seen = 0;
    alignas(64) std::atomic<std::uint64_t> head{0};
    std::atomic<std::uint64_t> written_words{0}; // written, for a look at how full it is
    // The producer's: the generation of the plan its last record was written
    // under (0: none yet), host_writes as of the last read of the host's
    // values, and in one block: each group of eight bits of the plan's bit
    // runs as last read (a byte each), each storage's value as of the last
    // record, room for one period's changes.
    std::uint64_t last_gen = 0;
    std::uint64_t host_writes_seen = 0;
    std::unique_ptr<std::uint64_t[]> state;
    std::uint64_t *bit_groups = nullptr, *last = nullptr, *changes = nullptr;
    std::size_t n;
    // The consumer's, on lines of its own: where it reads, the records and
    // words it has freed in all.
    alignas(64) std::atomic<std::uint64_t> tail{0};
    std::atomic<std::uint64_t> read_words{0};
    std::size_t read_at = 0;
    alignas(64) std::atomic<std::uint64_t> dropped{0};
    // The consumer's: the whole sample as of the last record drained, and
    // the values of each storage (from the last full record: start[s] to
    // start[s + 1] in by_storage).
    std::vector<std::uint64_t> now_words;
    std::vector<std::uint8_t> now_kinds;
    std::vector<std::uint32_t> now_changed;
    std::vector<std::uint32_t> start, by_storage;
    bool drained_any = false;
};

// Consecutive storages of one kind, read by one tight loop.
struct TapRun {
    std::uint32_t first = 0, count = 0; // over storage
    std::uint32_t at = 0;               // its first pointer in TapBinding::reads
};
// The runs of one order, each kind's fixed in its place: no dispatch on kinds.
struct TapRuns {
    TapRun bits, s32s, floats;
    std::uint32_t group = 0; // the bits' first group in TapRing::bit_groups
};

// What a period's fill reads of one tap: the header on a line or two, then
// the pointers it reads through.
struct alignas(64) TapBinding {
    TapRing *ring = nullptr;
    const volatile void *const *read_at = nullptr;                 // reads.data()
    const std::atomic<std::uint64_t> *const *applied_at = nullptr; // applied_by.data()
    std::uint32_t applied = 0;
    std::uint32_t storages = 0; // distinct, nullptr (absent) last
    std::size_t full_words = 0; // of a full record after its three
    bool changes_only = false;  // a period without a change leaves no record
    // Those a function may write (read every period), then those only the host writes.
    TapRuns written, host_only;
    // Each run's storages by address, a run of bits padded to whole groups of eight.
    std::vector<const volatile void *> reads;
    std::vector<std::uint32_t> of_value; // each watched value's index in storage
    std::vector<std::uint8_t> kinds;     // each watched value's kind
    // Each thread's count of the writes it applied from its mailbox: with
    // host_writes, what the values only the host writes are read after.
    std::vector<const std::atomic<std::uint64_t> *> applied_by;
};

// What a thread runs, built by the registry side and handed over whole.
// The thread takes the newest published plan at the start of each period and
// reports its generation in Thread::seen; older plans are freed by the
// registry side once the thread has moved past them.
struct Plan {
    std::uint64_t gen = 0;
    std::vector<Call> calls;
    std::vector<const char *> sources; // each call's function name, for its messages
    std::vector<TapBinding> taps;
    std::vector<std::shared_ptr<TapRing>> rings; // kept alive while a thread may fill them
};

// A write for the thread to apply between two periods.
struct Write {
    enum Op : std::uint8_t { store, point } op;
    Type type;
    void *target;          // store: the value's storage; point: the pin's slot
    std::uint64_t raw;     // store: the value's bits
    void *storage;         // point: the pin's new storage
};

// A message printed during a period, formatted by the registry side.
// A message printed during a period: its format and arguments, formatted
// by the registry side.
struct MessageSlot {
    std::uint64_t seq;     // order among all messages of the host
    std::uint64_t period;
    char source[max_name + 1];
    DeferredFormat text;
};
inline constexpr std::size_t max_message = 255; // characters kept of a message

// Statistics a thread keeps of its own periods; read at any time by the
// registry side (relaxed: a snapshot may mix two neighbouring periods).
class PeriodStats {
public:
    void add_period(std::int64_t exec_ns);
    // A period whose execution time was not measured (stepping times one in every few).
    void add_untimed_period() { periods_.store(periods_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    void add_wakeup(std::int64_t late_ns);
    void add_overruns(std::uint64_t missed) { overruns_.fetch_add(missed, std::memory_order_relaxed); }
    void add_page_faults(std::uint64_t n) { page_faults_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t periods() const { return periods_.load(std::memory_order_relaxed); }
    void reset_realtime(); // before a start; the registry side only, threads stopped
    ThreadStats snapshot() const;

private:
    static constexpr std::size_t buckets = 20000; // 1 us each, up to 20 ms
    std::atomic<std::uint64_t> periods_{0}, timed_{0};
    std::atomic<std::int64_t> exec_min_{0}, exec_max_{0};
    std::atomic<std::int64_t> exec_total_{0};
    std::atomic<std::uint64_t> wakeups_{0}, overruns_{0}, page_faults_{0};
    std::atomic<std::int64_t> latency_total_{0};
    std::atomic<std::int64_t> latency_max_{0};
    // Wake-up latency in microsecond buckets, the last one catching the rest.
    std::unique_ptr<std::atomic<std::uint32_t>[]> latency_us_{new std::atomic<std::uint32_t>[buckets]()};
};

struct Thread {
    // What every period touches first, together.
    std::atomic<const Plan *> plan{nullptr};
    std::atomic<std::uint64_t> seen{0}; // generation of the plan the thread took last
    long period_ns;
    std::int64_t next_due_ns = 0; // simulated (or, running, since the epoch) time of its next period
    PeriodStats stats;

    std::string name;
    bool fp;
    CallOrder functs; // as the registry side knows it
    std::vector<std::unique_ptr<Plan>> plans; // published, oldest first
    std::uint64_t next_gen = 1;
    bool stale = false; // stepped: functs changed since the newest plan, published before the next period

    Spsc<Write> mailbox{2048}; // a field bus's largest write (1968 coils) lands in one period
    std::uint64_t posted = 0;             // writes put into the mailbox
    std::atomic<std::uint64_t> applied{0}; // writes the thread has applied

    Spsc<MessageSlot> outbox{256};
    std::atomic<std::uint64_t> messages_lost{0};
    std::uint64_t messages_lost_shown = 0;
};

struct Module {
    std::string name;
    std::string path;
    // Declared in this order so that the library is closed before its file.
    UniqueFd memfd;
    DlHandle handle;
    void (*cleanup)() = nullptr;
    // Strings handed to char * parameters; they live as long as the module.
    std::vector<std::unique_ptr<char[]>> strings;
};

// The operating-system threads while HAL threads run in real time.
struct Realtime {
    struct Worker {
        Realtime *rt;
        Thread *thread;
        int priority; // 0: normal
    };
    std::vector<Worker> args; // reserved before the first thread starts: never moves
    std::vector<pthread_t> workers;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint32_t> wake{0}; // futex word: 1 once stopping
    std::int64_t epoch_ns = 0;          // monotonic time of simulated time 0
    Thread *fastest = nullptr;
    bool locked = false;                // memory locked by start
    UniqueFd cpu_latency;               // the CPU latency request, while held
    std::string idle_policy;            // as idle_policy() says it
    std::string placement;              // as placement() says it
    int cpu = -1;                       // the real-time threads' CPU, -1: the system's choice
    cpu_set_t allowed{};                // the process's CPUs at start
    std::vector<std::pair<pid_t, cpu_set_t>> moved; // threads moved off the real-time CPU, as they were
    std::thread drain;                  // shows the threads' messages
    std::mutex drain_mutex;
    std::condition_variable drain_wake;
};

struct Injection {
    std::uint64_t at; // the call number that fails
    int code;
};

// A tap's drain between the chunks of a step (Tap::drain_when).
struct StepDrain {
    std::size_t every;
    std::uint64_t every_words; // the same part of the ring's words
    std::function<void()> fn;
    std::mutex calling; // held through a call, so that ending waits for it
    bool ended = false; // with calling
};

struct TapSub {
    int id;
    Thread *thread;
    std::shared_ptr<const Watch> watch;
    std::shared_ptr<TapRing> ring;
    std::shared_ptr<StepDrain> drain; // none: drained by its owner alone
    bool changes_only = false;
};

// Messages printed outside any period (while a module loads, say), kept
// without allocating or locking a mutex: any thread but a real-time one may
// print, so producers take a spin flag held only for a copy.
struct LooseMessages {
    static constexpr std::size_t slots = 1024;
    struct Slot {
        std::uint64_t seq;
        char text[256];
    };
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    std::array<Slot, slots> ring;
    std::size_t head = 0, count = 0;
    std::uint64_t lost = 0;
};

struct Host::Impl {
    std::recursive_mutex mutex; // the registry lock; never taken by a period
    std::mutex stop_mutex;      // one stop at a time; taken before the registry lock
    std::unique_ptr<Arena> arena;
    int next_comp_id = 1;
    std::map<int, std::unique_ptr<Comp>> comps;
    std::unordered_map<std::string_view, int> comp_ids; // by name, viewing Comp::name
    ByName<Pin> pins;
    ByName<Param> params;
    ByName<Funct> functs;
    ByName<Signal> signals;
    std::deque<Signal> signal_list; // what signals indexes; they go only all at once
    std::vector<std::unique_ptr<Thread>> threads; // creation order
    std::vector<std::unique_ptr<Module>> modules; // load order
    std::vector<std::string> module_path;
    std::map<int, std::function<void()>> period_hooks;
    int next_hook = 1;
    std::unique_ptr<Realtime> realtime; // while threads run
    const Module *loading = nullptr; // while its init_module runs
    std::string refusal;             // why the registry last refused a name, for the load's message
    int last_comp = -1;              // hal_malloc memory belongs to this component
    std::int64_t sim_now_ns = 0;

    std::vector<std::weak_ptr<Watch>> watches;
    std::vector<TapSub> taps;
    int next_tap = 1;
    bool dirty = false; // names were made since watches were last resolved

    // Writes not yet applied by a running thread, so that a read sees them.
    struct Pending {
        const void *storage;
        Value value;
        Thread *thread;
        std::uint64_t seq;
    };
    std::vector<Pending> pending;

    std::array<std::uint64_t, op_count> calls{};
    std::array<std::vector<Injection>, op_count> injections;
    bool tracing = false;
    std::vector<Op> trace;
    // Plans made since reset, and the one that is to fail (0: none).
    std::uint64_t plans_made = 0, plan_fails_at = 0;

    std::atomic<int> msglevel{2};
    std::mutex msg_mutex; // kept messages and the sink; never taken by a period
    const MessageSlot *showing = nullptr; // the one the sink is being given; with msg_mutex
    std::function<void(std::string_view)> sink;
    std::atomic<std::uint64_t> msg_seq{0};
    struct Kept {
        std::uint64_t seq;
        std::string text;
    };
    std::deque<Kept> kept;
    std::uint64_t lost_since_take = 0;
    LooseMessages loose;

    // Counts the call and returns the injected code, or 0.
    int injected(Op op);

    Comp *comp(int id);
    Pin *pin(std::string_view name) { return pins.find(name); }
    // Scripts name functions mostly in the order they were made, or in a few
    // such runs interleaved (sorted names: x.1, x.10, x.100, x.11, ...): the
    // one made after each of the last few found is tried first, a neighbour
    // of a record just touched, which spares a probe of a table far larger
    // than the caches when there are many.
    Funct *funct(std::string_view name);
    std::array<Funct *, 8> recent{}; // most recently found first; a component's go with it
    void *storage(const Pin &p) const { return p.sig ? p.sig->storage : arena->at(p.own); }
    Thread *thread(const std::string &name);
    Thread *fastest() const;
    void exit_comp(int id);
    // Takes gone's objects out of a registry.
    template <class T> void forget(ByName<T> &reg, Records<T> Comp::*owned, const Comp &gone);
    void unlink(Pin &pin);
    void detach(Pin &pin);
    void point(Pin &pin, void *storage);

    // Registry changes: re-resolve watches and hand every thread a new plan.
    void changed();
    void publish(Thread &t);
    // publish in two halves: making the plan may throw std::bad_alloc (the
    // thread keeps the one it runs); installing it cannot, once t.plans has
    // room for one more.
    std::unique_ptr<Plan> make_plan(Thread &t);
    void install(Thread &t, std::unique_ptr<Plan> plan);
    // A new plan for t: at once while running, else once before the next
    // period (a script's thousand addf build one plan, not a thousand).
    // Running, a Batch on this thread holds it back until land().
    void replan(Thread &t);
    // Running: every plan held back is published, and taken, before this
    // returns; when one cannot be made, none is (std::bad_alloc).
    void land();
    // Before periods run: what changed meanwhile reaches the plans.
    void prepare_periods();
    void retire(Thread &t);
    // Running: returns once every thread (or t) has taken its newest plan and
    // applied its mailbox; a plan held back is published first.
    void settle();
    void settle(Thread &t);

    // A value write: at once when stepped, through the mailbox of the
    // thread running owner's functions while running.
    void write(void *storage, const Value &value, int owner);
    // Where setp or sets would write, after their checks (which throw).
    struct Target {
        void *storage;
        int owner;
    };
    Target setp_target(const std::string &name, const Value &value);
    Target sets_target(const std::string &signal, const Value &value);
    void repoint(Pin &pin, void *storage);
    Thread *home(int comp) const;   // runner(comp), else the fastest
    Thread *runner(int comp) const; // the first thread that runs one of comp's functions, or none
    void count_runner(int comp, Thread *t, int change); // after an addf (1) or delf (-1) in t
    std::optional<Value> pending_value(const void *storage);
    void post(Thread &t, const Write &w);
    // All at once: the thread's next period applies every one of them or none.
    void post_together(Thread &t, std::span<const Write> ws);

    void resolve(Watch &w);

    // Messages: printed outside any period (formatted already), or during one.
    void print(const char *text);
    void print(PeriodContext &ctx, const char *fmt, va_list args) noexcept;
    void flush_messages();
    void show(std::string_view line);
    // Says once per load (or test) that the arena is too small, naming what did not fit.
    void arena_full(const std::string &what, std::size_t bytes);
    bool arena_full_said = false;

    // Stepping.
    void step_instants(Thread *fast, std::int64_t until, bool hooks); // fast: fastest()
    bool run_stepped(Thread &t);
    void period_done();
    // The periods (up to left) of clock that the drained taps have room
    // for, noted in drain_check_at.
    long chunk(long left, const Thread &clock);
    // No drain comes due within n more periods of clock (as last looked);
    // some drain is due now.
    bool drains_clear(const Thread &clock, long n) const;
    bool drains_due(const Thread &clock) const;
    const Thread *drain_clock = nullptr; // whose periods drain_check_at counts; none: look again
    std::uint64_t drain_check_at = 0;
    // A step's periods chunk by chunk, the due drains between chunks;
    // throws when what the step runs went while the lock was let go.
    void step_chunks(long n, const std::string &thread, Thread *only, Thread *fast);
    void run_chunk(Thread *only, Thread *fast, long k);
    // The due drains, with the lock (held once) let go meanwhile; false
    // when none was due and the lock was kept.
    bool drain_taps();
    // One period of the fastest thread for a stepped wait, the due drains
    // first; throws when threads were started meanwhile.
    void step_one(Thread *&fast);
};

// The one function that runs a period: applies the mailbox, takes the
// newest plan, calls its functions, fills its taps. Real-time safe.
// True when a function printed (its messages wait in the outbox).
bool run_period(Thread &t, std::int64_t time_ns) noexcept;
// The mailbox's writes alone, as a period would apply them first.
void run_pending_writes(Thread &t) noexcept;

// HAL values are shared memory between threads, as on a real machine: a
// thread may read a word another writes (a tap of a pin of a slower thread,
// the shell reading a value). The few accessors that do so are marked.
#if defined(__SANITIZE_THREAD__)
#define HOST_SHARED_MEMORY __attribute__((no_sanitize("thread")))
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HOST_SHARED_MEMORY __attribute__((no_sanitize("thread")))
#endif
#endif
#ifndef HOST_SHARED_MEMORY
#define HOST_SHARED_MEMORY
#endif

// Every write of a HAL value by the host rather than by a function (setp,
// sets, a snapshot put back): a tap reads the values that only the host
// writes in the periods after one, not in every period. Those the host
// makes itself are counted here, those a thread applies from its mailbox in
// that thread's applied. Once the host hands out where values are stored
// (value_ref, the arena's bytes), anyone may write them: then every value
// is read every period.
struct HostWrites {
    std::atomic<std::uint64_t> count{0};
    std::atomic<bool> anywhere{false};
    // Under the registry lock: one writer at a time, and no read-modify-write.
    void add() { count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
};
extern HostWrites host_writes;

// Reads and writes a HAL value where it is stored (also while a real-time
// thread may write it: HAL values are shared memory, read word by word).
// write_value is the host's, under the registry lock, and counts the write;
// store_raw only stores.
Value read_value(Type type, const volatile void *storage);
void write_value(void *storage, const Value &value);
void store_raw(void *storage, Type type, std::uint64_t raw);
// Names are checked in one place.
bool valid_name(std::string_view name);
bool glob(std::string_view pattern, const char *name);

} // namespace halhost

#endif
