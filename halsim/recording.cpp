#include "recording.h"

#include <chrono>
#include <utility>

namespace halsim {

using halhost::Host;
using halhost::Value;

Recording::Recording(Host &host, OutputFile file, std::vector<Track> tracks, std::unique_ptr<Encoder> encoder,
                     std::string head)
    : host_(host), file_(std::move(file)), tracks_(std::move(tracks)), encoder_(std::move(encoder)),
      changes_(tracks_.size()), text_(std::move(head))
{
    writer_ = std::thread([this] { write_until_stopped(); });
    // The first sample and the hook that takes the next ones must see every
    // period, also while threads run in real time.
    host_.wait_for([this] {
        period_ = fastest_period();
        sample();
        hook_ = host_.on_period([this] { after_period(); });
        return true;
    }, 0);
}

Recording::~Recording()
{
    try {
        finish();
    } catch (const std::exception &) {
        // finish() is where a failure is reported; here it can only be dropped
    }
}

void Recording::mark(const std::string &label)
{
    std::lock_guard lock(mutex_);
    if (!stopping_)
        pending_.push_back({now_, mark_track, {}, label});
}

void Recording::finish()
{
    if (finished_)
        return;
    finished_ = true;
    host_.remove_period_hook(hook_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
    write_pending();
    encoder_->finish(now_, text_);
    if (!error_) {
        try {
            file_.write(text_);
            file_.close();
        } catch (const std::exception &e) {
            error_ = e.what();
        }
    }
    text_.clear();
    if (error_)
        throw halhost::Error(*error_);
}

long Recording::fastest_period() const
{
    long fastest = 0;
    for (auto &t : host_.threads())
        if (fastest == 0 || t.period_ns < fastest)
            fastest = t.period_ns;
    return fastest ? fastest : 1000000;
}

void Recording::after_period()
{
    // Threads cannot be made while they run; stepped, one may be new.
    if (!host_.running())
        period_ = fastest_period();
    now_ += static_cast<std::uint64_t>(period_);
    sample();
}

// Values are read before the writer's lock is taken: the period hook holds
// the host's lock, which must always come first.
void Recording::sample()
{
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        auto v = read_track(host_, tracks_[i]); // one that has gone keeps its last value
        if (v && changes_.changed(i, *v))
            fresh_.push_back({now_, i, *v, {}});
    }
    if (fresh_.empty())
        return;
    std::lock_guard lock(mutex_);
    pending_.insert(pending_.end(), fresh_.begin(), fresh_.end());
    fresh_.clear();
}

// On the writer thread, and on the shell's once the writer has stopped.
void Recording::write_pending()
{
    std::vector<Sample> samples;
    {
        std::lock_guard lock(mutex_);
        samples.swap(pending_);
    }
    for (auto &s : samples) {
        if (s.track == mark_track)
            encoder_->mark(s.t, s.label);
        else
            encoder_->change(s.t, s.track, s.v, text_);
    }
    if (error_ || text_.empty())
        return;
    try {
        file_.write(text_);
    } catch (const std::exception &e) {
        std::lock_guard lock(mutex_);
        error_ = e.what();
    }
    text_.clear();
}

void Recording::write_until_stopped()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::milliseconds(20));
        lock.unlock();
        write_pending();
        lock.lock();
    }
}

} // namespace halsim
