// A HAL value as the registers a client reads, and back.
#ifndef HALSIM_MODBUS_REGISTERS_H
#define HALSIM_MODBUS_REGISTERS_H

#include <array>
#include <cstdint>
#include <optional>

#include "halhost/value.h"
#include "map.h"

namespace halsim::modbus {

using RegisterPair = std::array<std::uint16_t, 2>;

// The register(s) of a value, first address first. A number outside a
// 16-bit type reads as the nearest end; a negative s32 as u32 reads 0; a
// float beyond single precision as an infinity.
RegisterPair encode(Format format, Order order, const halhost::Value &value);

// The value a client's register(s) stand for, in the name's type; nothing
// when it does not fit (a u32 above 2147483647 for an s32 name).
std::optional<halhost::Value> decode(Format format, Order order, const RegisterPair &words);

} // namespace halsim::modbus

#endif
