// The HAL shared-memory arena: one fixed block of bytes from which every
// hal_malloc and all pin and signal storage are carved, first fit.
#ifndef HOST_ARENA_H
#define HOST_ARENA_H

#include <cstddef>
#include <map>
#include <memory>

namespace halhost {

class Arena {
public:
    explicit Arena(std::size_t size);
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    // Zeroed, aligned for any HAL value; nullptr when nothing large enough is free.
    void *allocate(std::size_t size);
    void release(void *block);

    std::size_t size() const { return size_; }
    std::size_t used() const { return used_; }
    bool owns(const void *p) const;
    // The bytes from the base to the end of the highest block in use: all
    // HAL state, for snapshots.
    std::byte *data() const { return base_; }
    std::size_t extent() const { return taken_.empty() ? 0 : taken_.rbegin()->first + taken_.rbegin()->second; }

    static constexpr std::size_t alignment = 16;

private:
    std::size_t size_;
    std::size_t used_ = 0;
    std::unique_ptr<std::byte[]> raw_;
    std::byte *base_;
    std::map<std::size_t, std::size_t> free_; // offset -> length
    std::map<std::size_t, std::size_t> taken_;
};

} // namespace halhost

#endif
