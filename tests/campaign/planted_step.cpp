// Test plug-in: a five-step sequence with a planted fault. While go is
// TRUE the step output counts 1 to 5, one step a period, and done goes TRUE
// at 5; jam holds the step where it is. A rising glitch during step 3, and
// only then, sets bad.
struct planted_step_data {
    int old_glitch;
};

#define COMP_NAME planted_step
#define COMP_DESCRIPTION "a five-step sequence that breaks at step 3 only, for testing campaigns"
#define COMP_FP 0
#define COMP_PINS(PIN)          \
    PIN(go, bit, in, "")        \
    PIN(jam, bit, in, "")       \
    PIN(glitch, bit, in, "")    \
    PIN(step, s32, out, "")     \
    PIN(done, bit, out, "")     \
    PIN(bad, bit, out, "")
#define COMP_DATA planted_step_data
#include "component.h"

static void _(struct __comp_state *__comp_inst, long)
{
    COMP_PIN_LOCALS
    planted_step_data *d = __comp_inst->_data;

    if (*glitch && !d->old_glitch && *step == 3)
        *bad = 1; // the planted fault
    d->old_glitch = *glitch ? 1 : 0;
    if (*step == 0)
        *step = 1;
    else if (*go && !*jam && *step < 5)
        *step = *step + 1;
    *done = *step == 5;
}
