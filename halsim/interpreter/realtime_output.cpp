// Output while threads run in real time: the operator messages this client
// shows, the printers of queued output, and await.
#include <unistd.h>

#include <chrono>
#include <future>
#include <iostream>

#include "interpreter/shell.h"

namespace halsim {

void Shell::show_message(std::string_view text, bool realtime)
{
    if (realtime) {
        // From the host's drain thread, straight to standard error.
        std::string line(text);
        if (line.empty() || line.back() != '\n')
            line += '\n';
        for (std::size_t done = 0; done < line.size();) {
            ssize_t n = ::write(2, line.data() + done, line.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        return;
    }
    std::lock_guard lock(err_mutex_);
    if (on_own_thread())
        out_.flush(); // what this client printed before comes first
    err_ << text;
    if (text.empty() || text.back() != '\n')
        err_ << '\n';
    err_.flush();
}

Bench::Stepping Shell::hold_stepping()
{
    return bench_->hold_stepping(this, activity());
}

void Shell::start_threads(const halhost::StartOptions &options)
{
    // The host's threads take no signals: they reach this thread.
    std::string warning = bench_->start(this, activity(), options);
    if (!warning.empty() && warning != last_warning_) {
        last_warning_ = warning;
        std::lock_guard lock(err_mutex_);
        out_.flush();
        err_ << "halsim: warning: " << warning << "\n";
        err_.flush();
    }
}

void Shell::stop_threads()
{
    bench_->stop();
    print_pending();
}

int Shell::add_printer(std::function<void()> print)
{
    int id = next_printer_++;
    printers_.emplace(id, std::move(print));
    return id;
}

void Shell::remove_printer(int id)
{
    printers_.erase(id);
}

void Shell::print_pending()
{
    for (auto &[id, print] : printers_)
        print();
    out_.flush();
}

void Shell::await(const std::function<void()> &work)
{
    // Stepped, periods run on this thread and take no time worth watching.
    if (printers_.empty() || !host().running()) {
        work();
        return;
    }
    auto done = std::async(std::launch::async, work);
    while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        print_pending();
    print_pending();
    done.get();
}

} // namespace halsim
