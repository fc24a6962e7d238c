// Simulated four-range gearbox with neutral, for running quadneutral
// without the machine: two shift forks, each moved by a pair of solenoids.
//
// Assumptions. Each fork is a double-acting cylinder: it travels for its set
// number of periods while exactly one solenoid of its pair is on and holds
// where it is otherwise; the switch it leaves drops at once, the one it heads
// for makes when it arrives. sol1/sol2 move the first fork between lsa13 and
// lsb13, sol4/sol3 the second between lsa14 and lsb14. quadneutral never
// drives its neutral-shift outputs, so the model has no neutral position. At
// load the gearbox stands in range 1 (lsa13 and lsa14 made).
#include "../common/plant.h"

struct sim_quadneutral_state {
    sim::travel fork13, fork14;
};

#define SIM_QUADNEUTRAL_SWITCHES(S, PIN)                                                         \
    S(PIN, 1, lsa14, "second fork at the sol4 end - connect to quadneutral.N.lsa14")              \
    S(PIN, 2, lsb14, "second fork at the sol3 end - connect to quadneutral.N.lsb14")              \
    S(PIN, 3, lsa13, "first fork at the sol1 end - connect to quadneutral.N.lsa13")               \
    S(PIN, 4, lsb13, "first fork at the sol2 end - connect to quadneutral.N.lsb13")

#define SIM_QUADNEUTRAL_MOTIONS(M, PIN) \
    M(PIN, fork13, "the first fork") \
    M(PIN, fork14, "the second fork")

#define COMP_NAME sim_quadneutral
#define COMP_DESCRIPTION                                                                          \
    "Simulated four-range gearbox with neutral for quadneutral. Connect each solenoid input to " \
    "the quadneutral output of the same name and each switch output to the quadneutral input "  \
    "of the same name. Starts in range 1. " SIM_SWITCH_LIST(SIM_QUADNEUTRAL_SWITCHES)              \
    " Set stick to N and switch N holds its value; set stall to N and " \
    "the motion toward switch N stops short of it; 0 clears the fault."
#define COMP_FP 0
#define COMP_PINS(PIN)                                                                             \
    PIN(sol1, bit, in, "first fork toward lsa13 - connect to quadneutral.N.sol1")                  \
    PIN(sol2, bit, in, "first fork toward lsb13 - connect to quadneutral.N.sol2")                  \
    PIN(sol3, bit, in, "second fork toward lsb14 - connect to quadneutral.N.sol3")                 \
    PIN(sol4, bit, in, "second fork toward lsa14 - connect to quadneutral.N.sol4")                 \
    PIN(periods, s32, in, "periods for a fork to travel (0 for 20)")                               \
    PIN(stick, s32, in, "fault - number of the switch that holds its value, 0 for none")           \
    PIN(stall, s32, in, "fault - number of the switch whose motion stops short of it, 0 for none") \
    PIN(arrive_mode, bit, in, SIM_ARRIVE_MODE_DESC)                                                \
    SIM_ARRIVE_PINS(SIM_QUADNEUTRAL_MOTIONS, PIN)                                                \
    SIM_SWITCH_PINS(SIM_QUADNEUTRAL_SWITCHES, PIN)
#define COMP_DATA sim_quadneutral_state
#include "component.h"

SIM_SWITCH_NUMBERS(SIM_QUADNEUTRAL_SWITCHES)

static void _(struct __comp_state *__comp_inst, long)
{
    COMP_PIN_LOCALS
    sim_quadneutral_state *d = __comp_inst->_data;
    const sim::faults f{*stick, *stall};
    const int travel = sim::periods(*periods, 20);

    sim::drive(d->fork13, sim::valve(*sol2, *sol1), SIM_PACE(travel, fork13), SIM_SW(lsa13),
               SIM_SW(lsb13), f);
    sim::drive(d->fork14, sim::valve(*sol3, *sol4), SIM_PACE(travel, fork14), SIM_SW(lsa14),
               SIM_SW(lsb14), f);
}
