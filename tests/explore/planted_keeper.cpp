// Test plug-in: the emergency-stop latch with a planted fault. From the
// third reset edge on, a reset edge while the latch is already set also
// sets fault-out, so ok-out and fault-out are TRUE together: a state only a
// few input sequences reach.
struct planted_keeper_data {
    int old_reset;
    int edges;
};

#define COMP_NAME planted_keeper
#define COMP_DESCRIPTION "halt_keeper with a planted fault, for testing explore"
#define COMP_FP 0
#define COMP_PINS(PIN)           \
    PIN(ok_in, bit, in, "")      \
    PIN(reset, bit, in, "")      \
    PIN(ok_out, bit, out, "")    \
    PIN(fault_out, bit, out, "")
#define COMP_DATA planted_keeper_data
#include "component.h"

static void _(struct __comp_state *__comp_inst, long)
{
    COMP_PIN_LOCALS
    planted_keeper_data *d = __comp_inst->_data;

    const bool edge = *reset && !d->old_reset;
    if (edge && d->edges < 3)
        ++d->edges;
    if (*ok_in) {
        if (edge && *ok_out && d->edges >= 3)
            *fault_out = 1; // the planted fault: ok_out stays set
        else if (edge) {
            *ok_out = 1;
            *fault_out = 0;
        }
    } else {
        *ok_out = 0;
        *fault_out = 1;
    }
    d->old_reset = *reset ? 1 : 0;
}
