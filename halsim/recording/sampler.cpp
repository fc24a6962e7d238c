#include "recording/sampler.h"

#include <algorithm>
#include <utility>

namespace halsim {

using halhost::Host;
using halhost::Value;

namespace {

// Never fewer whole samples (every value changed) than 20 ms of periods
// (the shell drains a log only every 5 ms while it waits) or than fit in
// 256 KiB. Given words, the ring's records are bounded by those alone:
// samples of few changes take a few words each, so that it holds thousands
// of periods for a drain on another core. Without, few enough periods wait
// that a drain on the stepping thread finds them still in its cache.
struct Room {
    std::size_t samples, words;
};
Room room_for(std::size_t tracks, long period_ns, std::size_t words)
{
    const std::size_t words_per_whole = 3 + tracks + (tracks + 1) / 2 + (tracks + 7) / 8;
    const std::size_t cached = (std::size_t{256} << 10) / (8 * words_per_whole);
    const std::size_t covering = static_cast<std::size_t>(20'000'000 / std::max(period_ns, 1L));
    const std::size_t whole = std::clamp<std::size_t>(std::max(cached, covering), 32, 16384);
    if (!words)
        return {whole, 0};
    words = std::max((whole + 1) * words_per_whole, words);
    return {std::min(words / 3, std::size_t{1} << 24), words};
}

} // namespace

Sampler::Sampler(Host &host, const std::vector<Track> &tracks, std::function<void()> nudge,
                 std::function<void(Sampler &)> overflow, std::size_t words, const OnChanges &current,
                 bool changes_only)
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
    const Room room = room_for(tracks.size(), fastest, words);
    // Another client may step meanwhile: the values now are read, and the
    // drains set up, as the tap subscribes, so that no period comes between
    // those values and its first sample and its drains reach it from there.
    owned_tap_ = host_.tap(watch_, "", room.samples, room.words, [&](halhost::Tap &tap, const halhost::TapSample &now) {
        tap_ = &tap;
        if (current)
            feed(now, current);
        // Stepped: with words, whoever drains is nudged as the ring passes a
        // sixteenth (a writer on another core then drains while this thread
        // steps); without, the ring is left to fill to three quarters. Only a
        // ring three quarters full is drained there and then.
        const std::size_t capacity = tap.capacity();
        tap.drain_when(std::max<std::size_t>(words ? capacity / 16 : 3 * capacity / 4, 1), [this] {
            if (tap_->filled_past(3, 4))
                overflow_(*this);
            else
                nudge_();
        });
    }, changes_only);
    // A quarter of the periods the ring surely holds (every value changing
    // in each), so that a drain that comes late still finds room; at most 5 ms.
    drain_every_ns_ = std::clamp<std::int64_t>(static_cast<std::int64_t>(tap_->whole_samples() / 4) * fastest,
                                               50'000, 5'000'000);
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

// Inlined into drain's loop, as it was written there: it runs for every sample.
[[gnu::always_inline]] inline void Sampler::feed(const halhost::TapSample &s, const OnChanges &f)
{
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
}

void Sampler::drain(const OnChanges &f)
{
    tap_->drain_changes([&](const halhost::TapSample &s) { feed(s, f); });
}

} // namespace halsim
