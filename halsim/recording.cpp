/*
 * Turns sampled track changes into encoded text and writes that text to the file from a background
 * thread. The sampler's callback, mark() and the writer all drain under mutex_, and the text
 * gathers in text_ until write_text() takes it. finish() joins the writer before the last drain
 * and write, so the two never write the file at once.
 */
#include "recording.h"

#include <chrono>
#include <utility>

#include "words.h"

namespace halsim {

using halhost::Host;
using halhost::Value;

Recording::Recording(Host &host, OutputFile file, std::vector<Track> tracks, std::unique_ptr<Encoder> encoder,
                     std::string head)
    : host_(host), file_(std::move(file)), tracks_(std::move(tracks)), encoder_(std::move(encoder)),
      text_(std::move(head))
{
    sampler_ = std::make_unique<Sampler>(host_, tracks_, [this] {
        std::lock_guard lock(mutex_);
        drain();
    });
    latest_ns_ = host_.now_ns();
    // While the host is not running, the current values are encoded here, so text_ holds them
    // before the writer starts.
    if (!host_.running()) {
        std::lock_guard lock(mutex_);
        sampler_->take_current([this](std::int64_t t, std::uint64_t, std::size_t track, const Value &v) {
            encoder_->change(static_cast<std::uint64_t>(t), track, v, text_);
        });
    }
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

void Recording::drain()
{
    sampler_->drain([this](std::int64_t t, std::uint64_t, std::size_t track, const Value &v) {
        latest_ns_ = t;
        encoder_->change(static_cast<std::uint64_t>(t), track, v, text_);
    });
}

void Recording::mark(const std::string &label)
{
    std::lock_guard lock(mutex_);
    if (finished_)
        return;
    // Samples already taken must reach the encoder before the label, and draining them brings
    // latest_ns_ up to date for the next line.
    drain();
    encoder_->mark(static_cast<std::uint64_t>(host_.running() ? latest_ns_ : host_.now_ns()), label);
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
    // Joined with mutex_ released, because the writer has to take it again to see stopping_ and
    // leave its loop.
    writer_.join();
    std::lock_guard lock(mutex_);
    finished_ = true;
    drain();
    std::uint64_t lost = sampler_->dropped();
    std::int64_t end = host_.running() ? latest_ns_ : host_.now_ns();
    sampler_.reset();
    encoder_->finish(static_cast<std::uint64_t>(end), text_);
    // After a failed write nothing more is written, so error_ keeps the first reason.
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
    std::string text;
    {
        std::lock_guard lock(mutex_);
        drain();
        // Swapping leaves text_ empty for new changes and lets the disk write run without the
        // lock.
        text.swap(text_);
    }
    if (error_ || text.empty())
        return;
    try {
        file_.write(text);
    } catch (const std::exception &e) {
        error_ = e.what();
    }
}

void Recording::write_until_stopped()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::milliseconds(5));
        // write_text() locks mutex_ itself, so holding it here would deadlock.
        lock.unlock();
        write_text();
        lock.lock();
    }
}

} // namespace halsim
