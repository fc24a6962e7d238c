// Cost of one call of each kinematics transform, with every correction term
// non-zero so that no branch of the arithmetic is skipped, beside the usual
// general solver: an Orocos KDL chain of the same head without errors, its
// recursive forward solver and its Newton-Raphson inverse solver. Before
// timing, the two are checked to agree on the error-free head; after it,
// the ratios are printed.
//
//   kinematics_bench [--samples N] [--benchmark_... flags]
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
#include <map>
#include <random>
#include <string>

#include "halhost/host.h"
#include "kinematics.h"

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

void BM_headxformForward(benchmark::State &state)
{
    set_params(true);
    double joints[KINEMATICS_JOINTS];
    kins().inverse(&pose, joints, nullptr, nullptr);
    KINEMATICS_FORWARD_FLAGS fflags = 0;
    KINEMATICS_INVERSE_FLAGS iflags = 0;
    OrvPose kept = pose;
    for (auto _ : state) {
        kins().forward(joints, &kept, &fflags, &iflags);
        benchmark::DoNotOptimize(kept);
    }
}
BENCHMARK(BM_headxformForward)->Unit(benchmark::kNanosecond);

void BM_headxformInverse(benchmark::State &state)
{
    set_params(true);
    double joints[KINEMATICS_JOINTS];
    KINEMATICS_INVERSE_FLAGS iflags = 0;
    KINEMATICS_FORWARD_FLAGS fflags = 0;
    for (auto _ : state) {
        kins().inverse(&pose, joints, &iflags, &fflags);
        benchmark::DoNotOptimize(joints);
    }
}
BENCHMARK(BM_headxformInverse)->Unit(benchmark::kNanosecond);

void BM_kdlForward(benchmark::State &state)
{
    set_params(false);
    double joints[KINEMATICS_JOINTS];
    kins().inverse(&pose, joints, nullptr, nullptr);
    Kdl kdl(pose.w);
    const KDL::JntArray q = kdl_joints(joints);
    KDL::Frame tip;
    for (auto _ : state) {
        kdl.fk.JntToCart(q, tip);
        benchmark::DoNotOptimize(tip);
    }
}
BENCHMARK(BM_kdlForward)->Unit(benchmark::kNanosecond);

// From home, as a solver without a closed form starts.
void BM_kdlInverseNewtonRaphson(benchmark::State &state)
{
    Kdl kdl(pose.w);
    const KDL::Frame target = kdl_target(pose);
    KDL::JntArray home(5), solved(5);
    for (auto _ : state) {
        int rc = kdl.ik.CartToJnt(home, target, solved);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(solved);
    }
}
BENCHMARK(BM_kdlInverseNewtonRaphson)->Unit(benchmark::kNanosecond);

// Keeps each benchmark's time per call for the ratios: the median where
// --benchmark_repetitions asks for several runs.
class Reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs) {
            const std::string &name = r.run_name.function_name;
            if (r.error_occurred)
                continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                median_[name] = ns[name] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Iteration && !median_.count(name))
                ns[name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::map<std::string, double> median_;
};

const char usage[] = "usage: kinematics_bench [--samples N] [--benchmark_... flags]\n";

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv); // takes its own --benchmark_ flags out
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
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto &ns = reporter.ns;
    if (ns.count("BM_headxformForward") && ns.count("BM_kdlForward"))
        std::printf("forward: headxform with every error term %.1f ns, KDL recursive %.1f ns: %.2f times KDL's "
                    "(target at most 0.6)\n",
                    ns["BM_headxformForward"], ns["BM_kdlForward"], ns["BM_headxformForward"] / ns["BM_kdlForward"]);
    if (ns.count("BM_headxformInverse") && ns.count("BM_kdlInverseNewtonRaphson"))
        std::printf("inverse: headxform with every error term %.1f ns, KDL Newton-Raphson %.1f ns: %.0f times "
                    "faster (target at least 120)\n",
                    ns["BM_headxformInverse"], ns["BM_kdlInverseNewtonRaphson"],
                    ns["BM_kdlInverseNewtonRaphson"] / ns["BM_headxformInverse"]);
    if (!agreed) {
        std::fprintf(stderr, "kinematics_bench: headxform and KDL disagree on the error-free head\n");
        return 1;
    }
    return 0;
}
