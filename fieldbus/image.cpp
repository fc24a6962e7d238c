/*
 * Keeps the latest values of the watched names for readers. The sampler thread, refresh and
 * catch_up all run the same sampling step, which fills a scratch copy under one lock and then
 * publishes it whole under a second. The destructor wakes and joins the sampler before the members
 * go.
 */
#include "image.h"

#include <chrono>

#include "halhost/signals.h"

namespace halsim::fieldbus {

namespace {

// A 4096-sample ring outlasts a 10 us thread between two drains.
constexpr std::size_t tap_capacity = 4096;
constexpr auto drain_every = std::chrono::microseconds(500);
// While stepped, writes between periods (the shell's setp) show within this.
constexpr int sweep_every_drains = 40;

} // namespace

Image::Image(halhost::Host &host, std::vector<std::string> names)
    : host_(host), names_(std::move(names)), values_(names_.size()), scratch_(names_.size())
{
    watch_ = host_.watch(names_);
    if (!host_.threads().empty())
        tap_ = host_.tap(watch_, "", tap_capacity);
    sample(true);
    const halhost::SignalsBlocked blocked;
    sampler_ = std::thread([this] { run(); });
}

Image::~Image()
{
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_wake_.notify_all();
    sampler_.join();
}

void Image::read(const Reader &f) const
{
    std::lock_guard lock(values_mutex_);
    f(values_);
}

void Image::refresh()
{
    sample(!host_.running());
}

void Image::catch_up()
{
    sample(false);
}

void Image::sample(bool sweep)
{
    std::lock_guard lock(sampling_);
    bool any = false;
    if (tap_)
        any = tap_->drain([&](const halhost::TapSample &s) {
            // Each sample overwrites the one before, so only the newest of a drain is published.
            for (std::size_t i = 0; i < scratch_.size(); ++i)
                scratch_[i] = s.value(i);
            scratch_at_ns_ = s.time_ns();
        }) > 0;
    // Read after the drain: never older than the samples just taken.
    if (sweep || !tap_) {
        // A sweep leaves the sample time alone: it stays that of the last drained period.
        for (std::size_t i = 0; i < scratch_.size(); ++i)
            scratch_[i] = watch_->read(i);
        any = true;
    }
    if (!any)
        return;
    std::lock_guard values(values_mutex_);
    values_ = scratch_;
    sampled_at_ns_ = scratch_at_ns_;
}

std::optional<std::int64_t> Image::sampled_at_ns() const
{
    std::lock_guard lock(values_mutex_);
    return sampled_at_ns_;
}

void Image::run()
{
    std::unique_lock lock(stop_mutex_);
    for (int n = 1;; ++n) {
        if (stop_wake_.wait_for(lock, drain_every, [this] { return stopping_; }))
            return;
        // Unlocked while sampling, so the destructor can set the flag meanwhile; the next wait
        // checks it first, so a missed wake-up does no harm.
        lock.unlock();
        // Every 40th pass of at least 500 us, so about every 20 ms.
        const bool sweep = n % sweep_every_drains == 0 && !host_.running();
        sample(sweep);
        lock.lock();
    }
}

} // namespace halsim::fieldbus
