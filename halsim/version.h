// The version halsim reports (--version, the $version of its recordings).
#ifndef HALSIM_VERSION_H
#define HALSIM_VERSION_H

namespace halsim {

inline constexpr const char version[] = "0.9.0";

} // namespace halsim

#endif
