// The changes of a set of tracks, period by period, as a thread of the
// host samples them: the one way recordings and the log see values. The
// thread writes into its tap only the values that changed; everything else
// happens where the sampler is drained.
#ifndef HALSIM_SAMPLER_H
#define HALSIM_SAMPLER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "recording/change_detector.h"
#include "recording/encoder.h"
#include "halhost/host.h"
#include "recording/tracks.h"

namespace halsim {

class Sampler {
public:
    using Change = TrackChange;
    // The changes of one sample, in the order of the tracks, with the
    // sample's simulated time (real time since start while threads run)
    // and the sampling thread's period number.
    using OnChanges =
        std::function<void(std::int64_t t_ns, std::uint64_t period, std::span<const Change> changes)>;

    // Samples every period of the fastest thread; throws halhost::Error
    // when there is no thread. Stepped, as the tap fills, nudge is called
    // (to wake whoever drains), and when stepping outruns the drain,
    // overflow, to drain there and then (with this sampler, which it may be
    // given before the constructor has returned): nothing is lost in
    // simulated time.
    // Both are called on the stepping thread, between periods and without
    // the host's lock. words: room for a drainer on another thread, in
    // 8-byte words (0: a ring for drains on the stepping thread, which are
    // then left to overflow at three quarters of it). current, when given,
    // gets the values now, as changes at the current simulated time (period
    // 0), before the thread samples any period: it is called here, before
    // any drain can be, and what follows are changes from those values.
    // changes_only: the periods in which nothing changed take no room
    // (their time is not seen).
    Sampler(halhost::Host &host, const std::vector<Track> &tracks, std::function<void()> nudge,
            std::function<void(Sampler &)> overflow, std::size_t words = 0, const OnChanges &current = {},
            bool changes_only = false);
    // Throws the error the constructor would throw for want of a thread.
    static void check_can_sample(const halhost::Host &host);
    Sampler(const Sampler &) = delete;
    Sampler &operator=(const Sampler &) = delete;

    // Feeds every waiting sample's changes to f, oldest first. One thread at a time.
    void drain(const OnChanges &f);
    // No stepping thread calls drain after this returns (it waits for one
    // that does now). Call it before what drain touches goes.
    void stop_drains();
    // Samples lost because the tap was full (threads running in real time
    // faster than the drain).
    std::uint64_t dropped() const { return tap_->dropped(); }
    // How often a drain in real time keeps the tap from filling.
    std::int64_t drain_every_ns() const { return drain_every_ns_; }

private:
    void feed(const halhost::TapSample &s, const OnChanges &f); // its changes to f

    halhost::Host &host_;
    std::shared_ptr<const halhost::Watch> watch_;
    std::unique_ptr<halhost::Tap> owned_tap_;
    halhost::Tap *tap_ = nullptr; // set as it subscribes, before any drain may come
    ChangeDetector changes_;          // by track
    std::vector<Change> found_;       // room for one sample's changes
    std::int64_t drain_every_ns_ = 0;
    std::function<void()> nudge_;
    std::function<void(Sampler &)> overflow_;
};

} // namespace halsim

#endif
