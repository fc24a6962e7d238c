#include "sampler.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace halsim {

using halhost::Host;
using halhost::Value;

namespace {

// About 4 MiB of ring per sampler, and no more than a few seconds of periods.
std::size_t capacity_for(std::size_t tracks)
{
    std::size_t bytes_per_sample = 8 * (2 + tracks) + tracks;
    return std::clamp<std::size_t>((std::size_t{4} << 20) / bytes_per_sample, 256, 4096);
}

} // namespace

Sampler::Sampler(Host &host, const std::vector<Track> &tracks, std::function<void()> overflow)
    : host_(host), changes_(tracks.size()), last_raw_(tracks.size()), last_kinds_(tracks.size()),
      overflow_(std::move(overflow))
{
    check_can_sample(host_);
    std::vector<std::string> names;
    for (auto &t : tracks)
        names.push_back(t.name);
    watch_ = host_.watch(std::move(names));
    tap_ = host_.tap(watch_, "", capacity_for(tracks.size()));
    // Stepped, periods come only from this thread's step and wait; the hook
    // runs between them. In real time the drain keeps up or counts drops.
    std::size_t half = tap_->capacity() / 2;
    hook_ = host_.on_period([this, half] {
        if (undrained_.fetch_add(1, std::memory_order_relaxed) + 1 >= half)
            overflow_();
    });
}

void Sampler::check_can_sample(const Host &host)
{
    if (host.threads().empty())
        throw halhost::Error("no thread to sample in; make one with newthread first");
}

Sampler::~Sampler()
{
    host_.remove_period_hook(hook_);
}

void Sampler::take_current(const OnChange &f)
{
    std::int64_t now = host_.now_ns();
    for (std::size_t i = 0; i < watch_->size(); ++i)
        if (auto v = watch_->read(i); v && changes_.changed(i, *v))
            f(now, 0, i, *v);
}

void Sampler::drain(const OnChange &f)
{
    undrained_.store(0, std::memory_order_relaxed);
    tap_->drain([&](const halhost::TapSample &s) {
        const std::uint64_t *raw = s.raw_words();
        const std::uint8_t *kinds = s.raw_kinds();
        std::size_t n = s.size();
        if (have_last_ && std::memcmp(raw, last_raw_.data(), n * sizeof *raw) == 0 &&
            std::memcmp(kinds, last_kinds_.data(), n) == 0)
            return;
        for (std::size_t i = 0; i < n; ++i) {
            if (have_last_ && raw[i] == last_raw_[i] && kinds[i] == last_kinds_[i])
                continue;
            // A track that has gone keeps its last value.
            if (auto v = s.value(i); v && changes_.changed(i, *v))
                f(s.time_ns(), s.period(), i, *v);
        }
        std::memcpy(last_raw_.data(), raw, n * sizeof *raw);
        std::memcpy(last_kinds_.data(), kinds, n);
        have_last_ = true;
    });
}

} // namespace halsim
