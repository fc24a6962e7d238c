// The speed helpers at the edges of the 32-bit range, where a careless
// conversion would be undefined.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "gearbox_common/speed.h"

namespace {

// Calls four speed functions directly, with no gearbox running, and compares them with worked
// values. selection_speed returns an optional that in_speed_band accepts as it is, so a command
// without a usable speed ends up in no band. whole_command_magnitude and mesh_speed have no such
// empty result and must give a plain number even for NaN or an overflow.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(SelectionSpeed, TruncatesTowardZeroAndDropsTheSign)
{
    struct Case {
        const char *name;
        double command, ovride;
        std::optional<std::int32_t> speed;
    };
    // The order is divide, truncate, drop the sign. An empty result differs from speed 0: 500 /
    // infinity is a valid 0, while 0 / 0 has no speed. 1e300 / 1e-10 already overflows to infinity
    // as a double.
    const Case cases[] = {
        {"truncation", 400.9, 1, 400},
        {"negative truncation", -400.9, 1, 400},
        {"override divides first", 600, 2, 300},
        {"both negative", -600, -2, 300},
        {"below one", -0.7, 1, 0},
        {"largest whole number", 2147483647.9, 1, 2147483647},
        {"largest negative magnitude", -2147483647.9, 1, 2147483647},
        {"no 32-bit magnitude", -2147483648.5, 1, std::nullopt},
        {"does not fit", 2147483648.0, 1, std::nullopt},
        {"far out", 1e300, 1e-10, std::nullopt},
        {"override 0", 500, 0, std::nullopt},
        {"zero over zero", 0, 0, std::nullopt},
        {"NaN command", nan, 1, std::nullopt},
        {"NaN override", 500, nan, std::nullopt},
        {"infinite command", -inf, 1, std::nullopt},
        {"infinite override", 500, inf, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(gearbox::selection_speed(c.command, c.ovride), c.speed) << c.name;
}

TEST(SpeedBand, IncludesBothLimitsAndNoMissingSpeed)
{
    EXPECT_TRUE(gearbox::in_speed_band(100, 100, 1000));
    EXPECT_TRUE(gearbox::in_speed_band(1000, 100, 1000));
    EXPECT_FALSE(gearbox::in_speed_band(99, 100, 1000));
    EXPECT_FALSE(gearbox::in_speed_band(1001, 100, 1000));
    // Even an unlimited band must refuse a missing speed.
    EXPECT_FALSE(gearbox::in_speed_band(std::nullopt, -inf, inf));
    // Comparisons with NaN are false, so the band has to test for being inside; a test for being
    // outside would let 500 through.
    EXPECT_FALSE(gearbox::in_speed_band(500, nan, 1000));
}

TEST(WholeCommandMagnitude, SaturatesBeyondThirtyTwoBits)
{
    EXPECT_EQ(gearbox::whole_command_magnitude(100.7), 100);
    EXPECT_EQ(gearbox::whole_command_magnitude(-250.9), 250);
    EXPECT_EQ(gearbox::whole_command_magnitude(2147483647.9), 2147483647);
    // Truncates to -2147483648, whose magnitude has no 32-bit form.
    EXPECT_EQ(gearbox::whole_command_magnitude(-2147483648.5), 2147483647);
    EXPECT_EQ(gearbox::whole_command_magnitude(3e9), 2147483647);
    EXPECT_EQ(gearbox::whole_command_magnitude(-inf), 2147483647);
    // NaN has no magnitude to cap, so it gives 0 and not the largest speed.
    EXPECT_EQ(gearbox::whole_command_magnitude(nan), 0);
}

TEST(MeshSpeed, IsAlwaysAFiniteSpeed)
{
    EXPECT_DOUBLE_EQ(gearbox::mesh_speed(30, 10, 600), 0.5);
    EXPECT_EQ(gearbox::mesh_speed(30, 10, 0), 0);
    EXPECT_EQ(gearbox::mesh_speed(-30, 10, 0), 0);
    EXPECT_EQ(gearbox::mesh_speed(0, 10, 0), 0);
    // The divisor is not 0 here, yet 300 / 1e-320 exceeds the largest double. Checking the divisor
    // for zero would miss this case.
    EXPECT_EQ(gearbox::mesh_speed(30, 10, 1e-320), 0);
    EXPECT_EQ(gearbox::mesh_speed(nan, 10, 600), 0);
}

} // namespace
