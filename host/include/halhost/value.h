// HAL values as the host reads and writes them in text.
#ifndef HALHOST_VALUE_H
#define HALHOST_VALUE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halhost {

enum class Type { Bit, S32, Float };
const char *type_name(Type type); // "bit", "s32", "float"

struct Value {
    Type type = Type::Bit;
    bool b = false;
    std::int32_t s = 0;
    double f = 0;

    static Value bit(bool v) { return {Type::Bit, v, 0, 0}; }
    static Value s32(std::int32_t v) { return {Type::S32, false, v, 0}; }
    static Value real(double v) { return {Type::Float, false, 0, v}; }
};

// TRUE/FALSE; decimal; the shortest text that reads back to the same double,
// and nan, inf, -inf.
std::string format(const Value &value);
// The same text at out, which has room for format_room characters; returns
// its end (no string of its own: a log writes many).
inline constexpr std::size_t format_room = 32;
char *format_to(char *out, const Value &value);

// Bit: 1 0 TRUE FALSE true false; s32: decimal within 32 bits; float: any
// decimal or exponent form, nan, inf, -inf. Empty when the text is none of these.
std::optional<Value> parse(Type type, std::string_view text);

// A name or value as messages show it: 'name'.
std::string quoted(std::string_view text);
// A glob that matches the name alone: a name may hold *, ? and [.
std::string glob_literal(std::string_view name);

// Why name can be no component's, pin's, parameter's, function's, signal's
// or thread's name, the name shown with its control bytes escaped ("'a\x0ab'
// holds a control character ..."); nothing when it can. Names hold no control
// characters: listings, recordings and scripts show one name to a line.
std::optional<std::string> name_fault(std::string_view name);

// MESSAGE as the command WORD reports it: "WORD: MESSAGE", unless the message
// already begins with that word ("step is refused ...").
std::string attributed(std::string_view word, std::string_view message);

// Exact for bit and s32; for float exact or within tolerance, nan matching any NaN.
bool matches(const Value &got, const Value &want, std::optional<double> tolerance = {});

} // namespace halhost

#endif
