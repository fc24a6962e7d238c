// Two-range spindle gearbox that orients the spindle in low range only. The
// speed command picks low or high range; a change of range is engaged only
// at standstill, and the drive runs once the engaged range's switch
// confirms it. An orientation request takes precedence over any command: it
// shifts to low range first, the same way, and then orients.
#include "../gearbox_common/speed.h"
#include "../gearbox_common/two_range.h"

#define COMP_NAME duorient
#define COMP_DESCRIPTION "Select gear range from requested spindle speed"
#define COMP_FP 1
#define COMP_PINS(PIN) TWO_RANGE_GEARBOX_PINS(PIN)
#include "component.h"

// SpindleAlarmed is wired for the drive's alarm but plays no part here, and
// SpindleScale is never written.
static void _(struct __comp_state *__comp_inst, long)
{
    COMP_PIN_LOCALS

    if (*reqSpindleOrient) {
        // Orientation is commanded as soon as low range is recorded; the
        // orient drive does not wait for the low-range switch.
        if (*SpindleGear != 1) {
            gearbox::shift_at_standstill(__comp_inst, 1);
        } else {
            *SpindleSpeed = 0;
            *SpindleOrient = 1;
            *SpindleOn = 0;
        }
        return;
    }

    const auto speed = gearbox::selection_speed(*SpindleCommand, *spinovride);
    if (!gearbox::in_speed_band(speed, *minspeed, *gear2max)) {
        *SpindleSpeed = 0;
        *SpindleOrient = 0;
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
