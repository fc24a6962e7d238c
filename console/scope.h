// The scope: a window of samples around a trigger, cut from the stream of
// samples that a thread's tap delivers. Runs on the console's own thread;
// nothing here is on the real-time path.
#ifndef HALSIM_CONSOLE_SCOPE_H
#define HALSIM_CONSOLE_SCOPE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "halhost/value.h"

namespace halsim::console {

inline constexpr std::size_t max_scope_channels = 16;
inline constexpr std::size_t max_scope_length = 100000;

struct ScopeConfig {
    enum class Mode { Auto, Normal, Single };
    enum class Edge { Rising, Falling };
    struct Trigger {
        std::size_t channel = 0; // index into channels
        Edge edge = Edge::Rising;
        double level = 0.5;
    };

    std::string thread;
    std::vector<std::string> channels;
    std::vector<halhost::Type> types; // one per channel
    std::optional<Trigger> trigger;
    Mode mode = Mode::Auto;
    std::size_t length = 1000; // samples in a window
    std::size_t pre = 100;     // of them before the trigger
};

// Reads a scope request ({"thread", "channels", "trigger": {"name", "edge",
// "level"}, "mode", "length", "pre"}); types_of gives each channel's type
// and throws for an unknown name. Throws halhost::Error naming what is wrong.
ScopeConfig parse_scope(const nlohmann::json &request,
                        const std::function<halhost::Type(const std::string &)> &types_of);

struct Window {
    std::vector<std::uint64_t> periods;   // one per sample
    std::vector<std::int64_t> times_ns;   // one per sample
    std::vector<std::vector<double>> rows; // one per channel, one value per sample
    std::optional<std::size_t> trigger;   // index of the triggering sample
    std::uint64_t lost = 0;               // samples the tap dropped meanwhile
};

class Scope {
public:
    explicit Scope(ScopeConfig config);

    // One sample, a value per channel. Returns a window when one is complete.
    std::optional<Window> feed(std::uint64_t period, std::int64_t time_ns, const double *values);
    void lost(std::uint64_t samples) { lost_ += samples; }
    // A single-shot scope stops after its window.
    bool done() const { return state_ == State::Done; }
    const ScopeConfig &config() const { return config_; }

private:
    enum class State { Armed, Triggered, Done };
    Window cut(std::size_t count, std::optional<std::size_t> trigger);
    void arm();

    ScopeConfig config_;
    std::size_t width_;
    // Ring of the last length samples: head_ is the next slot, held_ how many are valid.
    std::vector<double> values_;
    std::vector<std::uint64_t> periods_;
    std::vector<std::int64_t> times_;
    std::size_t head_ = 0, held_ = 0;
    State state_ = State::Armed;
    std::size_t since_arm_ = 0;  // samples fed since armed
    std::size_t post_left_ = 0;  // samples still to take after the trigger
    std::size_t pre_taken_ = 0;  // samples before the trigger in this window
    std::optional<double> last_; // trigger channel's previous value
    std::uint64_t lost_ = 0;
};

nlohmann::json window_json(const ScopeConfig &config, const Window &window);

} // namespace halsim::console

#endif
