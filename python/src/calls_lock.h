// The lock that makes a Session's calls run one at a time: recursive (a
// call may make another, a stepped update runs inside step), and served in
// the order it was asked for, so that a thread calling step() in a loop
// does not keep the others out.
#ifndef HALSIM_PYTHON_CALLS_LOCK_H
#define HALSIM_PYTHON_CALLS_LOCK_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace halsim_py {

class CallsLock {
public:
    void lock()
    {
        std::unique_lock l(mutex_);
        if (owner_ == std::this_thread::get_id()) {
            ++depth_;
            return;
        }
        const std::uint64_t ticket = next_++;
        turn_.wait(l, [&] { return serving_ == ticket; });
        owner_ = std::this_thread::get_id();
        depth_ = 1;
    }

    bool try_lock()
    {
        std::lock_guard l(mutex_);
        if (owner_ == std::this_thread::get_id()) {
            ++depth_;
            return true;
        }
        if (depth_ != 0 || serving_ != next_)
            return false; // held, or others are waiting for it
        ++next_;
        owner_ = std::this_thread::get_id();
        depth_ = 1;
        return true;
    }

    void unlock()
    {
        std::lock_guard l(mutex_);
        if (--depth_ != 0)
            return;
        owner_ = {};
        ++serving_;
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::thread::id owner_;
    unsigned depth_ = 0;
    std::uint64_t next_ = 0, serving_ = 0;
};

} // namespace halsim_py

#endif
