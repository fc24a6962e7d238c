#include "arena.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "halhost/host.h"

namespace halhost {

static_assert(max_arena_bytes / Arena::alignment <= std::size_t{UINT32_MAX} + 1, "every unit() fits");

Arena::Arena(std::size_t size) : size_(size / alignment * alignment)
{
    // Checked here as well as by the caller: size + alignment must not wrap.
    if (size_ > max_arena_bytes)
        throw Error("HAL memory of " + std::to_string(size) + " bytes is more than the " +
                    std::to_string(max_arena_bytes) + " allowed");
    raw_.reset(new (std::nothrow) std::byte[size_ + alignment]);
    if (!raw_)
        throw Error("no memory for " + std::to_string(size) + " bytes of HAL memory");
    auto addr = reinterpret_cast<std::uintptr_t>(raw_.get());
    base_ = raw_.get() + (alignment - addr % alignment) % alignment;
    if (size_)
        free_.emplace(0, size_);
}

void *Arena::allocate(std::size_t size)
{
    if (size == 0 || size > size_)
        return nullptr;
    size = rounded(size);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        auto [offset, length] = *it;
        if (length < size)
            continue;
        free_.erase(it);
        if (length > size)
            free_.emplace(offset + size, length - size);
        used_ += size;
        std::memset(base_ + offset, 0, size);
        return base_ + offset;
    }
    return nullptr;
}

void Arena::release(void *block, std::size_t size)
{
    if (!block || !owns(block) || size == 0)
        return;
    auto offset = static_cast<std::size_t>(static_cast<std::byte *>(block) - base_);
    std::size_t length = rounded(size);
    if (offset % alignment || length > size_ - offset)
        return;
    auto next = free_.lower_bound(offset);
    if (next != free_.end() && next->first < offset + length)
        return; // overlaps free memory: not a block in use
    if (next != free_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second > offset)
            return;
    }
    used_ -= length;
    if (next != free_.end() && offset + length == next->first) {
        length += next->second;
        next = free_.erase(next);
    }
    if (next != free_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            prev->second += length;
            return;
        }
    }
    free_.emplace(offset, length);
}

bool Arena::owns(const void *p) const
{
    auto b = static_cast<const std::byte *>(p);
    return b >= base_ && b < base_ + size_;
}

std::size_t Arena::extent() const
{
    if (used_ == 0)
        return 0;
    // The last free extent ends the arena exactly when memory above it is free.
    if (!free_.empty()) {
        auto last = std::prev(free_.end());
        if (last->first + last->second == size_)
            return last->first;
    }
    return size_;
}

} // namespace halhost
