// Output while threads run in real time: the operator message sink, the
// printers of queued output, and await.
#include <unistd.h>

#include <chrono>
#include <future>
#include <iostream>

#include "interpreter/shell.h"

namespace halsim {

void Shell::install_message_sink()
{
    message_sink_ = [this](std::string_view text) {
        std::lock_guard lock(err_mutex_);
        out_.flush();
        err_ << text;
        if (text.empty() || text.back() != '\n')
            err_ << '\n';
        err_.flush();
        if (message_observer_)
            message_observer_(host_.message_line(text));
    };
    host_.set_message_sink(message_sink_);
}

void Shell::start_threads(const halhost::StartOptions &options)
{
    if (host_.running())
        throw halhost::Error("threads already run; stop them first");
    // While threads run, messages go straight to standard error as the host
    // writes them (periods only queue them; the host's drain thread calls
    // this), and a console still sees them.
    host_.set_message_sink([this](std::string_view text) {
        std::string line(text);
        if (line.empty() || line.back() != '\n')
            line += '\n';
        for (std::size_t done = 0; done < line.size();) {
            ssize_t n = ::write(2, line.data() + done, line.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        std::lock_guard lock(err_mutex_);
        if (message_observer_)
            message_observer_(host_.message_line(text));
    });
    // The host's threads take no signals: they reach this thread.
    std::string warning;
    try {
        warning = host_.start(options);
    } catch (...) {
        host_.set_message_sink(message_sink_);
        throw;
    }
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
    host_.stop();
    host_.set_message_sink(message_sink_);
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
    if (printers_.empty() || !host_.running()) {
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
