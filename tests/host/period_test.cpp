// The period path as the shell and its consumers see it when stepping:
// simulated time with several rates, plans, taps, watches and messages.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "counter.h"
#include "halhost/snapshot.h"
#include "host_fixture.h"

using halhost::TapSample;
using halhost::Value;

namespace {

struct Seen {
    std::uint64_t period;
    std::int64_t time_ns;
    std::int32_t count;
};

std::vector<Seen> drain(halhost::Tap &tap)
{
    std::vector<Seen> out;
    tap.drain([&](const TapSample &s) { out.push_back({s.period(), s.time_ns(), s.value(0)->s}); });
    return out;
}

class PeriodTest : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        Counter::order.clear();
        Counter::log_order = true;
    }
    void TearDown() override
    {
        Counter::log_order = false;
        HostTest::TearDown();
    }
};

} // namespace

TEST_F(PeriodTest, EachThreadRunsAtItsOwnRateInSimulatedTime)
{
    // The slow thread is made first: at a shared instant it runs first.
    ASSERT_GE(Counter::make("slow", 's'), 0);
    ASSERT_GE(Counter::make("fast", 'f'), 0);
    host.newthread("slow", 10000000, true);
    host.newthread("fast", 1000000, true);
    host.addf("slow", "slow");
    host.addf("fast", "fast");
    auto fast = host.tap(host.watch({"fast.count"}));
    auto slow = host.tap(host.watch({"slow.count"}), "slow");
    EXPECT_EQ(fast->thread(), "fast") << "the default is the fastest thread";

    host.step(20);
    EXPECT_EQ(Counter::order, "fffffffffsffffffffffsf");
    EXPECT_EQ(host.now_ns(), 20000000);
    auto f = drain(*fast), s = drain(*slow);
    ASSERT_EQ(f.size(), 20u);
    ASSERT_EQ(s.size(), 2u);
    for (std::size_t i = 0; i < f.size(); ++i) {
        EXPECT_EQ(f[i].period, i + 1);
        EXPECT_EQ(f[i].time_ns, static_cast<std::int64_t>(i + 1) * 1000000);
        EXPECT_EQ(f[i].count, static_cast<std::int32_t>(i + 1)) << "sampled after the period's functions";
    }
    EXPECT_EQ(s[1].time_ns, 20000000);
    EXPECT_EQ(s[1].count, 2);

    // One thread alone: n of its periods; the other does not run.
    Counter::order.clear();
    host.step(3, "slow");
    EXPECT_EQ(Counter::order, "sss");
    EXPECT_EQ(host.getp("slow.count").s, 5);
    EXPECT_EQ(drain(*fast).size(), 0u);
    EXPECT_EQ(drain(*slow).back().time_ns, 50000000);
}

TEST_F(PeriodTest, AFullTapCountsWhatItDropped)
{
    ASSERT_GE(Counter::make("c", 'c'), 0);
    thread({"c"});
    auto tap = host.tap(host.watch({"c.count"}), "", 4);
    host.step(10);
    auto got = drain(*tap);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got.front().count, 1) << "the oldest are kept, the newest dropped";
    EXPECT_EQ(tap->dropped(), 6u);
    host.step(1);
    EXPECT_EQ(drain(*tap).at(0).count, 11);
    tap.reset();
    host.step(1); // an unsubscribed tap is no longer filled
}

// A ring bounded in words holds more samples of one change than whole ones,
// keeps them whole across its end, and counts what did not fit.
TEST_F(PeriodTest, ATapBoundedInWordsHoldsSmallSamplesAndCountsTheRest)
{
    ASSERT_GE(Counter::make("c", 'c'), 0);
    thread({"c"});
    auto tap = host.tap(host.watch({"c.count"}), "", 1000, 64);
    host.step(100);
    auto got = drain(*tap);
    EXPECT_GT(got.size(), tap->whole_samples());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i].count, static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(tap->dropped(), 100 - got.size());
    std::int32_t next = 101;
    for (int round = 0; round < 30; ++round) {
        host.step(7);
        EXPECT_TRUE(tap->filled_past(1, 4));
        for (const auto &s : drain(*tap))
            ASSERT_EQ(s.count, next++);
        EXPECT_FALSE(tap->filled_past(1, 64));
    }
    EXPECT_EQ(next, 311);
    EXPECT_EQ(tap->dropped(), 100 - got.size()) << "drained in time, nothing more is dropped";
}

// A tap of changes only keeps no sample of a period in which nothing it
// watches changed; a new plan is sampled whole once, then only its changes.
TEST_F(PeriodTest, ATapOfChangesOnlyKeepsThePeriodsThatChangedAValue)
{
    ASSERT_GE(Counter::make("c", 'c'), 0);
    thread({"c"});
    auto tap = host.tap(host.watch({"c.in", "c.seen", "c.say"}), "", 64, 0, {}, true);
    using Seen = std::vector<std::pair<std::uint64_t, std::size_t>>; // period, values changed
    auto changes = [&] {
        Seen seen;
        tap->drain([&](const TapSample &s) { seen.emplace_back(s.period(), s.changed().size()); });
        return seen;
    };
    host.step(3);
    host.setp("c.in", Value::real(1.5)); // copied to c.seen by the function
    host.step(3);
    EXPECT_EQ(changes(), (Seen{{1, 3}, {4, 2}}));
    ASSERT_GE(Counter::make("d", 'd'), 0);
    host.addf("d", "test");
    host.step(2);
    host.setp("c.say", Value::bit(true));
    host.step(2);
    EXPECT_EQ(changes(), (Seen{{7, 0}, {9, 1}}));
    EXPECT_EQ(tap->dropped(), 0u);
}

TEST_F(PeriodTest, WatchesFollowTheRegistry)
{
    auto w = host.watch({"c.count", "total", "c.in"});
    EXPECT_FALSE(w->read(0)) << "names that do not exist yet read as absent";
    int id = Counter::make("c", 'c');
    ASSERT_GE(id, 0);
    thread({"c"});
    auto tap = host.tap(w);
    host.step(2);
    EXPECT_EQ(w->read(0)->s, 2);
    EXPECT_FALSE(w->read(1));
    host.net("total", {"c.count"});
    host.setp("c.in", Value::real(2.5));
    host.step(1);
    EXPECT_EQ(w->read(1)->s, 3);
    EXPECT_EQ(w->read(2)->f, 2.5);
    std::vector<std::optional<Value>> last;
    tap->drain([&](const TapSample &s) { last = {s.value(0), s.value(1)}; });
    ASSERT_TRUE(last.at(1));
    EXPECT_EQ(last[1]->s, 3) << "the tap follows the new signal too";

    hal_exit(id);
    EXPECT_FALSE(w->read(0));
    EXPECT_EQ(w->read(1)->s, 3) << "the signal outlives its pin";
    host.step(1);
    tap->drain([&](const TapSample &s) { last = {s.value(0), s.value(1)}; });
    EXPECT_FALSE(last[0]);
}

// Inputs that no output drives change only when the host writes them; a tap
// sees every way it does, in the period after: setp and sets, a snapshot put
// back, and a write through the value's address.
TEST_F(PeriodTest, TapsSeeEveryWriteOfAnInputNoOutputDrives)
{
    ASSERT_GE(Counter::make("c", 'c'), 0);
    thread({"c"});
    host.net("drive", {"c.messages"});
    auto tap = host.tap(host.watch({"c.in", "drive", "c.count"}));
    std::vector<std::pair<std::uint64_t, std::vector<double>>> seen;
    auto changes = [&] {
        seen.clear();
        tap->drain([&](const TapSample &s) {
            std::vector<double> v;
            for (std::uint32_t i : s.changed())
                if (i < 2)
                    v.push_back(i == 0 ? s.value(0)->f : s.value(1)->s);
            if (!v.empty())
                seen.emplace_back(s.period(), v);
        });
        return seen;
    };
    using Seen = std::vector<std::pair<std::uint64_t, std::vector<double>>>;
    host.step(2);
    EXPECT_EQ(changes(), (Seen{{1, {0, 0}}}));

    host.setp("c.in", Value::real(2.5));
    host.step(2);
    host.sets("drive", Value::s32(3));
    host.step(2);
    EXPECT_EQ(changes(), (Seen{{3, {2.5}}, {5, {3}}}));

    halhost::Snapshot at_start(host);
    host.setp("c.in", Value::real(4));
    host.step(1);
    at_start.restore();
    host.step(1);
    EXPECT_EQ(changes(), (Seen{{7, {4}}, {8, {2.5}}}));

    const halhost::ValueRef in = halhost::value_ref(host, "c.in");
    host.step(1);
    *static_cast<double *>(in.addr) = -1;
    host.step(2);
    *static_cast<double *>(in.addr) = 6;
    host.step(1);
    EXPECT_EQ(changes(), (Seen{{10, {-1}}, {12, {6}}}));
}

TEST_F(PeriodTest, FunctionPositionsOutsideTheThreadAreRefusedWithTheRange)
{
    for (const char *n : {"a", "b", "c"})
        ASSERT_GE(Counter::make(n, n[0]), 0);
    thread({"a"});
    for (int bad : {INT_MIN, INT_MIN + 1, -3, 0, 3, INT_MAX}) {
        SCOPED_TRACE(bad);
        try {
            host.addf("b", "test", bad);
            ADD_FAILURE() << "accepted";
        } catch (const halhost::Error &e) {
            EXPECT_NE(std::string(e.what()).find("give 1 to 2 or -1 to -2"), std::string::npos) << e.what();
        }
    }
    host.addf("b", "test", -2); // before a
    host.addf("c", "test", 1);
    EXPECT_EQ(host.threads()[0].functs, (std::vector<std::string>{"c", "b", "a"}));
}

// Functions come at every kind of place and leave from the middle and both
// ends; the thread lists and calls them in the order a list would hold them.
TEST_F(PeriodTest, FunctionsComeAndGoAtAnyPlaceInTheCallOrder)
{
    const std::string tags = "abcdefghij";
    int last_id = -1;
    for (char t : tags)
        ASSERT_GE(last_id = Counter::make(std::string(1, t), t), 0);
    host.newthread("test", 1000000, true);
    std::string model;
    auto check = [&](const std::string &what) {
        SCOPED_TRACE(what);
        std::vector<std::string> listed;
        for (char t : model)
            listed.push_back(std::string(1, t));
        EXPECT_EQ(host.threads()[0].functs, listed);
        Counter::order.clear();
        host.step(1);
        EXPECT_EQ(Counter::order, model);
    };
    // Position p > 0 is the p-th place; p < 0 counts from the end.
    const std::pair<char, int> adds[] = {{'a', 1}, {'b', 1}, {'c', -1}, {'d', 2}, {'e', -2},
                                         {'f', 3}, {'g', -3}, {'h', 7}, {'i', -8}, {'j', 5}};
    for (auto [t, pos] : adds) {
        const long n = static_cast<long>(model.size());
        model.insert(static_cast<std::size_t>(pos > 0 ? pos - 1 : n + 1 + pos), 1, t);
        host.addf(std::string(1, t), "test", pos);
        check(std::string("add ") + t + " at " + std::to_string(pos));
    }
    for (char t : {'j', model.front(), model.back(), 'd'}) {
        model.erase(model.find(t), 1);
        host.delf(std::string(1, t), "test");
        check(std::string("delf ") + t);
    }
    host.addf("j", "test", 2);
    model.insert(1, 1, 'j');
    check("j again");
    hal_exit(last_id); // j
    model.erase(model.find('j'), 1);
    check("j's component gone");
}

TEST_F(PeriodTest, PinsAndSignalsNeverShareAName)
{
    ASSERT_GE(Counter::make("c", 'c'), 0);
    try {
        host.net("c.in", {"c.count"});
        ADD_FAILURE() << "a signal named like a pin was made";
    } catch (const halhost::Error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "'c.in' is a pin, not a signal name; name the signal first: net SIGNAL c.in c.count");
    }
    EXPECT_TRUE(host.signals().empty());
    host.net("d.count", {"c.count"});
    EXPECT_LT(Counter::make("d", 'd'), 0) << "a pin named like the signal";
}

TEST_F(PeriodTest, MessagesOfAPeriodCarryItsNumberAndSourceAndLossesAreCounted)
{
    ASSERT_GE(Counter::make("c", 'c'), 0);
    thread({"c"});
    host.setp("c.say", Value::bit(true));
    host.setp("c.messages", Value::s32(2));
    host.step(2);
    EXPECT_EQ(messages, (std::vector<std::string>{"period 1: c: note 0", "period 1: c: note 1", "period 2: c: note 0",
                                                  "period 2: c: note 1"}));
    std::uint64_t lost = 99;
    EXPECT_EQ(host.take_messages(&lost).size(), 4u);
    EXPECT_EQ(lost, 0u);

    // More in one period than the outbox holds: the rest are counted, and said.
    messages.clear();
    host.setp("c.messages", Value::s32(300));
    host.step(1);
    const auto texts = host.take_messages(&lost);
    EXPECT_EQ(texts.size() + lost, 300u);
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(texts.back(), "note " + std::to_string(texts.size() - 1)) << "none torn, in order";
    EXPECT_EQ(messages.back(), std::to_string(lost) + " messages lost");
}

TEST_F(PeriodTest, ArenaSizesAreBoundedAndHugeBlocksRefused)
{
    EXPECT_THROW(host.reset(halhost::max_arena_bytes + 1), halhost::Error);
    EXPECT_THROW(host.reset(SIZE_MAX - 15), halhost::Error) << "size + alignment must not wrap";
    host.reset(4096);
    EXPECT_EQ(host.arena_extent(), 0u);
    int id = hal_init("probe");
    EXPECT_EQ(hal_malloc(LONG_MAX), nullptr);
    void *a = hal_malloc(100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(host.arena_data(), a);
    EXPECT_EQ(host.arena_extent(), 112u);
    hal_exit(id);
    EXPECT_EQ(host.arena_extent(), 0u);
}

namespace {
char changing[32] = "before";
// Also what a module may get wrong: not every '%' starts a conversion.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-overflow"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
void print_formats(void *, long)
{
    rtapi_print_msg(RTAPI_MSG_ERR, "%d|%5d|%-4d|%+d|%x|%#o|%u", -7, 42, 3, 9, 255u, 8u, 4000000000u);
    rtapi_print_msg(RTAPI_MSG_ERR, "%ld %lld %zu %hd %hhu %c%%", -5L, -6LL, std::size_t{7}, short{-8}, 300, 'Z');
    rtapi_print_msg(RTAPI_MSG_ERR, "%f %.3f %10.2e %g %*d %.*f %Lg", 1.5, 2.0 / 3, 12345.678, 1e-7, 6, 1, 2, 3.14159,
                    2.5L);
    rtapi_print_msg(RTAPI_MSG_ERR, "%s, %8s, %.2s, %s", changing, "ab", "xyz", static_cast<const char *>(nullptr));
    rtapi_print_msg(RTAPI_MSG_ERR, "%q and 100%");
    std::strcpy(changing, "after"); // the message keeps what %s pointed to at the call
}
#pragma GCC diagnostic pop
} // namespace

// Periods only take a message's arguments; the text made later must be
// what printf would have made at the call.
TEST_F(PeriodTest, MessagesOfAPeriodReadAsPrintfWouldHaveMadeThem)
{
    int id = hal_init("fmt");
    ASSERT_EQ(hal_export_funct("fmt", print_formats, nullptr, 1, 0, id), 0);
    ASSERT_EQ(hal_ready(id), 0);
    thread({"fmt"});
    std::strcpy(changing, "before");
    host.step(1);
    char want[5][256];
    std::snprintf(want[0], 256, "%d|%5d|%-4d|%+d|%x|%#o|%u", -7, 42, 3, 9, 255u, 8u, 4000000000u);
    std::snprintf(want[1], 256, "%ld %lld %zu %hd %hhu %c%%", -5L, -6LL, std::size_t{7}, short{-8},
                  static_cast<unsigned char>(300), 'Z');
    std::snprintf(want[2], 256, "%f %.3f %10.2e %g %*d %.*f %Lg", 1.5, 2.0 / 3, 12345.678, 1e-7, 6, 1, 2, 3.14159,
                  2.5L);
    std::snprintf(want[3], 256, "%s, %8s, %.2s, %s", "before", "ab", "xyz", "(null)");
    const auto got = host.take_messages();
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(got[i], want[i]);
    EXPECT_EQ(got[4], "%q and 100%") << "what is not a conversion is shown as written";
}
