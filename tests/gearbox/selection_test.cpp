// Every gearbox picks its range from the same selection speed and band
// rule; one table of commands runs through all four components.
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>

#include "gearbox_fixture.h"

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Four range maxima; a two-range gearbox takes the first for low range and
// the last for high.
struct Band {
    double minspeed;
    double max[4];
};
constexpr Band usual{100, {400, 600, 800, 1000}};
// Holds every 32-bit speed, so only the conversion can put a command out.
constexpr Band wide{-3e9, {1e9, 2e9, 2.1e9, 3e9}};

struct Row {
    const char *name;
    double command, ovride;
    Band band;
    int quad; // range of a four-range gearbox, 0 out of band
    int duo;  // 1 low, 2 high, 0 out of band
};

const Row rows[] = {
    {"TruncatedToFirstMax", 400.9, 1, usual, 1, 1},
    {"OneAboveFirstMax", 401, 1, usual, 2, 2},
    {"AtSecondMax", 600, 1, usual, 2, 2},
    {"OneAboveSecondMax", 601, 1, usual, 3, 2},
    {"AtThirdMax", 800, 1, usual, 3, 2},
    {"OneAboveThirdMax", 801, 1, usual, 4, 2},
    {"NegativeByMagnitude", -250, 1, usual, 1, 1},
    {"NegativeHigh", -700, 1, usual, 3, 2},
    {"OverrideHalves", 600, 2, usual, 1, 1},
    {"OverrideDoubles", 300, 0.5, usual, 2, 2},
    {"AtMinspeed", 100, 1, usual, 1, 1},
    {"TruncatedBelowMinspeed", 100.9, 1, Band{100.5, {400, 600, 800, 1000}}, 0, 0},
    {"AtTopMax", 1000.9, 1, usual, 4, 2},
    {"AboveTopMax", 1001, 1, usual, 0, 0},
    {"OverrideZero", 500, 0, usual, 0, 0},
    {"ZeroOverZero", 0, 0, Band{-1, {400, 600, 800, 1000}}, 0, 0},
    {"NaNCommand", nan, 1, usual, 0, 0},
    {"NaNOverride", 500, nan, usual, 0, 0},
    {"LargestWholeSpeed", 2147483647.9, 1, wide, 4, 2},
    {"LargestNegativeSpeed", -2147483647.9, 1, wide, 4, 2},
    {"NoThirtyTwoBitMagnitude", -2147483648.5, 1, wide, 0, 0},
    {"BeyondThirtyTwoBits", 2147483648.0, 1, wide, 0, 0},
};

struct Gearbox {
    const char *name;
    bool four_ranges;
};
const Gearbox gearboxes[] = {
    {"quadrange", true}, {"quadneutral", true}, {"duorange", false}, {"duorient", false}};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }
void PrintTo(const Gearbox &box, std::ostream *os) { *os << box.name; }

class Selection : public GearboxTest,
                  public ::testing::WithParamInterface<std::tuple<Gearbox, Row>> {};

TEST_P(Selection, ChoosesTheRangeOfTheBand)
{
    const auto &[box, row] = GetParam();
    start(box.name);
    in("minspeed", row.band.minspeed);
    in("spinovride", row.ovride);
    if (box.four_ranges) {
        for (int i = 0; i < 4; i++)
            in("range" + std::to_string(i + 1) + "max", row.band.max[i]);
        in("spincmd", row.command);
        step();
        EXPECT_EQ(f("gear"), row.quad);
    } else {
        in("gear1max", row.band.max[0]);
        in("gear2max", row.band.max[3]);
        in("SpindleCommand", row.command);
        in("SpindleAtZero", true);
        step();
        // At standstill the chosen range is engaged and recorded at once.
        EXPECT_EQ(f("SpindleGear"), row.duo);
        EXPECT_EQ(b("LowGear"), row.duo == 1);
        EXPECT_EQ(b("HighGear"), row.duo == 2);
        EXPECT_EQ(b("SpindleOn"), row.duo != 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gearboxes, Selection, ::testing::Combine(::testing::ValuesIn(gearboxes), ::testing::ValuesIn(rows)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

class FloatingPoint : public HostTest, public ::testing::WithParamInterface<Gearbox> {};

TEST_P(FloatingPoint, RefusesAThreadWithoutFloatingPoint)
{
    load(GetParam().name);
    const std::string funct = std::string(GetParam().name) + ".0";
    host.newthread("nofp", 1000000, false);
    EXPECT_THROW(host.addf(funct, "nofp"), halhost::Error);
    host.newthread("fp", 1000000, true);
    EXPECT_NO_THROW(host.addf(funct, "fp"));
}

INSTANTIATE_TEST_SUITE_P(Gearboxes, FloatingPoint, ::testing::ValuesIn(gearboxes),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
