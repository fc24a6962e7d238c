// Simulated spindle and its drive: the speed follows the drive command with
// a ramp, standstill is reported for the gearboxes and the tool changer, and
// on request the drive orients the stopped spindle.
//
// Assumptions. The speed is in the units of the command (what the gearbox
// sends the drive) and changes by at most the ramp per period, up and down
// alike; without enable, or while orientation is requested, the drive brings
// the spindle to a stop. Standstill is a speed of exactly 0, which the ramp
// reaches exactly. Orientation starts once the spindle stands still, takes
// its set number of periods, and is lost as soon as the request drops. In
// arrive mode a change of speed goes half way in its first period, holds
// there, and reaches the target in a later period in which its arrive pin
// is TRUE, so that a speed takes only three values on its way.
#include <cmath>

#include "../common/plant.h"

struct sim_spindle_state {
    sim::travel orient; // rest: free, work end: oriented
    bool under_way;     // arrive mode: the speed stands half way
};

#define SIM_SPINDLE_SWITCHES(S, PIN)                                                              \
    S(PIN, 1, at_zero, "spindle stands still - connect to quadrange.N.spinatzero, duorange.N.SpindleAtZero and swingatc.N.SpindleAtZero") \
    S(PIN, 2, oriented, "spindle oriented - connect to swingatc.N.SpindleOriented")

#define SIM_SPINDLE_MOTIONS(M, PIN) \
    M(PIN, speed, "a change of speed") \
    M(PIN, orient, "the orientation")

#define COMP_NAME sim_spindle
#define COMP_DESCRIPTION                                                                          \
    "Simulated spindle drive. Connect command, enable and reverse to the gearbox's drive "       \
    "outputs, at-zero to every spindle-at-zero input and orient and oriented to the tool "      \
    "changer's orientation request and answer. " SIM_SWITCH_LIST(SIM_SPINDLE_SWITCHES)          \
    " Set stick to N and switch N holds its value; set stall to 1 and "   \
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
    PIN(arrive_mode, bit, in, SIM_ARRIVE_MODE_DESC)                                                \
    SIM_ARRIVE_PINS(SIM_SPINDLE_MOTIONS, PIN)                                                       \
    PIN(speed, float, out, "spindle speed, negative in reverse")                                   \
    SIM_SWITCH_PINS(SIM_SPINDLE_SWITCHES, PIN)
#define COMP_DATA sim_spindle_state
#include "component.h"

SIM_SWITCH_NUMBERS(SIM_SPINDLE_SWITCHES)

// A stall names the switch that would show the motion done.
enum : int { speed_stall = at_zero_no };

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
        if (!*arrive_mode)
            *speed = std::fabs(change) <= rate ? target : *speed + std::copysign(rate, change);
        else if (change == 0 || (*arrive_speed && d->under_way))
            *speed = target;
        else if (!d->under_way)
            *speed = *speed + change / 2;
        d->under_way = *arrive_mode && *speed != target;
    }
    *under_way_speed = d->under_way;
    const bool still = *speed == 0;
    sim::show(at_zero, still, at_zero_no, f.stick);

    // Orientation waits for standstill and holds while the spindle turns.
    const int toward = !*orient ? -1 : still ? 1 : 0;
    sim::drive(d->orient, toward, SIM_PACE(sim::periods(*orient_periods, 20), orient),
               sim::no_switch, SIM_SW(oriented), f);
}
