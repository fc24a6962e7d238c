// Two-range spindle gearbox. The speed command picks low or high range; a
// change of range is engaged only at standstill, and the drive runs once the
// engaged range's switch confirms it. Orientation stops the drive and is
// passed on in whichever range is engaged.
#include "../gearbox_common/speed.h"
#include "../gearbox_common/two_range.h"

#define COMP_NAME duorange
#define COMP_DESCRIPTION "Select gear range from requested spindle speed"
#define COMP_FP 1
#define COMP_PINS(PIN) TWO_RANGE_GEARBOX_PINS(PIN)
#include "component.h"

// SpindleAlarmed is wired for the drive's alarm but plays no part here, and
// SpindleScale is never written.
static void _(struct __comp_state *__comp_inst, long)
{
    COMP_PIN_LOCALS

    const auto speed = gearbox::selection_speed(*SpindleCommand, *spinovride);
    if (!gearbox::in_speed_band(speed, *minspeed, *gear2max) || *reqSpindleOrient) {
        *SpindleSpeed = 0;
        *SpindleOrient = *reqSpindleOrient;
        *SpindleOn = 0;
        return;
    }

    const int Gear = *speed <= *gear1max ? 1 : 2;
    if (Gear != *SpindleGear) {
        gearbox::shift_at_standstill(__comp_inst, Gear);
        return;
    }
    gearbox::drive_in_recorded_range(__comp_inst);
}
