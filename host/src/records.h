// What a component registers (pins, parameters, functions) lives in chunks
// the component owns: nothing it registered goes before the component does,
// so nothing is freed alone, and a record costs its bytes and no more. Each
// object is followed in its chunk by one byte of its own (a pin's type and
// direction), its name's length (names are at most 127), the name and a NUL.
#ifndef HOST_RECORDS_H
#define HOST_RECORDS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

namespace halhost {

// The bytes behind a record.
template <class T> const std::uint8_t *tail_of(const T *obj)
{
    return reinterpret_cast<const std::uint8_t *>(obj + 1);
}
template <class T> std::uint8_t record_bits(const T *obj)
{
    return tail_of(obj)[0];
}
// NUL-terminated: data() may be handed to C.
template <class T> std::string_view record_name(const T *obj)
{
    return {reinterpret_cast<const char *>(tail_of(obj) + 2), tail_of(obj)[1]};
}

template <class T> class Records {
    static_assert(std::is_trivially_destructible_v<T>, "records are dropped with their chunk");
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

public:
    Records() = default;
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;

    // name has at most 255 characters (HAL allows 127).
    T &add(std::string_view name, std::uint8_t bits, const T &obj)
    {
        const std::size_t bytes = footprint(name.size());
        if (chunks_.empty() || chunks_.back().size - chunks_.back().used < bytes) {
            // Doubling up to a cap keeps a small component small and the unused end of the last chunk short.
            std::size_t size = chunks_.empty() ? first_chunk : std::min(chunks_.back().size * 2, max_chunk);
            size = std::max(size, bytes);
            chunks_.push_back({std::make_unique_for_overwrite<std::byte[]>(size), size, 0});
        }
        Chunk &c = chunks_.back();
        std::byte *at = c.bytes.get() + c.used;
        T *made = ::new (at) T(obj);
        auto *tail = reinterpret_cast<std::uint8_t *>(at + sizeof(T));
        tail[0] = bits;
        tail[1] = static_cast<std::uint8_t>(name.size());
        std::memcpy(tail + 2, name.data(), name.size());
        tail[2 + name.size()] = 0;
        c.used += bytes;
        ++count_;
        return *made;
    }
    std::size_t size() const { return count_; }

    // In the order added.
    class iterator {
    public:
        iterator(const Records *r, std::size_t chunk, std::size_t at) : r_(r), chunk_(chunk), at_(at) { settle(); }
        T &operator*() const { return *std::launder(reinterpret_cast<T *>(r_->chunks_[chunk_].bytes.get() + at_)); }
        iterator &operator++()
        {
            at_ += footprint(record_name(&**this).size());
            settle();
            return *this;
        }
        bool operator!=(const iterator &o) const { return chunk_ != o.chunk_ || at_ != o.at_; }

    private:
        void settle()
        {
            while (chunk_ < r_->chunks_.size() && at_ == r_->chunks_[chunk_].used) {
                ++chunk_;
                at_ = 0;
            }
        }
        const Records *r_;
        std::size_t chunk_, at_;
    };
    iterator begin() const { return {this, 0, 0}; }
    iterator end() const { return {this, chunks_.size(), 0}; }

private:
    static constexpr std::size_t first_chunk = 256, max_chunk = 16384;
    static constexpr std::size_t footprint(std::size_t name)
    {
        return (sizeof(T) + 2 + name + 1 + alignof(T) - 1) / alignof(T) * alignof(T);
    }
    struct Chunk {
        std::unique_ptr<std::byte[]> bytes;
        std::size_t size, used;
    };
    std::vector<Chunk> chunks_;
    std::size_t count_ = 0;
};

} // namespace halhost

#endif
