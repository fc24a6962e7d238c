// One recording: samples the tracks at the end of every period of the
// fastest thread, and a writer thread of its own encodes the changes into
// the file, so that the period never waits for the disk.
#ifndef HALSIM_RECORDING_H
#define HALSIM_RECORDING_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "change_detector.h"
#include "encoder.h"
#include "halhost/host.h"
#include "output_file.h"
#include "tracks.h"

namespace halsim {

class Recording {
public:
    // Takes the first sample before it returns. The encoder's text so far
    // (a header) is in head.
    Recording(halhost::Host &host, OutputFile file, std::vector<Track> tracks, std::unique_ptr<Encoder> encoder,
              std::string head);
    ~Recording(); // finishes; a write error is lost here, finish() reports it
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    const OutputFile &file() const { return file_; }
    // A label at the time of the latest sample.
    void mark(const std::string &label);
    // Stops sampling, writes the rest and closes the file. Throws
    // halhost::Error for the first write that failed, naming the file and
    // the system's reason. Once done, does nothing.
    void finish();

private:
    struct Sample {
        std::uint64_t t;
        std::size_t track; // marks: npos
        halhost::Value v;
        std::string label;
    };
    static constexpr std::size_t mark_track = static_cast<std::size_t>(-1);

    long fastest_period() const;
    void after_period();
    void sample();
    void write_pending();
    void write_until_stopped();

    halhost::Host &host_;
    OutputFile file_;
    std::vector<Track> tracks_;
    std::unique_ptr<Encoder> encoder_; // the writer thread's, until it has stopped
    ChangeDetector changes_;
    std::uint64_t now_ = 0;
    long period_ = 0;
    std::mutex mutex_; // the samples and the error between the period hook, the shell and the writer
    std::condition_variable wake_;
    std::vector<Sample> fresh_, pending_;
    std::string text_;                 // encoded, not yet written (writer thread)
    std::optional<std::string> error_; // the first write that failed
    bool stopping_ = false, finished_ = false;
    std::thread writer_;
    int hook_ = -1;
};

} // namespace halsim

#endif
