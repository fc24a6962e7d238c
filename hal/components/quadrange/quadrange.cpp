// Four-range spindle gearbox with a tram solenoid. The speed command picks
// the range; its solenoids are switched only while the spindle stands
// still, and only the range's two limit switches let the drive run.
//
// Beyond the 32-bit range: a command whose whole magnitude exceeds
// 2147483647 drives at 2147483647 × ratio × gain. With range4max 0 (or any
// mesh speed that is not a finite number) the mesh speed is 0.
#include "../gearbox_common/four_range.h"
#include "../gearbox_common/speed.h"

#define COMP_NAME quadrange
#define COMP_DESCRIPTION "Select gear range from requested spindle speed"
#define COMP_FP 1
#define COMP_PINS(PIN)                                                                     \
    PIN(spincmd, float, in, "spindle command from ORV")                                    \
    PIN(spinspeed, float, in, "spindle speed from motor encoder")                          \
    PIN(spndlinching, float, in, "gear mesh speed")                                        \
    PIN(minspeed, float, in, "lowest spindle speed")                                       \
    PIN(range1max, float, in, "first gear max speed")                                      \
    PIN(range2max, float, in, "second gear max speed")                                     \
    PIN(range3max, float, in, "third gear max speed")                                      \
    PIN(range4max, float, in, "fourth gear max speed")                                     \
    PIN(gain, float, in, "numerator of voltage ratio")                                     \
    PIN(spinovride, float, in, "spindle over ride percentage")                             \
    PIN(ls31, bit, in, "solenoid 31 limit switch")                                         \
    PIN(ls32, bit, in, "solenoid 32 limit switch")                                         \
    PIN(ls33, bit, in, "solenoid 33 limit switch")                                         \
    PIN(ls34, bit, in, "solenoid 34 limit switch")                                         \
    PIN(tram, bit, in, "tram select input")                                                \
    PIN(shiftallow, bit, in, "allow shifting - connect to motion.spindle-brake output")    \
    PIN(spindlerunin, bit, in, "enable spindle drive request")                             \
    PIN(spindlerevin, bit, in, "spindle reverse request")                                  \
    PIN(spinatzero, bit, in, "spindle at zero rpm")                                        \
    PIN(drawbar, bit, in, "drawbar in/out")                                                \
    PIN(tlchngreset, bit, in, "tool change reset button")                                  \
    PIN(spinon, float, out, "spindle speed command to VFD")                                \
    PIN(ratio, float, out, "spindle gear ratio")                                           \
    PIN(gear, float, out, "spindle gear range")                                            \
    PIN(scale, float, out, "1 divided by ratio")                                           \
    PIN(spindlerunout, bit, out, "enable spindle drive command")                           \
    PIN(spindlerevout, bit, out, "spindle reverse command")                                \
    PIN(sol31, bit, out, "shifting solenoid")                                              \
    PIN(sol32, bit, out, "shifting solenoid")                                              \
    PIN(sol33, bit, out, "tram solenoid")                                                  \
    PIN(sol34, bit, out, "shifting solenoid")                                              \
    PIN(sol35, bit, out, "shifting solenoid")
#include "component.h"

// Each range energises one solenoid of each pair, sol31/sol32 and
// sol34/sol35. ls31, ls32 and ls34 confirm their own solenoid, ls33 confirms
// sol35.
struct quad_range {
    bool sol31; // else sol32
    bool sol34; // else sol35
    double ratio;
};
static constexpr quad_range ranges[] = {
    {true, true, 15.2},
    {true, false, 8},
    {false, true, 1.9},
    {false, false, 1},
};

static void _(struct __comp_state *__comp_inst, long)
{
    COMP_PIN_LOCALS

    // Tram: the drive gets no speed, and the solenoid pulls in only at standstill.
    if (*tram && *shiftallow) {
        *scale = 0;
        *ratio = 0;
        *spinon = 0;
        if (*spinatzero) {
            *spindlerunout = 0;
            *sol33 = 1;
        } else {
            *sol33 = 0;
        }
        return;
    }

    const int Gear =
        gearbox::four_range_gear(*spincmd, *spinovride, *minspeed, *range1max, *range2max, *range3max, *range4max);
    *gear = Gear;

    bool InGear = false;
    if (Gear != 0) {
        const quad_range &r = ranges[Gear - 1];
        // Shifting while the spindle turns would grind the gears.
        if (*spinatzero) {
            *sol31 = r.sol31;
            *sol32 = !r.sol31;
            *sol33 = 0;
            *sol34 = r.sol34;
            *sol35 = !r.sol34;
        }
        // The tram solenoid holds the gearbox out of every range.
        if ((r.sol31 ? *ls31 : *ls32) && (r.sol34 ? *ls34 : *ls33) && !*sol33) {
            InGear = true;
            *ratio = r.ratio;
            *scale = 1 / r.ratio;
        }
    }

    if (InGear && !*shiftallow && !*tram && *drawbar && !*tlchngreset && *spindlerunin) {
        // Direction travels on spindlerevout, so the speed is a magnitude.
        *spindlerevout = *spindlerevin;
        *spindlerunout = 1;
        *spinon = gearbox::whole_command_magnitude(*spincmd) * *ratio * *gain;
    } else if (!InGear && !*shiftallow && !*tram) {
        // Turn slowly so the gears find their mesh.
        *spindlerevout = 0;
        *spindlerunout = 1;
        *ratio = 1;
        *spinon = gearbox::mesh_speed(*spndlinching, *gain, *range4max);
    } else {
        // The drive stays enabled until it has braked the spindle to a stop.
        *spindlerevout = 0;
        if (*spinatzero)
            *spindlerunout = 0;
        *ratio = 0;
        *spinon = 0;
    }
}
