// Cost of one call of each kinematics transform, with every correction term
// non-zero so that no branch of the arithmetic is skipped, beside the usual
// general solver: an Orocos KDL chain of the same head without errors, its
// recursive forward solver and its Newton-Raphson inverse solver. Before
// timing, the two are checked to agree on the error-free head. Each figure
// alternates ours and KDL's sample by sample (bench/paired.h); the inverse is
// timed along a servo path, KDL started from home and from the previous joints.
//
//   kinematics_bench [--samples N]
//
// N poses for the agreement check (default 1000).
#include <benchmark/benchmark.h>
#include <getopt.h>

#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainiksolverpos_nr.hpp>
#include <kdl/chainiksolvervel_pinv.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "halhost/host.h"
#include "impl.h"
#include "kinematics.h"
#include "paired.h"

namespace {

constexpr double pi = 3.141592653589793;
constexpr double pivot = 250;

const std::pair<const char *, double> with_errors[] = {
    {"pivot-length", pivot}, {"aerry", 0.02},    {"berrx", -0.03},   {"berrz", 0.01},  {"yskewx", 0.0004},
    {"yskewz", -0.0002},     {"zskewx", 0.0003}, {"zskewy", 0.0001}, {"askew", 0.002}, {"bskew", -0.001}};

struct Kins {
    kinematics_forward_fn forward = nullptr;
    kinematics_inverse_fn inverse = nullptr;
};

Kins load_headxform()
{
    auto &host = halhost::Host::get();
    host.reset();
    host.set_module_path({HALSIM_MODULE_DIR});
    host.load("headxform");
    return {reinterpret_cast<kinematics_forward_fn>(host.module_symbol("headxform", "kinematicsForward")),
            reinterpret_cast<kinematics_inverse_fn>(host.module_symbol("headxform", "kinematicsInverse"))};
}

const Kins &kins()
{
    static const Kins k = [] {
        try {
            return load_headxform();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "kinematics_bench: %s\n", e.what());
            std::exit(1);
        }
    }();
    return k;
}

// The error-free head as a KDL chain: X, Y and Z slides carry the B axis
// (about Y) at the pivot, pivot_length above the spindle's zero; B carries A
// (about X); the tool's tip lies pivot_length + W along -Z from the pivot.
// KDL's joints are x y z b a, in radians; W is fixed by the pose.
KDL::Chain head_chain(double w)
{
    using KDL::Frame;
    using KDL::Joint;
    using KDL::Segment;
    using KDL::Vector;
    KDL::Chain chain;
    chain.addSegment(Segment(Joint(Joint::TransX)));
    chain.addSegment(Segment(Joint(Joint::TransY)));
    chain.addSegment(Segment(Joint(Joint::TransZ), Frame(Vector(0, 0, pivot))));
    chain.addSegment(Segment(Joint(Joint::RotY)));
    chain.addSegment(Segment(Joint(Joint::RotX), Frame(Vector(0, 0, -(pivot + w)))));
    return chain;
}

KDL::JntArray kdl_joints(const double *joints)
{
    KDL::JntArray q(5);
    q(0) = joints[0];
    q(1) = joints[1];
    q(2) = joints[2];
    q(3) = joints[4] * pi / 180;
    q(4) = joints[3] * pi / 180;
    return q;
}

// The tool frame a pose asks for: at the pose's point, pointing along its a and b.
KDL::Frame kdl_target(const OrvPose &p)
{
    return KDL::Frame(KDL::Rotation::RotY(p.b * pi / 180) * KDL::Rotation::RotX(p.a * pi / 180),
                      KDL::Vector(p.tran.x, p.tran.y, p.tran.z));
}

struct Kdl {
    KDL::Chain chain;
    KDL::ChainFkSolverPos_recursive fk{chain};
    KDL::ChainIkSolverVel_pinv ik_velocity{chain};
    KDL::ChainIkSolverPos_NR ik{chain, fk, ik_velocity, 100, 1e-9};
    explicit Kdl(double w) : chain(head_chain(w)) {}
};

// Every term of with_errors, or only the pivot length.
void set_params(bool errors)
{
    kins();
    for (const auto &[name, value] : with_errors)
        halhost::Host::get().setp(std::string("headxform.") + name,
                                  halhost::Value::real(errors || name == std::string("pivot-length") ? value : 0));
}

const OrvPose pose = {{120.5, -80.25, -310.0}, 30.0, 45.0, 0.0, 0.0, 0.0, 5.0};

// ---- Agreement on the error-free head -----------------------------------

// Ours and KDL's forward give the same point; KDL's Newton-Raphson, started
// from home, finds joints that reach the same point as ours. False if not.
bool agree(int samples)
{
    set_params(false);
    std::mt19937_64 rng(1);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    double forward_error = 0, inverse_error = 0;
    int unsolved = 0;
    for (int i = 0; i < samples; ++i) {
        const OrvPose p{{uniform(-500, 500), uniform(-500, 500), uniform(-500, 500)}, uniform(-85, 85),
                        uniform(-85, 85), 0, 0, 0, uniform(0, 20)};
        double joints[KINEMATICS_JOINTS];
        kins().inverse(&p, joints, nullptr, nullptr);
        OrvPose back = p;
        kins().forward(joints, &back, nullptr, nullptr);

        Kdl kdl(p.w);
        KDL::Frame tip;
        kdl.fk.JntToCart(kdl_joints(joints), tip);
        forward_error = std::max({forward_error, std::abs(tip.p.x() - back.tran.x), std::abs(tip.p.y() - back.tran.y),
                                  std::abs(tip.p.z() - back.tran.z)});

        KDL::JntArray home(5), solved(5);
        if (kdl.ik.CartToJnt(home, kdl_target(p), solved) < 0) {
            ++unsolved;
            continue;
        }
        KDL::Frame reached;
        kdl.fk.JntToCart(solved, reached);
        inverse_error = std::max({inverse_error, std::abs(reached.p.x() - p.tran.x),
                                  std::abs(reached.p.y() - p.tran.y), std::abs(reached.p.z() - p.tran.z)});
    }
    std::printf("agreement with KDL on the error-free head, %d poses: forward positions within %.1e, "
                "KDL's inverse reaches the pose within %.1e, %d not solved\n",
                samples, forward_error, inverse_error, unsolved);
    return forward_error <= 1e-9 && inverse_error <= 1e-9 && unsolved == 0;
}

// ---- Timing ---------------------------------------------------------------

// Where a parameter of headxform lives, so that a call can be preceded by a
// change of it without the host's lookup in between.
volatile double *param_address(const std::string &name)
{
    auto &h = halhost::Host::get().impl();
    std::lock_guard lock(h.mutex);
    halhost::Param *p = h.params.find(name);
    if (!p) {
        std::fprintf(stderr, "kinematics_bench: no parameter %s\n", name.c_str());
        std::exit(1);
    }
    return p->addr;
}

void print_ratio(const char *what, const bench::Paired &p, const char *goal)
{
    std::printf("%s: headxform %.1f ns, KDL %.1f ns (medians): %.2f / %.2f times KDL's (min / median; %s)\n", what,
                p.a.median, p.b.median, p.ratio.min, p.ratio.median, goal);
}

void print_speedup(const char *what, const bench::Paired &p, const char *goal)
{
    // Faster by: KDL's time over ours, so its least is the worst repetition.
    std::vector<double> speedup;
    for (std::size_t r = 0; r < p.each_a.size(); ++r)
        speedup.push_back(p.each_a[r] > 0 ? p.each_b[r] / p.each_a[r] : 0);
    const auto s = bench::spread(speedup);
    std::printf("%s: headxform %.1f ns, KDL %.1f ns (medians): %.0f / %.0f times faster (min / median; %s)\n", what,
                p.a.median, p.b.median, s.min, s.median, goal);
}

// Forward and inverse, each alternated with KDL sample by sample.
void timing()
{
    const Kins &k = kins();
    set_params(true);
    double joints[KINEMATICS_JOINTS];
    k.inverse(&pose, joints, nullptr, nullptr);
    Kdl kdl(pose.w);
    const KDL::JntArray q = kdl_joints(joints);
    KDL::Frame tip;
    KINEMATICS_FORWARD_FLAGS fflags = 0;
    KINEMATICS_INVERSE_FLAGS iflags = 0;
    OrvPose kept = pose;
    constexpr int calls = 1000;
    auto kdl_forward = [&] {
        for (int i = 0; i < calls; ++i) {
            kdl.fk.JntToCart(q, tip);
            benchmark::DoNotOptimize(tip);
        }
    };
    // `before` runs ahead of every call.
    auto ours_forward = [&](auto before) {
        return [&, before] {
            for (int i = 0; i < calls; ++i) {
                before(i);
                k.forward(joints, &kept, &fflags, &iflags);
                benchmark::DoNotOptimize(kept);
            }
        };
    };
    print_ratio("forward, parameters fixed", bench::alternate(ours_forward([](int) {}), kdl_forward, calls),
                "goal at most 0.6");

    // One term changed before every call, as a compensation table driven
    // from another component would.
    volatile double *bskew = param_address("headxform.bskew");
    const double values[2] = {with_errors[9].second, with_errors[9].second * 1.0001};
    print_ratio("forward, a parameter changed every call",
                bench::alternate(ours_forward([&](int i) { *bskew = values[i & 1]; }), kdl_forward, calls),
                "goal at most 1.0");
    *bskew = with_errors[9].second;

    // A servo path: small steps from the pose, one a period.
    constexpr int steps = 200;
    std::vector<OrvPose> path;
    for (int i = 0; i < steps; ++i) {
        OrvPose p = pose;
        p.tran.x += 0.02 * i;
        p.tran.z -= 0.01 * i;
        p.a += 0.002 * i;
        p.b -= 0.003 * i;
        path.push_back(p);
    }
    std::vector<KDL::Frame> targets;
    for (const auto &p : path)
        targets.push_back(kdl_target(p));
    // Ours goes along the path a hundred times a sample, so that a sample of
    // each side lasts about as long and is as likely to be disturbed; it
    // reports the time of one pass.
    constexpr int passes = 100;
    auto ours = [&] {
        const std::int64_t t0 = bench::now_ns();
        for (int pass = 0; pass < passes; ++pass)
            for (const auto &p : path) {
                k.inverse(&p, joints, &iflags, &fflags);
                benchmark::DoNotOptimize(joints);
            }
        return static_cast<double>(bench::now_ns() - t0) / passes;
    };
    KDL::JntArray home(5), solved(5), previous(5), before_path(5);
    print_speedup("inverse, KDL from home (cold)",
                  bench::alternate(ours,
                                   [&] {
                                       for (const auto &t : targets) {
                                           int rc = kdl.ik.CartToJnt(home, t, solved);
                                           benchmark::DoNotOptimize(rc);
                                           benchmark::DoNotOptimize(solved);
                                       }
                                   },
                                   steps),
                  "goal at least 120");
    // Warm: KDL starts from the previous period's joints, the path's first
    // pose from the joints of the pose one step before it.
    {
        OrvPose p = path[0];
        p.tran.x -= 0.02;
        p.tran.z += 0.01;
        p.a -= 0.002;
        p.b += 0.003;
        kdl.ik.CartToJnt(home, kdl_target(p), before_path);
    }
    print_speedup("inverse, KDL from the previous joints (warm)",
                  bench::alternate(ours,
                                   [&] {
                                       previous = before_path;
                                       for (const auto &t : targets) {
                                           int rc = kdl.ik.CartToJnt(previous, t, solved);
                                           benchmark::DoNotOptimize(rc);
                                           previous = solved;
                                       }
                                   },
                                   steps),
                  "goal at least 150");
}

const char usage[] = "usage: kinematics_bench [--samples N]\n";

} // namespace

int main(int argc, char **argv)
{
    int samples = 1000;
    static const option longs[] = {
        {"samples", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    for (int opt; (opt = ::getopt_long(argc, argv, "s:h", longs, nullptr)) != -1;) {
        if (opt == 'h') {
            std::printf("%s", usage);
            return 0;
        }
        if (opt != 's') {
            std::fprintf(stderr, "%s", usage);
            return 2;
        }
        char *end = nullptr;
        errno = 0;
        long n = std::strtol(optarg, &end, 10);
        if (errno || end == optarg || *end || n < 1 || n > 10000000) {
            std::fprintf(stderr, "kinematics_bench: --samples '%s' is not a whole number from 1 to 10000000\n", optarg);
            return 2;
        }
        samples = static_cast<int>(n);
    }
    if (optind < argc) {
        std::fprintf(stderr, "kinematics_bench: unexpected argument '%s'\n%s", argv[optind], usage);
        return 2;
    }

    const bool agreed = agree(samples);
    timing();

    if (!agreed) {
        std::fprintf(stderr, "kinematics_bench: headxform and KDL disagree on the error-free head\n");
        return 1;
    }
    return 0;
}
