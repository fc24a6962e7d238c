#include "log.h"

#include <optional>
#include <utility>

namespace halsim {

using halhost::Host;
using halhost::Value;

Log::Log(Shell &sh, std::vector<Track> tracks)
    : sh_(sh), host_(sh.host()), tracks_(std::move(tracks)), changes_(tracks_.size())
{
    printer_ = sh_.add_printer([this] { print(); });
    host_.wait_for([this] {
        period_ = fastest_periods();
        for (std::size_t i = 0; i < tracks_.size(); ++i)
            if (auto v = read_track(host_, tracks_[i]))
                changes_.changed(i, *v);
        hook_ = host_.on_period([this] { after_period(); });
        return true;
    }, 0);
}

Log::~Log()
{
    host_.remove_period_hook(hook_);
    print();
    sh_.remove_printer(printer_);
}

// Periods run by the fastest thread, as show thread counts them.
std::uint64_t Log::fastest_periods() const
{
    long fastest = 0;
    std::uint64_t periods = 0;
    for (auto &t : host_.threads())
        if (!fastest || t.period_ns < fastest) {
            fastest = t.period_ns;
            periods = t.stats.periods;
        }
    return periods;
}

void Log::after_period()
{
    // In real time the hook follows each period of the fastest thread;
    // stepped, a step may have run another thread alone.
    if (host_.running())
        ++period_;
    else
        period_ = fastest_periods();
    std::string line;
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        auto v = read_track(host_, tracks_[i]);
        if (!v || !changes_.changed(i, *v))
            continue;
        line += (line.empty() ? "period " + std::to_string(period_) + ": " : ", ") + tracks_[i].name + " " +
                halhost::format(*v);
    }
    if (line.empty())
        return;
    std::lock_guard lock(mutex_);
    if (pending_.size() < max_pending)
        pending_.push_back(std::move(line));
    else
        ++dropped_;
}

void Log::print()
{
    std::vector<std::string> lines;
    std::uint64_t dropped;
    {
        std::lock_guard lock(mutex_);
        lines.swap(pending_);
        dropped = std::exchange(dropped_, 0);
    }
    for (auto &l : lines)
        sh_.out() << l << "\n";
    if (dropped)
        sh_.out() << "(" << dropped << " log lines dropped: nothing printed them in time)\n";
}

} // namespace halsim
