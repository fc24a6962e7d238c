#include "recording/recording.h"

#include <pthread.h>

#include <chrono>
#include <utility>

#include "halhost/signals.h"
#include "interpreter/words.h"

namespace halsim {

using halhost::Host;
using halhost::Value;

namespace {

// Stepped, a drain on the stepping thread (when the writer falls behind)
// wakes the writer once for this much text (or its timer does).
constexpr std::size_t write_at = std::size_t{64} << 10;
// The writer drains on its own core: 1 MiB of samples between its turns.
constexpr std::size_t ring_words = std::size_t{1} << 17;

} // namespace

Recording::Recording(Host &host, OutputFile file, std::vector<Track> tracks, std::unique_ptr<Encoder> encoder,
                     std::string head)
    : host_(host), file_(std::move(file)), tracks_(std::move(tracks)), encoder_(std::move(encoder)),
      text_(std::move(head))
{
    latest_ns_ = host_.now_ns();
    // Stepped, the values now are the first sample, encoded before any
    // drain can come (no lock: the writer has not started).
    Sampler::OnChanges current;
    if (!host_.running())
        current = [this](std::int64_t t, std::uint64_t, std::span<const Sampler::Change> changes) {
            encode(t, changes);
        };
    auto sampler = std::make_unique<Sampler>(
        host_, tracks_,
        [this] {
            nudged_.store(true, std::memory_order_release);
            wake_.notify_one();
        },
        [this](Sampler &sampler) {
            std::lock_guard lock(mutex_);
            drain(sampler); // another client's step, maybe before sampler_ is set
            // One wake-up a batch of text: the writer may take a while to come.
            if (text_.size() >= write_at && !woken_) {
                woken_ = true;
                wake_.notify_one();
            }
        },
        ring_words, current);
    sampler_ = std::move(sampler); // read by the writer and this thread only
    const halhost::SignalsBlocked blocked;
    writer_ = std::thread([this] { write_until_stopped(); });
}

Recording::~Recording()
{
    try {
        finish();
    } catch (const std::exception &) {
        // finish() is where a failure is reported; here it can only be dropped
    }
}

void Recording::encode(std::int64_t t, std::span<const Sampler::Change> changes)
{
    latest_ns_ = t;
    encoder_->changes(static_cast<std::uint64_t>(t), changes, text_);
}

void Recording::drain(Sampler &sampler)
{
    sampler.drain([this](std::int64_t t, std::uint64_t, std::span<const Sampler::Change> changes) {
        encode(t, changes);
    });
}

void Recording::mark(const std::string &label)
{
    if (finished_)
        return;
    // The host's lock is never taken inside this one.
    std::optional<std::int64_t> now;
    if (!host_.running())
        now = host_.now_ns();
    std::lock_guard lock(mutex_);
    drain(*sampler_);
    encoder_->mark(static_cast<std::uint64_t>(now.value_or(latest_ns_)), label);
}

void Recording::finish()
{
    if (finished_)
        return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
    finished_ = true;
    // The end: every period up to it is in the ring by now, or drained.
    std::optional<std::int64_t> now;
    if (!host_.running())
        now = host_.now_ns();
    // Drained while another client's steps still drain it too, so that no
    // period before the end is lost to a ring left undrained; once the
    // drains end, its periods are after the end, lost or not.
    {
        std::lock_guard lock(mutex_);
        drain(*sampler_);
    }
    const std::uint64_t lost = sampler_->dropped();
    sampler_->stop_drains();
    sampler_.reset();
    std::int64_t end = now.value_or(latest_ns_);
    encoder_->finish(static_cast<std::uint64_t>(end), text_);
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
    if (lost)
        throw halhost::Error(quoted(file_.path()) + " is missing " + std::to_string(lost) +
                             " samples: the recording fell behind the thread");
}

void Recording::write_text()
{
    // The two buffers trade places and keep their room: the stepping thread
    // encodes into one that has grown already.
    writing_.clear();
    {
        std::lock_guard lock(mutex_);
        drain(*sampler_);
        writing_.swap(text_);
        woken_ = false;
    }
    if (error_ || writing_.empty())
        return;
    try {
        file_.write(writing_);
    } catch (const std::exception &e) {
        error_ = e.what();
    }
}

void Recording::write_until_stopped()
{
    pthread_setname_np(pthread_self(), "halsim record");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::nanoseconds(sampler_->drain_every_ns()),
                       [this] { return stopping_ || woken_ || nudged_.exchange(false, std::memory_order_acq_rel); });
        lock.unlock();
        write_text();
        lock.lock();
    }
}

} // namespace halsim
