// The map file against a small machine: every reason a map is refused, with
// its line, and the map that `modbus map` writes reading back as it was.
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "modbus/map.h"
#include "modbus/registers.h"

using halsim::fieldbus::Points;
using namespace halsim::modbus;

namespace {

// Sets up names that differ in who may write them: a signal without a writer, a signal driven by
// an output pin, and an input pin already linked. The refusals below turn on these differences.
class MapTest : public HostTest {
protected:
    void SetUp() override
    {
        // The base class goes first, since load() and host, used next, come from it.
        HostTest::SetUp();
        load("halt_keeper");
        load("swingatc");
        host.net("tool", {"swingatc.0.CurrentToolNumber"});   // a signal a client may write
        host.net("estop", {"halt-keeper.0.ok-out"});           // one its pin writes
        host.net("reset", {"halt-keeper.0.reset"});            // a linked input pin
    }
    // Points is made from host at the time of the call, so it sees the nets made in SetUp. "m.map"
    // is the file name that error messages begin with.
    Map parse(const std::string &text) { return parse_map(text, "m.map", Points(host)); }
};

struct Bad {
    const char *what;
    const char *text;
    const char *error; // the whole message
};

// Each text is parsed by itself and the whole message is compared, so a change of wording, line
// number or suggested table shows up here.
TEST_F(MapTest, RefusesEachFaultWithItsLineAndReason)
{
    const std::vector<Bad> cases = {
        {"unknown name", "# x\nnope coil 0\n", "m.map:2: no pin, parameter or signal named 'nope'"},
        {"bit in a register table", "halt-keeper.0.ok-in holding 0\n",
         "m.map:1: 'halt-keeper.0.ok-in' is a bit: map it to a coil or a discrete input, not a holding register"},
        {"number in a bit table", "tool coil 0\n",
         "m.map:1: 'tool' is s32: map it to a holding or input register, not a coil"},
        {"output pin written", "halt-keeper.0.watchdog coil 0\n",
         "m.map:1: 'halt-keeper.0.watchdog' is an output pin, which a client may not write; map it to a discrete input"},
        {"signal with a writer written", "estop coil 0\n",
         "m.map:1: 'estop' is a signal written by halt-keeper.0.ok-out, which a client may not write; map it to a discrete input"},
        {"linked input pin written", "halt-keeper.0.reset coil 0\n",
         "m.map:1: 'halt-keeper.0.reset' is a pin linked to signal 'reset' (map the signal instead), which a client may "
         "not write; map it to a discrete input"},
        {"overlap", "tool holding 0\nswingatc.0.NextPocketNumber holding 1 s32\n",
         "m.map:2: holding 1-2 overlaps line 1"},
        {"overlap with the step register", "@step 10\ntool holding 12 u16\n", "m.map:2: holding 12 overlaps line 1"},
        {"unknown table", "tool register 0\n", "m.map:1: 'register' is not a table; use coil, discrete, holding or input"},
        {"address out of range", "tool holding 65536\n", "m.map:1: '65536' is not an address from 0 to 65535"},
        {"32-bit past the end", "tool holding 65535\n", "m.map:1: a s32 takes 2 registers; from 65535 they pass 65535"},
        {"type of another HAL type", "tool holding 0 float\n", "m.map:1: 'tool' is s32; type float is for float names"},
        {"word order on 16 bits", "tool holding 0 u16 cdab\n",
         "m.map:1: a word order is for the 32-bit types s32, u32 and float, not u16"},
        {"unknown word order", "tool holding 0 s32 abdc\n",
         "m.map:1: 'abdc' is not a word order; use abcd, cdab, badc or dcba"},
        {"too few words", "tool holding\n", "m.map:1: an entry is NAME TABLE ADDRESS [TYPE [ORDER]], not 2 words"},
        {"second step register", "@step 0\n@step 5\n", "m.map:2: a second @step; the first is on line 1"},
        {"nothing mapped", "# only a comment\n@step 0\n", "m.map: the map names no pin, parameter or signal"},
    };
    for (const auto &c : cases) {
        try {
            parse(c.text);
            // Reached only when parse() returns normally. It doesn't end the test, so the
            // remaining cases still run.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const MapError &e) {
            // Wrapping the expected text in std::string makes this compare characters rather than
            // pointers.
            EXPECT_EQ(e.what(), std::string(c.error)) << c.what;
        }
    }
}

TEST_F(MapTest, WrittenMapReadsBackTheSame)
{
    const Map made = make_map(Points(host).select({"halt-keeper.0.*", "tool", "estop", "swingatc.0.*Pocket*"}));
    // The step line is added as text after the written entries, so that the reader's handling of
    // @step is covered in the same pass.
    const Map read = parse(map_text(made) + "@step 100\n");
    // Has to hold before the loop, which uses the same index for both lists.
    ASSERT_EQ(read.entries.size(), made.entries.size());
    for (std::size_t i = 0; i < made.entries.size(); ++i) {
        const Entry &a = made.entries[i], &b = read.entries[i];
        // Tying the fields compares the five of them in one step without copying.
        EXPECT_EQ(std::tie(a.name, a.table, a.address, a.format, a.order),
                  std::tie(b.name, b.table, b.address, b.format, b.order));
    }
    EXPECT_EQ(read.step, std::optional<std::uint16_t>(100));
    // Name order within each table; a number takes two registers.
    const std::string text = map_text(made);
    // The spacing is part of what is checked. The s32 and float values take two registers, so the
    // addresses run 0, 2, 4.
    EXPECT_NE(text.find("swingatc.0.MaxPocketNumber  holding  0       float  abcd"), std::string::npos) << text;
    EXPECT_NE(text.find("swingatc.0.NextPocketNumber holding  2       s32    abcd"), std::string::npos) << text;
    EXPECT_NE(text.find("tool                        holding  4       s32    abcd"), std::string::npos) << text;
    // estop is put among the discrete inputs because a pin writes it. Address 0 appears as 100001,
    // since Modbus numbers discrete inputs from 100001. The word order is empty for a bit.
    EXPECT_NE(map_csv(made).find("estop,discrete,0,100001,bit,,1\n"), std::string::npos) << map_csv(made);
}

// A row is used in both directions: value to words, then the words back to the value. For the
// 16-bit formats the second word is 0.
struct Coded {
    Format format;
    Order order;
    halhost::Value value;
    RegisterPair words;
};

TEST(Registers, EachTypeAndWordOrder)
{
    using halhost::Value;
    const float pi = 3.14159274f; // 0x40490FDB
    // The bytes of pi are 40 49 0F DB. cdab swaps the two words, badc swaps the bytes inside each
    // word, and dcba does both. In 16 bits -300 is 65536 - 300 = 65236, or 0xFED4.
    const std::vector<Coded> cases = {
        {Format::f32, Order::abcd, Value::real(pi), {0x4049, 0x0FDB}},
        {Format::f32, Order::cdab, Value::real(pi), {0x0FDB, 0x4049}},
        {Format::f32, Order::badc, Value::real(pi), {0x4940, 0xDB0F}},
        {Format::f32, Order::dcba, Value::real(pi), {0xDB0F, 0x4940}},
        {Format::s32, Order::abcd, Value::s32(-2), {0xFFFF, 0xFFFE}},
        {Format::s32, Order::dcba, Value::s32(0x11223344), {0x4433, 0x2211}},
        {Format::u32, Order::cdab, Value::s32(0x11223344), {0x3344, 0x1122}},
        {Format::s16, Order::abcd, Value::s32(-300), {0xFED4, 0}},
        {Format::u16, Order::abcd, Value::s32(65535), {0xFFFF, 0}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(encode(c.format, c.order, c.value), c.words) << format_name(c.format) << " " << order_name(c.order);
        auto back = decode(c.format, c.order, c.words);
        // decode() can come back empty, so this must pass before *back is read.
        ASSERT_TRUE(back);
        // The float rows survive the trip exactly because pi is already a 32-bit float.
        EXPECT_TRUE(halhost::matches(*back, c.value)) << format_name(c.format) << " " << order_name(c.order);
    }
}

TEST(Registers, ValuesBeyondTheRegistersReadAsTheNearestEnd)
{
    using halhost::Value;
    // The value is held at the limit 32767, not cut to its low 16 bits, which would give 4464.
    EXPECT_EQ(encode(Format::s16, Order::abcd, Value::s32(70000))[0], 0x7FFF);
    EXPECT_EQ(encode(Format::u16, Order::abcd, Value::s32(-1))[0], 0);
    // A negative number becomes 0 in the unsigned formats instead of wrapping to 0xFFFFFFFF.
    EXPECT_EQ(encode(Format::u32, Order::abcd, Value::s32(-1)), (RegisterPair{0, 0}));
    EXPECT_EQ(encode(Format::f32, Order::abcd, Value::real(1e300)), (RegisterPair{0x7F80, 0})); // +inf
    // Reading refuses where writing limits: 0x80000000 is 2147483648, one more than an s32 can
    // hold.
    EXPECT_FALSE(decode(Format::u32, Order::abcd, {0x8000, 0})); // above the s32 name's range
}

} // namespace
