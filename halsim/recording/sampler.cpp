#include "recording/sampler.h"

#include <algorithm>
#include <cstring>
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

// Whether any of the eight words at a and at b differ, with one test.
bool any_differ(const std::uint64_t *a, const std::uint64_t *b)
{
    std::uint64_t d = 0;
    for (int j = 0; j < 8; ++j)
        d |= a[j] ^ b[j];
    return d != 0;
}

} // namespace

Sampler::Sampler(Host &host, const std::vector<Track> &tracks, std::function<void()> nudge,
                 std::function<void()> overflow, std::size_t batch)
    : host_(host), changes_(tracks.size()), last_kinds_(tracks.size()),
      nudge_(std::move(nudge)), overflow_(std::move(overflow))
{
    check_can_sample(host_);
    found_.resize(tracks.size());
    // The thread copies the values kind by kind: one branch taken over and
    // over instead of a guess per value.
    for (std::size_t i = 0; i < tracks.size(); ++i)
        order_.push_back(i);
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return tracks[a].type < tracks[b].type; });
    std::vector<std::string> names;
    for (std::size_t i : order_)
        names.push_back(tracks[i].name);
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
        std::size_t n = undrained_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n < std::min(quarter, full) || host_.running())
            return;
        if (n >= full)
            overflow_();
        else if (n == quarter)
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
    for (std::size_t i = 0; i < order_.size(); ++i)
        if (auto v = watch_->read(i); v && changes_.changed(i, *v))
            found_[found++] = {order_[i], *v};
    if (found == 0)
        return;
    std::sort(found_.begin(), found_.begin() + found, [](auto &a, auto &b) { return a.track < b.track; });
    f(host_.now_ns(), 0, std::span(found_.data(), found));
}

void Sampler::drain(const OnChanges &f)
{
    undrained_.store(0, std::memory_order_relaxed);
    tap_->drain([&](const halhost::TapSample &s) {
        const std::uint64_t *raw = s.raw_words();
        const std::uint8_t *kinds = s.raw_kinds();
        const std::size_t n = s.size();
        std::size_t found = 0;
        auto look = [&](std::size_t i) {
            if (changes_.changed(i, raw[i], kinds[i]))
                found_[found++] = {order_[i], *s.value(i)};
        };
        if (!have_last_ || std::memcmp(kinds, last_kinds_.data(), n) != 0) {
            // Kinds change only with the registry; then every track is looked at.
            std::memcpy(last_kinds_.data(), kinds, n);
            have_last_ = true;
            for (std::size_t i = 0; i < n; ++i)
                look(i);
        } else {
            // Most values stand still, but a few change in almost every
            // stretch of words: eight words at a time are passed over with
            // one test.
            const std::uint64_t *last = changes_.words();
            std::size_t b = 0;
            for (; b + 8 <= n; b += 8) {
                if (!any_differ(raw + b, last + b))
                    continue;
                for (std::size_t i = b; i < b + 8; ++i)
                    if (raw[i] != last[i])
                        look(i);
            }
            for (; b < n; ++b)
                if (raw[b] != last[b])
                    look(b);
        }
        if (found == 0)
            return;
        std::sort(found_.begin(), found_.begin() + found, [](auto &a, auto &b) { return a.track < b.track; });
        f(s.time_ns(), s.period(), std::span(found_.data(), found));
    });
}

} // namespace halsim
