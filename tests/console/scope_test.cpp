// The scope's windows: where the trigger falls, how much comes before it,
// and what each mode does without one.
#include <gtest/gtest.h>

#include "halhost/host.h"
#include "scope.h"

using halsim::console::Scope;
using halsim::console::ScopeConfig;
using halsim::console::Window;

namespace {

// Feeds values (one channel) from period 1 on; returns the windows made.
std::vector<Window> run(ScopeConfig c, const std::vector<double> &values)
{
    // Channel and type are set here, over whatever the caller left, so a configuration from
    // triggered() needs none of its own.
    c.channels = {"x"};
    c.types = {halhost::Type::Float};
    Scope s(c);
    std::vector<Window> out;
    // values[i] is fed as period i + 1, so a step at index 4 of a case shows up as period 5 in the
    // window.
    for (std::size_t i = 0; i < values.size(); ++i)
        if (auto w = s.feed(i + 1, static_cast<std::int64_t>(i + 1) * 1000, &values[i]))
            out.push_back(*w);
    return out;
}

ScopeConfig triggered(ScopeConfig::Edge edge, double level, ScopeConfig::Mode mode, std::size_t length, std::size_t pre)
{
    ScopeConfig c;
    // The fields are channel, edge and level; channel 0 is the single one that run() sets up.
    c.trigger = ScopeConfig::Trigger{0, edge, level};
    c.mode = mode;
    c.length = length;
    c.pre = pre;
    return c;
}

TEST(Scope, Triggers)
{
    using E = ScopeConfig::Edge;
    using M = ScopeConfig::Mode;
    struct Case {
        const char *what;
        ScopeConfig config;
        std::vector<double> values;
        std::size_t windows;
        std::uint64_t first_period; // of the first window
        std::size_t trigger;        // its index in the first window
        std::size_t size;
    };
    // In the first case the level is crossed at index 4, which is period 5. Two samples come
    // before it, so the window runs from period 3 to 8 with the trigger at index 2. With pre 4 and
    // the edge at period 2, a single earlier sample exists and one still follows the trigger: 1 +
    // 1 + 1 = 3 samples instead of 6.
    const std::vector<Case> cases = {
        {"rising edge with full pre-trigger", triggered(E::Rising, 0.5, M::Single, 6, 2), {0, 0, 0, 0, 1, 1, 1, 1, 0, 1}, 1, 3, 2, 6},
        {"falling edge", triggered(E::Falling, 0.5, M::Single, 4, 1), {1, 1, 1, 0, 0, 0, 0}, 1, 3, 1, 4},
        {"number crossing a level upwards", triggered(E::Rising, 10, M::Single, 3, 1), {0, 5, 9.9, 10, 20, 30}, 1, 3, 1, 3},
        {"staying above the level is no edge", triggered(E::Rising, 10, M::Single, 3, 1), {20, 30, 40, 50, 60}, 0, 0, 0, 0},
        {"trigger before the pre-trigger filled", triggered(E::Rising, 0.5, M::Single, 6, 4), {0, 1, 1, 1, 1, 1, 1}, 1, 1, 1, 3},
        {"trigger as the last sample of the window", triggered(E::Rising, 0.5, M::Single, 3, 2), {0, 0, 0, 1}, 1, 2, 2, 3},
        {"normal mode takes every edge", triggered(E::Rising, 0.5, M::Normal, 2, 0), {0, 1, 0, 1, 0, 1, 0}, 3, 2, 0, 2},
    };
    for (auto &c : cases) {
        auto w = run(c.config, c.values);
        ASSERT_EQ(w.size(), c.windows) << c.what;
        // A case that expects no window ends here, since the checks below index w[0]; its
        // remaining columns go unused.
        if (w.empty())
            continue;
        EXPECT_EQ(w[0].periods.front(), c.first_period) << c.what;
        // Asserted rather than expected because the next line dereferences the optional.
        ASSERT_TRUE(w[0].trigger) << c.what;
        EXPECT_EQ(*w[0].trigger, c.trigger) << c.what;
        EXPECT_EQ(w[0].periods.size(), c.size) << c.what;
        EXPECT_EQ(w[0].rows[0].size(), c.size) << c.what;
        // The trigger sample is the first on the far side of the level.
        auto &t = c.config.trigger;
        double at = w[0].rows[0][c.trigger];
        // The level itself counts as crossed: 10 fires a rising trigger at level 10, and the 9.9
        // before it does not.
        EXPECT_TRUE(t->edge == E::Rising ? at >= t->level : at <= t->level) << c.what;
        // A trigger at index 0, as with pre 0, has no earlier sample in the window to compare.
        if (c.trigger > 0) {
            EXPECT_TRUE(t->edge == E::Rising ? w[0].rows[0][c.trigger - 1] < t->level
                                              : w[0].rows[0][c.trigger - 1] > t->level)
                << c.what;
        }
    }
}

TEST(Scope, AutoRunsFreeWithoutAnEdgeAndNormalWaits)
{
    // Ten samples at 3 never reach level 5. Auto windows of 4 take periods 1 to 4 and 5 to 8;
    // periods 9 and 10 are too few for a third.
    std::vector<double> flat(10, 3.0);
    auto autos = run(triggered(ScopeConfig::Edge::Rising, 5, ScopeConfig::Mode::Auto, 4, 1), flat);
    ASSERT_EQ(autos.size(), 2u);
    EXPECT_FALSE(autos[0].trigger);
    EXPECT_EQ(autos[0].periods, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(autos[1].periods, (std::vector<std::uint64_t>{5, 6, 7, 8}));
    EXPECT_TRUE(run(triggered(ScopeConfig::Edge::Rising, 5, ScopeConfig::Mode::Normal, 4, 1), flat).empty());

    // Ten samples would fill two windows of 5, so a single window shows that this mode stops after
    // the first one.
    ScopeConfig none;
    none.length = 5;
    none.pre = 0;
    none.mode = ScopeConfig::Mode::Single;
    auto once = run(none, flat);
    ASSERT_EQ(once.size(), 1u) << "single without a trigger: one window";
}

TEST(Scope, RequestErrorsNameWhatIsWrong)
{
    // Gives parse_scope the type of a channel. Its error for an unknown name has to come out of
    // parse_scope, as the 'c' case checks.
    auto types = [](const std::string &name) {
        if (name != "a" && name != "b")
            throw halhost::Error("no pin, parameter or signal named '" + name + "'");
        return halhost::Type::Bit;
    };
    struct Case {
        const char *request;
        const char *error;
    };
    // Limits can depend on other fields: with length 10, pre may be 0 to 9, which leaves room for
    // the trigger sample itself.
    const std::vector<Case> cases = {
        {R"({"channels": []})", "1 to 16"},
        {R"({"channels": ["a", "c"]})", "'c'"},
        {R"({"channels": ["a"], "mode": "sometimes"})", "sometimes"},
        {R"({"channels": ["a"], "length": 1})", "from 2"},
        {R"({"channels": ["a"], "length": 10, "pre": 10})", "from 0 to 9"},
        {R"({"channels": ["a"], "trigger": {"name": "b"}})", "not one of the scope's channels"},
        {R"({"channels": ["a"], "trigger": {"name": "a", "edge": "up"}})", "up"},
        {R"({"channels": ["a"], "trigger": {"name": "a", "level": "high"}})", "level"},
    };
    for (auto &c : cases) {
        try {
            halsim::console::parse_scope(nlohmann::json::parse(c.request), types);
            ADD_FAILURE() << c.request << " was taken";
        } catch (const halhost::Error &e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.request << ": " << e.what();
        }
    }
    // The trigger's channel is an index into the requested list, so "b" becomes 1. Edge and level
    // are left out to get their defaults.
    auto ok = halsim::console::parse_scope(nlohmann::json::parse(R"({"channels": ["a", "b"], "trigger": {"name": "b"}})"), types);
    EXPECT_EQ(ok.trigger->channel, 1u);
    EXPECT_EQ(ok.trigger->level, 0.5) << "a bit triggers half way";
}

} // namespace
