// libFuzzer target. A module name and its load parameters, one per input; see harness.h.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzing::set_module_dir(HALSIM_MODULE_DIR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzzing::load_with_params({reinterpret_cast<const char *>(data), size});
    return 0;
}
