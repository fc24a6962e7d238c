#include "log.h"

#include <utility>

namespace halsim {

using halhost::Value;

Log::Log(Shell &sh, std::vector<Track> tracks) : sh_(sh), tracks_(std::move(tracks))
{
    // Stepped, the shell's own thread steps: a drain between periods is on it too.
    sampler_ = std::make_unique<Sampler>(sh_.host(), tracks_, [this] { print(); });
    sampler_->take_current([](std::int64_t, std::uint64_t, std::size_t, const Value &) {});
    printer_ = sh_.add_printer([this] { print(); });
}

Log::~Log()
{
    print();
    sh_.remove_printer(printer_);
}

void Log::print()
{
    auto &out = sh_.out();
    sampler_->drain([&](std::int64_t, std::uint64_t period, std::size_t track, const Value &v) {
        if (!line_.empty() && period != line_period_) {
            out << line_ << "\n";
            line_.clear();
        }
        line_ += (line_.empty() ? "period " + std::to_string(period) + ": " : ", ") + tracks_[track].name + " " +
                 halhost::format(v);
        line_period_ = period;
    });
    // Every change of a period comes in one drain: the line is whole.
    if (!line_.empty()) {
        out << line_ << "\n";
        line_.clear();
    }
    if (auto dropped = sampler_->dropped(); dropped > dropped_) {
        out << "(" << dropped - dropped_ << " periods not logged: the log fell behind the thread)\n";
        dropped_ = dropped;
    }
}

} // namespace halsim
