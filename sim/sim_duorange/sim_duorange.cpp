// Simulated two-range gearbox, for running duorange or duorient without the
// machine: one shift fork between low and high range.
//
// Assumptions. The fork is a double-acting cylinder: it travels for its set
// number of periods while exactly one of LowGear and HighGear is on and holds
// where it is otherwise; the range switch it leaves drops at once, the one it
// heads for makes when it arrives. At load the gearbox stands in low range
// (SpindleInLow made).
#include "../common/plant.h"

struct sim_duorange_state {
    sim::travel fork;
};

#define SIM_DUORANGE_SWITCHES(S, PIN)                                                                  \
    S(PIN, 1, SpindleInHigh, "in high range - connect to duorange.N.SpindleInHigh or duorient.N.SpindleInHigh") \
    S(PIN, 2, SpindleInLow, "in low range - connect to duorange.N.SpindleInLow or duorient.N.SpindleInLow")

#define SIM_DUORANGE_MOTIONS(M, PIN) \
    M(PIN, fork, "the shift")

#define COMP_NAME sim_duorange
#define COMP_DESCRIPTION                                                                          \
    "Simulated two-range gearbox for duorange or duorient. Connect LowGear and HighGear to the " \
    "gearbox outputs of the same name and SpindleInLow and SpindleInHigh to its inputs of the "  \
    "same name. Starts in low range. " SIM_SWITCH_LIST(SIM_DUORANGE_SWITCHES)                     \
    " Set stick to N and switch N holds its value; set stall to N and the shift " \
    "toward switch N stops short of it; 0 clears the fault."
#define COMP_FP 0
#define COMP_PINS(PIN)                                                                             \
    PIN(LowGear, bit, in, "shift to low - connect to duorange.N.LowGear or duorient.N.LowGear")   \
    PIN(HighGear, bit, in, "shift to high - connect to duorange.N.HighGear or duorient.N.HighGear") \
    PIN(periods, s32, in, "periods for the shift (0 for 20)")                                      \
    PIN(stick, s32, in, "fault - number of the switch that holds its value, 0 for none")           \
    PIN(stall, s32, in, "fault - number of the switch whose motion stops short of it, 0 for none") \
    PIN(arrive_mode, bit, in, SIM_ARRIVE_MODE_DESC)                                                \
    SIM_ARRIVE_PINS(SIM_DUORANGE_MOTIONS, PIN)                                                \
    SIM_SWITCH_PINS(SIM_DUORANGE_SWITCHES, PIN)
#define COMP_DATA sim_duorange_state
#include "component.h"

SIM_SWITCH_NUMBERS(SIM_DUORANGE_SWITCHES)

static void _(struct __comp_state *__comp_inst, long)
{
    COMP_PIN_LOCALS
    sim_duorange_state *d = __comp_inst->_data;
    const sim::faults f{*stick, *stall};

    sim::drive(d->fork, sim::valve(*HighGear, *LowGear), SIM_PACE(sim::periods(*periods, 20), fork),
               SIM_SW(SpindleInLow), SIM_SW(SpindleInHigh), f);
}
