/*
 * Converts a HAL value to the one or two registers a client sees, and back. encode() takes the bit
 * pattern of a 32-bit value and lets split() lay out its words; decode() rebuilds the pattern with
 * join(), which undoes split() for the same order. Encoding bends a value that is out of range to
 * fit, whereas decoding returns nothing and leaves the refusal to the caller.
 */
#include "registers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace halsim::modbus {

using halhost::Value;

namespace {

std::uint16_t swap(std::uint16_t w) { return static_cast<std::uint16_t>(w << 8 | w >> 8); }

// ABCD is the 32 bits most significant byte first, as the protocol sends a register.
RegisterPair split(std::uint32_t v, Order order)
{
    // 0x11223344 has hi 1122 and lo 3344: abcd gives 1122 3344, cdab 3344 1122, badc 2211 4433 and
    // dcba 4433 2211.
    const auto hi = static_cast<std::uint16_t>(v >> 16), lo = static_cast<std::uint16_t>(v);
    switch (order) {
    case Order::abcd: return {hi, lo};
    case Order::cdab: return {lo, hi};
    case Order::badc: return {swap(hi), swap(lo)};
    case Order::dcba: return {swap(lo), swap(hi)};
    }
    return {hi, lo};
}

std::uint32_t join(const RegisterPair &w, Order order)
{
    std::uint16_t hi = w[0], lo = w[1];
    switch (order) {
    case Order::abcd: break;
    case Order::cdab: hi = w[1], lo = w[0]; break;
    case Order::badc: hi = swap(w[0]), lo = swap(w[1]); break;
    case Order::dcba: hi = swap(w[1]), lo = swap(w[0]); break;
    }
    return std::uint32_t{hi} << 16 | lo;
}

float to_single(double f)
{
    // Infinities and NaN are not finite, so they skip the test and go to the cast, which keeps
    // them.
    constexpr double most = std::numeric_limits<float>::max();
    constexpr float inf = std::numeric_limits<float>::infinity();
    if (std::isfinite(f) && std::fabs(f) > most) // out of range: undefined as a plain conversion
        return f > 0 ? inf : -inf;
    return static_cast<float>(f);
}

} // namespace

RegisterPair encode(Format format, Order order, const Value &v)
{
    switch (format) {
    case Format::bit: return {static_cast<std::uint16_t>(v.b), 0};
    // 40000 becomes 32767, and -1 becomes 0xFFFF.
    case Format::s16: return {static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp<std::int32_t>(v.s, -32768, 32767))), 0};
    case Format::u16: return {static_cast<std::uint16_t>(std::clamp<std::int32_t>(v.s, 0, 65535)), 0};
    case Format::s32: return split(static_cast<std::uint32_t>(v.s), order);
    case Format::u32: return split(static_cast<std::uint32_t>(std::max<std::int32_t>(v.s, 0)), order);
    case Format::f32: return split(std::bit_cast<std::uint32_t>(to_single(v.f)), order);
    }
    return {0, 0};
}

std::optional<Value> decode(Format format, Order order, const RegisterPair &w)
{
    switch (format) {
    case Format::bit: return Value::bit(w[0] != 0);
    // 0xFFFF comes back as -1 here, but as 65535 under u16.
    case Format::s16: return Value::s32(static_cast<std::int16_t>(w[0]));
    case Format::u16: return Value::s32(w[0]);
    case Format::s32: return Value::s32(static_cast<std::int32_t>(join(w, order)));
    case Format::u32: {
        const std::uint32_t u = join(w, order);
        if (u > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
            return std::nullopt;
        return Value::s32(static_cast<std::int32_t>(u));
    }
    case Format::f32: return Value::real(std::bit_cast<float>(join(w, order)));
    }
    return std::nullopt;
}

} // namespace halsim::modbus
