// One recording: a sampler of its tracks, and a writer thread of its own
// that encodes the changes and writes them to the file, so that neither a
// period nor the shell waits for the disk.
#ifndef HALSIM_RECORDING_H
#define HALSIM_RECORDING_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "recording/encoder.h"
#include "halhost/host.h"
#include "recording/output_file.h"
#include "recording/sampler.h"
#include "recording/tracks.h"

namespace halsim {

class Recording {
public:
    // The encoder's text so far (a header) is in head. Stepped, the values
    // at the start are the first sample; in real time, the next period's.
    Recording(halhost::Host &host, OutputFile file, std::vector<Track> tracks, std::unique_ptr<Encoder> encoder,
              std::string head);
    ~Recording(); // finishes; a failure is lost here, finish() reports it
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    const OutputFile &file() const { return file_; }
    // A label at the time of the latest sample.
    void mark(const std::string &label);
    // Stops sampling, writes the rest and closes the file. Throws
    // halhost::Error for the first write that failed, naming the file and
    // the system's reason, or for samples lost. Once done, does nothing.
    void finish();

private:
    // With mutex_ held, or alone (before the writer starts, after it stops).
    void encode(std::int64_t t_ns, std::span<const Sampler::Change> changes);
    void drain(Sampler &sampler);
    void write_text();  // writer thread; takes mutex_ for the text only
    void write_until_stopped();

    halhost::Host &host_;
    OutputFile file_;
    std::vector<Track> tracks_;
    // The sampler, encoder and text, between the writer, the stepping thread
    // and the shell. Never held around a call into the host.
    std::mutex mutex_;
    std::unique_ptr<Encoder> encoder_;
    std::string text_;                 // encoded, not yet written
    std::string writing_;              // the writer's, being written
    std::optional<std::string> error_; // the first write that failed: the writer's until it stops
    std::int64_t latest_ns_ = 0;       // of the newest sample drained
    std::condition_variable wake_;
    bool stopping_ = false, finished_ = false;
    bool woken_ = false; // the writer was woken for text it has not taken yet
    // The sampler's nudge, from the stepping thread without the lock: a
    // nudge that comes while the writer is busy is not lost to the wait.
    std::atomic<bool> nudged_{false};
    std::unique_ptr<Sampler> sampler_;
    std::thread writer_;
};

} // namespace halsim

#endif
