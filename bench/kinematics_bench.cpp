// Cost of one call of each kinematics transform, with every correction term
// non-zero so that no branch of the arithmetic is skipped.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "halhost/host.h"
#include "kinematics.h"

namespace {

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
    const std::pair<const char *, double> params[] = {
        {"headxform.pivot-length", 250},  {"headxform.aerry", 0.02},   {"headxform.berrx", -0.03},
        {"headxform.berrz", 0.01},        {"headxform.yskewx", 0.0004}, {"headxform.yskewz", -0.0002},
        {"headxform.zskewx", 0.0003},     {"headxform.zskewy", 0.0001}, {"headxform.askew", 0.002},
        {"headxform.bskew", -0.001}};
    for (const auto &[name, value] : params)
        host.setp(name, halhost::Value::real(value));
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

const OrvPose pose = {{120.5, -80.25, -310.0}, 30.0, 45.0, 0.0, 0.0, 0.0, 5.0};

void BM_kinematicsForward(benchmark::State &state)
{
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
BENCHMARK(BM_kinematicsForward)->Unit(benchmark::kNanosecond);

void BM_kinematicsInverse(benchmark::State &state)
{
    double joints[KINEMATICS_JOINTS];
    KINEMATICS_INVERSE_FLAGS iflags = 0;
    KINEMATICS_FORWARD_FLAGS fflags = 0;
    for (auto _ : state) {
        kins().inverse(&pose, joints, &iflags, &fflags);
        benchmark::DoNotOptimize(joints);
    }
}
BENCHMARK(BM_kinematicsInverse)->Unit(benchmark::kNanosecond);

} // namespace
