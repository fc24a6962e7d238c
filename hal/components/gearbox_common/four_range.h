// The range selection of the four-range gearboxes: the same bands and the
// same rule as the two-range ones (speed.h), over four range maxima.
#ifndef GEARBOX_COMMON_FOUR_RANGE_H
#define GEARBOX_COMMON_FOUR_RANGE_H

#include "speed.h"

namespace gearbox {

// The first range (1 to 4) whose maximum is not below the selection speed,
// or 0 when the command is outside the band from minspeed to range4max.
inline int four_range_gear(double command, double ovride, double minspeed, double range1max, double range2max,
                           double range3max, double range4max)
{
    const auto speed = selection_speed(command, ovride);
    if (!in_speed_band(speed, minspeed, range4max))
        return 0;
    return *speed <= range1max ? 1 : *speed <= range2max ? 2 : *speed <= range3max ? 3 : 4;
}

} // namespace gearbox

#endif
