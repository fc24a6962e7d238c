// How a component module loads, fails and unloads, shown on the emergency-stop
// latch: every path leaves either a complete component or nothing at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halhost/modinfo.h"
#include "host_fixture.h"

using halhost::Kind;
using halhost::LoadError;
using halhost::Op;
using Names = std::vector<std::string>;

namespace {

// Loads modules through the host with good, bad and failing inputs and compares what the host then
// lists with what should exist. Most tests use halt_keeper, whose eight pins per instance are
// spelled out by latch_pins in sorted order, the order in which the host lists them. Failing loads
// go through a fixture helper that also checks the error code and that the arena is back to its
// earlier size. The last test reads a module's records without loading it.
Names latch_pins(const std::string &instance)
{
    Names out;
    for (const char *pin : {"fault-in0", "fault-in1", "fault-in2", "fault-out", "ok-in", "ok-out", "reset",
                            "watchdog"})
        out.push_back(instance + "." + pin);
    return out;
}

// Sorts the merged names because the host's list is compared element by element, in order.
Names join(std::initializer_list<Names> parts)
{
    Names out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

class FrameTest : public HostTest {
protected:
    // Loads and expects the load to fail with this code, leaving nothing behind.
    void expect_load_fails(const Names &params, int code)
    {
        // Taken before the load, so that memory kept by a failed load shows up as a difference.
        std::size_t before = host.arena_used();
        try {
            load("halt_keeper", params);
            // FAIL returns from this helper only; the calling test goes on, and the checks below
            // are skipped.
            FAIL() << "load succeeded";
        } catch (const LoadError &e) {
            EXPECT_EQ(e.code(), code);
        }
        expect_nothing_left();
        EXPECT_EQ(host.arena_used(), before);
    }

    void expect_nothing_left()
    {
        // The host must start without modules, since anything loaded earlier would be counted as
        // left behind.
        for (Kind k : {Kind::Comp, Kind::Pin, Kind::Param, Kind::Funct})
            EXPECT_TRUE(host.list(k).empty());
        EXPECT_TRUE(host.modules().empty());
    }
};

TEST_F(FrameTest, NeitherParameterMakesOneDefaultInstance)
{
    load("halt_keeper");
    EXPECT_EQ(host.list(Kind::Comp), Names{"halt_keeper"});
    EXPECT_EQ(host.list(Kind::Pin), latch_pins("halt-keeper.0"));
    EXPECT_EQ(host.list(Kind::Funct), Names{"halt-keeper.0"});
    EXPECT_TRUE(host.comps()[0].ready);
    EXPECT_FALSE(host.functs()[0].uses_fp);
}

TEST_F(FrameTest, CountNumbersInstancesFromZero)
{
    load("halt_keeper", {"count=3"});
    EXPECT_EQ(host.list(Kind::Funct), (Names{"halt-keeper.0", "halt-keeper.1", "halt-keeper.2"}));
    EXPECT_EQ(host.list(Kind::Pin),
              join({latch_pins("halt-keeper.0"), latch_pins("halt-keeper.1"), latch_pins("halt-keeper.2")}));
}

TEST_F(FrameTest, NamesAreUsedAsGiven)
{
    load("halt_keeper", {"names=left,right"});
    EXPECT_EQ(host.list(Kind::Funct), (Names{"left", "right"}));
    EXPECT_EQ(host.list(Kind::Pin), join({latch_pins("left"), latch_pins("right")}));
}

TEST_F(FrameTest, CountWithNamesIsRefusedWithTheMessage)
{
    expect_load_fails({"count=2", "names=a"}, -22);
    // Compares the whole list, so a second message would fail the test as well as a wrong one.
    EXPECT_EQ(messages, Names{"count= and names= are mutually exclusive\n"});
}

// A negative count or an empty name before a later one would silently make
// fewer instances than asked for: refused, with a message naming the parameter.
TEST_F(FrameTest, NegativeCountAndGapsInNamesAreRefused)
{
    const struct {
        const char *param;
        const char *message;
    } refused[] = {
        {"count=-1", "count=-1: the number of instances cannot be negative\n"},
        {"count=-2147483648", "count=-2147483648: the number of instances cannot be negative\n"},
        {"names=a,,b", "names=: entry 2 is empty, before 'b'\n"},
        {"names=,a", "names=: entry 1 is empty, before 'a'\n"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.param);
        // Messages pile up over the loads of one test; without the clear, the second row would
        // also see the first row's text.
        messages.clear();
        expect_load_fails({c.param}, -22);
        EXPECT_EQ(messages, Names{c.message});
    }

    // Nothing after the empty entry: the names before it, or the default instance.
    const struct {
        const char *param;
        Names functs;
    } kept[] = {
        {"count=0", {"halt-keeper.0"}},
        {"names=", {"halt-keeper.0"}},
        {"names=,", {"halt-keeper.0"}},
        {"names=a,", {"a"}},
    };
    for (const auto &c : kept) {
        SCOPED_TRACE(c.param);
        load("halt_keeper", {c.param});
        EXPECT_EQ(host.list(Kind::Funct), c.functs);
        // Each row loads the same module again, which is refused while it is still loaded.
        host.unload("halt_keeper");
    }
}

TEST_F(FrameTest, SixteenNamesMakeSixteenInstances)
{
    std::string list;
    // Builds "n0,n1,...,n15", with a comma before each name but the first.
    for (int i = 0; i < 16; ++i)
        list += (i ? "," : "") + std::string("n") + std::to_string(i);
    load("halt_keeper", {"names=" + list});
    EXPECT_EQ(host.list(Kind::Funct).size(), 16u);
    host.unload("halt_keeper");
    // A seventeenth does not fit the array: refused before the module runs.
    EXPECT_THROW(load("halt_keeper", {"names=" + list + ",n16"}), halhost::Error);
    expect_nothing_left();
}

TEST_F(FrameTest, LongNameKeepsPinsWholeAndCutsTheFunctionTo41)
{
    std::string name(50, 'x');
    // Gives "long-" and 45 x's, still 50 characters. The pins keep all 50 before their own suffix,
    // while the function keeps the first 41: "long-" and 36 x's.
    name.replace(0, 5, "long-");
    load("halt_keeper", {"names=" + name});
    EXPECT_EQ(host.list(Kind::Pin), latch_pins(name));
    EXPECT_EQ(host.list(Kind::Funct), Names{name.substr(0, 41)});
}

TEST_F(FrameTest, HostFailuresFailTheLoadWithTheHostsCode)
{
    // The nth call of op is made to fail with code, and want is the code the load must then
    // report. The two differ for hal_malloc, which is given 0 and must lead to -12.
    struct Case {
        const char *what;
        Op op;
        long nth;
        int code;
        int want;
    };
    // Pin calls are counted over all instances, eight for each. Instances one and two use calls 1
    // to 16, so the third one's first pin is call 2 * 8 + 1 = 17 and its last is 3 * 8 = 24.
    // Failing this late shows that the instances already made are undone too.
    const Case cases[] = {
        {"hal_init", Op::hal_init, 1, -5, -5},
        {"no memory for the first record", Op::hal_malloc, 1, 0, -12},
        {"no memory for the third record", Op::hal_malloc, 3, 0, -12},
        {"third instance's first pin", Op::hal_pin_new, 2 * 8 + 1, -12, -12},
        {"third instance's last pin", Op::hal_pin_new, 3 * 8, -16, -16},
        {"second instance's function", Op::hal_export_funct, 2, -22, -22},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        host.inject(c.op, c.nth, c.code);
        expect_load_fails({"count=3"}, c.want);
        // Clears the injection so that it cannot reach the next row or the good load after the
        // loop.
        host.inject_clear();
    }
    EXPECT_TRUE(messages.empty());
    // The very load that failed in each row now succeeds, so no failure left a name or a record in
    // its way.
    load("halt_keeper", {"count=3"});
    EXPECT_EQ(host.list(Kind::Funct).size(), 3u);
}

TEST_F(FrameTest, RefusedParametersLoadNothing)
{
    // In turn: a misspelt parameter, a word for a number, a value too large for a 32-bit int, a
    // missing value, and a trailing space.
    for (Names params : {Names{"cuont=1"}, Names{"count=two"}, Names{"count=99999999999"}, Names{"count"},
                         Names{"count=3 "}}) {
        SCOPED_TRACE(params[0]);
        EXPECT_THROW(load("halt_keeper", params), halhost::Error);
        expect_nothing_left();
    }
    // The kernel's forms of an int.
    load("halt_keeper", {"count=0x2"});
    // Two instances show that 0x2 was read as hexadecimal.
    EXPECT_EQ(host.list(Kind::Funct).size(), 2u);
}

TEST_F(FrameTest, LoadingTwiceIsRefusedWithoutTouchingTheLoadedOne)
{
    load("halt_keeper", {"count=2"});
    try {
        load("halt_keeper");
        FAIL();
    } catch (const LoadError &e) {
        EXPECT_EQ(e.code(), -17);
    }
    // The refused load asked for the default single instance; two functions show that the first
    // load still stands.
    EXPECT_EQ(host.list(Kind::Funct).size(), 2u);
}

TEST_F(FrameTest, ReloadStartsFromTheLoadState)
{
    // Taken before the first load, as the size that unloading must return to.
    std::size_t empty = host.arena_used();
    load("halt_keeper", {"count=3"});
    thread({"halt-keeper.0"});
    set("halt-keeper.0.ok-in", true);
    set("halt-keeper.0.reset", true);
    step();
    // The output must be TRUE before the unload, or finding it FALSE after the reload would prove
    // nothing.
    ASSERT_TRUE(bit("halt-keeper.0.ok-out"));
    host.unload("halt_keeper");
    EXPECT_EQ(host.arena_used(), empty);
    EXPECT_TRUE(host.list(Kind::Pin).empty());

    // A module reused from memory would still hold count=3.
    load("halt_keeper");
    EXPECT_EQ(host.list(Kind::Funct), Names{"halt-keeper.0"});
    EXPECT_FALSE(bit("halt-keeper.0.ok-out"));
    EXPECT_FALSE(bit("halt-keeper.0.reset"));
}

TEST_F(FrameTest, MetadataRecordsComeFromThePinTable)
{
    // The records are compared in order and character by character, so a change to a description
    // in the module must be made here too.
    Names want = {
        "parm=count:number of faultpopup",
        "parmtype=count:int",
        "parm=names:names of faultpopup",
        "parmtype=names:array of charp",
        "license=GPL",
        "orvane=license:GPL",
        "orvane=funct:_:0:",
        "orvane=pin:in:bit:0:in:Generate error message on rising edge of pin:None:None",
        "orvane=component:faultpopup:Pop up an operator dialog when an error condition is encountered",
        "depends=hal_lib,rtapi",
    };
    EXPECT_EQ(host.modinfo("faultpopup"), want);

    // Declared names, in the order of the pin table; the HAL names have dashes.
    Names pins;
    for (const auto &p : halhost::parse_modinfo(host.modinfo("halt_keeper")).pins)
        pins.push_back(p.name + ":" + halhost::type_name(p.type) + ":" + (p.dir == HAL_IN ? "in" : "out") + ":" +
                       p.description);
    EXPECT_EQ(pins, (Names{"ok_in:bit:in:", "fault_in0:bit:in:", "fault_in1:bit:in:", "fault_in2:bit:in:",
                           "reset:bit:in:", "ok_out:bit:out:", "fault_out:bit:out:", "watchdog:bit:out:"}));
    EXPECT_TRUE(host.modules().empty()); // read from the file, not loaded
}
