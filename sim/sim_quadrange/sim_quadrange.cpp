// Simulated four-range gearbox with tram, for running quadrange without the
// machine: two shift forks, each moved by a pair of solenoids, and the tram
// cylinder.
//
// Assumptions. Each fork is a double-acting cylinder: it travels for its set
// number of periods while exactly one solenoid of its pair is on and holds
// where it is otherwise; the switch it leaves drops at once, the one it heads
// for makes when it arrives. sol31/sol32 move the first fork between ls31 and
// ls32, sol34/sol35 the second between ls34 and ls33. The tram solenoid works
// against a spring and makes lstram at the end of its stroke; quadrange reads
// no tram switch, so lstram is for watching. At load the gearbox stands in
// range 1 (ls31 and ls34 made), tram off.
#include "../common/plant.h"

struct sim_quadrange_state {
    sim::travel fork31, fork34, tram;
};

#define SIM_QUADRANGE_SWITCHES(S, PIN)                                                           \
    S(PIN, 1, ls31, "first fork at the sol31 end - connect to quadrange.N.ls31")                  \
    S(PIN, 2, ls32, "first fork at the sol32 end - connect to quadrange.N.ls32")                  \
    S(PIN, 3, ls33, "second fork at the sol35 end - connect to quadrange.N.ls33")                 \
    S(PIN, 4, ls34, "second fork at the sol34 end - connect to quadrange.N.ls34")                 \
    S(PIN, 5, lstram, "tram engaged, for watching")

#define SIM_QUADRANGE_MOTIONS(M, PIN) \
    M(PIN, fork31, "the first fork") \
    M(PIN, fork34, "the second fork") \
    M(PIN, tram, "the tram stroke")

#define COMP_NAME sim_quadrange
#define COMP_DESCRIPTION                                                                          \
    "Simulated four-range gearbox with tram for quadrange. Connect each solenoid input to the " \
    "quadrange output of the same name and each switch output to the quadrange input of the "   \
    "same name. Starts in range 1. " SIM_SWITCH_LIST(SIM_QUADRANGE_SWITCHES)                     \
    " Set stick to N and switch N holds its value; set stall to N and the "     \
    "motion toward switch N stops short of it; 0 clears the fault."
#define COMP_FP 0
#define COMP_PINS(PIN)                                                                             \
    PIN(sol31, bit, in, "first fork toward ls31 - connect to quadrange.N.sol31")                   \
    PIN(sol32, bit, in, "first fork toward ls32 - connect to quadrange.N.sol32")                   \
    PIN(sol33, bit, in, "tram solenoid - connect to quadrange.N.sol33")                            \
    PIN(sol34, bit, in, "second fork toward ls34 - connect to quadrange.N.sol34")                  \
    PIN(sol35, bit, in, "second fork toward ls33 - connect to quadrange.N.sol35")                  \
    PIN(periods, s32, in, "periods for a fork or the tram to travel (0 for 20)")                  \
    PIN(stick, s32, in, "fault - number of the switch that holds its value, 0 for none")           \
    PIN(stall, s32, in, "fault - number of the switch whose motion stops short of it, 0 for none") \
    PIN(arrive_mode, bit, in, SIM_ARRIVE_MODE_DESC)                                                \
    SIM_ARRIVE_PINS(SIM_QUADRANGE_MOTIONS, PIN)                                                \
    SIM_SWITCH_PINS(SIM_QUADRANGE_SWITCHES, PIN)
#define COMP_DATA sim_quadrange_state
#include "component.h"

SIM_SWITCH_NUMBERS(SIM_QUADRANGE_SWITCHES)

static void _(struct __comp_state *__comp_inst, long)
{
    COMP_PIN_LOCALS
    sim_quadrange_state *d = __comp_inst->_data;
    const sim::faults f{*stick, *stall};
    const int travel = sim::periods(*periods, 20);

    sim::drive(d->fork31, sim::valve(*sol32, *sol31), SIM_PACE(travel, fork31), SIM_SW(ls31),
               SIM_SW(ls32), f);
    sim::drive(d->fork34, sim::valve(*sol35, *sol34), SIM_PACE(travel, fork34), SIM_SW(ls34),
               SIM_SW(ls33), f);
    sim::drive(d->tram, sim::spring(*sol33), SIM_PACE(travel, tram), sim::no_switch,
               SIM_SW(lstram), f);
}
