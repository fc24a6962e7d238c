// What the fuzz targets feed their input to. The regression tests run the
// same functions on every input that once failed, without libFuzzer.
#ifndef FUZZ_HARNESS_H
#define FUZZ_HARNESS_H

#include <string>
#include <string_view>

namespace fuzzing {

// Directory of the plug-ins to load; set once before the first input.
void set_module_dir(std::string dir);

// A fresh host with every plug-in of the module directory loaded, then the
// input as a halsim script (every line run, errors and all), then the end
// of the session. Lines of commands that the command table marks as
// reaching outside the process (files, real time, the network), and runs of
// more than a few thousand periods, are skipped. Aborts when the host is
// left inconsistent or holds a name with a NUL byte.
void run_script(std::string_view input);

// The first line names a module, each further line is one module
// parameter word as `load` passes it ("count=3"). The load must succeed,
// or fail leaving nothing behind; aborts otherwise.
void load_with_params(std::string_view input);

// The input as a bit, s32 and float value in text: whatever reads as a
// value must write as text that reads back to the same value, and a text
// that reads as an s32 reads as the same number as a float.
void parse_value_text(std::string_view input);

} // namespace fuzzing

#endif
