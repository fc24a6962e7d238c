// A component whose function uses floating point, for the shell's tests:
// it doubles its input and counts its periods.
#define COMP_NAME test_fpcomp
#define COMP_DESCRIPTION "Doubles a float and counts periods (shell tests)"
#define COMP_FP 1
#define COMP_PINS(PIN)             \
    PIN(in, float, in, "")         \
    PIN(out, float, out, "in * 2") \
    PIN(count, s32, out, "periods run")
#include "component.h"

static void _(struct __comp_state *__comp_inst, long)
{
    COMP_PIN_LOCALS
    *out = *in * 2;
    *count = *count + 1;
}
