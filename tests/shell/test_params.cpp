// A module with one read-only and one read-write parameter, for the
// shell's tests (no component of the machine has a read-only one).
#include "hal.h"
#include "module.h"
#include "rtapi.h"

namespace {
int comp_id;
}

RTAPI_EXPORT int init_module(void)
{
    comp_id = hal_init("test_params");
    if (comp_id < 0)
        return comp_id;
    auto *values = static_cast<hal_float_t *>(hal_malloc(2 * sizeof(hal_float_t)));
    int rc = values ? 0 : -12;
    if (rc == 0) {
        values[0] = 1.5;
        values[1] = 2.5;
        rc = hal_param_float_new("test-params.fixed", HAL_RO, &values[0], comp_id);
    }
    if (rc == 0)
        rc = hal_param_float_new("test-params.gain", HAL_RW, &values[1], comp_id);
    if (rc != 0) {
        hal_exit(comp_id);
        return rc;
    }
    hal_ready(comp_id);
    return 0;
}

// Says so at the info level, so that a test can see when the host unloads it.
RTAPI_EXPORT void cleanup_module(void)
{
    rtapi_print_msg(RTAPI_MSG_INFO, "test_params unloaded");
    hal_exit(comp_id);
}
