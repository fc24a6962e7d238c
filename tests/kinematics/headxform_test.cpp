// The head kinematics as the motion controller sees it: the module loaded
// into the host and its entry points called through the symbols it exports.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host_fixture.h"
#include "kinematics.h"

namespace {

using halhost::Op;
using Nine = std::array<double, KINEMATICS_JOINTS>;

// A pose with its fields in the order x y z a b c u v w.
Nine fields(const OrvPose &p) { return {p.tran.x, p.tran.y, p.tran.z, p.a, p.b, p.c, p.u, p.v, p.w}; }
// Undoes fields(). The braces follow the member order of OrvPose. The order also matches the joint
// numbers: joints 3 and 4 are the A and B axes, and 5 to 8 carry c, u, v and w.
OrvPose pose(const Nine &f) { return {{f[0], f[1], f[2]}, f[3], f[4], f[5], f[6], f[7], f[8]}; }

// Must name each parameter the module publishes: the defaults test compares against this list, and
// params() zeroes what it finds here.
const char *const param_names[] = {"pivot-length", "aerry", "berrx", "berrz", "yskewx",
                                   "yskewz", "zskewx", "zskewy", "askew", "bskew"};

// Does not load the module itself, so that tests can inject a failure or pass arguments first.
// HeadxformLoaded is the variant that loads in SetUp.
class Headxform : public HostTest {
protected:
    // Addresses inside the loaded module: null until load_kins() runs, and stale once the module
    // is unloaded.
    kinematics_forward_fn forward_fn = nullptr;
    kinematics_inverse_fn inverse_fn = nullptr;
    kinematics_type_fn type_fn = nullptr;

    // Loads the module and looks up its three entry points again. It must also be called after
    // each unload, before a transform is used.
    void load_kins()
    {
        load("headxform");
        forward_fn = reinterpret_cast<kinematics_forward_fn>(
            host.module_symbol("headxform", "kinematicsForward"));
        inverse_fn = reinterpret_cast<kinematics_inverse_fn>(
            host.module_symbol("headxform", "kinematicsInverse"));
        type_fn = reinterpret_cast<kinematics_type_fn>(
            host.module_symbol("headxform", "kinematicsType"));
        // A fatal failure here leaves only this helper. When it is called from SetUp, GoogleTest
        // then skips the test body, so no null pointer is called.
        ASSERT_TRUE(forward_fn && inverse_fn && type_fn);
    }

    // Every parameter 0 except those given.
    void params(const std::vector<std::pair<std::string, double>> &given)
    {
        // Zeroing first makes the result independent of earlier calls. It also clears
        // pivot-length, whose default is 1, so an example that does not list it runs with a pivot
        // of 0.
        for (const char *name : param_names)
            set(std::string("headxform.") + name, 0.0);
        for (const auto &[name, value] : given)
            set("headxform." + name, value);
    }

    // Pose to joints. The checks in here do not end the test, so the caller gets the joints even
    // when one fails.
    Nine inverse(const OrvPose &p)
    {
        Nine joints;
        joints.fill(-12345.0); // every joint must be written
        // Arbitrary patterns in both flag words: the transform must return them untouched.
        KINEMATICS_INVERSE_FLAGS iflags = 0xdeadbeef;
        KINEMATICS_FORWARD_FLAGS fflags = 0xfeedface;
        EXPECT_EQ(inverse_fn(&p, joints.data(), &iflags, &fflags), 0);
        EXPECT_EQ(iflags, 0xdeadbeefu);
        EXPECT_EQ(fflags, 0xfeedfaceu);
        return joints;
    }

    // The forward transform from the entry pose the caller keeps.
    OrvPose forward(const Nine &joints, OrvPose entry)
    {
        // The entry pose is input as well as output: the transform takes its tool direction from
        // the angles in it. It is passed by value, so the caller's own pose stays as it was.
        KINEMATICS_FORWARD_FLAGS fflags = 0xfeedface;
        KINEMATICS_INVERSE_FLAGS iflags = 0xdeadbeef;
        EXPECT_EQ(forward_fn(joints.data(), &entry, &fflags, &iflags), 0);
        EXPECT_EQ(fflags, 0xfeedfaceu);
        EXPECT_EQ(iflags, 0xdeadbeefu);
        return entry;
    }
};

class HeadxformLoaded : public Headxform {
protected:
    void SetUp() override
    {
        Headxform::SetUp();
        load_kins();
    }
};

// --- Load and unload ---

TEST_F(HeadxformLoaded, PublishesTenReadWriteParametersWithTheirDefaults)
{
    // Whole maps are compared below, so a missing parameter, an extra one and a wrong default all
    // show up.
    std::map<std::string, double> want;
    for (const char *name : param_names)
        want[std::string("headxform.") + name] = 0.0;
    // The one default that is not 0.
    want["headxform.pivot-length"] = 1.0;

    std::map<std::string, double> got;
    for (const auto &p : host.params()) {
        EXPECT_EQ(p.owner, "headxform") << p.name;
        EXPECT_EQ(p.type, halhost::Type::Float) << p.name;
        EXPECT_EQ(p.dir, HAL_RW) << p.name;
        got[p.name] = p.value.f;
    }
    EXPECT_EQ(got, want);

    // Fatal, because the next lines index the first component.
    ASSERT_EQ(host.comps().size(), 1u);
    EXPECT_EQ(host.comps()[0].name, "headxform");
    EXPECT_TRUE(host.comps()[0].ready);
    EXPECT_TRUE(host.pins().empty());
    EXPECT_TRUE(host.functs().empty());
    EXPECT_TRUE(messages.empty());

    // Asked twice: the answer must not change from one call to the next.
    EXPECT_EQ(type_fn(), KINEMATICS_BOTH);
    EXPECT_EQ(type_fn(), KINEMATICS_BOTH);
}

TEST_F(Headxform, DeclaresOnlyLicenceAndDependencyAndTakesNoModuleParameters)
{
    EXPECT_EQ(host.modinfo("headxform"), (std::vector<std::string>{"license=GPL", "depends=hal_lib"}));
    // An unknown argument must fail the load and leave neither a module nor a component
    // registered.
    EXPECT_THROW(load("headxform", {"count=1"}), halhost::Error);
    EXPECT_TRUE(host.modules().empty());
    EXPECT_TRUE(host.comps().empty());
}

// Both parameters are moved off their defaults first, so that values surviving the reload would be
// noticed.
TEST_F(HeadxformLoaded, UnloadRemovesEverythingAndAReloadStartsFromTheDefaults)
{
    set("headxform.pivot-length", 250.0);
    set("headxform.askew", 0.01);
    host.unload("headxform");
    EXPECT_TRUE(host.comps().empty());
    EXPECT_TRUE(host.params().empty());

    // Fetches the entry points anew, since the old addresses belonged to the unloaded module.
    load_kins();
    EXPECT_EQ(real("headxform.pivot-length"), 1.0);
    EXPECT_EQ(real("headxform.askew"), 0.0);
}

// One injected failure and how far the load may get before it. The expected counts also fix the
// order of the load: hal_init, then one hal_malloc, then the parameters.
struct LoadFailure {
    const char *name;
    Op op;
    // Which call of op fails, counting from 1.
    long nth;
    int code; // injected; the load must fail with it
    // Includes the failing call: when the fifth hal_param_new fails, 5 are counted and no sixth is
    // tried.
    std::uint64_t param_calls; // parameters attempted
    std::uint64_t malloc_calls;
};

class HeadxformLoadFailure : public Headxform, public ::testing::WithParamInterface<LoadFailure> {};

// Runs each failure, checks that it left no trace, then loads again in the same host.
TEST_P(HeadxformLoadFailure, FailsWithTheHostCodeAndLeavesNothingBehind)
{
    const LoadFailure &f = GetParam();
    host.inject(f.op, f.nth, f.code);
    try {
        load("headxform");
        FAIL() << "the load succeeded";
    } catch (const halhost::LoadError &e) {
        // The injected code must come through unchanged, not replaced by a general one.
        EXPECT_EQ(e.code(), f.code);
    }
    // Read before the second load, which would add to the counts.
    EXPECT_EQ(host.calls(Op::hal_param_new), f.param_calls);
    EXPECT_EQ(host.calls(Op::hal_malloc), f.malloc_calls);
    EXPECT_TRUE(host.modules().empty());
    EXPECT_TRUE(host.comps().empty());
    EXPECT_TRUE(host.params().empty());
    EXPECT_TRUE(messages.empty());

    // Nothing of the failed load stands in the way of the next one.
    load_kins();
    EXPECT_EQ(real("headxform.pivot-length"), 1.0);
    // The full set of ten, also after the case where four had been created before the failure.
    EXPECT_EQ(host.params().size(), 10u);
}

// The name of each row becomes part of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Load, HeadxformLoadFailure,
    ::testing::Values(LoadFailure{"hal_init", Op::hal_init, 1, -16, 0, 0},
                      LoadFailure{"fifth_parameter", Op::hal_param_new, 5, -22, 5, 1},
                      LoadFailure{"no_memory", Op::hal_malloc, 1, -12, 0, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// --- Worked examples ---

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One conversion with its expected result. Designated initialisers must keep the order of these
// fields, so a new field belongs where the rows can name it in sequence.
struct Example {
    const char *name;
    std::vector<std::pair<std::string, double>> params{}; // all others 0
    bool inverse;  // pose to joints, else joints to pose
    Nine in;       // pose fields x..w, or joints
    // Used by the forward rows only; all zero unless given.
    Nine entry{};  // the pose passed in to the forward transform
    Nine want;     // NaN: must not be a number
    // Suits expected values written to six decimals.
    double tolerance = 1e-6;
};

class HeadxformExample : public HeadxformLoaded, public ::testing::WithParamInterface<Example> {};

TEST_P(HeadxformExample, Converts)
{
    const Example &ex = GetParam();
    params(ex.params);
    // Either direction ends as nine numbers in the same order, so one loop can compare both.
    Nine got = ex.inverse ? inverse(pose(ex.in)) : fields(forward(ex.in, pose(ex.entry)));
    for (std::size_t i = 0; i < got.size(); ++i) {
        // NaN compares unequal even to itself, so it needs its own check.
        if (std::isnan(ex.want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << "field " << i << " is " << got[i];
        else
            EXPECT_NEAR(got[i], ex.want[i], ex.tolerance) << "field " << i;
    }
}

// With a pivot of 1, a 30 and b 45, the tool direction is (cos 30 sin 45, -sin 30, cos 30 cos 45)
// = (0.612, -0.5, 0.612). Taking the pivot off z gives -0.388. A w of 10 lengthens a pivot of 100
// to 110 but 100 is still taken off, hence z 10 at zero angles. The forward row with w 4 uses the
// zero entry angles, not joints 10 and 20: z is 3 - (5 - 1) = -1. An A skew of 0.01 tilts the axis
// by about 0.57°, so a = 89.99 is out of reach and gives NaN.
const Example examples[] = {
    {.name = "defaults_keep_coordinates_at_zero_angles", .params = {{"pivot-length", 1.0}},
     .inverse = true, .in = {1, 2, 3, 0, 0, 0, 0, 0, 0}, .want = {1, 2, 3, 0, 0, 0, 0, 0, 0}},
    {.name = "defaults_forward_whatever_entry_y_and_z", .params = {{"pivot-length", 1.0}},
     .inverse = false, .in = {1, 2, 3, 10, 20, 5, 6, 7, 4}, .entry = {0, 50, 60, 0, 0, 0, 0, 0, 0},
     .want = {1, 2, -1, 10, 20, 5, 6, 7, 4}},
    {.name = "unit_pivot_a30_b45", .params = {{"pivot-length", 1.0}}, .inverse = true,
     .in = {0, 0, 0, 30, 45, 0, 0, 0, 0},
     .want = {0.612372, -0.5, -0.387628, 30, 45, 0, 0, 0, 0}},
    {.name = "pivot_100_w10", .params = {{"pivot-length", 100}}, .inverse = true,
     .in = {0, 0, 0, 0, 0, 0, 0, 0, 10}, .want = {0, 0, 10, 0, 0, 0, 0, 0, 10}},
    {.name = "pivot_100_w10_b90", .params = {{"pivot-length", 100}}, .inverse = true,
     .in = {0, 0, 0, 0, 90, 0, 0, 0, 10}, .want = {110, 0, -100, 0, 90, 0, 0, 0, 10}},
    {.name = "aerry", .params = {{"aerry", 0.1}}, .inverse = true,
     .in = {1, 2, 3, 0, 0, 0, 0, 0, 0}, .want = {1, 2.1, 3, 0, 0, 0, 0, 0, 0}},
    {.name = "aerry_a90", .params = {{"aerry", 0.1}}, .inverse = true,
     .in = {0, 0, 0, 90, 0, 0, 0, 0, 0}, .want = {0, 0, 0.1, 90, 0, 0, 0, 0, 0}},
    {.name = "berrz", .params = {{"berrz", 0.1}}, .inverse = true,
     .in = {0, 0, 0, 0, 0, 0, 0, 0, 0}, .want = {0, 0, 0.1, 0, 0, 0, 0, 0, 0}},
    {.name = "berrx_b90", .params = {{"berrx", 0.1}}, .inverse = true,
     .in = {0, 0, 0, 0, 90, 0, 0, 0, 0}, .want = {0, 0, -0.1, 0, 90, 0, 0, 0, 0}},
    {.name = "yskewx", .params = {{"yskewx", 0.001}}, .inverse = true,
     .in = {0, 100, 0, 0, 0, 0, 0, 0, 0}, .want = {0.1, 100.00005, 0, 0, 0, 0, 0, 0, 0}},
    {.name = "yskewz", .params = {{"yskewz", 0.001}}, .inverse = true,
     .in = {0, 100, 0, 0, 0, 0, 0, 0, 0}, .want = {0, 100.00005, 0.1, 0, 0, 0, 0, 0, 0}},
    {.name = "zskewx", .params = {{"zskewx", 0.001}, {"pivot-length", 50}}, .inverse = true,
     .in = {0, 0, 150, 0, 0, 0, 0, 0, 0}, .want = {0.1, 0, 150.00005, 0, 0, 0, 0, 0, 0}},
    {.name = "zskewy", .params = {{"zskewy", 0.001}, {"pivot-length", 50}}, .inverse = true,
     .in = {0, 0, 150, 0, 0, 0, 0, 0, 0}, .want = {0, 0.1, 150.00005, 0, 0, 0, 0, 0, 0}},
    {.name = "askew_a30", .params = {{"askew", 0.01}}, .inverse = true,
     .in = {0, 0, 0, 30, 0, 0, 0, 0, 0}, .want = {0, 0, 0, 30.001654, -0.330799, 0, 0, 0, 0}},
    {.name = "bskew_a30", .params = {{"bskew", 0.01}}, .inverse = true,
     .in = {0, 0, 0, 30, 0, 0, 0, 0, 0}, .want = {0, 0, 0, 29.998346, 0.330777, 0, 0, 0, 0}},
    {.name = "bskew_forward_gives_a30_back", .params = {{"bskew", 0.01}}, .inverse = false,
     .in = {0, 0, 0, 29.998346, 0.330777, 0, 0, 0, 0}, .entry = {0, 0, 0, 30, 0, 0, 0, 0, 0},
     .want = {0, 0, 0, 30, 0, 0, 0, 0, 0}},
    {.name = "askew_a89_99_not_a_number", .params = {{"askew", 0.01}}, .inverse = true,
     .in = {0, 0, 0, 89.99, 0, 1, 2, 3, 4}, .want = {nan, nan, nan, nan, nan, 1, 2, 3, 4}},
    {.name = "c_u_v_w_copied_and_w_lengthens_pivot", .params = {{"pivot-length", 1.0}},
     .inverse = true, .in = {0, 0, 0, 0, 90, 5, 6, 7, 2}, .want = {3, 0, -1, 0, 90, 5, 6, 7, 2}},
    {.name = "forward_joints_a100_b20_give_a80_b_minus160", .inverse = false,
     .in = {0, 0, 0, 100, 20, 0, 0, 0, 0}, .want = {0, 0, 0, 80, -160, 0, 0, 0, 0}},
    {.name = "inverse_a100_b20_on_principal_branch", .inverse = true,
     .in = {0, 0, 0, 100, 20, 0, 0, 0, 0}, .want = {0, 0, 0, 80, -20, 0, 0, 0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Worked, HeadxformExample, ::testing::ValuesIn(examples),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Forward and inverse together ---

struct Random {
    // A fixed seed, and a new fixture for each test: a test draws the same numbers whichever tests
    // ran before it.
    std::mt19937_64 rng{20240611};
    double operator()(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
};

class HeadxformRandom : public HeadxformLoaded {
protected:
    Random random;

    void random_params()
    {
        // Elements in braces are evaluated left to right, so the order of the draws is fixed.
        // Reordering the rows changes the cases that follow.
        params({{"pivot-length", random(0, 300)},
                {"aerry", random(-1, 1)},
                {"berrx", random(-1, 1)},
                {"berrz", random(-1, 1)},
                {"yskewx", random(-0.01, 0.01)},
                {"yskewz", random(-0.01, 0.01)},
                {"zskewx", random(-0.01, 0.01)},
                {"zskewy", random(-0.01, 0.01)},
                {"askew", random(-0.01, 0.01)},
                {"bskew", random(-0.01, 0.01)}});
    }

    // Drawn left to right as well. The angle limit bounds a and b only; c, u and v are merely
    // copied, while w also lengthens the pivot.
    OrvPose random_pose(double max_angle)
    {
        return {{random(-1000, 1000), random(-1000, 1000), random(-1000, 1000)},
                random(-max_angle, max_angle),
                random(-max_angle, max_angle),
                random(-10, 10),
                random(-10, 10),
                random(-10, 10),
                random(-50, 50)};
    }

    // Where the forward transform also gives the angles back: |a| < 90, |b| <= 90
    // and |b + phi| <= 90, phi being the turn about Y that the A-axis skew gives the tool.
    bool in_domain(const OrvPose &p, const Nine &joints)
    {
        // The skew is a slope, so its angle is the arctangent. With askew 0.01 and the A joint at
        // 30°, phi is atan2(0.005, 0.866), about 0.33°, which is what the B joint makes up for in
        // askew_a30. A pose with b 89.8 then falls outside, as 90.13 exceeds 90. Reads the
        // parameter from the host, so call it before the next random_params().
        const double pi = 3.141592653589793;
        double alpha = std::atan2(real("headxform.askew"), 1.0);
        double j3 = joints[3] * pi / 180;
        double phi = std::atan2(std::sin(j3) * std::sin(alpha), std::cos(j3)) * 180 / pi;
        return std::abs(p.a) < 90 && std::abs(p.b) <= 90 && std::abs(p.b + phi) <= 90;
    }
};

// Doubles near 1000 lie about 1e-13 apart, which leaves ample room for the rounding of both
// transforms.
constexpr double linear_rounding = 1e-9;
constexpr double angle_rounding = 1e-6; // degrees; the arcsines lose digits near the domain's edge

// The largest deviation along one axis, not the distance.
double linear_error(const OrvPose &got, const OrvPose &want)
{
    return std::max({std::abs(got.tran.x - want.tran.x), std::abs(got.tran.y - want.tran.y),
                     std::abs(got.tran.z - want.tran.z)});
}

TEST_F(HeadxformRandom, ForwardOfInverseFromTheSamePoseGivesThePoseBack)
{
    int inside = 0, outside = 0;
    for (int i = 0; i < 4000; ++i) {
        random_params();
        // Goes past 90° on purpose, to reach poses whose angles come back on another branch.
        OrvPose p = random_pose(180);
        Nine joints = inverse(p);
        // Exact comparison, since these four are copied and not computed.
        EXPECT_EQ(joints[5], p.c);
        EXPECT_EQ(joints[6], p.u);
        EXPECT_EQ(joints[7], p.v);
        EXPECT_EQ(joints[8], p.w);
        // An axis skew puts some directions near the pole out of reach; their joints are NaN and
        // there is nothing to compare.
        if (!std::isfinite(joints[0]) || !std::isfinite(joints[3]) || !std::isfinite(joints[4]))
            continue;

        // Starting from the very pose the joints came from, the position must be exact in one
        // call, even where the angles are not recovered: a = 100 comes back as 80, for instance.
        OrvPose back = forward(joints, p);
        SCOPED_TRACE(::testing::Message() << "pose " << p.tran.x << " " << p.tran.y << " "
                                          << p.tran.z << " a " << p.a << " b " << p.b);
        EXPECT_LE(linear_error(back, p), linear_rounding);
        EXPECT_EQ(back.c, p.c);
        EXPECT_EQ(back.u, p.u);
        EXPECT_EQ(back.v, p.v);
        EXPECT_EQ(back.w, p.w);
        if (in_domain(p, joints)) {
            ++inside;
            EXPECT_NEAR(back.a, p.a, angle_rounding);
            EXPECT_NEAR(back.b, p.b, angle_rounding);
        } else {
            ++outside;
        }
        // Stops at the first bad pose instead of reporting thousands.
        if (HasFailure())
            break;
    }
    // Guards against an empty test: both groups must hold a fair share of the 4000 poses.
    EXPECT_GT(inside, 500);
    EXPECT_GT(outside, 500);
}

TEST_F(HeadxformRandom, RepeatedForwardCallsFromAZeroPoseConverge)
{
    for (int i = 0; i < 500; ++i) {
        random_params();
        // Keeps a and b away from the 90° limits, where the angles would not be recovered.
        OrvPose p = random_pose(85);
        Nine joints = inverse(p);
        SCOPED_TRACE(::testing::Message() << "pose a " << p.a << " b " << p.b);

        // The angles do not depend on the entry pose.
        OrvPose kept = forward(joints, OrvPose{});
        // Already right after one call, whereas the position is still off because the pivot was
        // laid along the zero entry angles.
        EXPECT_NEAR(kept.a, p.a, angle_rounding);
        EXPECT_NEAR(kept.b, p.b, angle_rounding);

        // From the second call the pivot-length vector is right, and what is left
        // of the squareness terms shrinks by about the size of the slopes each time.
        double error = linear_error(kept, p);
        for (int call = 2; call <= 9; ++call) {
            kept = forward(joints, kept);
            double next = linear_error(kept, p);
            // The added rounding term matters once the error has reached its floor and can shrink
            // no further.
            EXPECT_LE(next, 0.1 * error + linear_rounding) << "call " << call;
            error = next;
        }
        // Stricter than the bound in the loop: a factor of 0.1 over eight calls would only bring
        // an error of 100 down to 1e-6.
        EXPECT_LE(error, linear_rounding);
        if (HasFailure())
            break;
    }
}

// Parameters may change between any two calls: each change must show in the
// very next call of either transform, exactly as a fresh load computes it.
TEST_F(HeadxformLoaded, EveryParameterChangeShowsInTheNextCall)
{
    // No value is zero, and the pose and joints below have both axes turned, so that a change to
    // any one parameter can show in the result.
    const std::vector<std::pair<std::string, double>> base = {
        {"pivot-length", 250}, {"aerry", 0.02}, {"berrx", -0.03}, {"berrz", 0.01}, {"yskewx", 4e-4},
        {"yskewz", -2e-4},     {"zskewx", 3e-4}, {"zskewy", 1e-4}, {"askew", 0.002}, {"bskew", -0.001}};
    const OrvPose p{{120.5, -80.25, -310}, 30, 45, 0, 0, 0, 5};
    const Nine joints{100, -50, -200, 20, 30, 0, 0, 0, 5};
    for (std::size_t k = 0; k < base.size(); ++k) {
        SCOPED_TRACE(base[k].first);
        params(base);
        const Nine before = inverse(p);
        const OrvPose before_forward = forward(joints, p);
        auto changed = base;
        // Adds at least 0.001 whatever the sign, so the value really changes: -0.03 becomes 0.001,
        // and 250 becomes 500.001.
        changed[k].second += 0.001 + std::abs(changed[k].second);
        params(changed);
        const Nine after = inverse(p);
        const OrvPose after_forward = forward(joints, p);
        EXPECT_NE(after, before);
        EXPECT_NE(fields(after_forward), fields(before_forward));

        // The reference comes from a module with no earlier calls. The comparison is exact, as the
        // same inputs must give the same bits; a difference would mean that something of the old
        // parameters had been kept.
        host.unload("headxform");
        load_kins();
        params(changed);
        EXPECT_EQ(inverse(p), after);
        EXPECT_EQ(fields(forward(joints, p)), fields(after_forward));
    }
}

// As |a| nears 90° the sines of the tool direction's angles near 1, where an
// arcsine taken as atan2(s, sqrt(1 - s²)) loses every digit: the joints must
// stay numbers that point the tool where the pose says, up to the pole.
TEST_F(HeadxformLoaded, NearThePoleTheJointsStayExactAndRoundTrip)
{
    const double angles[] = {89.99, 89.9999, 89.99999, 89.999999, 89.9999999, 90 - 1e-12, 90};
    // No row has an A-axis skew: it would put these angles out of reach, as in
    // askew_a89_99_not_a_number.
    const struct {
        const char *what;
        std::vector<std::pair<std::string, double>> params;
        bool closed_form; // the joint angles are a and b themselves
    } heads[] = {
        {"no errors", {{"pivot-length", 250}}, true},
        {"offsets and squareness", {{"pivot-length", 250}, {"aerry", 0.02}, {"berrx", -0.03}, {"berrz", 0.01},
                                    {"yskewx", 4e-4}, {"zskewy", 1e-4}}, true},
        {"B-axis skew", {{"pivot-length", 250}, {"bskew", -0.001}}, false},
    };
    for (const auto &head : heads) {
        params(head.params);
        for (double sign : {1.0, -1.0})
            for (double a : angles)
                for (double b : {-70.0, 0.0, 30.0}) {
                    SCOPED_TRACE(::testing::Message() << head.what << ": a " << sign * a << " b " << b);
                    const OrvPose p{{10, -20, 30}, sign * a, b, 1, 2, 3, 4};
                    const Nine joints = inverse(p);
                    for (double j : joints)
                        ASSERT_TRUE(std::isfinite(j));
                    if (head.closed_form) {
                        // Much tighter than angle_rounding. The sine of 89.9999999° rounds to
                        // exactly 1, so a plain arcsine would answer 90, off by 1e-7 and a hundred
                        // times this tolerance.
                        EXPECT_NEAR(joints[3], sign * a, 1e-9);
                        EXPECT_NEAR(joints[4], b, 1e-9);
                    }
                    const OrvPose back = forward(joints, p);
                    EXPECT_LE(linear_error(back, p), linear_rounding);
                    EXPECT_NEAR(back.a, p.a, 1e-9);
                    // b itself is ill-conditioned there (at the pole every b
                    // points the tool alike): the direction must come back.
                    const auto direction = [](const OrvPose &q) {
                        // The unit vector along the tool. As a nears 90° both cosine terms vanish
                        // and b drops out of it.
                        const double r = 3.141592653589793 / 180;
                        return std::array<double, 3>{std::cos(q.a * r) * std::sin(q.b * r), -std::sin(q.a * r),
                                                     std::cos(q.a * r) * std::cos(q.b * r)};
                    };
                    for (int k = 0; k < 3; ++k)
                        EXPECT_NEAR(direction(back)[k], direction(p)[k], 1e-14) << "component " << k;
                    // Away from the pole b is still well determined. Closer in, as at 89.9999999,
                    // an error in b grows with 1 / cos a, and the direction check above stands in
                    // for it.
                    if (head.closed_form && a < 90 - 1e-6) {
                        EXPECT_NEAR(back.b, p.b, 1e-9);
                    }
                }
    }
}

} // namespace
