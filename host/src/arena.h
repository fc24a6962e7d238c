// The HAL shared-memory arena: one fixed block of bytes from which every
// hal_malloc and all pin and signal storage are carved, first fit. Only the
// free extents are booked (a few, whatever the number of blocks): whoever
// holds a block knows its size and gives it back with it.
#ifndef HOST_ARENA_H
#define HOST_ARENA_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace halhost {

class Arena {
public:
    // Throws Error when the system has no memory for it.
    explicit Arena(std::size_t size);
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    // Zeroed, aligned for any HAL value; nullptr when nothing large enough is free.
    void *allocate(std::size_t size);
    // size as allocated; a block the arena did not give out is ignored.
    // False when it was ignored.
    bool release(void *block, std::size_t size);
    struct Block {
        void *at;
        std::size_t size;
    };
    // Many blocks at once (a component's, in two lists): neighbours are
    // joined first, so that the free extents are searched once per run of
    // them, not per block. Cheapest when each list rises in address.
    void release(std::vector<Block> a, std::vector<Block> b);
    // Adds a block to those for release(), joined to the last when they touch.
    static void gather(std::vector<Block> &blocks, Block b);

    std::size_t size() const { return size_; }
    std::size_t used() const { return used_; }
    bool owns(const void *p) const;
    // All HAL state lives here: snapshots read and restore it.
    const std::byte *data() const { return base_; }
    std::byte *data() { return base_; }
    // Bytes from the base to the end of the highest block in use.
    std::size_t extent() const;

    static constexpr std::size_t alignment = 16;
    // A block by its place in alignment units: four bytes where a pointer takes eight.
    std::uint32_t unit(const void *block) const
    {
        return static_cast<std::uint32_t>((static_cast<const std::byte *>(block) - base_) / alignment);
    }
    void *at(std::uint32_t unit) const { return base_ + std::size_t{unit} * alignment; }
    static std::size_t rounded(std::size_t size) { return (size + alignment - 1) / alignment * alignment; }

private:
    // What of [offset, offset + length) is not free already.
    void release_gaps(std::size_t offset, std::size_t length);

    std::size_t size_;
    std::size_t used_ = 0;
    std::unique_ptr<std::byte[]> raw_;
    std::byte *base_;
    std::map<std::size_t, std::size_t> free_; // offset -> length, coalesced
};

} // namespace halhost

#endif
