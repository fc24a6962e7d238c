// Simulated spindle and its drive: the speed follows the drive command with
// a ramp, standstill is reported for the gearboxes and the tool changer, and
// on request the drive orients the stopped spindle.
//
// Assumptions. The speed is in the units of the command (what the gearbox
// sends the drive) and changes by at most the ramp per period, up and down
// alike; without enable, or while orientation is requested, the drive brings
// the spindle to a stop. Standstill is a speed of exactly 0, which the ramp
// reaches exactly. Orientation starts once the spindle stands still, takes
// its set number of periods, and is lost as soon as the request drops.
#include <cmath>

#include "../common/plant.h"

struct sim_spindle_state {
    sim::travel orient; // rest: free, work end: oriented
};

#define COMP_NAME sim_spindle
#define COMP_DESCRIPTION                                                                          \
    "Simulated spindle drive. Connect command, enable and reverse to the gearbox's drive "       \
    "outputs, at-zero to every spindle-at-zero input and orient and oriented to the tool "      \
    "changer's orientation request and answer. Switches by number, for the faults - "          \
    "1 at-zero, 2 oriented. Set stick to N and switch N holds its value; set stall to 1 and "   \
    "the speed no longer changes, to 2 and the orientation never completes; 0 clears the fault."
#define COMP_FP 1
#define COMP_PINS(PIN)                                                                             \
    PIN(command, float, in, "speed command - connect to quadrange.N.spinon, quadneutral.N.spinon or duorange.N.SpindleSpeed") \
    PIN(enable, bit, in, "drive enable - connect to quadrange.N.spindlerunout or duorange.N.SpindleOn; set TRUE with quadneutral") \
    PIN(reverse, bit, in, "run in reverse - connect to quadrange.N.spindlerevout")                 \
    PIN(orient, bit, in, "orientation request - connect to swingatc.N.reqSpindleOrient or duorange.N.SpindleOrient") \
    PIN(ramp, float, in, "largest change of speed per period (0 for 10)")                          \
    PIN(orient_periods, s32, in, "periods to orient the stopped spindle (0 for 20)")               \
    PIN(stick, s32, in, "fault - number of the switch that holds its value, 0 for none")           \
    PIN(stall, s32, in, "fault - 1 the speed holds, 2 the orientation never completes, 0 for none") \
    PIN(speed, float, out, "spindle speed, negative in reverse")                                   \
    PIN(at_zero, bit, out, "(switch 1) spindle stands still - connect to quadrange.N.spinatzero, duorange.N.SpindleAtZero and swingatc.N.SpindleAtZero") \
    PIN(oriented, bit, out, "(switch 2) spindle oriented - connect to swingatc.N.SpindleOriented")
#define COMP_DATA sim_spindle_state
#include "component.h"

// Switch numbers; a stall names the switch that would show the motion done.
enum : int { at_zero_switch = 1, oriented_switch = 2, speed_stall = 1 };

static void _(struct __comp_state *__comp_inst, long)
{
    COMP_PIN_LOCALS
    sim_spindle_state *d = __comp_inst->_data;
    const sim::faults f{*stick, *stall};

    // A command that is not a number stops the spindle rather than poisoning its speed.
    double target = *enable && !*orient ? *command * (*reverse ? -1 : 1) : 0;
    if (!std::isfinite(target))
        target = 0;
    const double rate = *ramp > 0 && std::isfinite(*ramp) ? *ramp : 10;
    if (f.stall != speed_stall) {
        const double change = target - *speed;
        *speed = std::fabs(change) <= rate ? target : *speed + std::copysign(rate, change);
    }
    const bool still = *speed == 0;
    sim::show(at_zero, still, at_zero_switch, f.stick);

    // Orientation waits for standstill and holds while the spindle turns.
    const int toward = !*orient ? -1 : still ? 1 : 0;
    sim::drive(d->orient, toward, sim::periods(*orient_periods, 20),
               {nullptr, 0, oriented, oriented_switch}, f);
}
