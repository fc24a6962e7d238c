#include "arena.h"

#include <cstdint>
#include <cstring>
#include <iterator>

namespace halhost {

Arena::Arena(std::size_t size)
    : size_(size / alignment * alignment), raw_(new std::byte[size_ + alignment])
{
    auto addr = reinterpret_cast<std::uintptr_t>(raw_.get());
    base_ = raw_.get() + (alignment - addr % alignment) % alignment;
    if (size_)
        free_.emplace(0, size_);
}

void *Arena::allocate(std::size_t size)
{
    if (size == 0 || size > size_)
        return nullptr;
    size = (size + alignment - 1) / alignment * alignment;
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        auto [offset, length] = *it;
        if (length < size)
            continue;
        free_.erase(it);
        if (length > size)
            free_.emplace(offset + size, length - size);
        taken_.emplace(offset, size);
        used_ += size;
        std::memset(base_ + offset, 0, size);
        return base_ + offset;
    }
    return nullptr;
}

void Arena::release(void *block)
{
    if (!owns(block))
        return;
    auto offset = static_cast<std::size_t>(static_cast<std::byte *>(block) - base_);
    auto taken = taken_.find(offset);
    if (taken == taken_.end())
        return;
    std::size_t length = taken->second;
    taken_.erase(taken);
    used_ -= length;

    auto next = free_.lower_bound(offset);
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

} // namespace halhost
