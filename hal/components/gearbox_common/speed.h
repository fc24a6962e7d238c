// Speeds that the spindle gearbox components work out alike. Every double
// is checked before it becomes an integer, so no input can make a
// conversion undefined.
#ifndef GEARBOX_COMMON_SPEED_H
#define GEARBOX_COMMON_SPEED_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace gearbox {

inline constexpr std::int32_t whole_max = std::numeric_limits<std::int32_t>::max();

// The speed that selects a range: |trunc(command / override)| as a 32-bit
// whole number. None when the quotient is not finite or its truncation has
// no 32-bit magnitude (-2147483648 among them): such a command is outside
// every band.
inline std::optional<std::int32_t> selection_speed(double command, double ovride)
{
    const double magnitude = std::fabs(std::trunc(command / ovride));
    if (!(magnitude <= whole_max))
        return std::nullopt;
    return static_cast<std::int32_t>(magnitude);
}

// A band includes both of its limits; a command without a selection speed
// is in none.
inline bool in_speed_band(std::optional<std::int32_t> speed, double minspeed, double topmax)
{
    return speed && *speed >= minspeed && *speed <= topmax;
}

// |trunc(command)| as a 32-bit whole number for the drive. A larger
// magnitude saturates at 2147483647, so a bigger command never yields a
// smaller speed; NaN gives 0.
inline std::int32_t whole_command_magnitude(double command)
{
    const double magnitude = std::fabs(std::trunc(command));
    if (magnitude <= whole_max)
        return static_cast<std::int32_t>(magnitude);
    return std::isnan(magnitude) ? 0 : whole_max;
}

// The gear mesh speed, inching × gain / divisor; 0 when that is not a
// finite number (a divisor of 0 among them), so the drive is never sent an
// infinite or NaN speed.
inline double mesh_speed(double inching, double gain, double divisor)
{
    const double speed = inching * gain / divisor;
    return std::isfinite(speed) ? speed : 0;
}

} // namespace gearbox

#endif
