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

Sampler::Sampler(Host &host, const std::vector<Track> &tracks, std::function<void()> nudge,
                 std::function<void()> overflow, std::size_t batch)
    : host_(host), changes_(tracks.size()), nudge_(std::move(nudge)), overflow_(std::move(overflow))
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
    // Stepped, the hook runs between the periods that step and wait run.
    // In real time the host also calls it now and then from a thread of its
    // own: there it does nothing (the drain keeps up or counts drops).
    std::size_t quarter = std::max<std::size_t>(tap_->capacity() / 4, 1);
    const std::size_t full = batch ? std::min(batch, quarter) : 3 * quarter;
    hook_ = host_.on_period([this, quarter, full] {
        // The ring's own count: a drain on another thread frees room as it goes.
        const std::size_t n = tap_->waiting();
        // Asked whether threads run (the host's lock) only when there is something to do.
        if ((n != quarter && n < full) || host_.running())
            return;
        if (n >= full)
            overflow_();
        else
            nudge_();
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
