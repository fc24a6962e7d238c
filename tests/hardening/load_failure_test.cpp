// Every host operation a load makes can fail: for each module and each way of
// loading it, the load is repeated with a failure injected at every call in
// turn. Each must fail with the host's code and leave the host exactly as it
// was, beside a module that was loaded and wired before; then the same load
// must succeed.
#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host_fixture.h"

using halhost::Kind;
using halhost::LoadError;
using halhost::Op;
using Names = std::vector<std::string>;

namespace {

struct ModuleCase {
    const char *module;
    std::vector<Names> loads; // parameter lists, each swept on its own
};

const Names plain{};
const Names three_by_count{"count=3"};
const Names three_by_name{"names=first,second,third"};

// headxform takes no module parameters.
const ModuleCase modules[] = {
    {"swingatc", {plain, three_by_count, three_by_name}},
    {"quadrange", {plain, three_by_count, three_by_name}},
    {"quadneutral", {plain, three_by_count, three_by_name}},
    {"duorange", {plain, three_by_count, three_by_name}},
    {"duorient", {plain, three_by_count, three_by_name}},
    {"halt_keeper", {plain, three_by_count, three_by_name}},
    {"faultpopup", {plain, three_by_count, three_by_name}},
    {"headxform", {plain}},
};

void PrintTo(const ModuleCase &c, std::ostream *os) { *os << c.module; }

// A distinct code per operation, so that a code passed on from the wrong
// call shows. hal_malloc fails by returning no memory: the module's -12.
int code_for(Op op)
{
    switch (op) {
    case Op::hal_init: return -5;
    case Op::hal_malloc: return -12;
    case Op::hal_pin_new: return -16;
    case Op::hal_param_new: return -19;
    case Op::hal_export_funct: return -28;
    }
    return -1;
}

constexpr Kind kinds[] = {Kind::Comp, Kind::Pin, Kind::Param, Kind::Funct, Kind::Signal, Kind::Thread};

// Everything a person could find in the host.
struct Snapshot {
    std::array<Names, std::size(kinds)> names;
    Names modules;
    std::size_t arena_used;

    static Snapshot of(const halhost::Host &host)
    {
        Snapshot s;
        for (std::size_t i = 0; i < std::size(kinds); ++i)
            s.names[i] = host.list(kinds[i]);
        s.modules = host.modules();
        s.arena_used = host.arena_used();
        return s;
    }
    bool operator==(const Snapshot &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Snapshot &s)
{
    const char *labels[] = {"comp", "pin", "param", "funct", "sig", "thread"};
    for (std::size_t i = 0; i < std::size(kinds); ++i)
        os << labels[i] << ": " << s.names[i].size() << " ";
    os << "modules: " << s.modules.size() << " arena: " << s.arena_used;
    return os;
}

std::string describe(const Names &params)
{
    if (params.empty())
        return "no parameter";
    std::string out;
    for (const auto &p : params)
        out += (out.empty() ? "" : " ") + p;
    return out;
}

} // namespace

class LoadFailureTest : public HostTest, public ::testing::WithParamInterface<ModuleCase> {
protected:
    // Another module, loaded and wired before, that a failed load must not touch.
    void load_bystander(const std::string &module)
    {
        const bool latch = module != "halt_keeper";
        load(latch ? "halt_keeper" : "faultpopup");
        host.newthread("bystander", 1000000, true);
        if (latch) {
            host.net("estop-ok", {"halt-keeper.0.ok-in"});
            host.addf("halt-keeper.0", "bystander");
        } else {
            host.net("drive-fault", {"faultpopup.0.in"});
            host.addf("faultpopup.0", "bystander");
        }
    }

    // The operations a successful load calls, in order.
    std::vector<Op> operations_of(const std::string &module, const Names &params)
    {
        host.trace(true);
        load(module, params);
        std::vector<Op> ops = host.traced();
        host.trace(false);
        host.unload(module);
        return ops;
    }

    // Fails call n (1-based) of the load's operations and checks what is left.
    void fail_at(const std::string &module, const Names &params, const std::vector<Op> &ops, std::size_t n,
                 const Snapshot &before)
    {
        const Op op = ops[n - 1];
        long nth = 0;
        for (std::size_t i = 0; i < n; ++i)
            nth += ops[i] == op;
        SCOPED_TRACE("call " + std::to_string(n) + ": " + halhost::op_name(op) + " #" + std::to_string(nth));

        host.inject(op, nth, code_for(op));
        try {
            load(module, params);
            ADD_FAILURE() << "the load succeeded";
            host.unload(module);
        } catch (const LoadError &e) {
            EXPECT_EQ(e.code(), code_for(op));
        }
        host.inject_clear();
        EXPECT_EQ(Snapshot::of(host), before);
    }
};

TEST_P(LoadFailureTest, EveryHostCallFailsCleanly)
{
    const ModuleCase &c = GetParam();
    load_bystander(c.module);
    const Snapshot before = Snapshot::of(host);

    std::ostringstream line;
    line << c.module << ":";
    std::size_t swept = 0;
    for (const Names &params : c.loads) {
        SCOPED_TRACE(describe(params));
        const std::vector<Op> ops = operations_of(c.module, params);
        ASSERT_FALSE(ops.empty());
        ASSERT_EQ(ops.front(), Op::hal_init);

        // The objects a good load makes, to compare the load after each failure with.
        load(c.module, params);
        const Snapshot loaded = Snapshot::of(host);
        host.unload(c.module);
        ASSERT_EQ(Snapshot::of(host), before);

        for (std::size_t n = 1; n <= ops.size(); ++n) {
            fail_at(c.module, params, ops, n, before);
            load(c.module, params);
            EXPECT_EQ(Snapshot::of(host), loaded) << "load after a failure at call " << n;
            host.unload(c.module);
            if (HasFailure())
                return;
        }
        swept += ops.size();
        line << " " << ops.size() << " (" << describe(params) << ")";
    }
    EXPECT_EQ(messages, Names{}) << "a failed host call is reported by its code alone";
    if (!HasFailure())
        std::cout << line.str() << " = " << swept << " calls swept, all clean\n";
}

INSTANTIATE_TEST_SUITE_P(Modules, LoadFailureTest, ::testing::ValuesIn(modules),
                         [](const auto &info) { return std::string(info.param.module); });
