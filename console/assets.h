// The page's files, built into the binary.
#ifndef HALSIM_CONSOLE_ASSETS_H
#define HALSIM_CONSOLE_ASSETS_H

#include <string_view>

namespace halsim::console {

// index.html, console.js, console.css, uPlot.iife.min.js, uPlot.min.css,
// uplot-LICENSE; empty for any other name.
std::string_view asset(std::string_view name);

} // namespace halsim::console

#endif
