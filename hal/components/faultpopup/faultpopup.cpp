// Spindle drive fault message: one operator message per rising edge of the
// drive's fault output, however long the fault stands.
#define COMP_NAME faultpopup
#define COMP_DESCRIPTION "Pop up an operator dialog when an error condition is encountered"
#define COMP_FP 0
#define COMP_PINS(PIN) PIN(in, bit, in, "Generate error message on rising edge of pin")
#define COMP_VARS(VAR) VAR(int, last, 0)
#include "component.h"

static void _(struct __comp_state *__comp_inst, long)
{
    COMP_PIN_LOCALS

    int cur = *in ? 1 : 0;
    if (cur && !__comp_inst->last)
        rtapi_print_msg(RTAPI_MSG_ERR, "Spindle drive fault");
    __comp_inst->last = cur;
}
