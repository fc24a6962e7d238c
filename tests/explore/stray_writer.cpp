// Test plug-in: a component that writes its own input pin, which lies
// outside the bytes it owns; explore must still follow every state.
#define COMP_NAME stray_writer
#define COMP_DESCRIPTION "counts 0, 1, 2 in its input pin"
#define COMP_FP 0
#define COMP_PINS(PIN) PIN(in, s32, in, "written by the component itself") PIN(out, s32, out, "in, a period late")
#include "component.h"

static void _(struct __comp_state *__comp_inst, long)
{
    COMP_PIN_LOCALS
    *out = *in;
    *in = (*in + 1) % 3;
}
