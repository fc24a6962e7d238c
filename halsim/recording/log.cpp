#include "recording/log.h"

#include <charconv>
#include <utility>

namespace halsim {


Log::Log(Shell &sh, std::vector<Track> tracks) : sh_(sh), tracks_(std::move(tracks))
{
    // Stepped, the shell's own thread steps: a drain between periods is on it too.
    sampler_ = std::make_unique<Sampler>(sh_.host(), tracks_, [] {}, [this] { print(); });
    sampler_->take_current([](std::int64_t, std::uint64_t, std::span<const Sampler::Change>) {});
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
    sampler_->drain([&](std::int64_t, std::uint64_t period, std::span<const Sampler::Change> changes) {
        char digits[24];
        line_ = "period ";
        line_.append(digits, std::to_chars(digits, digits + sizeof digits, period).ptr);
        line_ += ": ";
        for (std::size_t k = 0; k < changes.size(); ++k) {
            if (k)
                line_ += ", ";
            line_ += tracks_[changes[k].track].name;
            line_ += ' ';
            line_ += halhost::format(changes[k].v);
        }
        line_ += '\n';
        out << line_;
    });
    if (auto dropped = sampler_->dropped(); dropped > dropped_) {
        out << "(" << dropped - dropped_ << " periods not logged: the log fell behind the thread)\n";
        dropped_ = dropped;
    }
}

} // namespace halsim
