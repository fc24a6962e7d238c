// The host's own guarantees that the modules rely on: names, the arena,
// failure injection and what an exit releases.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hal.h"
#include "host_fixture.h"

using halhost::Kind;
using halhost::Op;

// The host's -22 covers three refusals here: a name already in use, a name over 127 characters and
// an unknown component id. Each limit is tried on both sides, 127 accepted and 128 refused.
TEST_F(HostTest, NamesUpTo127CharactersAndNoDuplicates)
{
    int id = hal_init("probe");
    ASSERT_GE(id, 0);
    EXPECT_EQ(hal_init("probe"), -22);
    EXPECT_EQ(hal_init(std::string(128, 'c').c_str()), -22);

    hal_bit_t *b = nullptr;
    EXPECT_EQ(hal_pin_bit_newf(HAL_IN, &b, id, "%s", std::string(127, 'p').c_str()), 0);
    EXPECT_EQ(hal_pin_bit_newf(HAL_IN, &b, id, "%s", std::string(128, 'p').c_str()), -22);
    EXPECT_EQ(hal_pin_bit_newf(HAL_IN, &b, id, "probe.%s", "x"), 0);
    // The name is already an input pin, so a different direction does not make it a new name. The
    // read of *b that follows relies on b still pointing at storage from an earlier successful
    // call.
    EXPECT_EQ(hal_pin_bit_newf(HAL_OUT, &b, id, "probe.x"), -22);
    EXPECT_FALSE(*b) << "a new pin reads zero";

    // The parameter's value lives in the test, not in the host: the call is handed its address. It
    // therefore has to stay in place until hal_exit drops the parameter.
    static hal_float_t value = 3;
    EXPECT_EQ(hal_param_float_new("probe.p", HAL_RW, &value, id), 0);
    EXPECT_EQ(hal_param_float_new("probe.p", HAL_RW, &value, id), -22);
    EXPECT_EQ(hal_export_funct("probe.f", [](void *, long) {}, nullptr, 0, 0, id), 0);
    EXPECT_EQ(hal_export_funct("probe.f", [](void *, long) {}, nullptr, 0, 0, id), -22);
    EXPECT_EQ(hal_pin_bit_newf(HAL_IN, &b, id + 1000, "other"), -22) << "unknown component";
    hal_exit(id);
}

// A control character would split a name across the lines of a listing, a
// recording or a script; a NUL would cut it where a C string ends.
TEST_F(HostTest, NamesHoldNoControlCharacters)
{
    using namespace std::string_literals;
    // The s suffix keeps the length with the bytes. Without it "a\0b" would shrink to "a", a valid
    // name, and the NUL case would test nothing.
    for (const std::string &bad : {"a\nb"s, "a\tb"s, "a\x7f"s, "a\0b"s}) {
        auto why = halhost::name_fault(bad);
        ASSERT_TRUE(why) << bad;
        EXPECT_EQ(why->find('\n'), std::string::npos) << "shown escaped: " << *why;
        EXPECT_THROW(host.newthread(bad, 1000000, true), halhost::Error);
        EXPECT_THROW(host.net(bad, {"x"}), halhost::Error);
    }
    EXPECT_EQ(halhost::name_fault("a\nb").value_or(""), "'a\\x0ab' holds a control character (names hold none)");
    EXPECT_EQ(halhost::name_fault("a\0b"s).value_or(""), "'a\\x00b' holds a NUL byte (names hold none)");
    // An empty result means the name is accepted. Only control characters are barred, so a letter
    // outside ASCII passes.
    EXPECT_FALSE(halhost::name_fault("spindle.0.speed-ü"));
    EXPECT_EQ(hal_init("probe\n"), -22);
    int id = hal_init("probe");
    ASSERT_GE(id, 0);
    hal_bit_t *b = nullptr;
    // The format itself is harmless; the carriage return arrives through the argument. The check
    // must therefore look at the finished name, not at the format.
    EXPECT_EQ(hal_pin_bit_newf(HAL_IN, &b, id, "probe.%s", "x\r"), -22);
    // Refused names leave nothing behind: neither the pin nor the threads tried in the loop may
    // show up in a listing.
    EXPECT_TRUE(host.list(halhost::Kind::Pin).empty() && host.threads().empty());
    hal_exit(id);
}

TEST_F(HostTest, ExitReleasesEverythingTheComponentMade)
{
    std::size_t before = host.arena_used();
    int id = hal_init("probe");
    ASSERT_NE(hal_malloc(1000), nullptr);
    hal_s32_t *s = nullptr;
    hal_float_t *f = nullptr;
    ASSERT_EQ(hal_pin_s32_newf(HAL_OUT, &s, id, "probe.out"), 0);
    ASSERT_EQ(hal_pin_float_newf(HAL_IN, &f, id, "probe.in"), 0);
    ASSERT_EQ(hal_export_funct("probe.f", [](void *, long) {}, nullptr, 1, 0, id), 0);
    // The link comes before the write of 42 below, so that the value has a signal to reach and can
    // still be read there once the pin is gone.
    host.net("sig", {"probe.out"});
    host.newthread("t", 1000, true);
    host.addf("probe.f", "t");
    *s = 42;
    EXPECT_GT(host.arena_used(), before);

    // The function is still on thread t and the pin still linked. Exit has to undo both itself; a
    // name left in the thread's list would refer to a function that no longer exists.
    hal_exit(id);
    for (Kind k : {Kind::Comp, Kind::Pin, Kind::Funct})
        EXPECT_TRUE(host.list(k).empty());
    EXPECT_TRUE(host.threads()[0].functs.empty());
    // The signal outlives its pins, with their last value.
    EXPECT_EQ(host.gets("sig").s, 42);
    EXPECT_EQ(host.signals()[0].writer, "");
}

// Records of every length, enough to fill several of a component's chunks.
TEST_F(HostTest, EveryRecordKeepsItsNameKindAndValueUntilItsComponentExits)
{
    // Taken before hal_init, so the comparison at the end covers the component as well as its
    // pins, parameters and functions.
    const std::size_t before = host.arena_used();
    int id = hal_init("probe");
    constexpr int n = 127;
    const hal_pin_dir_t dirs[] = {HAL_IN, HAL_OUT, HAL_IO};
    // The three vectors get their full size at once because the host is given the addresses of
    // their elements. Growing them later would move the elements and leave those addresses
    // dangling.
    std::vector<hal_bit_t *> bits(n);
    std::vector<hal_s32_t *> s32s(n);
    std::vector<hal_float_t *> floats(n);
    auto param_values = std::make_unique<hal_float_t[]>(n);
    // A name is its kind letter followed by len - 1 copies of one letter: length 3 gives "pdd".
    // Each length occurs once per kind, so names are unique and the length can be recovered from
    // the name alone.
    auto name = [](char kind, int len) { return std::string(1, kind) + std::string(len - 1, static_cast<char>('a' + len % 26)); };
    for (int len = 1; len <= n; ++len) {
        const std::string pin = name('p', len);
        // The remainder of len by 3 picks the type and the next base-3 digit picks the direction,
        // so all nine pairs occur within any nine successive lengths. Length 4 gives an s32 pin (4
        // % 3 = 1) that is an output (4 / 3 % 3 = 1).
        const hal_pin_dir_t dir = dirs[len / 3 % 3];
        int rc = len % 3 == 0   ? hal_pin_bit_newf(dir, &bits[len - 1], id, "%s", pin.c_str())
                 : len % 3 == 1 ? hal_pin_s32_newf(dir, &s32s[len - 1], id, "%s", pin.c_str())
                                : hal_pin_float_newf(dir, &floats[len - 1], id, "%s", pin.c_str());
        ASSERT_EQ(rc, 0) << pin;
        param_values[len - 1] = len;
        ASSERT_EQ(hal_param_float_new(name('q', len).c_str(), len % 2 ? HAL_RO : HAL_RW, &param_values[len - 1], id), 0);
        ASSERT_EQ(hal_export_funct(name('f', len).c_str(), [](void *, long) {}, nullptr, len % 2, 0, id), 0);
    }
    ASSERT_EQ(hal_ready(id), 0);

    const auto pins = host.pins();
    const auto params = host.params();
    const auto functs = host.functs();
    ASSERT_EQ(pins.size(), std::size_t{n});
    ASSERT_EQ(params.size(), std::size_t{n});
    ASSERT_EQ(functs.size(), std::size_t{n});
    // Indexed by len % 3, so the order must match the choice of creation call above: bit, s32,
    // float.
    const halhost::Type types[] = {halhost::Type::Bit, halhost::Type::S32, halhost::Type::Float};
    for (const auto &p : pins) {
        // The listing's order is not assumed: the expected type, direction and value are all
        // worked out from the length of the name found.
        const int len = static_cast<int>(p.name.size());
        EXPECT_EQ(p.name, name('p', len));
        EXPECT_EQ(p.type, types[len % 3]) << p.name;
        EXPECT_EQ(p.dir, dirs[len / 3 % 3]) << p.name;
        EXPECT_EQ(p.owner, "probe");
    }
    for (const auto &p : params) {
        const int len = static_cast<int>(p.name.size());
        EXPECT_EQ(p.name, name('q', len));
        EXPECT_EQ(p.dir, len % 2 ? HAL_RO : HAL_RW) << p.name;
        EXPECT_EQ(p.value.f, len) << p.name;
    }
    for (const auto &f : functs)
        EXPECT_EQ(f.uses_fp, f.name.size() % 2 == 1) << f.name;
    // Each pin reads and writes its own storage.
    for (int len = 1; len <= n; ++len)
        if (dirs[len / 3 % 3] != HAL_OUT)
            host.setp(name('p', len), len % 3 == 0   ? halhost::Value::bit(true)
                                      : len % 3 == 1 ? halhost::Value::s32(len)
                                                     : halhost::Value::real(len));
    // Reading starts only after every write is done. The s32 and float values equal their pin's
    // length, so a write that landed in another such pin's storage would show as a wrong number.
    for (int len = 1; len <= n; ++len) {
        if (dirs[len / 3 % 3] == HAL_OUT)
            continue;
        if (len % 3 == 0)
            EXPECT_TRUE(*bits[len - 1]);
        else if (len % 3 == 1)
            EXPECT_EQ(*s32s[len - 1], len);
        else
            EXPECT_EQ(*floats[len - 1], len);
    }

    hal_exit(id);
    for (Kind k : {Kind::Pin, Kind::Param, Kind::Funct})
        EXPECT_TRUE(host.list(k).empty());
    EXPECT_EQ(host.arena_used(), before);
}

TEST_F(HostTest, ArenaExhaustionFailsWith12AndFreedMemoryIsReused)
{
    host.reset(4096);
    int id = hal_init("probe");
    // Measured with the component already made. The equal reading after hal_exit thus also
    // requires that making it took no arena space which exit would give back.
    std::size_t base = host.arena_used();
    void *a = hal_malloc(2048);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(hal_malloc(4096), nullptr);
    hal_bit_t *b;
    int made = 0;
    int rc;
    // The counter rises only after a success, so it is both the number of pins made and the suffix
    // of the next name. The loop ends at the first refusal, with pins probe.p0 up to made - 1 in
    // place.
    while ((rc = hal_pin_bit_newf(HAL_IN, &b, id, "probe.p%d", made)) == 0)
        ++made;
    EXPECT_EQ(rc, -12);
    EXPECT_GT(made, 0);
    EXPECT_THROW(host.net("s", {"probe.p0"}), halhost::Error) << "no room for the signal";
    EXPECT_EQ(host.pins("probe.p0")[0].signal, "") << "a refused net changes nothing";
    hal_exit(id);
    EXPECT_EQ(host.arena_used(), base);
    id = hal_init("again");
    // This size was refused while the 2048-byte block was held. It succeeds now only if the space
    // of that block and of the many small pins can be handed out again as one piece.
    EXPECT_NE(hal_malloc(4096), nullptr);
    hal_exit(id);
}

TEST_F(HostTest, InjectionFailsExactlyTheNthCallAndCallsAreCounted)
{
    int id = hal_init("probe");
    hal_bit_t *b;
    // The count starts at the injection: the first pin call succeeds, the second returns -5 and
    // the third is normal again. The hal_malloc injection gives no code, and its failure is seen
    // as a null pointer.
    host.inject(Op::hal_pin_new, 2, -5);
    host.inject(Op::hal_malloc, 1);
    EXPECT_EQ(hal_pin_bit_newf(HAL_IN, &b, id, "a"), 0);
    EXPECT_EQ(hal_pin_bit_newf(HAL_IN, &b, id, "b"), -5);
    // The same name succeeds at once, so the injected failure registered nothing; otherwise this
    // would be a duplicate and return -22.
    EXPECT_EQ(hal_pin_bit_newf(HAL_IN, &b, id, "b"), 0);
    EXPECT_EQ(hal_malloc(8), nullptr);
    EXPECT_NE(hal_malloc(8), nullptr);
    // The failed call counts too: "a", the refused "b" and the repeated "b" make three.
    EXPECT_EQ(host.calls(Op::hal_pin_new), 3u);
    EXPECT_EQ(host.calls(Op::hal_init), 1u);

    host.inject(Op::hal_export_funct, 1, -7);
    host.inject_clear();
    EXPECT_EQ(hal_export_funct("f", [](void *, long) {}, nullptr, 0, 0, id), 0);
    // Calls are numbered from one, so a zeroth call is rejected rather than taken as never or as
    // the next one.
    EXPECT_THROW(host.inject(Op::hal_init, 0), halhost::Error);
    hal_exit(id);
}

TEST_F(HostTest, NamesStayFoundWhileOthersComeAndGo)
{
    host.reset(std::size_t{4} << 20);
    std::vector<int> ids;
    for (int c = 0; c < 300; ++c) {
        int id = hal_init(("c" + std::to_string(c)).c_str());
        ASSERT_GE(id, 0);
        hal_s32_t *p;
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(hal_pin_s32_newf(HAL_OUT, &p, id, "c%d.p%d", c, i), 0);
        ids.push_back(id);
    }
    // Every third and every seventh go, in an order unlike the one they came in.
    std::vector<bool> gone(300);
    // Multiples of 3 (100) and of 7 (43) go, less the 15 counted twice: 128 components leave and
    // 172 stay, so 516 pins should still be found.
    for (int c = 299; c >= 0; --c)
        if (c % 3 == 0 || c % 7 == 0) {
            hal_exit(ids[c]);
            gone[c] = true;
        }
    std::size_t left = 0;
    for (int c = 0; c < 300; ++c)
        for (int i = 0; i < 3; ++i) {
            const std::string name = "c" + std::to_string(c) + ".p" + std::to_string(i);
            if (gone[c]) {
                EXPECT_THROW(host.getp(name), halhost::Error) << name;
            } else {
                EXPECT_EQ(host.getp(name).s, 0) << name;
                ++left;
            }
        }
    EXPECT_EQ(host.list(Kind::Pin).size(), left);
    int again = hal_init("c0");
    hal_bit_t *b;
    EXPECT_EQ(hal_pin_bit_newf(HAL_IN, &b, again, "c0.p0"), 0) << "a name that went is free again";
    hal_s32_t *s;
    EXPECT_EQ(hal_pin_s32_newf(HAL_OUT, &s, again, "c1.p0"), -22) << "one that stayed is not";
}

// A component that holds most of the names goes: the others' names, links
// and memory stay as they were, and its names and memory are free again.
TEST_F(HostTest, TheLargestComponentGoesAndTheOthersStay)
{
    const int small = hal_init("small");
    hal_s32_t *out = nullptr, *in = nullptr;
    ASSERT_EQ(hal_pin_s32_newf(HAL_OUT, &out, small, "small.out"), 0);
    ASSERT_EQ(hal_pin_s32_newf(HAL_IN, &in, small, "small.in"), 0);
    hal_float_t value = 1.5;
    ASSERT_EQ(hal_param_float_new("small.gain", HAL_RW, &value, small), 0);
    ASSERT_EQ(hal_export_funct("small.f", [](void *, long) {}, nullptr, 0, 0, small), 0);
    host.net("s", {"small.out"});
    host.net("t", {"small.in"});
    // Both signals already exist here, so the later net calls on them only add pins. The thread
    // made below outlives big, so an equal reading at the end also requires that it holds no arena
    // space.
    const std::size_t used = host.arena_used();

    const int big = hal_init("big");
    ASSERT_NE(hal_malloc(100), nullptr);
    hal_float_t param = 0;
    std::vector<hal_s32_t *> slots(200); // the host writes them while the component lives
    for (int i = 0; i < 200; ++i) {
        // Pin 5 is the only output, so it can become the writer of t, which so far has only a
        // reader. The pins linked to s are inputs, because small.out already writes it.
        ASSERT_EQ(hal_pin_s32_newf(i == 5 ? HAL_OUT : HAL_IN, &slots[i], big, "big.%d.in", i), 0);
        ASSERT_NE(hal_malloc(24), nullptr) << "the pins' storage and the blocks interleave";
        ASSERT_EQ(hal_param_float_new(("big." + std::to_string(i) + ".gain").c_str(), HAL_RW, &param, big), 0);
        ASSERT_EQ(hal_export_funct(("big." + std::to_string(i)).c_str(), [](void *, long) {}, nullptr, 0, 0, big), 0);
    }
    host.net("s", {"big.0.in", "big.7.in"});
    host.net("t", {"big.5.in", "big.1.in"});
    host.newthread("servo", 1000000, true);
    // The functions of big stand on both sides of small.f, so the exit must take out the first and
    // last entries and keep the one between.
    host.addf("big.3", "servo");
    host.addf("small.f", "servo");
    host.addf("big.4", "servo");
    *out = 9;

    hal_exit(big);
    // small.out was made first but is listed second: the listing goes by name, not by order of
    // creation.
    EXPECT_EQ(host.list(Kind::Pin), (std::vector<std::string>{"small.in", "small.out"}));
    EXPECT_EQ(host.list(Kind::Param), std::vector<std::string>{"small.gain"});
    EXPECT_EQ(host.list(Kind::Funct), std::vector<std::string>{"small.f"});
    EXPECT_EQ(host.getp("small.gain").f, 1.5);
    EXPECT_THROW(host.getp("big.0.in"), halhost::Error);
    EXPECT_EQ(host.threads()[0].functs, std::vector<std::string>{"small.f"});
    const auto signals = host.signals();
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0].pins, std::vector<std::string>{"small.out"});
    EXPECT_EQ(signals[0].writer, "small.out");
    EXPECT_EQ(signals[0].value.s, 9);
    EXPECT_EQ(signals[1].pins, std::vector<std::string>{"small.in"});
    EXPECT_EQ(signals[1].writer, "") << "its writer went with it";
    EXPECT_EQ(host.arena_used(), used);

    const int again = hal_init("again");
    hal_s32_t *p = nullptr;
    EXPECT_EQ(hal_pin_s32_newf(HAL_IN, &p, again, "big.0.in"), 0) << "its names are free again";
    EXPECT_EQ(hal_pin_s32_newf(HAL_IN, &p, again, "small.out"), -22);
    ASSERT_EQ(hal_export_funct("big.4", [](void *, long) {}, nullptr, 0, 0, again), 0);
    host.addf("big.4", "servo"); // named last before its first maker went
    // big.4 appears once, after small.f. An entry left over from the first big.4 would show up
    // here as a second one.
    EXPECT_EQ(host.threads()[0].functs, (std::vector<std::string>{"small.f", "big.4"}));
    hal_exit(again);
    hal_exit(small);
}
