// HAL values in text, as halsim writes and reads them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "halhost/value.h"

namespace {

using halhost::format;
using halhost::matches;
using halhost::parse;
using halhost::Type;
using halhost::Value;

// Pins down the text form of HAL values with tables of examples: what format writes, what parse
// takes or refuses, and when matches calls two values equal. A round trip through format and parse
// then ties the two directions together for floats. The cases share no state, so they can run in
// any order.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

TEST(Values, Written)
{
    // The lowest s32 is spelled -2147483647 - 1 because 2147483648 by itself does not fit a 32-bit
    // int. Both signs of NaN are to be written as plain nan.
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value::bit(true), "TRUE"},
        {Value::bit(false), "FALSE"},
        {Value::s32(-2147483647 - 1), "-2147483648"},
        {Value::s32(42), "42"},
        {Value::real(0.125), "0.125"},
        {Value::real(80), "80"},
        {Value::real(1e-07), "1e-07"},
        {Value::real(50.00000074505806), "50.00000074505806"},
        {Value::real(-0.1), "-0.1"},
        {Value::real(nan_value), "nan"},
        {Value::real(-nan_value), "nan"},
        {Value::real(inf_value), "inf"},
        {Value::real(-inf_value), "-inf"},
    };
    for (const auto &[value, text] : cases)
        EXPECT_EQ(format(value), text);
}

TEST(Values, ReadOrRefused)
{
    struct Case {
        Type type;
        std::string text;
        std::optional<double> want; // empty: refused
    };
    // Bits are read in all capitals or all small letters, so "True" is refused. The s32 rows stand
    // on both sides of each limit: 2147483647 is read, 2147483648 is not. A float too large for a
    // double, 1e400, is refused and does not become inf.
    const std::vector<Case> cases = {
        {Type::Bit, "1", 1},          {Type::Bit, "0", 0},          {Type::Bit, "TRUE", 1},
        {Type::Bit, "true", 1},       {Type::Bit, "FALSE", 0},      {Type::Bit, "false", 0},
        {Type::Bit, "2", {}},         {Type::Bit, "yes", {}},       {Type::Bit, "True", {}},
        {Type::Bit, "", {}},          {Type::S32, "2147483647", 2147483647.0},
        {Type::S32, "-2147483648", -2147483648.0},                  {Type::S32, "2147483648", {}},
        {Type::S32, "-2147483649", {}},                             {Type::S32, "+7", 7},
        {Type::S32, "1.5", {}},       {Type::S32, "12abc", {}},     {Type::S32, "0x10", {}},
        {Type::S32, "", {}},          {Type::S32, "-", {}},         {Type::Float, "0.125", 0.125},
        {Type::Float, "1e-07", 1e-07},                              {Type::Float, "-3.5E+2", -350},
        {Type::Float, ".5", 0.5},     {Type::Float, "5.", 5},       {Type::Float, "+2", 2},
        {Type::Float, "inf", inf_value},                            {Type::Float, "-inf", -inf_value},
        {Type::Float, "1e400", {}},   {Type::Float, "abc", {}},     {Type::Float, "1.5x", {}},
        {Type::Float, "0x1p3", {}},   {Type::Float, "infinity", {}}, {Type::Float, "", {}},
        {Type::Float, "e5", {}},      {Type::Float, "1e", {}},
        // One sign at most, no spaces, no NUL byte, for both number types.
        {Type::S32, "+-5", {}},       {Type::S32, "-+5", {}},       {Type::S32, "--5", {}},
        {Type::S32, " 5", {}},        {Type::S32, "5 ", {}},        {Type::Float, "+-5", {}},
        {Type::S32, std::string("5\0", 2), {}},                     {Type::Float, std::string("5\0", 2), {}},
    };
    for (const auto &c : cases) {
        auto v = parse(c.type, c.text);
        // Stops the test on a mismatch, since the lines below read both the value and the expected
        // number.
        ASSERT_EQ(v.has_value(), c.want.has_value()) << halhost::type_name(c.type) << " '" << c.text << "'";
        if (!v)
            continue;
        EXPECT_EQ(v->type, c.type);
        // A double holds every 32-bit integer exactly, so one expected number serves all three
        // types.
        double got = c.type == Type::Bit ? v->b : c.type == Type::S32 ? v->s : v->f;
        EXPECT_EQ(got, *c.want) << c.text;
    }
    // NaN is unequal to itself, so the table's equality check could not cover it.
    auto n = parse(Type::Float, "nan");
    ASSERT_TRUE(n);
    EXPECT_TRUE(std::isnan(n->f));
}

TEST(Values, WrittenFloatsReadBackExactly)
{
    // Compared without a tolerance: format has to write enough digits to bring back the same
    // double, even for 1.0 / 3.
    for (double v : {0.1, 1.0 / 3, 50.00000074505806, 1e-300, 6.02214076e23, -123456.789})
        EXPECT_EQ(parse(Type::Float, format(Value::real(v)))->f, v);
}

TEST(Values, Matches)
{
    EXPECT_TRUE(matches(Value::real(nan_value), Value::real(nan_value)));
    EXPECT_FALSE(matches(Value::real(1), Value::real(nan_value)));
    // Even a huge tolerance does not let a number pass for NaN.
    EXPECT_FALSE(matches(Value::real(nan_value), Value::real(1), 1e9));
    // Off by 0.05, inside the tolerance of 0.1; the next line is off by 0.2, outside it.
    EXPECT_TRUE(matches(Value::real(1.05), Value::real(1), 0.1));
    EXPECT_FALSE(matches(Value::real(1.2), Value::real(1), 0.1));
    EXPECT_FALSE(matches(Value::real(1.0000001), Value::real(1)));
    // Infinity minus infinity is NaN, so comparing the difference with the tolerance would not be
    // enough here.
    EXPECT_TRUE(matches(Value::real(inf_value), Value::real(inf_value), 0.1));
    EXPECT_FALSE(matches(Value::real(inf_value), Value::real(-inf_value), 0.1));
    EXPECT_TRUE(matches(Value::s32(-3), Value::s32(-3)));
    // The types have to agree, even where both values would read as 1.
    EXPECT_FALSE(matches(Value::s32(1), Value::bit(true)));
}

} // namespace
