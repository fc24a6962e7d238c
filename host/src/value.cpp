// HAL values in text: what halsim writes and what it accepts.
#include "halhost/value.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace halhost {

// Turns HAL values into text and back, and compares two of them. Writing goes through format_to,
// which fills a buffer the caller owns; format lends it a local one. Reading goes through parse,
// which hands the text to one parser per type and gives an empty result unless the whole text is a
// valid form. The forms written for finite numbers read back as the same value. No state is kept
// between calls.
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
    char buf[format_room];
    return std::string(buf, format_to(buf, value));
}

// The caller must provide format_room bytes, since put copies without a bound. No terminating zero
// is written: the returned pointer is one past the last character, so the length is the
// difference. For doubles, to_chars picks the shortest digits that read back to the same value,
// 0.1 giving "0.1".
char *format_to(char *out, const Value &value)
{
    auto put = [out](std::string_view s) { return std::copy(s.begin(), s.end(), out); };
    switch (value.type) {
    case Type::Bit: return put(value.b ? "TRUE" : "FALSE");
    case Type::S32: return std::to_chars(out, out + format_room, value.s).ptr;
    case Type::Float: {
        double f = value.f;
        // Taken before to_chars, which may add a sign or a payload to a NaN that parse_float would
        // refuse.
        if (std::isnan(f))
            return put("nan");
        if (std::isinf(f))
            return put(f > 0 ? "inf" : "-inf");
        auto [end, ec] = std::to_chars(out, out + format_room, f);
        return ec == std::errc() ? end : put("nan");
    }
    }
    return out;
}

namespace {

// from_chars also takes "infinity", "nan(...)" and hex digits after a
// prefix; only plain decimal forms are HAL values.
bool is_decimal_number(std::string_view t)
{
    std::size_t i = 0, n = t.size();
    if (i < n && (t[i] == '+' || t[i] == '-'))
        ++i;
    // Digits on both sides of the point share one count, so "5." and ".5" pass while "." and "+"
    // fail.
    std::size_t digits = 0;
    while (i < n && t[i] >= '0' && t[i] <= '9')
        ++i, ++digits;
    if (i < n && t[i] == '.') {
        ++i;
        while (i < n && t[i] >= '0' && t[i] <= '9')
            ++i, ++digits;
    }
    if (digits == 0)
        return false;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-'))
            ++i;
        std::size_t exp_digits = 0;
        while (i < n && t[i] >= '0' && t[i] <= '9')
            ++i, ++exp_digits;
        // An exponent mark needs a digit after it: "1e" and "1e+" are refused.
        if (exp_digits == 0)
            return false;
    }
    return i == n;
}

std::optional<double> parse_float(std::string_view t)
{
    if (t == "nan")
        return std::numeric_limits<double>::quiet_NaN();
    if (t == "inf" || t == "+inf")
        return std::numeric_limits<double>::infinity();
    if (t == "-inf")
        return -std::numeric_limits<double>::infinity();
    if (!is_decimal_number(t))
        return std::nullopt;
    // from_chars takes no leading plus. The check above guarantees a digit, so t is not empty
    // here.
    if (t.front() == '+')
        t.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size())
        return std::nullopt; // out of the double range
    return v;
}

std::optional<std::int32_t> parse_s32(std::string_view t)
{
    // One sign at most: "+-5" is no more an s32 than it is a float.
    if (!t.empty() && t.front() == '+') {
        t.remove_prefix(1);
        if (!t.empty() && t.front() == '-')
            return std::nullopt;
    }
    if (t.empty() || t.front() == '+')
        return std::nullopt;
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
    // "2147483648" fails by ec, "1.5" because reading stops at the point.
    if (ec != std::errc() || end != t.data() + t.size())
        return std::nullopt;
    return v;
}

std::optional<bool> parse_bit(std::string_view t)
{
    if (t == "1" || t == "TRUE" || t == "true")
        return true;
    if (t == "0" || t == "FALSE" || t == "false")
        return false;
    return std::nullopt;
}

} // namespace

std::optional<Value> parse(Type type, std::string_view text)
{
    switch (type) {
    case Type::Bit:
        if (auto b = parse_bit(text))
            return Value::bit(*b);
        break;
    case Type::S32:
        if (auto s = parse_s32(text))
            return Value::s32(*s);
        break;
    case Type::Float:
        if (auto f = parse_float(text))
            return Value::real(*f);
        break;
    }
    return std::nullopt;
}

bool matches(const Value &got, const Value &want, std::optional<double> tolerance)
{
    if (got.type != want.type)
        return false;
    switch (want.type) {
    case Type::Bit: return got.b == want.b;
    case Type::S32: return got.s == want.s;
    case Type::Float:
        if (std::isnan(want.f))
            return std::isnan(got.f);
        // Equality comes before the tolerance because inf - inf is NaN, which would fail the
        // comparison below.
        if (got.f == want.f)
            return true;
        // The bound is inclusive: 1.5 matches 1.0 with tolerance 0.5. Without a tolerance only
        // equal values match.
        return tolerance && std::fabs(got.f - want.f) <= *tolerance;
    }
    return false;
}

} // namespace halhost
