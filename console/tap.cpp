// The scope's tap. Until the host samples in the period path, it reads the
// values on the console's thread each time the thread's period count moves.
#include "tap.h"

namespace halsim::console {

namespace {

double as_double(const halhost::Value &v)
{
    switch (v.type) {
    case halhost::Type::Bit: return v.b ? 1.0 : 0.0;
    case halhost::Type::S32: return v.s;
    case halhost::Type::Float: return v.f;
    }
    return 0;
}

class PollTap : public Tap {
public:
    PollTap(halhost::Host &host, std::string thread, std::vector<std::string> names)
        : host_(host), thread_(std::move(thread)), names_(std::move(names)), values_(names_.size())
    {
    }

    std::uint64_t drain(const SampleFn &fn) override
    {
        auto t = host_.threads(thread_);
        if (t.empty())
            return 0;
        std::uint64_t period = t[0].stats.periods;
        if (period == last_)
            return 0;
        std::uint64_t lost = last_ && period > last_ + 1 ? period - last_ - 1 : 0;
        last_ = period;
        for (std::size_t i = 0; i < names_.size(); ++i)
            values_[i] = as_double(host_.get(names_[i]));
        fn(period, static_cast<std::int64_t>(period) * t[0].period_ns, values_.data());
        return lost;
    }

private:
    halhost::Host &host_;
    std::string thread_;
    std::vector<std::string> names_;
    std::vector<double> values_;
    std::uint64_t last_ = 0;
};

} // namespace

std::unique_ptr<Tap> open_tap(halhost::Host &host, const std::string &thread, const std::vector<std::string> &names)
{
    std::string name = thread;
    if (name.empty()) {
        long best = 0;
        for (auto &t : host.threads())
            if (name.empty() || t.period_ns < best)
                name = t.name, best = t.period_ns;
        if (name.empty())
            throw halhost::Error("there is no thread to sample (newthread makes one)");
    } else if (host.threads(name).empty() || host.threads(name)[0].name != name) {
        throw halhost::Error("no thread named '" + thread + "'");
    }
    for (auto &n : names)
        host.type_of(n);
    return std::make_unique<PollTap>(host, name, names);
}

} // namespace halsim::console
