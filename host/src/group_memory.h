// Memory for a registry's name groups: pieces carved from blocks (4 KiB,
// doubling to 64 KiB, so that a small machine's registries stay small),
// each size (a power of two) kept on a list of its own when given back, and
// everything dropped at once by release(), which touches no piece. The
// standard pool resource does the same at several times the cost of each
// allocation, and a load makes a few per instance.
#ifndef HOST_GROUP_MEMORY_H
#define HOST_GROUP_MEMORY_H

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <new>
#include <vector>

namespace halhost {

class GroupMemory final : public std::pmr::memory_resource {
public:
    GroupMemory() = default;
    GroupMemory(const GroupMemory &) = delete;
    GroupMemory &operator=(const GroupMemory &) = delete;

    // Every piece is gone; what was built in them is not destroyed.
    void release()
    {
        blocks_.clear();
        large_.clear();
        next_block_ = first_block;
        at_ = end_ = nullptr;
        free_.fill(nullptr);
    }

private:
    static constexpr std::size_t first_block = 4 * 1024, last_block = 64 * 1024, smallest = 16;
    static constexpr std::size_t largest = last_block / 4; // larger ones are allocated alone
    static std::size_t size_class(std::size_t bytes)
    {
        return static_cast<std::size_t>(std::countr_zero(std::bit_ceil(std::max(bytes, smallest)) / smallest));
    }

    void *do_allocate(std::size_t bytes, std::size_t alignment) override
    {
        if (alignment > smallest)
            throw std::bad_alloc();
        if (bytes > largest) {
            large_.push_back(std::make_unique_for_overwrite<std::byte[]>(bytes));
            return large_.back().get();
        }
        const std::size_t c = size_class(bytes), size = smallest << c;
        if (void *p = free_[c]) {
            free_[c] = *static_cast<void **>(p);
            return p;
        }
        if (static_cast<std::size_t>(end_ - at_) < size) {
            // What is left of the block before is given up: less than the largest piece.
            const std::size_t block = std::max(next_block_, size);
            blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(block));
            at_ = blocks_.back().get();
            end_ = at_ + block;
            next_block_ = std::min(block * 2, last_block);
        }
        void *p = at_;
        at_ += size;
        return p;
    }
    void do_deallocate(void *p, std::size_t bytes, std::size_t) override
    {
        if (bytes > largest) {
            // Few: only a group of thousands of names has a table this large.
            auto it = std::find_if(large_.begin(), large_.end(), [p](auto &b) { return b.get() == p; });
            if (it != large_.end())
                large_.erase(it);
            return;
        }
        const std::size_t c = size_class(bytes);
        *static_cast<void **>(p) = free_[c];
        free_[c] = p;
    }
    bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override { return this == &other; }

    std::vector<std::unique_ptr<std::byte[]>> blocks_, large_;
    std::byte *at_ = nullptr, *end_ = nullptr;
    std::size_t next_block_ = first_block;
    std::array<void *, 16> free_{}; // by size class; a piece given back holds the next
};

} // namespace halhost

#endif
