// A bounded queue between one producer and one consumer, preallocated, with
// no locks: the shape of every mailbox and outbox between the registry side
// and a real-time thread.
#ifndef HOST_SPSC_H
#define HOST_SPSC_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace halhost {

// head is written only by the producer, tail only by the consumer;
// tail <= head <= tail + capacity. Slots [tail, head) belong to the consumer,
// the others to the producer; each side publishes with release and reads the
// other's index with acquire.
template <class T> class Spsc {
public:
    explicit Spsc(std::size_t capacity) : capacity_(capacity), slots_(new T[capacity]()) {}

    // Producer: the next free slot, or nullptr when full; commit() publishes it.
    T *claim()
    {
        const std::uint64_t h = head_.load(std::memory_order_relaxed);
        if (h - tail_.load(std::memory_order_acquire) >= capacity_)
            return nullptr;
        return &slots_[h % capacity_];
    }
    void commit() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    bool push(const T &v)
    {
        T *slot = claim();
        if (!slot)
            return false;
        *slot = v;
        commit();
        return true;
    }

    // Producer: every one of vs in one commit, so that the consumer sees all
    // or none; false (nothing pushed) when they do not fit now.
    bool push_all(std::span<const T> vs)
    {
        const std::uint64_t h = head_.load(std::memory_order_relaxed);
        if (h - tail_.load(std::memory_order_acquire) + vs.size() > capacity_)
            return false;
        for (std::size_t k = 0; k < vs.size(); ++k)
            slots_[(h + k) % capacity_] = vs[k];
        head_.store(h + vs.size(), std::memory_order_release);
        return true;
    }

    // Consumer: the oldest slot, or nullptr when empty; pop() frees it.
    T *front()
    {
        const std::uint64_t t = tail_.load(std::memory_order_relaxed);
        if (t == head_.load(std::memory_order_acquire))
            return nullptr;
        return &slots_[t % capacity_];
    }
    void pop() { tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    // Either side: nothing waiting (as of now).
    bool empty() const { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire); }
    std::size_t capacity() const { return capacity_; }

private:
    std::size_t capacity_;
    std::unique_ptr<T[]> slots_;
    alignas(64) std::atomic<std::uint64_t> head_{0};
    alignas(64) std::atomic<std::uint64_t> tail_{0};
};

} // namespace halhost

#endif
