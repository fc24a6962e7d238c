// Properties that hold in every period, whatever the inputs do: each
// component runs for a long stretch of random inputs (switches that stick
// and flip like real ones, commands across and beyond the speed bands) and
// is checked after every call. Runs are reproducible: the seed is printed,
// and HARDENING_SEED and HARDENING_PERIODS override it and the length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "instances.h"
#include "kinematics.h"

using hardening::Instance;
using hardening::PinRef;

namespace {

// An unset or empty variable gives the fallback. Base 0 lets strtoull read hexadecimal and octal
// as well as decimal, so HARDENING_SEED=0x10 means 16; text that starts with no number reads as 0.
std::uint64_t env_or(const char *name, std::uint64_t fallback)
{
    const char *v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

// All draws of a run come from the one generator, so the seed reproduces a run only while the
// draws keep their number and order. A draw added or moved in a loop changes every input after it,
// and a seed noted earlier then leads to another run.
class InvariantTest : public HostTest {
protected:
    std::mt19937_64 random;
    // Read when the fixture is constructed, which googletest does anew for each test, so the
    // length is fixed before SetUp prints it.
    std::uint64_t periods = env_or("HARDENING_PERIODS", 1000000);

    void SetUp() override
    {
        HostTest::SetUp();
        // By default each test gets its own stream: the hash of its name picks one of 10000 seeds
        // from 0x5eed0000 up. The value of std::hash depends on the standard library, so the
        // printed seed, not the test's name, is what carries over to another build. A seed from
        // the environment applies to all tests of the run alike.
        const std::uint64_t seed = env_or("HARDENING_SEED", 0x5eed0000u + std::hash<std::string>{}(test_name()) % 10000);
        random.seed(seed);
        std::printf("%s: seed %llu (HARDENING_SEED=%llu reproduces it), %llu periods\n", test_name().c_str(),
                    static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed),
                    static_cast<unsigned long long>(periods));
    }

    // current_test_info() is null outside a running test, so this may be called from SetUp or
    // later, but not while fixtures are being registered. For a parameterized test the name ends
    // in the parameter's name, which gives each module a default seed of its own.
    static std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

    // The draw lies in [0, 1) and must be strictly below p, so a probability of 0 never comes
    // true.
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; }
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); }
    // Unlike uniform, both ends can be drawn: pick(0, 9) has ten outcomes.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); }

    // A switch that holds its state and now and then changes to a new one,
    // true with probability p_true.
    void flicker(const PinRef &pin, double p_change, double p_true = 0.5)
    {
        // The new state is drawn without regard to the old one, so it is often the same: with
        // p_change 0.05 and p_true 0.5 the pin really flips in about one period in 40. The second
        // draw is made only when the first one hits.
        if (chance(p_change))
            pin.bit() = chance(p_true);
    }

    // Every bit input of the instance flickers alike.
    void flicker_all_bits(const Instance &inst, double p_change)
    {
        // Outputs are left out because a value written there would pass for the component's own
        // result in the checks after the call.
        for (const auto &p : inst.pins)
            if (p.input && p.type == halhost::Type::Bit)
                flicker(p, p_change);
    }

    // A speed command: mostly within or near the bands, sometimes far
    // outside them or not a number at all.
    double speed_command()
    {
        // Six of the ten outcomes fall to the default, so about 60 % of the commands are ordinary
        // speeds from 0 to 4000, and zero, a negative speed, NaN and a huge value of either sign
        // get about a tenth each.
        switch (pick(0, 9)) {
        case 0: return 0;
        case 1: return -uniform(0, 4000);
        case 2: return std::nan("");
        case 3: return uniform(-1e12, 1e12);
        default: return uniform(0, 4000);
        }
    }
    double override_factor()
    {
        // Six of eight draws give exactly 1, so that most of the time the speed command alone
        // decides; the other two stop the spindle or scale the command by 0.1 to 3.
        switch (pick(0, 7)) {
        case 0: return 0;
        case 1: return uniform(0.1, 3);
        default: return 1;
        }
    }

    Instance only_instance(const std::string &module)
    {
        // Loaded without parameters, which must give exactly one instance. The pins returned point
        // into that instance's record, so the module has to stay loaded for as long as the result
        // is used.
        load(module);
        auto insts = hardening::instances(host, module);
        EXPECT_EQ(insts.size(), 1u);
        // EXPECT_EQ does not leave the function, and ASSERT_EQ cannot be used where a value is
        // returned; with no instance at all, at() throws and ends the test here.
        return insts.at(0);
    }

    // Stops the run at the first period that breaks a property.
    template <class Fn> bool holds(std::uint64_t period, bool ok, Fn &&why)
    {
        // ADD_FAILURE only records the failure, so the caller must return when this gives false.
        // The reason comes as a callable, so its text is built only for a period that fails, not a
        // million times over.
        if (!ok)
            ADD_FAILURE() << "period " << period << ": " << why();
        return ok;
    }
};

TEST_F(InvariantTest, EmergencyStopLatchNeverReportsOkAndFaultTogether)
{
    const Instance latch = only_instance("halt_keeper");
    std::uint64_t running = 0, trips = 0;
    for (std::uint64_t n = 0; n < periods; ++n) {
        // The inputs lean towards health: ok_in settles at true in 90 % of the draws and each
        // fault at false in 90 %, so all four are good about 0.9^4 = 66 % of the time. That leaves
        // room for long runs as well as for trips.
        flicker(latch.pin("ok_in"), 0.02, 0.9);
        for (const char *f : {"fault_in0", "fault_in1", "fault_in2"})
            flicker(latch.pin(f), 0.01, 0.1);
        flicker(latch.pin("reset"), 0.1);
        // The inputs are combined before the call, and the two outputs are saved because the call
        // overwrites them; the checks compare the state before with the state after.
        const bool healthy =
            latch.bit("ok_in") && !latch.bit("fault_in0") && !latch.bit("fault_in1") && !latch.bit("fault_in2");
        const bool was_ok = latch.bit("ok_out"), watchdog = latch.bit("watchdog");

        latch.call();

        const bool ok = latch.bit("ok_out"), fault = latch.bit("fault_out");
        // The second check is one-sided: ok-out requires healthy inputs, but healthy inputs do not
        // require ok-out, since the latch may still be waiting to be reset. The third works both
        // ways: the watchdog must change in a period that ends with ok-out true and must stand
        // still in any other.
        if (!holds(n, !(ok && fault), [] { return "ok-out and fault-out both true"; }) ||
            !holds(n, !ok || healthy, [] { return "ok-out true with a fault present"; }) ||
            !holds(n, (latch.bit("watchdog") != watchdog) == ok,
                   [] { return "watchdog does not toggle exactly while ok-out is true"; }))
            return;
        running += ok;
        // Counts falling edges of ok-out, so a latch that stays tripped for many periods counts
        // once.
        trips += was_ok && !ok;
    }
    std::printf("%llu periods checked: %llu running, %llu trips\n", static_cast<unsigned long long>(periods),
                static_cast<unsigned long long>(running), static_cast<unsigned long long>(trips));
    // A latch that never came on would satisfy all three properties without showing anything:
    // ok-out stays false and the watchdog stands still. These counts make sure that both states
    // were reached.
    EXPECT_GT(running, 0u);
    EXPECT_GT(trips, 0u);
}

// swingatc's per-instance state block, as the component lays it out behind
// its record. Each period checks dbOUTPUT against the count, which keeps
// this reading honest.
struct AtcState {
    // Order and width of these members must match the component's block exactly, since the test
    // reads the block in place through a cast.
    int toolpotcount, currentpotcount, oldPotCount, oldPotZero, toolchangehomed, initialstate;
    // A zero marks an armed step. mask[i] belongs to the pin dbmask<i+1>, so mask[0] is mask1.
    int mask[10];
};

TEST_F(InvariantTest, ToolChangerArmsOneStepAndNeverDrivesTheChainBothWays)
{
    const Instance atc = only_instance("swingatc");
    // The record is one leading pointer, one reference per pin and the reference to the block.
    // With 30 pins that makes 32 pointers, so the block would have to start 256 bytes in where
    // pointers take 8 bytes. If this fails, the cast below would read something else, so the test
    // stops here.
    ASSERT_EQ(atc.data(), static_cast<char *>(atc.arg) + (atc.pins.size() + 2) * sizeof(void *))
        << "the state block lies directly behind the record";
    // A live view of the component's memory, not a copy: its values change with each call.
    const auto *state = static_cast<const AtcState *>(atc.data());

    // Looked up once, because pin() compares strings through the whole table. The pointers lead
    // into atc.pins, which is const and outlives the loop.
    std::vector<const PinRef *> dbmask;
    for (int i = 1; i <= 10; ++i)
        dbmask.push_back(&atc.pin("dbmask" + std::to_string(i)));

    std::uint64_t steps = 0, exchanges = 0, arrivals = 0;
    for (std::uint64_t n = 0; n < periods; ++n) {
        // The switches flicker; the requests stand longer, and a preparation
        // asks for one of a few pots (the current one among them).
        flicker_all_bits(atc, 0.05);
        flicker(atc.pin("reqToolChange"), 0.002, 0.7);
        flicker(atc.pin("reqPocketPrepare"), 0.002, 0.3);
        flicker(atc.pin("ToolChangePosition"), 0.002, 0.8);
        if (chance(0.001))
            atc.s32("NextPocketNumber") = pick(0, 6);

        // Copied by value, since the state pointer will show the new values after the call.
        AtcState before = *state;
        bool db_before[10];
        for (int i = 0; i < 10; ++i)
            db_before[i] = dbmask[i]->bit();
        // Saved ahead of the call, because the mirror check further down depends on the request
        // the call itself saw.
        const bool change_requested = atc.bit("reqToolChange");
        const bool was_changed = atc.bit("ToolChanged"), was_prepared = atc.bit("ToolPrepared");

        atc.call();

        const AtcState &after = *state;
        // The count is an int, which a double holds exactly, so the comparison needs no tolerance.
        if (!holds(n, atc.real("dbOUTPUT") == after.toolpotcount, [] { return "dbOUTPUT is not the pot count"; }) ||
            !holds(n, !(atc.bit("TLCChainForward") && atc.bit("TLCChainReverse")),
                   [] { return "chain commanded forward and reverse at once"; }))
            return;

        // A step ran unless the masks stand as before, or with only mask1
        // cleared by the preparation.
        AtcState cleared = before;
        // A preparation may arm step 1 while another step is armed. From masks 1,1,0,1,... it
        // leaves 0,1,0,1,..., which is two zeros, and counting the armed steps then would report a
        // fault where there is none. Such a period is therefore recognized by comparing with this
        // copy.
        cleared.mask[0] = 0;
        const auto same_masks = [&](const AtcState &a) {
            return std::equal(std::begin(a.mask), std::end(a.mask), std::begin(after.mask));
        };
        if (!same_masks(before) && !same_masks(cleared)) {
            int armed = 0;
            for (int m : after.mask)
                armed += m == 0;
            // None armed passes too; the rule only forbids two steps that could both run in a
            // later period.
            if (!holds(n, armed <= 1, [&] { return std::to_string(armed) + " steps armed after a step"; }))
                return;
            ++steps;
        }
        for (int i = 0; i < 10; ++i) {
            // With a request, each dbmask pin must show whether its mask is non-zero: mask[2] == 0
            // demands dbmask3 false. Without a request the pin must keep the value it had before
            // the call, whatever the masks do.
            const bool want = change_requested ? after.mask[i] != 0 : db_before[i];
            if (!holds(n, dbmask[i]->bit() == want, [&] {
                    return "dbmask" + std::to_string(i + 1) +
                           (change_requested ? " does not mirror its mask" : " written without a request");
                }))
                return;
        }
        exchanges += !was_changed && atc.bit("ToolChanged");
        // Counts only preparations that finish in the same period in which the pot count moves. A
        // request for the pot that is already in place sets ToolPrepared without moving the chain
        // and is not an arrival.
        arrivals += !was_prepared && atc.bit("ToolPrepared") && after.currentpotcount != before.currentpotcount;
    }
    std::printf("%llu periods checked: %llu step runs, %llu exchanges completed, %llu pots brought up\n",
                static_cast<unsigned long long>(periods), static_cast<unsigned long long>(steps),
                static_cast<unsigned long long>(exchanges), static_cast<unsigned long long>(arrivals));
    // If the random inputs never took the changer through a whole exchange, the checks above would
    // have covered little more than an idle machine.
    EXPECT_GT(exchanges, 0u);
    EXPECT_GT(arrivals, 0u);
}

// The four-range gearboxes: once a range is engaged, one solenoid of each
// pair is on; and the solenoids move only while the spindle stands still.
struct QuadCase {
    const char *module;
    // Solenoid pin names, two pairs of two; exactly one of each pair must be on once a range is
    // engaged.
    const char *pairs[2][2];
    const char *standstill;
    // Outputs that must stay off in every period; empty where the module has none to watch.
    std::vector<const char *> never_on;
};

// googletest finds this through the namespace of QuadCase, so it must stay beside the type.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const QuadCase &c, std::ostream *os) { *os << c.module; }

class FourRangeTest : public InvariantTest, public ::testing::WithParamInterface<QuadCase> {};

TEST_P(FourRangeTest, OneSolenoidOfEachPairOnceEngagedAndShiftsOnlyAtStandstill)
{
    const QuadCase &c = GetParam();
    const Instance box = only_instance(c.module);
    // The pairs lie next to each other, 0 with 1 and 2 with 3, and the pair check in the loop
    // relies on that order.
    const PinRef *sol[4] = {&box.pin(c.pairs[0][0]), &box.pin(c.pairs[0][1]), &box.pin(c.pairs[1][0]),
                            &box.pin(c.pairs[1][1])};
    // The bands start in rising order, with the top at 3000. Commands of up to 4000 therefore also
    // ask for more than the highest range gives.
    box.real("minspeed") = 10;
    box.real("range1max") = 400;
    box.real("range2max") = 800;
    box.real("range3max") = 1600;
    box.real("range4max") = 3000;
    box.real("gain") = 0.01;
    box.real("spndlinching") = 30;

    // Set by the first solenoid that comes on and never cleared. Before that, all four may be off;
    // afterwards, all off is a failure like any other incomplete pair.
    bool engaged = false;
    std::uint64_t shifts = 0;
    for (std::uint64_t n = 0; n < periods; ++n) {
        flicker_all_bits(box, 0.05);
        // A command stands for about 100 periods on average, while each switch is redrawn about
        // every 20, so one command meets many combinations of switches.
        if (chance(0.01))
            box.real("spincmd") = speed_command();
        if (chance(0.002))
            box.real("spinovride") = override_factor();
        // About once in 2000 periods, which makes some 500 changes in a run of a million.
        if (chance(0.0005)) // the configuration changes too, bands out of order included
            box.real(std::string("range") + std::to_string(pick(1, 4)) + "max") = uniform(0, 4000);

        bool was[4];
        for (int i = 0; i < 4; ++i)
            was[i] = sol[i]->bit();
        // The component decides on the standstill input as it is at the call, so a solenoid that
        // moves is judged by the same value.
        const bool standstill = box.bit(c.standstill);

        box.call();

        bool moved = false;
        for (int i = 0; i < 4; ++i)
            moved |= sol[i]->bit() != was[i];
        const bool any_on = sol[0]->bit() || sol[1]->bit() || sol[2]->bit() || sol[3]->bit();
        // Updated before the check, so the very period that engages the first range must already
        // end with both pairs complete.
        engaged |= any_on;
        // First sol31 on with sol32 off, and sol34 off with sol35 on, passes. Turning sol35 off as
        // well then breaks the pair rule, and doing either while the standstill input is false
        // breaks the first rule.
        if (!holds(n, !moved || standstill, [] { return "solenoids switched while the spindle turns"; }) ||
            !holds(n, !engaged || (sol[0]->bit() != sol[1]->bit() && sol[2]->bit() != sol[3]->bit()),
                   [&] { return std::string("a solenoid pair has not exactly one solenoid on"); }))
            return;
        for (const char *off : c.never_on)
            if (!holds(n, !box.bit(off), [&] { return std::string(off) + " switched on"; }))
                return;
        // Counts periods in which something moved, not solenoids: a shift that swaps both pairs in
        // one call is one.
        shifts += moved;
    }
    std::printf("%llu periods checked: %llu shifts\n", static_cast<unsigned long long>(periods),
                static_cast<unsigned long long>(shifts));
    EXPECT_TRUE(engaged);
    // The first engagement can already count as one, so more than one is needed to show a change
    // from one range to another.
    EXPECT_GT(shifts, 1u);
}

// The generator's names become part of the test names, where googletest allows only letters,
// digits and underscores; the module names keep to that.
INSTANTIATE_TEST_SUITE_P(Gearboxes, FourRangeTest,
                         ::testing::Values(QuadCase{"quadrange", {{"sol31", "sol32"}, {"sol34", "sol35"}}, "spinatzero", {}},
                                           QuadCase{"quadneutral", {{"sol1", "sol2"}, {"sol3", "sol4"}}, "spinatzero",
                                                    {"sol5", "sol6"}}),
                         [](const auto &info) { return std::string(info.param.module); });

// The two-range gearboxes: the drive is disabled whenever orientation is
// commanded, a disabled drive gets no speed, and the range changes only at
// standstill.
class TwoRangeTest : public InvariantTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(TwoRangeTest, OrientationStopsTheDriveAndShiftsOnlyAtStandstill)
{
    const std::string module = GetParam();
    // duorient orients only from low range, while duorange does so in whatever range it finds. The
    // two share the test and differ in orient_branch and in the last check of the loop.
    const bool orients_in_low = module == "duorient";
    const Instance box = only_instance(module);
    box.real("minspeed") = 10;
    box.real("gear1max") = 500;
    box.real("gear2max") = 3000;
    box.real("gain1") = 0.1;
    box.real("gain2") = 0.2;

    std::uint64_t orientations = 0, runs = 0, shifts = 0;
    for (std::uint64_t n = 0; n < periods; ++n) {
        flicker_all_bits(box, 0.05);
        flicker(box.pin("reqSpindleOrient"), 0.01, 0.3);
        if (chance(0.01))
            box.real("SpindleCommand") = speed_command();
        if (chance(0.002))
            box.real("spinovride") = override_factor();

        // The values the call decides on. The gear belongs to them, because the call may change
        // it, and which branch runs depends on the gear at its start.
        const bool request = box.bit("reqSpindleOrient"), standstill = box.bit("SpindleAtZero");
        const bool was_orient = box.bit("SpindleOrient"), was_low = box.bit("LowGear"), was_high = box.bit("HighGear");
        const double was_gear = box.real("SpindleGear");

        box.call();

        const bool on = box.bit("SpindleOn"), orient = box.bit("SpindleOrient");
        const bool low = box.bit("LowGear"), high = box.bit("HighGear");
        // The stop branch (duorange) and the orient branch in low range
        // (duorient) are the ones that command orientation.
        const bool orient_branch = request && (!orients_in_low || was_gear == 1);
        // For duorient a request counts only if the gear was already 1: with SpindleGear at 2 this
        // call need not orient yet. The second rule looks only at the period in which
        // SpindleOrient comes on. In the third, a NaN speed fails as well, since NaN == 0 is
        // false. The fourth takes LowGear, HighGear and SpindleGear together, so none of them may
        // change alone while the spindle turns.
        if (!holds(n, !orient_branch || (orient && !on && box.real("SpindleSpeed") == 0),
                   [] { return "orientation commanded with the drive enabled or turning"; }) ||
            !holds(n, was_orient || !orient || !on, [] { return "SpindleOrient set with SpindleOn true"; }) ||
            !holds(n, on || box.real("SpindleSpeed") == 0, [] { return "a disabled drive is given a speed"; }) ||
            !holds(n, (low == was_low && high == was_high && box.real("SpindleGear") == was_gear) || standstill,
                   [] { return "range changed while the spindle turns"; }) ||
            !holds(n, !(low && high), [] { return "both ranges engaged"; }))
            return;
        // Here the gear is read after the call: a call that newly sets SpindleOrient must end in
        // low range.
        if (orients_in_low && !holds(n, was_orient || !orient || box.real("SpindleGear") == 1,
                                     [] { return "oriented outside low range"; }))
            return;
        orientations += !was_orient && orient;
        runs += on && box.real("SpindleSpeed") != 0;
        // Follows LowGear alone, so engaging low and leaving it each count as one.
        shifts += low != was_low;
    }
    std::printf("%llu periods checked: %llu orientations, %llu periods driven, %llu shifts\n",
                static_cast<unsigned long long>(periods), static_cast<unsigned long long>(orientations),
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(shifts));
    // Each count stands for a branch that the rules above are about; at zero, its rule would have
    // held without being tried.
    EXPECT_GT(orientations, 0u);
    EXPECT_GT(runs, 0u);
    EXPECT_GT(shifts, 0u);
}

INSTANTIATE_TEST_SUITE_P(Gearboxes, TwoRangeTest, ::testing::Values("duorange", "duorient"),
                         [](const auto &info) { return std::string(info.param); });

// The transforms undo each other wherever the pose's angles lie in the
// domain the head can reach: |a| < 90°, |b| <= 90° and |b + φ| <= 90°,
// with φ the turn about Y that the A-axis skew gives the tool.
TEST_F(InvariantTest, KinematicsRoundTripWithinTheDomain)
{
    load("headxform");
    // module_symbol gives an untyped address, so the function types must agree with what the
    // module exports; the compiler cannot check it. The pointers are good only while headxform is
    // loaded.
    auto forward = reinterpret_cast<kinematics_forward_fn>(host.module_symbol("headxform", "kinematicsForward"));
    auto inverse = reinterpret_cast<kinematics_inverse_fn>(host.module_symbol("headxform", "kinematicsInverse"));
    ASSERT_TRUE(forward && inverse);
    constexpr double pi = 3.141592653589793;
    const char *lengths[] = {"aerry", "berrx", "berrz"};
    const char *slopes[] = {"yskewx", "yskewz", "zskewx", "zskewy", "askew", "bskew"};

    // With the default of 1000000 periods this makes 250000 poses.
    const std::uint64_t trials = periods / 4;
    std::uint64_t checked = 0;
    double worst_linear = 0, worst_angle = 0;
    for (std::uint64_t n = 0; n < trials; ++n) {
        // True at n = 0 too, so the errors are set before the first pose. Each machine then serves
        // 16 poses.
        if (n % 16 == 0) { // a machine with other errors
            host.setp("headxform.pivot-length", halhost::Value::real(uniform(0, 500)));
            for (const char *p : lengths)
                host.setp(std::string("headxform.") + p, halhost::Value::real(uniform(-1, 1)));
            for (const char *p : slopes)
                host.setp(std::string("headxform.") + p, halhost::Value::real(uniform(-0.01, 0.01)));
        }
        // Near ±90° of a the skews leave directions that no A angle reaches.
        const double skews = std::atan(std::fabs(host.getp("headxform.askew").f)) +
                             std::atan(std::fabs(host.getp("headxform.bskew").f));
        // With both skews at 0.01, each arctangent is about 0.573°, so reach is 90 - 1.146 - 0.01,
        // about 88.84°. The last 0.01° keeps a off the edge itself.
        const double reach = 90 - skews * 180 / pi - 0.01;
        const OrvPose pose{{uniform(-1000, 1000), uniform(-1000, 1000), uniform(-1000, 1000)},
                           uniform(-reach, reach), uniform(-90, 90), uniform(-360, 360), uniform(-100, 100),
                           uniform(-100, 100), uniform(-50, 50)};
        double joints[KINEMATICS_JOINTS];
        inverse(&pose, joints, nullptr, nullptr);

        // joints[3] is in degrees, the library functions take radians.
        const double j3 = joints[3] * pi / 180;
        const double alpha = std::atan(host.getp("headxform.askew").f);
        const double phi = std::atan2(std::sin(j3) * std::sin(alpha), std::cos(j3)) * 180 / pi;
        // φ depends on the A joint, which only the inverse gives, so a pose can be rejected only
        // after that call. With the joint at 60° and askew 0.01, φ is about 0.99°, and a pose with
        // b = 89.5° falls outside the domain.
        if (std::fabs(pose.b + phi) > 90)
            continue;

        OrvPose back = pose; // the motion controller's pose from the previous call
        forward(joints, &back, nullptr, nullptr);
        double again[KINEMATICS_JOINTS];
        // The second inverse checks the trip from the other side: the joints found for the
        // returned pose must be those it was made from.
        inverse(&back, again, nullptr, nullptr);

        // NaN counts as the worst error of all.
        const auto error = [](double got, double want) {
            // std::max can drop a NaN, because every comparison with it is false. Turned into
            // HUGE_VAL, it wins and fails the limit.
            const double e = std::fabs(got - want);
            return std::isnan(e) ? HUGE_VAL : e;
        };
        // The rounding error grows with the lengths that enter the sums, so the limit does too;
        // the leading 1 keeps the divisor above zero. With x 1000, y and z 500, pivot length 250
        // and w 50 the scale is 2301, and 1e-12 of it allows about 2.3e-9.
        const double scale = 1 + std::fabs(pose.tran.x) + std::fabs(pose.tran.y) + std::fabs(pose.tran.z) +
                             host.getp("headxform.pivot-length").f + std::fabs(pose.w);
        const double linear =
            std::max({error(back.tran.x, pose.tran.x), error(back.tran.y, pose.tran.y), error(back.tran.z, pose.tran.z)}) /
            scale;
        // Angles near ±90° are ill-conditioned (the arcsines of a, of b and
        // of the A joint): their errors are weighed by those cosines.
        const double weight =
            std::cos(pose.a * pi / 180) * std::fabs(std::cos(pose.b * pi / 180)) * std::cos(j3);
        // With a and the A joint at 60° and b at 0 the weight is 0.5 * 1 * 0.5 = 0.25, so an error
        // of up to 4e-8 degrees passes the limit of 1e-8.
        const double angle = std::max(error(back.a, pose.a), error(back.b, pose.b)) * weight;
        double joint_error = 0;
        // The first three joints are lengths and are taken relative to the scale; those from index
        // 3 on get the weight of the angles. The largest of all is held to one limit.
        for (int j = 0; j < KINEMATICS_JOINTS; ++j)
            joint_error = std::max(joint_error, error(again[j], joints[j]) * (j < 3 ? 1 / scale : weight));
        worst_linear = std::max(worst_linear, linear);
        worst_angle = std::max({worst_angle, angle, joint_error});
        const bool copied = back.c == pose.c && back.u == pose.u && back.v == pose.v && back.w == pose.w;
        if (!holds(n, linear < 1e-12 && angle < 1e-8 && joint_error < 1e-8 && copied, [&] {
                char text[512];
                // 17 significant digits identify a double exactly, so the printed pose can be put
                // back in to repeat the failure.
                std::snprintf(text, sizeof text,
                              "pose x %.17g y %.17g z %.17g a %.17g b %.17g w %.17g comes back with relative "
                              "linear error %g, weighed angle error %g, joint error %g",
                              pose.tran.x, pose.tran.y, pose.tran.z, pose.a, pose.b, pose.w, linear, angle,
                              joint_error);
                return std::string(text);
            }))
            return;
        ++checked;
    }
    std::printf("%llu round trips checked in the domain (of %llu drawn); worst relative linear error %g, worst "
                "weighed angle error %g degrees\n",
                static_cast<unsigned long long>(checked), static_cast<unsigned long long>(trials), worst_linear,
                worst_angle);
    // Poses outside the domain are skipped without a failure; this keeps the skipping from
    // emptying the test.
    EXPECT_GT(checked, trials / 2);
}

} // namespace
