// Four-range spindle gearbox with neutral-shift outputs. The speed command
// picks the range; its solenoids are switched only while the spindle stands
// still. The gears are meshed at the inching speed while shifting is
// allowed, and the drive runs once the range's two limit switches confirm it
// and shifting is over.
//
// Beyond the 32-bit range: a command whose whole magnitude exceeds
// 2147483647 drives at 2147483647 × scale × gain. With range1max 0 (or any
// mesh speed that is not a finite number) the mesh speed is 0.
#include "../gearbox_common/four_range.h"
#include "../gearbox_common/speed.h"

#define COMP_NAME quadneutral
#define COMP_DESCRIPTION "Select gear range from requested spindle speed"
#define COMP_FP 1
#define COMP_PINS(PIN)                                                                     \
    PIN(spincmd, float, in, "spindle command from ORV")                                    \
    PIN(spndlinching, float, in, "gear mesh speed")                                        \
    PIN(minspeed, float, in, "lowest spindle speed")                                       \
    PIN(range1max, float, in, "first gear max speed")                                      \
    PIN(range2max, float, in, "second gear max speed")                                     \
    PIN(range3max, float, in, "third gear max speed")                                      \
    PIN(range4max, float, in, "fourth gear max speed")                                     \
    PIN(gain, float, in, "numerator of voltage ratio")                                     \
    PIN(spinovride, float, in, "spindle over ride percentage")                             \
    PIN(lsa14, bit, in, "limit switch")                                                    \
    PIN(lsb14, bit, in, "limit switch")                                                    \
    PIN(lsa13, bit, in, "limit switch")                                                    \
    PIN(lsb13, bit, in, "limit switch")                                                    \
    PIN(shiftallow, bit, in, "allow shifting - connect to motion.spindle-brake output")    \
    PIN(spinatzero, bit, in, "spindle at zero rpm")                                        \
    PIN(drawbar, bit, in, "drawbar in/out")                                                \
    PIN(tlchngreset, bit, in, "tool change reset button")                                  \
    PIN(spinon, float, out, "spindle speed command to VFD")                                \
    PIN(scale, float, out, "spindle gear scale")                                           \
    PIN(gear, float, out, "spindle gear range")                                            \
    PIN(sol1, bit, out, "shifting solenoid")                                               \
    PIN(sol2, bit, out, "shifting solenoid")                                               \
    PIN(sol3, bit, out, "shifting solenoid")                                               \
    PIN(sol4, bit, out, "shifting solenoid")                                               \
    PIN(sol5, bit, out, "neutral shift on")                                                \
    PIN(sol6, bit, out, "neutral shift off")
#include "component.h"

// Each range energises one solenoid of each pair, sol1/sol2 and sol3/sol4.
// lsa13 confirms sol1, lsb13 sol2, lsa14 sol4 and lsb14 sol3.
struct quad_range {
    bool sol1; // else sol2
    bool sol4; // else sol3
    double scale;
};
static constexpr quad_range ranges[] = {
    {true, true, 48.2337},
    {false, true, 19.2935},
    {true, false, 7.7174},
    {false, false, 3.087},
};

// sol5 and sol6 (neutral shift) are wired but this gearbox never needs them.
static void _(struct __comp_state *__comp_inst, long)
{
    COMP_PIN_LOCALS

    const int Gear =
        gearbox::four_range_gear(*spincmd, *spinovride, *minspeed, *range1max, *range2max, *range3max, *range4max);
    *gear = Gear;

    bool InGear = false;
    if (Gear != 0) {
        const quad_range &r = ranges[Gear - 1];
        // Shifting while the spindle turns would grind the gears.
        if (*spinatzero) {
            *sol1 = r.sol1;
            *sol2 = !r.sol1;
            *sol3 = !r.sol4;
            *sol4 = r.sol4;
        }
        if ((r.sol1 ? *lsa13 : *lsb13) && (r.sol4 ? *lsa14 : *lsb14)) {
            InGear = true;
            *scale = r.scale;
        }
    }

    if (InGear && !*shiftallow && *drawbar && !*tlchngreset) {
        *spinon = gearbox::whole_command_magnitude(*spincmd) * *scale * *gain;
    } else if (!InGear && *shiftallow && *drawbar) {
        // Turn slowly so the gears find their mesh.
        *scale = 1;
        *spinon = gearbox::mesh_speed(*spndlinching, *gain, *range1max);
    } else {
        *scale = 0;
        *spinon = 0;
    }
}
