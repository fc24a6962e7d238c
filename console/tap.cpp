// The scope's tap: the host's own, filled by the thread at the end of each
// of its periods into a preallocated ring, drained here on the console's
// thread.
#include "tap.h"

namespace halsim::console {

namespace {

// Enough for a 10 us thread between two drains of the console's pump.
constexpr std::size_t tap_capacity = 16384;

double as_double(const std::optional<halhost::Value> &v)
{
    if (!v)
        return 0;
    switch (v->type) {
    case halhost::Type::Bit: return v->b ? 1.0 : 0.0;
    case halhost::Type::S32: return v->s;
    case halhost::Type::Float: return v->f;
    }
    return 0;
}

class HostTap : public Tap {
public:
    HostTap(std::unique_ptr<halhost::Tap> tap, std::size_t width) : tap_(std::move(tap)), values_(width) {}

    std::uint64_t drain(const SampleFn &fn) override
    {
        tap_->drain([&](const halhost::TapSample &s) {
            for (std::size_t i = 0; i < values_.size(); ++i)
                values_[i] = as_double(s.value(i));
            fn(s.period(), s.time_ns(), values_.data());
        });
        std::uint64_t dropped = tap_->dropped();
        std::uint64_t lost = dropped - dropped_;
        dropped_ = dropped;
        return lost;
    }

private:
    std::unique_ptr<halhost::Tap> tap_;
    std::vector<double> values_;
    std::uint64_t dropped_ = 0;
};

} // namespace

std::unique_ptr<Tap> open_tap(halhost::Host &host, const std::string &thread, const std::vector<std::string> &names)
{
    for (auto &n : names)
        host.type_of(n); // an unknown name is an error here, not an absent channel
    auto watch = host.watch(names);
    return std::make_unique<HostTap>(host.tap(watch, thread, tap_capacity), names.size());
}

} // namespace halsim::console
