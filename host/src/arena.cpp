/*
 * Hands out blocks from one aligned stretch of memory and takes them back, keeping a map of the
 * free extents by offset. Sizes are rounded up to the alignment on the way out and on the way
 * back, so a caller returns a block with the size it asked for. Returned extents merge with free
 * neighbours, so no two free extents touch. Nothing here locks: calls that change the map must not
 * overlap.
 */
#include "arena.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "halhost/host.h"

namespace halhost {

// unit() counts from 0, so there may be one unit more than UINT32_MAX, the highest number.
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
    // With addr % 16 at 8 the base moves up 8 bytes; at 0 the outer remainder turns 16 into 0. The
    // extra alignment bytes in raw_ leave room for this shift.
    base_ = raw_.get() + (alignment - addr % alignment) % alignment;
    if (size_)
        free_.emplace(0, size_);
}

void *Arena::allocate(std::size_t size)
{
    // Tested before rounding, which could wrap for a huge size; size_ is a multiple of the
    // alignment, so a size that passes still fits once rounded.
    if (size == 0 || size > size_)
        return nullptr;
    size = rounded(size);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        auto [offset, length] = *it;
        if (length < size)
            continue;
        // offset and length are copies, so they outlive the erased entry. From a free extent of 64
        // at 0, a request for 20 takes 32 and leaves 32 at offset 32.
        free_.erase(it);
        if (length > size)
            free_.emplace(offset + size, length - size);
        used_ += size;
        std::memset(base_ + offset, 0, size);
        return base_ + offset;
    }
    return nullptr;
}

bool Arena::release(void *block, std::size_t size)
{
    if (!block || !owns(block) || size == 0)
        return false;
    auto offset = static_cast<std::size_t>(static_cast<std::byte *>(block) - base_);
    std::size_t length = rounded(size);
    if (offset % alignment || length > size_ - offset)
        return false;
    auto next = free_.lower_bound(offset);
    if (next != free_.end() && next->first < offset + length)
        return false; // overlaps free memory: not a block in use
    if (next != free_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second > offset)
            return false;
    }
    // used_ falls by this block alone, before length grows by the neighbours. With 32 free at 0
    // and 16 free at 64, returning 32 bytes at 32 first joins to 48, then makes the extent at 0 80
    // long.
    used_ -= length;
    if (next != free_.end() && offset + length == next->first) {
        length += next->second;
        next = free_.erase(next);
    }
    if (next != free_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            prev->second += length;
            return true;
        }
    }
    free_.emplace(offset, length);
    return true;
}

void Arena::gather(std::vector<Block> &blocks, Block b)
{
    if (!blocks.empty() && b.size) {
        Block &last = blocks.back();
        const std::size_t length = rounded(last.size);
        if (last.size && reinterpret_cast<std::uintptr_t>(b.at) == reinterpret_cast<std::uintptr_t>(last.at) + length) {
            last.size = length + rounded(b.size);
            return;
        }
    }
    blocks.push_back(b);
}

void Arena::release(std::vector<Block> a, std::vector<Block> b)
{
    auto starts_before = [](const Block &x, const Block &y) { return std::less<void *>{}(x.at, y.at); };
    for (auto *list : {&a, &b})
        if (!std::is_sorted(list->begin(), list->end(), starts_before))
            std::sort(list->begin(), list->end(), starts_before);
    std::vector<Block> runs;
    for (std::size_t i = 0, j = 0; i < a.size() || j < b.size();) {
        const bool from_a = j == b.size() || (i < a.size() && starts_before(a[i], b[j]));
        gather(runs, from_a ? a[i++] : b[j++]);
    }
    for (const Block &r : runs)
        if (!release(r.at, r.size) && r.size && owns(r.at))
            release_gaps(static_cast<std::size_t>(static_cast<std::byte *>(r.at) - base_), rounded(r.size));
}

void Arena::release_gaps(std::size_t offset, std::size_t length)
{
    // A run one of whose blocks is free already (it was not in use): the rest goes.
    if (offset % alignment || length > size_ - offset)
        return;
    const std::size_t end = offset + length;
    // Gaps are collected first because release() changes free_, which the loop walks. For a run of
    // 96 at 0 with 16 free at 32, they are 32 bytes at 0 and 48 at 48.
    std::vector<std::pair<std::size_t, std::size_t>> gaps;
    std::size_t at = offset;
    // The extent before the first one above offset may reach into the run, so the walk starts
    // there.
    auto it = free_.upper_bound(offset);
    if (it != free_.begin())
        --it;
    for (; it != free_.end() && it->first < end; ++it) {
        if (it->first + it->second <= at)
            continue;
        if (it->first > at)
            gaps.emplace_back(at, it->first - at);
        at = std::max(at, it->first + it->second);
    }
    if (at < end)
        gaps.emplace_back(at, end - at);
    for (auto [o, l] : gaps)
        release(base_ + o, l);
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
