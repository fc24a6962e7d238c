// The values of a set of names as a field bus serves them: sampled from a
// tap at the end of the fastest thread's periods by a thread of its own, so
// that readers never touch the host and the real-time path stays as it is.
#ifndef HALSIM_FIELDBUS_IMAGE_H
#define HALSIM_FIELDBUS_IMAGE_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "halhost/host.h"

namespace halsim::fieldbus {

class Image {
public:
    // Starts sampling at once; the first values are those of now.
    Image(halhost::Host &host, std::vector<std::string> names);
    ~Image();
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    const std::vector<std::string> &names() const { return names_; }

    // f sees every value (nothing where a name does not exist now), all as
    // of the end of one period while threads run. Readers wait only for each
    // other's copies, never for the host.
    using Reader = std::function<void(std::span<const std::optional<halhost::Value>>)>;
    void read(const Reader &f) const;

    // Brings the values up to now before returning: after a write or a step
    // of one's own while stepped (periods that ran are in the tap; writes
    // between periods are read directly).
    void refresh();
    // Takes the samples of the periods that have ended (no sweep): for a
    // reader that wants the newest period, not the sampler's last drain.
    void catch_up();

    // Where the newest sample was taken: the simulated time at which its
    // period began. Nothing before the first period.
    std::optional<std::int64_t> sampled_at_ns() const;

private:
    void sample(bool sweep);
    void run();

    halhost::Host &host_;
    std::vector<std::string> names_;
    std::shared_ptr<const halhost::Watch> watch_;
    std::unique_ptr<halhost::Tap> tap_; // none while the host has no thread

    std::mutex sampling_; // one drain of the tap at a time
    mutable std::mutex values_mutex_;
    std::vector<std::optional<halhost::Value>> values_; // guarded by values_mutex_
    std::optional<std::int64_t> sampled_at_ns_;         // guarded by values_mutex_
    std::vector<std::optional<halhost::Value>> scratch_; // guarded by sampling_
    std::optional<std::int64_t> scratch_at_ns_;          // guarded by sampling_

    std::mutex stop_mutex_;
    std::condition_variable stop_wake_;
    bool stopping_ = false;
    std::thread sampler_;
};

} // namespace halsim::fieldbus

#endif
