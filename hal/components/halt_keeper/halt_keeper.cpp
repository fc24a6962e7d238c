// Emergency-stop latch: the machine may run only after a reset edge with
// healthy inputs; any fault drops the permission at once.
struct halt_keeper_data {
    int old_reset;
};

#define COMP_NAME halt_keeper
#define COMP_DESCRIPTION                                                                   \
    "HALT keeper which sets ok-out true and fault-out false only if ok-in is true, "      \
    "fault-in0 is false, fault-in1 is false, fault-in2 is false, and a rising edge is "   \
    "seen on reset.  While ok-out is true, watchdog toggles, and can be used for "        \
    "chargepumps or similar needs."
#define COMP_FP 0
#define COMP_PINS(PIN)          \
    PIN(ok_in, bit, in, "")     \
    PIN(fault_in0, bit, in, "") \
    PIN(fault_in1, bit, in, "") \
    PIN(fault_in2, bit, in, "") \
    PIN(reset, bit, in, "")     \
    PIN(ok_out, bit, out, "")   \
    PIN(fault_out, bit, out, "") \
    PIN(watchdog, bit, out, "")
#define COMP_DATA halt_keeper_data
#include "component.h"

static void _(struct __comp_state *__comp_inst, long)
{
    COMP_PIN_LOCALS
    halt_keeper_data *d = __comp_inst->_data;

    bool healthy = *ok_in && !*fault_in0 && !*fault_in1 && !*fault_in2;
    if (healthy) {
        if (*reset && !d->old_reset) {
            *ok_out = 1;
            *fault_out = 0;
        }
        // The latch state is the output itself, so this also toggles in the setting call.
        if (*ok_out)
            *watchdog = !*watchdog;
    } else {
        *ok_out = 0;
        *fault_out = 1;
    }
    d->old_reset = *reset ? 1 : 0;
}
