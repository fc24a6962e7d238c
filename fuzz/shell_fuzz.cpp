// libFuzzer target. A halsim script, one per input; see harness.h.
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
    fuzzing::run_script({reinterpret_cast<const char *>(data), size});
    return 0;
}
