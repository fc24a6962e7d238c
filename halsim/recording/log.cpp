#include "recording/log.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

namespace halsim {


Log::Log(Shell &sh, std::vector<Track> tracks) : sh_(sh), tracks_(std::move(tracks))
{
    // Stepped, the shell's own thread steps: a drain between periods is on it too.
    sampler_ = std::make_unique<Sampler>(sh_.host(), tracks_, [] {}, [this] {
        if (sh_.on_own_thread())
            print();
        else
            collect();
    });
    sampler_->take_current([](std::int64_t, std::uint64_t, std::span<const Sampler::Change>) {});
    printer_ = sh_.add_printer([this] { print(); });
}

Log::~Log()
{
    print();
    sh_.remove_printer(printer_);
}

void Log::collect()
{
    std::lock_guard lock(mutex_);
    sampler_->drain([&](std::int64_t, std::uint64_t period, std::span<const Sampler::Change> changes) {
        // A name that went away has no value to show.
        if (std::all_of(changes.begin(), changes.end(), [](const Sampler::Change &c) { return c.gone; }))
            return;
        char digits[24];
        text_ += "period ";
        text_.append(digits, std::to_chars(digits, digits + sizeof digits, period).ptr);
        text_ += ": ";
        bool first = true;
        for (std::size_t k = 0; k < changes.size(); ++k) {
            if (changes[k].gone)
                continue;
            if (!std::exchange(first, false))
                text_ += ", ";
            text_ += tracks_[changes[k].track].name;
            text_ += ' ';
            text_ += halhost::format(changes[k].v);
        }
        text_ += '\n';
    });
    if (auto dropped = sampler_->dropped(); dropped > dropped_) {
        text_ += "(" + std::to_string(dropped - dropped_) + " periods not logged: the log fell behind the thread)\n";
        dropped_ = dropped;
    }
}

void Log::print()
{
    collect();
    std::string text;
    {
        std::lock_guard lock(mutex_);
        text.swap(text_);
    }
    sh_.out() << text;
}

} // namespace halsim
