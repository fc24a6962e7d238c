#include "halhost/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace halhost {

const char *type_name(Type type)
{
    switch (type) {
    case Type::Bit: return "bit";
    case Type::S32: return "s32";
    case Type::Float: return "float";
    }
    return "?";
}

std::string format(const Value &value)
{
    switch (value.type) {
    case Type::Bit: return value.b ? "TRUE" : "FALSE";
    case Type::S32: return std::to_string(value.s);
    case Type::Float: {
        if (std::isnan(value.f))
            return "nan";
        if (std::isinf(value.f))
            return value.f > 0 ? "inf" : "-inf";
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, value.f);
        return std::string(buf, r.ptr);
    }
    }
    return {};
}

std::optional<Value> parse(Type type, std::string_view text)
{
    switch (type) {
    case Type::Bit:
        if (text == "1" || text == "TRUE" || text == "true")
            return Value::bit(true);
        if (text == "0" || text == "FALSE" || text == "false")
            return Value::bit(false);
        return std::nullopt;
    case Type::S32: {
        std::int32_t v = 0;
        std::string_view t = text;
        if (!t.empty() && t.front() == '+')
            t.remove_prefix(1);
        auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size())
            return std::nullopt;
        return Value::s32(v);
    }
    case Type::Float: {
        if (text == "nan")
            return Value::real(std::numeric_limits<double>::quiet_NaN());
        if (text == "inf")
            return Value::real(std::numeric_limits<double>::infinity());
        if (text == "-inf")
            return Value::real(-std::numeric_limits<double>::infinity());
        std::string_view t = text;
        if (!t.empty() && t.front() == '+')
            t.remove_prefix(1);
        double v = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v))
            return std::nullopt;
        return Value::real(v);
    }
    }
    return std::nullopt;
}

bool matches(const Value &got, const Value &want, std::optional<double> tolerance)
{
    if (got.type != want.type)
        return false;
    switch (got.type) {
    case Type::Bit: return got.b == want.b;
    case Type::S32: return got.s == want.s;
    case Type::Float:
        if (std::isnan(want.f))
            return std::isnan(got.f);
        if (tolerance)
            return std::fabs(got.f - want.f) <= *tolerance;
        return got.f == want.f;
    }
    return false;
}

} // namespace halhost
