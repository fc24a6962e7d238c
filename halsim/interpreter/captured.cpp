// Lines run for a console on another thread, with their output captured.
#include <chrono>
#include <sstream>
#include <thread>

#include "interpreter/shell.h"

namespace halsim {

std::optional<Shell::Captured> Shell::run_captured(std::string_view line, const std::string &source, long line_number,
                                                   const std::function<bool()> &give_up)
{
    // Polled rather than a timed wait: sanitizers follow try_lock, and a
    // line waiting a millisecond or two is no matter.
    std::unique_lock lock(line_mutex_, std::defer_lock);
    while (!lock.try_lock()) {
        if (give_up())
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The shell writes through out_ and err_ only while it holds the line
    // lock or err_mutex_ (operator messages), so swapping their buffers
    // under both is seen by every writer.
    std::ostringstream out, err;
    std::streambuf *old_out, *old_err;
    {
        std::lock_guard e(err_mutex_);
        old_out = out_.rdbuf(out.rdbuf());
        old_err = err_.rdbuf(err.rdbuf());
    }
    Status status = Status::failed;
    try {
        status = run_line(line, source, line_number);
    } catch (...) {
        std::lock_guard e(err_mutex_);
        out_.rdbuf(old_out);
        err_.rdbuf(old_err);
        throw;
    }
    {
        std::lock_guard e(err_mutex_);
        out_.rdbuf(old_out);
        err_.rdbuf(old_err);
    }
    return Captured{status, out.str(), err.str()};
}

void Shell::set_message_observer(std::function<void(std::string_view)> observer)
{
    std::lock_guard e(err_mutex_);
    message_observer_ = std::move(observer);
}

} // namespace halsim
