// Trigger and window logic of the scope.
#include "scope.h"

#include <algorithm>

#include "halhost/host.h"
#include "json_text.h"

namespace halsim::console {

using json = nlohmann::json;
using halhost::Error;

namespace {

std::size_t size_member(const json &r, const char *key, std::size_t fallback, std::size_t min, std::size_t max)
{
    auto it = r.find(key);
    if (it == r.end())
        return fallback;
    // The parser stores whole numbers from 0 up as unsigned, so -1 and 3.0 both fail the first
    // test. The range is compared in 64 bits before the cast to size_t.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() < min || it->get<std::uint64_t>() > max)
        throw Error(std::string("scope \"") + key + "\" must be a whole number from " + std::to_string(min) + " to " +
                    std::to_string(max) + ", not " + json_excerpt(*it));
    return static_cast<std::size_t>(it->get<std::uint64_t>());
}

std::string string_member(const json &r, const char *key, const std::string &fallback)
{
    auto it = r.find(key);
    if (it == r.end())
        return fallback;
    if (!it->is_string())
        throw Error(std::string("scope \"") + key + "\" must be a string, not " + json_excerpt(*it));
    return it->get<std::string>();
}

// The previous sample must lie strictly on the far side of the level. With a rising edge at 0.5,
// going from 0 to 1 fires, but staying at 1 does not. A nan on either side compares false and
// never fires.
bool crossed(ScopeConfig::Edge edge, double level, double before, double now)
{
    if (edge == ScopeConfig::Edge::Rising)
        return before < level && now >= level;
    return before > level && now <= level;
}

} // namespace

ScopeConfig parse_scope(const json &r, const std::function<halhost::Type(const std::string &)> &types_of)
{
    if (!r.is_object())
        throw Error("a scope request must be a JSON object");
    ScopeConfig c;
    c.thread = string_member(r, "thread", "");
    auto ch = r.find("channels");
    if (ch == r.end() || !ch->is_array() || ch->empty() || ch->size() > max_scope_channels)
        throw Error("scope \"channels\" must be a list of 1 to " + std::to_string(max_scope_channels) + " names");
    for (auto &name : *ch) {
        if (!name.is_string())
            throw Error("a scope channel must be a name, not " + json_excerpt(name));
        c.channels.push_back(name.get<std::string>());
        // Pushed together with the name, so types[i] belongs to channels[i]; the default trigger
        // level and window_json rely on that.
        c.types.push_back(types_of(c.channels.back()));
    }
    std::string mode = string_member(r, "mode", "auto");
    if (mode == "auto")
        c.mode = ScopeConfig::Mode::Auto;
    else if (mode == "normal")
        c.mode = ScopeConfig::Mode::Normal;
    else if (mode == "single")
        c.mode = ScopeConfig::Mode::Single;
    else
        throw Error("scope \"mode\" must be auto, normal or single, not \"" + mode + "\"");
    c.length = size_member(r, "length", 1000, 2, max_scope_length);
    // Needs the length read above. The ceiling of length - 1 leaves room for the trigger sample
    // itself; a length of 50 lowers the default from 100 to 49.
    c.pre = size_member(r, "pre", std::min<std::size_t>(100, c.length - 1), 0, c.length - 1);

    auto t = r.find("trigger");
    if (t != r.end() && !t->is_null()) {
        if (!t->is_object())
            throw Error("scope \"trigger\" must be an object or null");
        ScopeConfig::Trigger trig;
        std::string name = string_member(*t, "name", "");
        // If a name is listed twice, the first of the two channels is the trigger.
        auto at = std::find(c.channels.begin(), c.channels.end(), name);
        if (at == c.channels.end())
            throw Error("the trigger \"" + name + "\" is not one of the scope's channels");
        trig.channel = static_cast<std::size_t>(at - c.channels.begin());
        std::string edge = string_member(*t, "edge", "rising");
        if (edge == "rising")
            trig.edge = ScopeConfig::Edge::Rising;
        else if (edge == "falling")
            trig.edge = ScopeConfig::Edge::Falling;
        else
            throw Error("trigger \"edge\" must be rising or falling, not \"" + edge + "\"");
        auto level = t->find("level");
        if (level != t->end()) {
            if (!level->is_number())
                throw Error("trigger \"level\" must be a number, not " + json_excerpt(*level));
            trig.level = level->get<double>();
        } else {
            // A bit is fed as 0 or 1, and a rising edge needs a sample below the level, so a level
            // of 0 could never fire; 0.5 works for both edges.
            trig.level = c.types[trig.channel] == halhost::Type::Bit ? 0.5 : 0.0;
        }
        c.trigger = trig;
    }
    return c;
}

// The sizes are read from config_, as the parameter has been moved from. This needs config_ and
// width_ declared in the class ahead of the buffers. values_ holds one row of width_ numbers for
// each sample slot.
Scope::Scope(ScopeConfig config)
    : config_(std::move(config)), width_(config_.channels.size()), values_(config_.length * width_),
      periods_(config_.length), times_(config_.length)
{
}

// After a window, Single mode ends in Done, where feed ignores samples. The ring and held_ are
// left alone, so the next window may reach back to samples taken before this call.
void Scope::arm()
{
    state_ = config_.mode == ScopeConfig::Mode::Single ? State::Done : State::Armed;
    since_arm_ = 0;
}

Window Scope::cut(std::size_t count, std::optional<std::size_t> trigger)
{
    const std::size_t n = config_.length;
    Window w;
    w.trigger = trigger;
    w.lost = lost_;
    lost_ = 0;
    w.rows.assign(width_, std::vector<double>(count));
    // head_ is the slot after the newest sample. Adding n first keeps the unsigned subtraction
    // from wrapping: with n 1000, head_ 3 and count 10, the window starts at slot 993.
    std::size_t start = (head_ + n - count) % n;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t slot = (start + i) % n;
        w.periods.push_back(periods_[slot]);
        w.times_ns.push_back(times_[slot]);
        // The ring stores sample by sample; the window wants one row per channel.
        for (std::size_t c = 0; c < width_; ++c)
            w.rows[c][i] = values_[slot * width_ + c];
    }
    arm();
    return w;
}

// Stores one sample and returns a window when that sample completes one. The trigger is looked for
// only while Armed, so a further edge during the post-trigger samples starts nothing.
std::optional<Window> Scope::feed(std::uint64_t period, std::int64_t time_ns, const double *values)
{
    if (state_ == State::Done)
        return std::nullopt;
    const std::size_t n = config_.length;
    std::copy(values, values + width_, values_.begin() + static_cast<std::ptrdiff_t>(head_ * width_));
    periods_[head_] = period;
    times_[head_] = time_ns;
    head_ = (head_ + 1) % n;
    held_ = std::min(held_ + 1, n);
    ++since_arm_;

    bool fired = false;
    if (config_.trigger) {
        double v = values[config_.trigger->channel];
        // The first sample has no predecessor and cannot fire. last_ is updated while Triggered
        // too, so after re-arming the comparison is still between neighbouring samples.
        fired = last_ && crossed(config_.trigger->edge, config_.trigger->level, *last_, v);
        last_ = v;
    }

    if (state_ == State::Armed) {
        if (fired) {
            // held_ already counts the trigger sample, hence the - 1. With length 1000 and pre
            // 100, a trigger on the 31st sample takes 30 before it and still waits for 899 after
            // it, giving a window of 930.
            pre_taken_ = std::min(config_.pre, held_ - 1);
            post_left_ = n - config_.pre - 1;
            state_ = State::Triggered;
        } else if ((!config_.trigger || config_.mode == ScopeConfig::Mode::Auto) && since_arm_ >= n) {
            // Without a trigger, or in Auto mode when none came, a full length of fresh samples is
            // cut, so successive untriggered windows do not overlap.
            return cut(n, std::nullopt);
        }
        if (state_ != State::Triggered)
            return std::nullopt;
        // With pre at length - 1 the trigger sample is the last of the window. It must be cut now,
        // since the countdown below decrements before it tests and would miss zero.
        if (post_left_ == 0)
            return cut(pre_taken_ + 1, pre_taken_);
        return std::nullopt;
    }
    // Triggered: taking the samples after the trigger.
    if (--post_left_ == 0)
        return cut(pre_taken_ + n - config_.pre, pre_taken_);
    return std::nullopt;
}

json window_json(const ScopeConfig &config, const Window &w)
{
    json channels = json::array();
    for (std::size_t c = 0; c < config.channels.size(); ++c)
        channels.push_back(
            {{"name", config.channels[c]}, {"type", halhost::type_name(config.types[c])}, {"values", w.rows[c]}});
    json j{{"type", "capture"},     {"thread", config.thread}, {"periods", w.periods}, {"times_ns", w.times_ns},
           {"channels", channels}, {"lost", w.lost}};
    // The index counts from the start of this window, so it equals the number of samples before
    // the trigger; null marks an untriggered window.
    j["trigger"] = w.trigger ? json(*w.trigger) : json(nullptr);
    return j;
}

} // namespace halsim::console
