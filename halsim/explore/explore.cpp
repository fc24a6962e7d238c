#include "explore/explore.h"

#include "rtapi.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace halsim {

using halhost::Error;
using halhost::Type;
using halhost::Value;

namespace {

using halhost::quoted;

constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t none64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t max_combinations = 1 << 20;

// A period wrote outside the bytes the search follows.
struct WritesElsewhere {};

// Anonymous memory shared with the processes forked after it is mapped.
class SharedMemory {
public:
    SharedMemory() = default;
    explicit SharedMemory(std::size_t bytes) : size_(bytes)
    {
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw Error("cannot map " + std::to_string(bytes >> 20) + " MiB of memory for the search: " +
                        std::strerror(errno));
        data_ = p;
    }
    SharedMemory(SharedMemory &&o) noexcept { swap(o); }
    SharedMemory &operator=(SharedMemory &&o) noexcept
    {
        SharedMemory gone(std::move(*this));
        swap(o);
        return *this;
    }
    ~SharedMemory()
    {
        if (data_)
            munmap(data_, size_);
    }
    template <class T> T *as() const { return static_cast<T *>(data_); }

private:
    void swap(SharedMemory &o) noexcept
    {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
    }
    void *data_ = nullptr;
    std::size_t size_ = 0;
};

// Open addressing over 64-bit fingerprints, 0 marking an empty slot, in
// shared memory so that worker processes add to it while they search. It
// grows by half when 4 in 5 slots are taken, so that between 8/0.8 and
// 8/0.53 bytes hold each fingerprint; a slot is picked by the fingerprint's
// top bits scaled to the table, which works for any size.
//
// With a second word per slot (the graph, or workers) that word holds a
// state's number; for a state found in the level under way instead its
// first finder, as fresh | (state << 20 | combination index). Finders lower
// it atomically, so that after the level it names the finder the serial
// search would have met first, whichever worker got there first.
class Fingerprints {
public:
    static constexpr std::uint64_t fresh = std::uint64_t{1} << 63;
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

    explicit Fingerprints(bool with_numbers) : stride_(with_numbers ? 2 : 1) { grow(16, false); }

    // The number of the state with this fingerprint, or none after adding
    // it as `id` (when id is not none). Only while no worker runs.
    std::uint32_t find_or_add(std::uint64_t fp, std::uint32_t id)
    {
        fp = fp ? fp : 1;
        std::size_t i = home(fp);
        for (; words_[i * stride_]; i = next(i))
            if (words_[i * stride_] == fp)
                return stride_ == 2 ? static_cast<std::uint32_t>(words_[i * 2 + 1]) : 0;
        if (id == none)
            return none;
        words_[i * stride_] = fp;
        if (stride_ == 2)
            words_[i * 2 + 1] = id;
        if (++count_ * 5 > slots_ * 4)
            grow(slots_ + slots_ / 2, false);
        return none;
    }

    // From any process: the slot that holds fp, and whether this call put it there.
    std::pair<std::size_t, bool> insert(std::uint64_t fp)
    {
        fp = fp ? fp : 1;
        for (std::size_t i = home(fp);; i = next(i)) {
            std::atomic_ref<std::uint64_t> slot(words_[i * stride_]);
            std::uint64_t was = slot.load(std::memory_order_relaxed);
            if (!was && slot.compare_exchange_strong(was, fp, std::memory_order_relaxed))
                return {i, true};
            if (was == fp)
                return {i, false};
        }
    }
    // Offers a first finder for the state in this slot; true when it is the
    // first so far. A state of an earlier level keeps its number.
    bool lower(std::size_t slot, std::uint64_t key)
    {
        std::atomic_ref<std::uint64_t> word(words_[slot * 2 + 1]);
        const std::uint64_t want = fresh | key;
        std::uint64_t was = word.load(std::memory_order_relaxed);
        while (was > want)
            if (word.compare_exchange_weak(was, want, std::memory_order_relaxed))
                return true;
        return false;
    }

    std::size_t find(std::uint64_t fp) const
    {
        fp = fp ? fp : 1;
        for (std::size_t i = home(fp); words_[i * stride_]; i = next(i))
            if (words_[i * stride_] == fp)
                return i;
        return npos;
    }
    std::uint64_t number(std::size_t slot) const { return words_[slot * 2 + 1]; }
    void set_number(std::size_t slot, std::uint64_t id) { words_[slot * 2 + 1] = id; }

    // Room for `more` states beyond those held, without growing.
    void reserve(std::size_t more, std::size_t least)
    {
        if ((count_ + more) * 5 > slots_ * 4 || slots_ < least) // by doubling: the workers start again with each new table
            grow(std::max({(count_ + more) * 5 / 4 + 1, slots_ * 2, least}), false);
    }
    // What workers may add before the table is too full to take more.
    std::size_t room() const { return slots_ * 9 / 10 > count_ ? slots_ * 9 / 10 - count_ : 0; }
    // Workers added these.
    void added(std::size_t n) { count_ += n; }
    // Forgets the states of the level under way and doubles the room.
    void forget_fresh() { grow(slots_ * 2, true); }

    const void *where() const { return words_; }

    std::size_t fingerprint_bytes() const { return slots_ * sizeof(std::uint64_t); }
    std::size_t number_bytes() const { return stride_ == 2 ? slots_ * sizeof(std::uint64_t) : 0; }

private:
    std::size_t home(std::uint64_t fp) const
    {
        return static_cast<std::size_t>((static_cast<unsigned __int128>(fp) * slots_) >> 64);
    }
    std::size_t next(std::size_t i) const { return i + 1 == slots_ ? 0 : i + 1; }

    void grow(std::size_t size, bool drop_fresh)
    {
        SharedMemory old = std::move(memory_);
        const std::uint64_t *was = words_;
        const std::size_t had = slots_;
        memory_ = SharedMemory(size * stride_ * sizeof(std::uint64_t));
        words_ = memory_.as<std::uint64_t>();
        slots_ = size;
        count_ = 0;
        if (stride_ == 2)
            for (std::size_t i = 0; i < size; ++i)
                words_[i * 2 + 1] = std::numeric_limits<std::uint64_t>::max();
        for (std::size_t k = 0; k < had; ++k) {
            const std::uint64_t fp = was[k * stride_];
            if (!fp || (drop_fresh && was[k * 2 + 1] >= fresh))
                continue;
            std::size_t i = home(fp);
            while (words_[i * stride_])
                i = next(i);
            words_[i * stride_] = fp;
            if (stride_ == 2)
                words_[i * 2 + 1] = was[k * 2 + 1];
            ++count_;
        }
    }

    std::size_t stride_;
    SharedMemory memory_;
    std::uint64_t *words_ = nullptr;
    std::size_t slots_ = 0, count_ = 0;
};

// One free input's values as the bytes stored for them.
struct Choices {
    void *addr;
    std::size_t size;
    std::vector<std::array<unsigned char, 8>> raw;
    std::uint64_t stride; // of its digit in a combination's number
    const volatile bool *only_while;
};

std::array<unsigned char, 8> raw_of(const Value &v)
{
    std::array<unsigned char, 8> r{};
    switch (v.type) {
    case Type::Bit: {
        bool b = v.b;
        std::memcpy(r.data(), &b, sizeof b);
        break;
    }
    case Type::S32: std::memcpy(r.data(), &v.s, sizeof v.s); break;
    case Type::Float: std::memcpy(r.data(), &v.f, sizeof v.f); break;
    }
    return r;
}

std::size_t size_of(Type t)
{
    return t == Type::Bit ? sizeof(bool) : t == Type::S32 ? sizeof(std::int32_t) : sizeof(double);
}

// The (index, word) pairs in which a state differs from the first.
void state_words(const std::byte *state, const std::vector<std::byte> &first, std::vector<std::uint64_t> &out)
{
    out.clear();
    for (std::size_t w = 0; w < first.size() / 8; ++w)
        if (std::memcmp(state + w * 8, first.data() + w * 8, 8) != 0) {
            std::uint64_t v;
            std::memcpy(&v, state + w * 8, 8);
            out.push_back(w);
            out.push_back(v);
        }
}

// The frontier of one breadth-first level. Each state is kept as the bytes
// in which it differs from the one before it in the level, every 64th (a
// key) from the first state: states side by side are mostly siblings, a few
// bytes apart. A byte is its distance from the one before (a varint, mostly
// one byte) and its value. States are read in order, so each is one step
// from the last one read; a worker starting in the middle reads from a key.
// The levels that workers find are their own frontiers end to end, each
// with its own keys, and not in the order of the state numbers.
class Level {
public:
    std::vector<std::uint32_t> ids;
    std::vector<std::uint64_t> hashes;

    void clear()
    {
        ids.clear();
        hashes.clear();
        bytes_.clear();
        starts_.assign(1, 0);
        keys_.clear();
        last_.clear();
        loaded_ = none64;
    }
    // As clear, and gives back its memory.
    void release()
    {
        Level empty;
        std::swap(*this, empty);
        clear();
    }

    void add(std::uint32_t id, std::uint64_t hash, const std::byte *state, const std::vector<std::byte> &first)
    {
        state_words(state, first, pairs_);
        add_words(id, hash, pairs_, first);
    }

    // A state given as the (word index, word) pairs in which it differs
    // from the first, in the order of the words. Only the words of these
    // pairs and of the last state's can differ from the last state.
    void add_words(std::uint32_t id, std::uint64_t hash, const std::vector<std::uint64_t> &pairs,
                   const std::vector<std::byte> &first)
    {
        if (last_.size() != first.size()) {
            last_ = first;
            last_pairs_.clear();
        }
        const bool key = ids.size() % key_every == 0;
        keys_.push_back(key);
        std::size_t at = 0, i = 0, j = 0;
        const std::size_t theirs = key ? 0 : last_pairs_.size();
        while (i < pairs.size() || j < theirs) {
            const std::uint64_t w = j == theirs || (i < pairs.size() && pairs[i] < last_pairs_[j]) ? pairs[i]
                                                                                                 : last_pairs_[j];
            unsigned char now[8], was[8];
            if (i < pairs.size() && pairs[i] == w) {
                std::memcpy(now, &pairs[i + 1], 8);
                i += 2;
            } else {
                std::memcpy(now, first.data() + w * 8, 8);
            }
            std::memcpy(was, (key ? first.data() : last_.data()) + w * 8, 8);
            if (j < theirs && last_pairs_[j] == w)
                j += 2;
            for (std::size_t b = 0; b < 8; ++b)
                if (now[b] != was[b]) {
                    for (std::size_t d = w * 8 + b - at;; d >>= 7) {
                        bytes_.push_back(static_cast<unsigned char>((d & 0x7f) | (d >= 0x80 ? 0x80 : 0)));
                        if (d < 0x80)
                            break;
                    }
                    bytes_.push_back(now[b]);
                    at = w * 8 + b;
                }
        }
        for (std::size_t k = 0; k < last_pairs_.size(); k += 2)
            std::memcpy(last_.data() + last_pairs_[k] * 8, first.data() + last_pairs_[k] * 8, 8);
        for (std::size_t k = 0; k < pairs.size(); k += 2)
            std::memcpy(last_.data() + pairs[k] * 8, &pairs[k + 1], 8);
        last_pairs_ = pairs;
        ids.push_back(id);
        hashes.push_back(hash);
        starts_.push_back(bytes_.size());
    }

    // State k of the level, written out in full into `out`, which holds what
    // the last load left there.
    void load(std::size_t k, const std::vector<std::byte> &first, std::vector<std::byte> &out) const
    {
        std::size_t from = k;
        if (loaded_ == none64 || k != loaded_ + 1)
            while (!keys_[from])
                --from;
        for (std::size_t j = from; j <= k; ++j) {
            if (keys_[j])
                out = first;
            apply(j, out);
        }
        loaded_ = k;
    }

    std::size_t size() const { return ids.size(); }
    // Another level's states after these; no state is added after it.
    void append(const Level &o)
    {
        ids.insert(ids.end(), o.ids.begin(), o.ids.end());
        hashes.insert(hashes.end(), o.hashes.begin(), o.hashes.end());
        const std::size_t base = bytes_.size();
        for (std::size_t k = 1; k < o.starts_.size(); ++k)
            starts_.push_back(base + o.starts_[k]);
        bytes_.insert(bytes_.end(), o.bytes_.begin(), o.bytes_.end());
        keys_.insert(keys_.end(), o.keys_.begin(), o.keys_.end());
        loaded_ = none64;
    }

    // The states as a worker process hands them over, without their numbers.
    template <class Out> void write(Out &out, bool with_ids = false) const
    {
        if (with_ids)
            out.put(ids);
        out.put(hashes);
        out.put(starts_);
        out.put(bytes_);
        out.put(keys_);
    }
    template <class In> void read(In &in, bool with_ids = false)
    {
        clear();
        if (with_ids)
            in.get(ids);
        in.get(hashes);
        in.get(starts_);
        in.get(bytes_);
        in.get(keys_);
        if (starts_.size() != hashes.size() + 1 || keys_.size() != hashes.size() || starts_.back() != bytes_.size())
            throw Error("a worker process gave a level that cannot be read");
        if (!with_ids)
            ids.assign(hashes.size(), none);
        else if (ids.size() != hashes.size())
            throw Error("a worker process gave a level that cannot be read");
    }

    std::size_t memory() const
    {
        return ids.capacity() * sizeof(std::uint32_t) + hashes.capacity() * sizeof(std::uint64_t) +
               starts_.capacity() * sizeof(std::size_t) + bytes_.capacity() + keys_.capacity() +
               last_.capacity() + (pairs_.capacity() + last_pairs_.capacity()) * sizeof(std::uint64_t);
    }

private:
    static constexpr std::size_t key_every = 64;

    void apply(std::size_t k, std::vector<std::byte> &out) const
    {
        std::size_t at = 0;
        for (std::size_t i = starts_[k]; i < starts_[k + 1];) {
            std::size_t d = 0;
            for (int shift = 0;; shift += 7) {
                const unsigned char c = bytes_[i++];
                d |= std::size_t{c & 0x7fu} << shift;
                if (!(c & 0x80))
                    break;
            }
            at += d;
            out[at] = static_cast<std::byte>(bytes_[i++]);
        }
    }

    std::vector<std::size_t> starts_ = std::vector<std::size_t>(1, 0); // into bytes_; one more than ids
    std::vector<unsigned char> bytes_;
    std::vector<unsigned char> keys_; // 1: the state is kept as it differs from the first
    std::vector<std::byte> last_; // the last state added
    std::vector<std::uint64_t> last_pairs_, pairs_;
    mutable std::uint64_t loaded_ = none64;
};

// The free inputs as bytes to write, and the combinations of their values
// that one state can tell apart: those of the inputs the next period reads,
// the others at their first values. Counted like an odometer over the
// inputs that count, in the numbering of all (input 0 the lowest digit).
class Inputs {
public:
    explicit Inputs(const std::vector<FreeInput> &inputs)
    {
        for (const auto &in : inputs) {
            Choices ch{in.ref.addr, size_of(in.ref.type), {}, stride_,
                       in.only_while ? static_cast<const volatile bool *>(in.only_while->addr) : nullptr};
            for (const auto &v : in.values)
                ch.raw.push_back(raw_of(v));
            if (stride_ > std::numeric_limits<std::uint64_t>::max() / in.values.size())
                throw Error("the free inputs give more than 2^64 combinations in all; free fewer inputs or fewer "
                            "values");
            stride_ *= in.values.size();
            choices_.push_back(std::move(ch));
            names_.push_back(in.name);
        }
    }

    void write(std::uint64_t c) const
    {
        for (const auto &ch : choices_) {
            const std::size_t k = c % ch.raw.size();
            c /= ch.raw.size();
            std::memcpy(ch.addr, ch.raw[k].data(), ch.size);
        }
    }

    // The first values: what a state is remembered with, since every
    // period writes the inputs anew.
    void canonical() const
    {
        for (const auto &ch : choices_)
            std::memcpy(ch.addr, ch.raw[0].data(), ch.size);
    }

    // Reads which inputs count in the state the arena holds; combination 0
    // is first. Returns how many combinations they give, 0 past the limit.
    std::uint64_t start()
    {
        live_.clear();
        std::uint64_t count = 1;
        for (std::size_t i = 0; i < choices_.size(); ++i)
            if (!choices_[i].only_while || *choices_[i].only_while) {
                live_.push_back(i);
                count = count > max_combinations ? count : count * choices_[i].raw.size();
            }
        digit_.assign(live_.size(), 0);
        return count > max_combinations ? 0 : count;
    }

    // The inputs that count in the state start() read.
    std::string live_names() const
    {
        std::string s;
        for (std::size_t i : live_)
            s += (s.empty() ? "" : ", ") + quoted(names_[i]);
        return s;
    }

    bool next(std::uint64_t &c)
    {
        for (std::size_t k = 0; k < live_.size(); ++k) {
            const Choices &ch = choices_[live_[k]];
            if (++digit_[k] < ch.raw.size()) {
                c += ch.stride;
                return true;
            }
            c -= ch.stride * (ch.raw.size() - 1);
            digit_[k] = 0;
        }
        return false;
    }

private:
    std::vector<Choices> choices_;
    std::vector<std::string> names_;
    std::uint64_t stride_ = 1;
    std::vector<std::size_t> live_;
    std::vector<std::uint32_t> digit_;
};

// The words of the arena that can differ between states, as runs of
// (first word, count): gathered into a state's own buffer and put back.
class Tracked {
public:
    // Every word of the arena.
    explicit Tracked(std::size_t words) : runs_{{0, words}}, words_(words) {}

    // The words that hold these bytes.
    Tracked(const std::vector<halhost::ArenaBytes> &spans, const std::byte *base)
    {
        std::vector<std::pair<std::size_t, std::size_t>> w; // [from, to)
        for (const auto &b : spans) {
            const auto at = static_cast<std::size_t>(b.data - base);
            w.push_back({at / 8, (at + b.size + 7) / 8});
        }
        std::sort(w.begin(), w.end());
        // Words between two runs that lie close join them: more words to
        // compare, but fewer runs to step through, and none that can change
        // is left out.
        constexpr std::size_t gap = 8;
        for (const auto &[from, to] : w) {
            if (!runs_.empty() && runs_.back().first + runs_.back().second + gap >= from)
                runs_.back().second = std::max(runs_.back().first + runs_.back().second, to) - runs_.back().first;
            else
                runs_.push_back({from, to - from});
        }
        for (const auto &r : runs_)
            words_ += r.second;
    }

    std::size_t bytes() const { return words_ * 8; }
    std::size_t runs() const { return runs_.size(); }

    void gather(const std::byte *arena, std::byte *out) const
    {
        for (const auto &[from, count] : runs_) {
            std::memcpy(out, arena + from * 8, count * 8);
            out += count * 8;
        }
    }
    void scatter(const std::byte *in, std::byte *arena) const
    {
        for (const auto &[from, count] : runs_) {
            std::memcpy(arena + from * 8, in, count * 8);
            in += count * 8;
        }
    }
    // A word of the arena that differs from the gathered state: its place
    // in the state and in the arena.
    struct Change {
        std::uint32_t at, word;
    };
    // Compares eight words at a time: most of them stay as they were.
    void changes(const std::byte *arena, const std::byte *state, std::vector<Change> &out) const
    {
        const auto word = [](const std::byte *p) {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            return v;
        };
        out.clear();
        std::uint32_t at = 0;
        for (const auto &[from, count] : runs_) {
            const std::byte *a = arena + from * 8;
            const std::byte *b = state + std::size_t{at} * 8;
            std::size_t j = 0;
            for (; j + 8 <= count; j += 8) {
                const std::byte *p = a + j * 8, *q = b + j * 8;
                std::uint64_t d = 0;
                for (std::size_t i = 0; i < 8; ++i)
                    d |= word(p + i * 8) ^ word(q + i * 8);
                if (!d)
                    continue;
                for (std::size_t i = 0; i < 8; ++i)
                    if (word(p + i * 8) != word(q + i * 8))
                        out.push_back({static_cast<std::uint32_t>(at + j + i), static_cast<std::uint32_t>(from + j + i)});
            }
            for (; j < count; ++j)
                if (word(a + j * 8) != word(b + j * 8))
                    out.push_back({static_cast<std::uint32_t>(at + j), static_cast<std::uint32_t>(from + j)});
            at += static_cast<std::uint32_t>(count);
        }
    }

    // The arena's bytes outside these words are as in `was`.
    bool same_outside(const std::byte *arena, const std::byte *was, std::size_t n) const
    {
        std::size_t at = 0;
        for (const auto &[from, count] : runs_) {
            if (std::memcmp(arena + at, was + at, from * 8 - at) != 0)
                return false;
            at = (from + count) * 8;
        }
        return std::memcmp(arena + at, was + at, n - at) == 0;
    }

private:
    std::vector<std::pair<std::size_t, std::size_t>> runs_;
    std::size_t words_ = 0;
};

// A state's fingerprint is the sum of its words' hashes, each hashed with
// its place, so that a period updates it by the words it changed.
std::uint64_t word_hash(std::uint32_t at, const std::byte *word)
{
    return XXH3_64bits_withSeed(word, 8, at);
}

std::uint64_t state_hash(const std::vector<std::byte> &state)
{
    std::uint64_t h = 0;
    for (std::uint32_t k = 0; k < state.size() / 8; ++k)
        h += word_hash(k, state.data() + std::size_t{k} * 8);
    return h;
}

// The transitions as (source << 32 | target), in a temporary file while the
// search runs, so that the graph of always-reachable costs no memory until
// the backward pass that needs it.
class EdgeFile {
public:
    EdgeFile() : f_(std::tmpfile())
    {
        if (!f_)
            throw Error(std::string("cannot make a temporary file for the transitions: ") + std::strerror(errno));
    }
    ~EdgeFile() { std::fclose(f_); }
    EdgeFile(const EdgeFile &) = delete;
    EdgeFile &operator=(const EdgeFile &) = delete;

    void add(std::uint32_t from, std::uint32_t to)
    {
        buf_.push_back(std::uint64_t{from} << 32 | to);
        if (buf_.size() == block)
            flush();
    }
    std::uint64_t count() const { return written_ + buf_.size(); }
    std::size_t buffer_bytes() const { return block * sizeof(std::uint64_t); }

    // Every edge, in the order added.
    template <class F> void each(F &&f)
    {
        flush();
        std::rewind(f_);
        for (std::uint64_t left = written_; left;) {
            buf_.resize(std::min<std::uint64_t>(left, block));
            if (std::fread(buf_.data(), sizeof(std::uint64_t), buf_.size(), f_) != buf_.size())
                throw Error("the temporary file of the transitions reads back short");
            for (std::uint64_t e : buf_)
                f(static_cast<std::uint32_t>(e >> 32), static_cast<std::uint32_t>(e));
            left -= buf_.size();
        }
        buf_.clear();
        std::fseek(f_, 0, SEEK_END);
    }

private:
    static constexpr std::size_t block = 1 << 16;
    void flush()
    {
        if (buf_.empty())
            return;
        if (std::fwrite(buf_.data(), sizeof(std::uint64_t), buf_.size(), f_) != buf_.size() || std::fflush(f_) != 0)
            throw Error(std::string("cannot write the transitions to a temporary file: ") + std::strerror(errno));
        written_ += buf_.size();
        buf_.clear();
    }

    std::FILE *f_;
    std::vector<std::uint64_t> buf_;
    std::uint64_t written_ = 0;
};

// States from which no path reaches a goal, found by following the graph
// backwards from the goals. Unexpanded states (a partial run) may go
// anywhere: they count as reaching one. Returns how many, and the first;
// `held` is what it took.
std::pair<std::uint64_t, std::uint32_t> dead_ends(EdgeFile &edges, std::size_t count, const std::vector<bool> &goal,
                                                  const std::vector<bool> &expanded, std::size_t &held)
{
    // Edges by their target: from_of[start[t] .. start[t + 1]) lead to t.
    std::vector<std::uint64_t> start(count + 1, 0);
    edges.each([&](std::uint32_t, std::uint32_t to) { ++start[std::size_t{to} + 1]; });
    for (std::size_t i = 0; i < count; ++i)
        start[i + 1] += start[i];
    std::vector<std::uint32_t> from_of(edges.count());
    {
        std::vector<std::uint64_t> fill(start.begin(), start.end() - 1);
        edges.each([&](std::uint32_t from, std::uint32_t to) { from_of[fill[to]++] = from; });
        held = (start.size() + fill.size()) * sizeof(std::uint64_t) + from_of.size() * sizeof(std::uint32_t) +
               edges.buffer_bytes();
    }

    std::vector<bool> good(count, false);
    std::vector<std::uint32_t> todo;
    for (std::uint32_t i = 0; i < count; ++i)
        if (goal[i] || !expanded[i]) {
            good[i] = true;
            todo.push_back(i);
        }
    while (!todo.empty()) {
        const std::uint32_t t = todo.back();
        todo.pop_back();
        for (std::uint64_t e = start[t]; e < start[t + 1]; ++e)
            if (!good[from_of[e]]) {
                good[from_of[e]] = true;
                todo.push_back(from_of[e]);
            }
    }
    std::uint64_t dead = 0;
    std::uint32_t first = none;
    for (std::uint32_t i = 0; i < count; ++i)
        if (!good[i]) {
            ++dead;
            first = std::min(first, i);
        }
    held = std::max(held, start.size() * sizeof(std::uint64_t) + from_of.size() * sizeof(std::uint32_t) +
                              count / 8 + todo.capacity() * sizeof(std::uint32_t));
    return {dead, first};
}

// The cores this process may run on.
unsigned available_cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// A worker's results on their way back, in a temporary file.
class Handover {
public:
    explicit Handover(std::FILE *f) : f_(f) {}

    template <class T> void put(const std::vector<T> &v)
    {
        put_word(v.size());
        write(v.data(), v.size() * sizeof(T));
    }
    void put_word(std::uint64_t w) { write(&w, sizeof w); }
    bool flush() { return std::fflush(f_) == 0 && !std::ferror(f_); }

    template <class T> void get(std::vector<T> &v)
    {
        const std::uint64_t n = get_word();
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw Error("a worker process gave results that cannot be read");
        v.resize(n);
        read(v.data(), n * sizeof(T));
    }
    std::uint64_t get_word()
    {
        std::uint64_t w;
        read(&w, sizeof w);
        return w;
    }

private:
    void write(const void *p, std::size_t n)
    {
        if (n)
            std::fwrite(p, 1, n, f_);
    }
    void read(void *p, std::size_t n)
    {
        if (n && std::fread(p, 1, n, f_) != n)
            throw Error("the results of a worker process end short");
    }
    std::FILE *f_;
};

// What one process found in a level shared out: the states new to the
// search that it put into the table first, in the order it found them; the
// first-finder offers that were the first so far; per never property its
// first finding; per state the distinct successors and combinations; and
// with the graph the transitions to slots of the table and the goals that
// held on the way.
struct Share {
    struct Offer {
        std::uint64_t slot, key, combination;
    };
    struct Expanded {
        std::uint32_t state, distinct;
        std::uint64_t combinations;
    };
    Level found;
    std::vector<Offer> offers;
    std::vector<Offer> nevers; // slot unused; key none64 for none
    std::vector<Expanded> expanded;
    std::vector<std::uint64_t> edges; // (state, slot) pairs
    std::vector<char> goals;          // per edge, one per always-reachable property
    std::uint64_t interrupted = 0;

    void write(Handover &out) const
    {
        found.write(out);
        out.put(offers);
        out.put(nevers);
        out.put(expanded);
        out.put(edges);
        out.put(goals);
        out.put_word(interrupted);
    }
    void read(Handover &in)
    {
        found.read(in);
        in.get(offers);
        in.get(nevers);
        in.get(expanded);
        in.get(edges);
        in.get(goals);
        interrupted = in.get_word();
    }
};

// Processes that the large levels are shared out to, each a copy of this
// one (so that the modules' pointers hold), started once and kept for the
// levels after: a fork a level would cost more than a level's work. Each
// waits for a byte on its pipe, runs its work, hands over the share in its
// temporary file and answers with a byte. Those still running are ended and
// reaped, whatever ends the search.
class Workers {
public:
    Workers() = default;
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;
    ~Workers() { stop(); }

    // A worker that runs work() for each level and hands over the share it returns.
    template <class Work> void start(Work &&work)
    {
        Worker w;
        int ends[2];
        w.out = std::tmpfile();
        if (!w.out || socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
            if (w.out)
                std::fclose(w.out);
            throw Error(std::string("cannot make the socket and file of a worker process: ") + std::strerror(errno));
        }
        w.line = ends[0];
        // Both sides read and write it at times: a buffer would keep what
        // the other side has since written over.
        std::setvbuf(w.out, nullptr, _IONBF, 0);
        all_.push_back(w);
        const pid_t pid = fork();
        if (pid < 0) {
            const int why = errno;
            close(ends[1]);
            throw Error(std::string("cannot start a worker process: ") + std::strerror(why));
        }
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (const auto &other : all_)
                close(other.line);
            serve(ends[1], w.out, work);
        }
        close(ends[1]);
        all_.back().pid = pid;
    }
    std::size_t size() const { return all_.size(); }

    void go()
    {
        for (const auto &w : all_)
            if (send(w.line, "g", 1, MSG_NOSIGNAL) != 1)
                throw Error(std::string("cannot reach a worker process: ") + std::strerror(errno));
    }

    // Worker i's share of the level; what made it fail fails the search.
    // wait() is called about once a second until it is done.
    template <class Wait> Share finish(std::size_t i, Wait &&wait)
    {
        auto &w = all_[i];
        char answer = 0;
        ssize_t n = -1;
        for (;;) { // Ctrl-C reaches the workers too; the search decides when to stop
            pollfd p{w.line, POLLIN, 0};
            const int ready = poll(&p, 1, 1000);
            if (ready == 0)
                wait();
            if (ready < 0 && errno != EINTR)
                break;
            if (ready <= 0)
                continue;
            do
                n = recv(w.line, &answer, 1, 0);
            while (n < 0 && errno == EINTR);
            break;
        }
        if (n != 1) {
            int status = 0;
            const pid_t gone = waitpid(w.pid, &status, 0);
            w.pid = -1;
            throw Error(gone >= 0 && WIFSIGNALED(status)
                            ? "a worker process ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                  strsignal(WTERMSIG(status)) + "): a module's function crashed"
                        : gone >= 0 && WIFEXITED(status)
                            ? "a worker process ended early, with status " + std::to_string(WEXITSTATUS(status))
                            : std::string("a worker process ended early"));
        }
        if (answer != 'd')
            throw Error("a worker process could not write its results");
        std::rewind(w.out);
        Handover in(w.out);
        Share share;
        switch (in.get_word()) {
        case ok: share.read(in); return share;
        case writes_elsewhere: throw WritesElsewhere{};
        case failed: {
            std::vector<char> message;
            in.get(message);
            throw Error(std::string(message.begin(), message.end()));
        }
        default: throw Error("a worker process gave results that cannot be read");
        }
    }

    void stop()
    {
        for (auto &w : all_) {
            if (w.pid > 0) {
                kill(w.pid, SIGKILL);
                waitpid(w.pid, nullptr, 0);
            }
            close(w.line);
            std::fclose(w.out);
        }
        all_.clear();
    }

private:
    enum : std::uint64_t { ok, failed, writes_elsewhere };
    struct Worker {
        pid_t pid = -1;
        int line = -1; // a byte each way: go, and done
        std::FILE *out = nullptr;
    };

    template <class Work> [[noreturn]] static void serve(int line, std::FILE *out, Work &work)
    {
        for (;;) {
            char c;
            ssize_t n;
            do
                n = recv(line, &c, 1, 0);
            while (n < 0 && errno == EINTR);
            if (n != 1)
                _exit(0);
            std::rewind(out);
            Handover h(out);
            try {
                const Share share = work();
                h.put_word(ok);
                share.write(h);
            } catch (const WritesElsewhere &) {
                h.put_word(writes_elsewhere);
            } catch (const std::exception &e) {
                h.put_word(failed);
                h.put(std::vector<char>(e.what(), e.what() + std::strlen(e.what())));
            }
            const char answer = h.flush() ? 'd' : 'x';
            if (send(line, &answer, 1, MSG_NOSIGNAL) != 1)
                _exit(1);
        }
    }

    std::vector<Worker> all_;
};

// A level as the search hands it to the workers, in shared memory.
class LevelBuffer {
public:
    void put(const std::vector<unsigned char> &bytes)
    {
        if (bytes.size() + 8 > size_) {
            size_ = std::max({bytes.size() + 8, size_ * 4, std::size_t{1} << 20}); // the workers start again with each
            memory_ = SharedMemory(size_);
        }
        const std::uint64_t n = bytes.size();
        std::memcpy(memory_.as<unsigned char>(), &n, 8);
        std::memcpy(memory_.as<unsigned char>() + 8, bytes.data(), bytes.size());
    }
    const unsigned char *data() const { return memory_.as<unsigned char>() + 8; }
    std::size_t size() const
    {
        std::uint64_t n;
        std::memcpy(&n, memory_.as<unsigned char>(), 8);
        return n;
    }
    const void *where() const { return memory_.as<void>(); }

private:
    SharedMemory memory_;
    std::size_t size_ = 0;
};

// Reads and writes as Handover does, in memory.
struct BytesOut {
    std::vector<unsigned char> bytes;
    template <class T> void put(const std::vector<T> &v)
    {
        put_word(v.size());
        const auto *p = reinterpret_cast<const unsigned char *>(v.data());
        bytes.insert(bytes.end(), p, p + v.size() * sizeof(T));
    }
    void put_word(std::uint64_t w)
    {
        const auto *p = reinterpret_cast<const unsigned char *>(&w);
        bytes.insert(bytes.end(), p, p + 8);
    }
};
struct BytesIn {
    const unsigned char *at, *end;
    template <class T> void get(std::vector<T> &v)
    {
        const std::uint64_t n = get_word();
        if (n > static_cast<std::size_t>(end - at) / sizeof(T))
            throw Error("the level handed to a worker process cannot be read");
        v.resize(n);
        if (n)
            std::memcpy(v.data(), at, n * sizeof(T));
        at += n * sizeof(T);
    }
    std::uint64_t get_word()
    {
        if (end - at < 8)
            throw Error("the level handed to a worker process cannot be read");
        std::uint64_t w;
        std::memcpy(&w, at, 8);
        at += 8;
        return w;
    }
};

// What the processes of one level share: the next key of the level to
// take states from, the states added to the table, and a word to stop.
struct LevelControl {
    enum : int { go, table_full, stopped };
    std::atomic<std::uint64_t> next{0}, added{0};
    std::uint64_t limit = 0; // states the table takes in this level
    std::size_t step = 64;   // states taken at a time
    int level = 0;
    alignas(64) std::atomic<int> stop{go}; // read in every period: on a line of its own
};

// The distinct successors of one state: each fingerprint with its place
// among them.
class Distinct {
public:
    void clear()
    {
        for (std::size_t i : used_)
            slots_[i].fp = 0;
        used_.clear();
    }
    // Its place, and whether it is new.
    std::pair<std::uint32_t, bool> add(std::uint64_t fp)
    {
        if ((used_.size() + 1) * 2 > slots_.size())
            grow();
        fp = fp ? fp : 1;
        for (std::size_t i = fp & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            if (!slots_[i].fp) {
                slots_[i] = {fp, static_cast<std::uint32_t>(used_.size())};
                used_.push_back(i);
                return {slots_[i].place, true};
            }
            if (slots_[i].fp == fp)
                return {slots_[i].place, false};
        }
    }
    std::uint32_t size() const { return static_cast<std::uint32_t>(used_.size()); }

private:
    struct Slot {
        std::uint64_t fp;
        std::uint32_t place;
    };
    void grow()
    {
        std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2), Slot{0, 0});
        std::swap(old, slots_);
        std::vector<std::size_t> was;
        std::swap(was, used_);
        for (std::size_t i : was) {
            std::size_t k = old[i].fp & (slots_.size() - 1);
            while (slots_[k].fp)
                k = (k + 1) & (slots_.size() - 1);
            slots_[k] = old[i];
            used_.push_back(k);
        }
    }
    std::vector<Slot> slots_;
    std::vector<std::size_t> used_;
};

} // namespace

Value load(const halhost::ValueRef &ref)
{
    switch (ref.type) {
    case Type::Bit: return Value::bit(*static_cast<volatile bool *>(ref.addr));
    case Type::S32: return Value::s32(*static_cast<volatile std::int32_t *>(ref.addr));
    case Type::Float: return Value::real(*static_cast<volatile double *>(ref.addr));
    }
    return {};
}

Explorer::Explorer(halhost::Host &host, ExploreSetup setup) : host_(host), setup_(std::move(setup))
{
    if (host_.running())
        throw Error("explore runs stepped and is refused while threads run in real time; stop them first");
    std::vector<std::string> busy;
    for (const auto &t : host_.threads())
        if (!t.functs.empty()) {
            busy.push_back(t.name);
            thread_ = t.name;
            period_ns_ = t.period_ns;
        }
    if (busy.empty())
        throw Error("no thread holds a function: add the functions to explore to one thread");
    if (busy.size() > 1) {
        std::string names;
        for (const auto &n : busy)
            names += (names.empty() ? "" : ", ") + quoted(n);
        throw Error("explore needs the functions in one thread; threads " + names + " hold functions");
    }
    std::map<std::string, std::string> module_of;
    for (const auto &c : host_.comps())
        module_of[c.name] = c.module.empty() ? c.name : c.module;
    std::map<std::string, halhost::FunctInfo> by_name;
    for (auto &f : host_.functs())
        by_name.emplace(f.name, f);
    for (const auto &t : host_.threads())
        if (t.name == thread_)
            for (const auto &name : t.functs) {
                const auto &f = by_name.at(name);
                functs_.push_back({f.fn, f.arg, f.name, module_of[f.owner], f.owner});
            }

    for (const auto &in : setup_.inputs) {
        if (in.values.empty())
            throw Error("free input " + quoted(in.name) + " has no values");
        initial_.push_back(load(in.ref));
    }
    Inputs check(setup_.inputs); // more than 2^64 in all is refused now
}

std::vector<Value> Explorer::combination(std::uint64_t c) const
{
    std::vector<Value> out;
    for (const auto &in : setup_.inputs) {
        out.push_back(in.values[c % in.values.size()]);
        c /= in.values.size();
    }
    return out;
}

ExploreResult Explorer::run()
{
    try {
        return search(false);
    } catch (const WritesElsewhere &) {
        return search(true);
    }
}

ExploreResult Explorer::search(bool every_byte)
{
    using clock = std::chrono::steady_clock;
    const auto began = clock::now();
    const halhost::HostLock lock(host_);
    const halhost::Snapshot original(host_);
    // Operator messages of the periods explored would come in their
    // thousands and belong to no run a person watches.
    struct PutBack {
        const halhost::Snapshot &s;
        halhost::Host &host;
        int msglevel;
        ~PutBack()
        {
            s.restore();
            host.set_msglevel(msglevel);
        }
    } put_back{original, host_, host_.msglevel()};
    host_.set_msglevel(RTAPI_MSG_NONE);

    const halhost::ArenaBytes a = halhost::arena_bytes(host_);
    std::byte *const arena = a.data;
    const std::size_t n = a.size; // a multiple of 8: blocks are 16-byte aligned

    // What a period can write: the components' own bytes and the free inputs.
    // Anything else found changed in the audits below refuses the module.
    std::vector<halhost::ArenaBytes> spans;
    std::set<std::string> owners;
    for (const auto &f : functs_)
        if (owners.insert(f.owner).second)
            for (const auto &b : halhost::writable_bytes(host_, f.owner))
                spans.push_back(b);
    for (const auto &in : setup_.inputs)
        spans.push_back({static_cast<std::byte *>(in.ref.addr), size_of(in.ref.type)});
    const bool inside = std::all_of(spans.begin(), spans.end(), [&](const halhost::ArenaBytes &b) {
        return b.data >= arena && b.data + b.size <= arena + n;
    });
    const Tracked tracked = inside && !every_byte ? Tracked(spans, arena) : Tracked(n / 8);
    const std::size_t m = tracked.bytes();

    Inputs inputs(setup_.inputs);
    auto period = [&] {
        for (const auto &f : functs_)
            f.fn(f.arg, period_ns_);
    };

    std::vector<std::size_t> never, reach;
    for (std::size_t i = 0; i < setup_.properties.size(); ++i)
        (setup_.properties[i].kind == Property::Kind::never ? never : reach).push_back(i);
    const bool graph = !reach.empty();

    ExploreResult r;
    r.state_bytes = n;
    r.tracked_bytes = m;
    std::vector<bool> violated(setup_.properties.size(), false);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> found_at; // never: (state, combination)
    std::vector<std::size_t> found_property;
    std::vector<std::vector<bool>> goal(reach.size());
    std::optional<EdgeFile> edges;
    if (graph)
        edges.emplace();

    const unsigned jobs = setup_.jobs ? setup_.jobs : available_cores();
    Fingerprints seen(graph || jobs > 1);
    // The way back: the state before and the combination taken from it,
    // in 12 bytes rather than 16.
    struct Parent {
        std::uint32_t state, low, high;
        Parent(std::uint32_t s, std::uint64_t c)
            : state(s), low(static_cast<std::uint32_t>(c)), high(static_cast<std::uint32_t>(c >> 32))
        {
        }
        std::uint64_t combination() const { return std::uint64_t{high} << 32 | low; }
    };
    std::vector<Parent> parents;

    // The first state, as the host stands.
    for (std::size_t i : never)
        if (setup_.properties[i].expr.holds()) {
            violated[i] = true;
            found_at.push_back({none, 0});
            found_property.push_back(i);
        }
    for (std::size_t k = 0; k < reach.size(); ++k)
        goal[k].push_back(setup_.properties[reach[k]].expr.holds());
    inputs.canonical();
    std::vector<std::byte> first(m), from(m), now(m), again(m);
    tracked.gather(arena, first.data());
    seen.find_or_add(state_hash(first), 0);
    parents.emplace_back(none, 0);

    Level current, next;
    current.clear();
    next.clear();
    current.add_words(0, state_hash(first), {}, first);

    std::vector<std::uint32_t> successors;   // by number, for the graph
    std::vector<std::uint64_t> distinct;     // by fingerprint, to count: without the graph seen states have no number
    std::vector<Tracked::Change> changed;
    std::vector<bool> expanded;
    auto last_progress = began;
    std::uint64_t expansions = 0;
    bool stop = false;

    // The function that breaks a rule, run alone from the state the arena holds.
    auto culprit = [&](std::uint64_t c, auto &&breaks) -> const Funct * {
        inputs.write(c);
        for (const auto &f : functs_)
            if (breaks(f))
                return &f;
        return nullptr;
    };
    // A module that writes beyond its own bytes changes what the search does
    // not compare: it starts again comparing every byte. One that keeps state
    // elsewhere gives two results for one period from one state; find whose
    // function does it.
    auto audit = [&](std::uint64_t c, bool everything) {
        if (everything) {
            // Outside the tracked bytes every state is as explore found the arena.
            inputs.write(c);
            period();
            const bool kept = tracked.same_outside(arena, original.bytes().data(), n);
            tracked.scatter(from.data(), arena);
            if (!kept)
                throw WritesElsewhere{};
        }
        inputs.write(c);
        period();
        tracked.gather(arena, now.data());
        tracked.scatter(from.data(), arena);
        inputs.write(c);
        period();
        tracked.gather(arena, again.data());
        tracked.scatter(from.data(), arena);
        if (std::memcmp(now.data(), again.data(), m) == 0)
            return;
        const Funct *f = culprit(c, [&](const Funct &g) {
            const std::vector<std::byte> at(arena, arena + n);
            g.fn(g.arg, period_ns_);
            const std::vector<std::byte> after(arena, arena + n);
            std::memcpy(arena, at.data(), n);
            g.fn(g.arg, period_ns_);
            return std::memcmp(arena, after.data(), n) != 0;
        });
        if (f)
            throw Error("module " + quoted(f->module) + " keeps state outside HAL memory (its function " +
                        quoted(f->name) + " gave two results for one period from one state); explore "
                        "cannot follow it");
        throw Error("a module of thread " + quoted(thread_) +
                    " keeps state outside HAL memory (one period from one state gave two results); explore "
                    "cannot follow it");
    };

    // One state's periods, one for each combination of the inputs that
    // count: `each` sees every successor while the arena holds it (inputs at
    // their first values, `changed` the words in which it differs).
    std::vector<char> never_hit(never.size()), goal_hit(reach.size());
    auto expand = [&](std::size_t k, int depth, auto &&each) -> std::uint64_t {
        const std::uint32_t s = current.ids[k];
        current.load(k, first, from);
        tracked.scatter(from.data(), arena);
        const std::uint64_t count = inputs.start();
        if (!count)
            throw Error("the free inputs that count in " +
                        (depth ? "a state " + std::to_string(depth) + " periods from the start"
                               : std::string("the first state")) +
                        " give more than " + std::to_string(max_combinations) +
                        " combinations a period: " + inputs.live_names() + "; free fewer inputs or fewer values");
        if (s < 256 || s % 64 == 0)
            audit(0, s < 4 || s % 1024 == 0);
        std::uint64_t c = 0;
        do {
            inputs.write(c);
            period();
            for (std::size_t j = 0; j < never.size(); ++j)
                never_hit[j] = !violated[never[j]] && setup_.properties[never[j]].expr.holds();
            for (std::size_t g = 0; g < reach.size(); ++g)
                goal_hit[g] = setup_.properties[reach[g]].expr.holds();
            inputs.canonical();
            tracked.changes(arena, from.data(), changed);
            std::uint64_t fp = current.hashes[k];
            for (const auto &ch : changed)
                fp += word_hash(ch.at, arena + std::size_t{ch.word} * 8) -
                      word_hash(ch.at, from.data() + std::size_t{ch.at} * 8);
            each(c, fp);
            for (const auto &ch : changed)
                std::memcpy(arena + std::size_t{ch.word} * 8, from.data() + std::size_t{ch.at} * 8, 8);
        } while (inputs.next(c));
        return count;
    };
    // The state expanded, with the words the successor changed.
    auto successor_words = [&] {
        now = from;
        for (const auto &ch : changed)
            std::memcpy(now.data() + std::size_t{ch.at} * 8, arena + std::size_t{ch.word} * 8, 8);
        return now.data();
    };

    int level = 0;
    // A successor as the search takes it in, in the order of the serial
    // search; add(id) puts a new one into the next level.
    auto take_never = [&](std::uint32_t s, std::uint64_t c, std::size_t j) {
        if (!violated[never[j]]) {
            violated[never[j]] = true;
            found_at.push_back({s, c});
            found_property.push_back(never[j]);
        }
    };
    auto take = [&](std::uint32_t s, std::uint64_t c, std::uint64_t fp, const char *goal_now, auto &&add) {
        const bool room = !setup_.max_states || parents.size() < setup_.max_states;
        const auto fresh = static_cast<std::uint32_t>(parents.size());
        std::uint32_t id = seen.find_or_add(fp, room ? fresh : none);
        if (id == none && room) {
            id = fresh;
            parents.emplace_back(s, c);
            for (auto &gv : goal)
                gv.push_back(false);
            add(id);
            r.depth = level + 1;
        } else if (id == none) {
            r.partial = true;
            r.partial_why = "--max-states " + std::to_string(setup_.max_states);
            stop = true;
        }
        if (id != none) {
            distinct.push_back(fp);
            if (graph)
                successors.push_back(id);
            for (std::size_t g = 0; g < reach.size(); ++g)
                if (goal_now[g])
                    goal[g][id] = true;
        }
    };
    auto end_state = [&](std::uint32_t s) {
        std::sort(distinct.begin(), distinct.end());
        r.transitions += static_cast<std::size_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
        if (graph) {
            std::sort(successors.begin(), successors.end());
            successors.erase(std::unique(successors.begin(), successors.end()), successors.end());
            for (std::uint32_t d : successors)
                edges->add(s, d);
            if (expanded.size() <= s)
                expanded.resize(s + 1, false);
            expanded[s] = !stop;
        }
        ++expansions;
        if (setup_.interrupted && setup_.interrupted()) {
            r.partial = true;
            r.partial_why = "interrupted";
            stop = true;
        }
        if ((expansions & 255) == 0 && setup_.progress) {
            const auto t = clock::now();
            if (t - last_progress >= std::chrono::seconds(1)) {
                last_progress = t;
                setup_.progress({parents.size(), r.transitions, r.depth,
                                 std::chrono::duration<double>(t - began).count()});
            }
        }
    };

    // New states a state gave in a level at most, to make room in the table
    // for a level shared out.
    double growth = 4;
    SharedMemory control_memory(sizeof(LevelControl));
    Distinct succ;
    // The states a worker expands in a level shared out: `step` at a time,
    // as the control's counter hands them out, until none is left.
    auto *const control = new (control_memory.as<void>()) LevelControl;
    auto share_out = [&] {
        const std::size_t step = control->step, chunks = (current.size() + step - 1) / step;
        const std::uint64_t limit = control->limit;
        Share share;
        share.nevers.assign(never.size(), {0, none64, 0});
        std::uint64_t unaccounted = 0;
        const auto account = [&] {
            if (unaccounted && control->added.fetch_add(unaccounted) + unaccounted > limit)
                control->stop = LevelControl::table_full;
            unaccounted = 0;
        };
        const std::size_t per_edge = reach.size();
        while (control->stop.load(std::memory_order_relaxed) == LevelControl::go) {
            const std::uint64_t chunk = control->next.fetch_add(1);
            if (chunk >= chunks)
                break;
            for (std::size_t k = chunk * step; k < std::min<std::size_t>(current.size(), (chunk + 1) * step); ++k) {
                const std::uint32_t s = current.ids[k];
                const std::size_t edges_before = share.edges.size() / 2;
                std::uint64_t index = 0;
                succ.clear();
                const std::uint64_t count = expand(k, level, [&](std::uint64_t c, std::uint64_t fp) {
                    const std::uint64_t key = std::uint64_t{s} << 20 | index++;
                    if (control->stop.load(std::memory_order_relaxed) == LevelControl::table_full)
                        return; // the level is done again
                    for (std::size_t j = 0; j < never.size(); ++j)
                        if (never_hit[j] && key < share.nevers[j].key)
                            share.nevers[j] = {0, key, c};
                    const auto [place, added] = succ.add(fp);
                    if (!added) {
                        for (std::size_t g = 0; g < per_edge; ++g)
                            share.goals[(edges_before + place) * per_edge + g] |= goal_hit[g];
                        return;
                    }
                    const auto [slot, inserted] = seen.insert(fp);
                    if (inserted) {
                        share.found.add(none, fp, successor_words(), first);
                        if (++unaccounted == 16)
                            account();
                    }
                    if (seen.lower(slot, key))
                        share.offers.push_back({slot, key, c});
                    if (graph) {
                        share.edges.push_back(s);
                        share.edges.push_back(slot);
                        share.goals.insert(share.goals.end(), goal_hit.begin(), goal_hit.end());
                    }
                });
                share.expanded.push_back({s, succ.size(), count});
            }
            account();
            if (setup_.interrupted && setup_.interrupted()) {
                share.interrupted = 1;
                control->stop = LevelControl::stopped;
            }
        }
        account();
        return share;
    };
    // The level a worker expands is the one in the buffer; it and the table
    // stay where they were when the worker started.
    LevelBuffer handed;
    auto in_worker = [&] {
        BytesIn in{handed.data(), handed.data() + handed.size()};
        current.read(in, true);
        level = control->level;
        return share_out();
    };
    Workers workers;
    const void *workers_table = nullptr, *workers_level = nullptr;
    while (!current.ids.empty() && !stop) {
        if (jobs > 1 && current.size() >= std::max<std::size_t>(setup_.parallel_from, 1)) {
            // Workers take up to 64 states at a time and add what they find to the shared table, so that no process
            // merges what the others found; the first finder of each new
            // state, and so its number and its way back, is decided after the
            // level, as the serial search would have found them. halsim
            // itself expands nothing here: a module's function that crashes
            // ends a worker, which fails explore with the signal.
            // Fewer states at a time in smaller levels, so that a few costly
            // states do not leave the other workers waiting.
            const std::size_t step = std::clamp<std::size_t>(current.size() / (std::size_t{jobs} * 8), 1, 64);
            const std::size_t processes = std::min<std::size_t>(jobs, (current.size() + step - 1) / step);
            std::vector<Share> shares;
            for (;;) {
                seen.reserve(static_cast<std::size_t>(static_cast<double>(current.size()) * growth),
                             setup_.least_table);
                new (control_memory.as<void>()) LevelControl;
                const std::size_t room = seen.room(), margin = 16 * jobs;
                control->limit = room > margin ? room - margin : 0;
                control->level = level;
                control->step = step;
                BytesOut level_bytes;
                current.write(level_bytes, true);
                handed.put(level_bytes.bytes);
                if (workers_table != seen.where() || workers_level != handed.where() ||
                    workers.size() < processes) {
                    workers.stop();
                    workers_table = seen.where();
                    workers_level = handed.where();
                    for (std::size_t p = 0; p < jobs; ++p)
                        workers.start(in_worker);
                }
                workers.go();
                shares.clear();
                const auto report = [&] {
                    if (!setup_.progress)
                        return;
                    const auto t = clock::now();
                    setup_.progress({parents.size() + control->added.load(), r.transitions, r.depth,
                                     std::chrono::duration<double>(t - began).count()});
                };
                for (std::size_t i = 0; i < workers.size(); ++i)
                    shares.push_back(workers.finish(i, report));
                if (control->stop != LevelControl::table_full)
                    break;
                seen.forget_fresh();
            }
            if (std::any_of(shares.begin(), shares.end(), [](const Share &sh) { return sh.interrupted; })) {
                // The level is left unfinished: the states before it stand.
                r.partial = true;
                r.partial_why = "interrupted";
                break;
            }

            std::vector<Share::Offer> firsts;
            std::size_t found = 0;
            for (const auto &sh : shares) {
                found += sh.found.size();
                for (const auto &o : sh.offers)
                    if (seen.number(o.slot) == (Fingerprints::fresh | o.key))
                        firsts.push_back(o);
            }
            if (firsts.size() != found)
                throw Error("the worker processes disagree on the states they found");
            std::sort(firsts.begin(), firsts.end(), [](const auto &x, const auto &y) { return x.key < y.key; });
            const std::size_t base = parents.size();
            const std::size_t admitted =
                !setup_.max_states ? found
                : setup_.max_states > base ? std::min<std::size_t>(found, setup_.max_states - base)
                                           : 0;
            // A bound reached within the level: the serial search stops
            // after the state whose successor found no room.
            std::uint32_t cut = none;
            if (admitted < found) {
                cut = static_cast<std::uint32_t>(firsts[admitted].key >> 20);
                r.partial = true;
                r.partial_why = "--max-states " + std::to_string(setup_.max_states);
                stop = true;
            }
            for (std::size_t i = 0; i < admitted; ++i) {
                seen.set_number(firsts[i].slot, base + i);
                parents.emplace_back(static_cast<std::uint32_t>(firsts[i].key >> 20), firsts[i].combination);
                for (auto &gv : goal)
                    gv.push_back(false);
            }
            if (admitted)
                r.depth = level + 1;
            seen.added(found);
            const auto numbered = [&](std::size_t slot) { return seen.number(slot) < Fingerprints::fresh; };

            for (const auto &sh : shares)
                for (const auto &e : sh.expanded) {
                    if (cut != none && e.state > cut)
                        continue;
                    r.combinations = std::max(r.combinations, e.combinations);
                    r.periods += e.combinations;
                    if (e.state != cut)
                        r.transitions += e.distinct;
                    if (graph) {
                        if (expanded.size() <= e.state)
                            expanded.resize(std::size_t{e.state} + 1, false);
                        expanded[e.state] = e.state != cut;
                    }
                    expansions += 1;
                }
            if (cut != none) {
                // Its successors that found room or had it.
                const auto k = static_cast<std::size_t>(
                    std::find(current.ids.begin(), current.ids.end(), cut) - current.ids.begin());
                succ.clear();
                std::uint64_t kept = 0;
                expand(k, level, [&](std::uint64_t, std::uint64_t fp) {
                    if (succ.add(fp).second) {
                        const std::size_t slot = seen.find(fp);
                        kept += slot != Fingerprints::npos && numbered(slot);
                    }
                });
                r.transitions += kept;
            }
            if (graph)
                for (const auto &sh : shares)
                    for (std::size_t e = 0; e < sh.edges.size() / 2; ++e) {
                        const auto s = static_cast<std::uint32_t>(sh.edges[2 * e]);
                        if ((cut != none && s > cut) || !numbered(sh.edges[2 * e + 1]))
                            continue;
                        const auto id = static_cast<std::uint32_t>(seen.number(sh.edges[2 * e + 1]));
                        edges->add(s, id);
                        for (std::size_t g = 0; g < reach.size(); ++g)
                            if (sh.goals[e * reach.size() + g])
                                goal[g][id] = true;
                    }
            for (std::size_t j = 0; j < never.size(); ++j) {
                Share::Offer best{0, none64, 0};
                for (const auto &sh : shares)
                    if (sh.nevers[j].key < best.key)
                        best = sh.nevers[j];
                if (best.key != none64 && (cut == none || (best.key >> 20) <= cut))
                    take_never(static_cast<std::uint32_t>(best.key >> 20), best.combination, j);
            }
            for (const auto &sh : shares)
                next.append(sh.found);
            for (std::size_t p = 0; p < next.size(); ++p) {
                const std::size_t slot = seen.find(next.hashes[p]);
                next.ids[p] = numbered(slot) ? static_cast<std::uint32_t>(seen.number(slot)) : none;
            }
            if (setup_.interrupted && setup_.interrupted()) {
                r.partial = true;
                r.partial_why = "interrupted";
                stop = true;
            }
        } else {
            // In the order of the numbers, which a level shared out is not.
            std::vector<std::size_t> order(current.size());
            std::iota(order.begin(), order.end(), std::size_t{0});
            if (!std::is_sorted(current.ids.begin(), current.ids.end()))
                std::sort(order.begin(), order.end(),
                          [&](std::size_t x, std::size_t y) { return current.ids[x] < current.ids[y]; });
            for (std::size_t i = 0; i < order.size() && !stop; ++i) {
                const std::size_t k = order[i];
                const std::uint32_t s = current.ids[k];
                successors.clear();
                distinct.clear();
                const std::uint64_t count = expand(k, level, [&](std::uint64_t c, std::uint64_t fp) {
                    for (std::size_t j = 0; j < never.size(); ++j)
                        if (never_hit[j])
                            take_never(s, c, j);
                    take(s, c, fp, goal_hit.data(),
                         [&](std::uint32_t id) { next.add(id, fp, successor_words(), first); });
                });
                r.combinations = std::max(r.combinations, count);
                r.periods += count;
                end_state(s);
            }
        }
        r.peak_bytes = std::max(r.peak_bytes, current.memory() + next.memory() + seen.fingerprint_bytes() +
                                                  seen.number_bytes() + parents.capacity() * sizeof(Parent) +
                                                  (edges ? edges->buffer_bytes() : 0));
        if (current.size() >= 256) // the first levels grow by hundreds, and fit in the slack
            growth = std::max(growth, static_cast<double>(next.size()) / static_cast<double>(current.size()));
        std::swap(current, next);
        next.release();
        ++level;
    }
    if (!current.ids.empty())
        r.partial = true;

    auto path_to = [&](std::uint32_t s, std::vector<std::uint64_t> tail) {
        for (; s != none && parents[s].state != none; s = parents[s].state)
            tail.push_back(parents[s].combination());
        std::reverse(tail.begin(), tail.end());
        return tail;
    };
    std::vector<Violation> by_property(setup_.properties.size());
    for (std::size_t k = 0; k < found_at.size(); ++k) {
        const auto [s, c] = found_at[k];
        by_property[found_property[k]] = {found_property[k], s == none ? std::vector<std::uint64_t>{} : path_to(s, {c}), 0};
    }

    if (graph) {
        expanded.resize(parents.size(), false);
        for (std::size_t g = 0; g < reach.size(); ++g) {
            std::size_t held = 0;
            const auto [dead, first_dead] = dead_ends(*edges, parents.size(), goal[g], expanded, held);
            r.peak_bytes = std::max(r.peak_bytes, held + seen.fingerprint_bytes() + seen.number_bytes() +
                                                      parents.size() * sizeof(Parent));
            if (dead)
                by_property[reach[g]] = {reach[g], path_to(first_dead, {}), dead};
        }
    }
    for (std::size_t i = 0; i < by_property.size(); ++i)
        if (violated[i] || by_property[i].dead_ends)
            r.violations.push_back(by_property[i]);

    r.states = parents.size();
    r.seconds = std::chrono::duration<double>(clock::now() - began).count();
    const double pairs = static_cast<double>(r.states) * static_cast<double>(r.states - 1) / 2;
    r.collision_probability = -std::expm1(-pairs / 18446744073709551616.0);
    r.visited_bytes = seen.fingerprint_bytes() + (graph ? 0 : seen.number_bytes());
    r.path_bytes = parents.size() * sizeof(Parent);
    r.graph_bytes = graph ? seen.number_bytes() : 0;
    r.disk_bytes = edges ? edges->count() * sizeof(std::uint64_t) : 0;
    return r;
}

} // namespace halsim
