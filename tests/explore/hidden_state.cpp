// Test plug-in: a component that counts its calls in a module variable,
// outside HAL memory, which explore must refuse.
static int calls = 0;

#define COMP_NAME hidden_state
#define COMP_DESCRIPTION "counts its calls where the host cannot see"
#define COMP_FP 0
#define COMP_PINS(PIN) PIN(out, s32, out, "calls so far")
#include "component.h"

static void _(struct __comp_state *__comp_inst, long)
{
    COMP_PIN_LOCALS
    *out = ++calls;
}
