#include "recording/log.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

namespace halsim {


Log::Log(Shell &sh, std::vector<Track> tracks) : sh_(sh), tracks_(std::move(tracks))
{
    // Stepped, the shell's own thread steps: a drain between periods is on it too.
    // The values now are the base line, read before any drain can come. Only
    // the periods that changed anything are printed.
    auto sampler = std::make_unique<Sampler>(
        sh_.host(), tracks_, [] {},
        [this](Sampler &sampler) {
            if (sh_.on_own_thread())
                print();
            else
                collect(sampler); // another client's step, maybe before sampler_ is set
        },
        0, [](std::int64_t, std::uint64_t, std::span<const Sampler::Change>) {}, true);
    sampler_ = std::move(sampler); // this client's thread's alone
    printer_ = sh_.add_printer([this] { print(); });
}

Log::~Log()
{
    sampler_->stop_drains();
    print();
    sh_.remove_printer(printer_);
}

void Log::collect(Sampler &sampler)
{
    std::lock_guard lock(mutex_);
    sampler.drain([&](std::int64_t, std::uint64_t period, std::span<const Sampler::Change> changes) {
        // Each line made on the stack and appended whole, a stretch at a time
        // when it is long: most periods that change anything change a few.
        char line[1024];
        char *p = line;
        auto flush = [&] {
            text_.append(line, static_cast<std::size_t>(p - line));
            p = line;
        };
        p = std::copy_n("period ", 7, p);
        p = std::to_chars(p, p + 24, period).ptr;
        *p++ = ':';
        bool first = true;
        for (const Sampler::Change &c : changes) {
            // A name that went away has no value to show.
            if (c.gone)
                continue;
            const std::string &name = tracks_[c.track].name;
            if (static_cast<std::size_t>(line + sizeof line - p) < name.size() + halhost::format_room + 4) {
                flush();
                if (sizeof line < name.size() + halhost::format_room + 4) {
                    text_ += first ? " " : ", ";
                    text_ += name;
                    text_ += ' ';
                    first = false;
                    p = halhost::format_to(p, c.v);
                    continue;
                }
            }
            p = std::copy_n(first ? " " : ", ", first ? 1 : 2, p);
            p = std::copy(name.begin(), name.end(), p);
            *p++ = ' ';
            first = false;
            p = halhost::format_to(p, c.v);
        }
        if (first)
            return; // nothing but names that went away
        *p++ = '\n';
        flush();
    });
    if (auto dropped = sampler.dropped(); dropped > dropped_) {
        text_ += "(" + std::to_string(dropped - dropped_) + " periods not logged: the log fell behind the thread)\n";
        dropped_ = dropped;
    }
}

void Log::print()
{
    collect(*sampler_);
    // The two buffers trade places and keep their room: the shell prints
    // after every command, most often nothing.
    printing_.clear();
    {
        std::lock_guard lock(mutex_);
        printing_.swap(text_);
    }
    if (!printing_.empty())
        sh_.out() << printing_;
}

} // namespace halsim
