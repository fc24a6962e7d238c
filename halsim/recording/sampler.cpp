#include "recording/sampler.h"

#include <algorithm>
#include <utility>

namespace halsim {

using halhost::Host;
using halhost::Value;

namespace {

// A ring small enough to stay in the cache between the thread that fills it
// and the drain (a ring of megabytes costs the period a miss per value), but
// never less than 20 ms of periods: the shell drains a log only every 5 ms
// while it waits.
std::size_t capacity_for(std::size_t tracks, long period_ns)
{
    std::size_t bytes_per_sample = 8 * (2 + tracks) + tracks;
    std::size_t cached = (std::size_t{256} << 10) / bytes_per_sample;
    std::size_t covering = static_cast<std::size_t>(20'000'000 / std::max(period_ns, 1L));
    return std::clamp<std::size_t>(std::max(cached, covering), 32, 16384);
}

} // namespace

Sampler::Sampler(Host &host, const std::vector<Track> &tracks, std::function<void()> drain, std::size_t batch)
    : host_(host), changes_(tracks.size())
{
    check_can_sample(host_);
    found_.resize(tracks.size());
    // Watched in the tracks' order (the host groups what it reads by kind
    // itself), so that the changes of a sample come in that order.
    std::vector<std::string> names;
    for (const Track &t : tracks)
        names.push_back(t.name);
    long fastest = 0;
    for (auto &t : host_.threads())
        if (!fastest || t.period_ns < fastest)
            fastest = t.period_ns;
    watch_ = host_.watch(std::move(names));
    tap_ = host_.tap(watch_, "", capacity_for(tracks.size(), fastest));
    // A quarter of the ring's periods, so that a drain that comes late
    // still finds room; at most 5 ms.
    drain_every_ns_ = std::clamp<std::int64_t>(static_cast<std::int64_t>(tap_->capacity() / 4) * fastest, 50'000,
                                               5'000'000);
    const std::size_t quarter = std::max<std::size_t>(tap_->capacity() / 4, 1);
    tap_->drain_when(batch ? std::min(batch, quarter) : 3 * quarter, std::move(drain));
}

void Sampler::check_can_sample(const Host &host)
{
    if (host.threads().empty())
        throw halhost::Error("no thread to sample in; make one with newthread first");
}

void Sampler::stop_drains()
{
    tap_->drain_when(0, {});
}

void Sampler::take_current(const OnChanges &f)
{
    std::size_t found = 0;
    for (std::size_t i = 0; i < watch_->size(); ++i)
        if (auto v = watch_->read(i); v && changes_.changed(i, *v))
            found_[found++] = {i, *v};
    if (found == 0)
        return;
    f(host_.now_ns(), 0, std::span(found_.data(), found));
}

void Sampler::drain(const OnChanges &f)
{
    tap_->drain_changes([&](const halhost::TapSample &s) {
        const std::uint64_t *raw = s.raw_words();
        const std::uint8_t *kinds = s.raw_kinds();
        std::size_t found = 0;
        // The tap names what differs from its previous sample (ascending);
        // the rest stands.
        for (std::uint32_t i : s.changed())
            if (changes_.changed(i, raw[i], kinds[i]))
                found_[found++] = kinds[i] == halhost::kind_absent ? Change{i, {}, true} : Change{i, *s.value(i)};
        if (found == 0)
            return;
        f(s.time_ns(), s.period(), std::span(found_.data(), found));
    });
}

} // namespace halsim
