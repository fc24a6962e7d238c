// Test plug-in: a counter that stops the process with an illegal
// instruction once it reaches 5, for a search to find in a worker.
#define COMP_NAME crasher
#define COMP_DESCRIPTION "counts the periods with go set; traps at 5"
#define COMP_FP 0
#define COMP_PINS(PIN) PIN(go, bit, in, "count this period") PIN(count, s32, out, "periods counted")
#include "component.h"

static void _(struct __comp_state *__comp_inst, long)
{
    COMP_PIN_LOCALS
    if (*go)
        *count = *count + 1;
    if (*count >= 5)
        __builtin_trap();
}
