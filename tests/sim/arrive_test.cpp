// Arrive mode: every motion sets off in the period it is commanded, stands
// between its ends (showing itself under way) for as long as its arrive pin
// stays FALSE, and arrives in the first period after that it is TRUE.
#include "plant_fixture.h"

namespace {

struct Motion {
    const char *name;
    const char *module;
    std::vector<std::string> commands; // bit inputs set TRUE to start it
    const char *arrive;
    const char *from, *to; // switches; from empty: the model has none there
};
void PrintTo(const Motion &row, std::ostream *os) { *os << row.name; }

class Arrivals : public PlantTest, public ::testing::WithParamInterface<Motion> {
protected:
    std::string pin(const std::string &name) const { return instance(GetParam().module) + "." + name; }
};

TEST_P(Arrivals, WaitForTheirArrivePinWhateverTheTravelTime)
{
    const Motion &m = GetParam();
    start({m.module});
    set(pin("arrive-mode"), true);
    if (std::string(m.module) == "sim_spindle")
        set(pin("enable"), true);
    step();
    ASSERT_TRUE(!*m.from || bit(pin(m.from))) << "starts at " << m.from;
    for (const auto &c : m.commands)
        set(pin(c), true);
    step(500); // far longer than any default travel time
    EXPECT_FALSE(bit(pin(m.to))) << "arrived without its arrive pin";
    if (*m.from) {
        EXPECT_FALSE(bit(pin(m.from))) << "left its start at once";
    }
    const std::string under_way = "under-way-" + std::string(m.arrive).substr(std::string("arrive-").size());
    EXPECT_TRUE(bit(pin(under_way)));
    set(pin(m.arrive), true);
    step();
    EXPECT_TRUE(bit(pin(m.to))) << "arrives in the first period its pin is TRUE";
    EXPECT_FALSE(bit(pin(under_way)));
}

TEST_F(PlantTest, ArriveModeMotionSetsOffBeforeItCanArrive)
{
    start({"sim_atc"});
    const auto p = [](const std::string &n) { return "sim-atc.0." + n; };
    set(p("arrive-mode"), true);
    set(p("arrive-pot"), true);
    step();
    set(p("TLCPotDown"), true);
    step();
    EXPECT_FALSE(bit(p("PotUp")));
    EXPECT_FALSE(bit(p("PotDown"))) << "not in the period it sets off";
    step();
    EXPECT_TRUE(bit(p("PotDown")));
}

INSTANTIATE_TEST_SUITE_P(
    Plants, Arrivals,
    ::testing::Values(
        Motion{"AtcTool", "sim_atc", {"ToolUnClamp"}, "arrive-tool", "ToolClamped", "ToolUnClamped"},
        Motion{"AtcArm60", "sim_atc", {"TLCArm60Set"}, "arrive-arm60", "Arm60Reset", "Arm60Set"},
        Motion{"AtcArm180", "sim_atc", {"TLCArm180Set"}, "arrive-arm180", "Arm180Reset", "Arm180Set"},
        Motion{"AtcPot", "sim_atc", {"TLCPotDown"}, "arrive-pot", "PotUp", "PotDown"},
        Motion{"AtcPotClamp", "sim_atc", {"TLCPotUnClamp"}, "arrive-potclamp", "", "PotUnClamped"},
        Motion{"AtcStroke", "sim_atc", {"TLCArmDown"}, "arrive-stroke", "ArmUp", "ArmDown"},
        Motion{"SpindleOrient", "sim_spindle", {"orient"}, "arrive-orient", "", "oriented"},
        Motion{"QuadrangeFork31", "sim_quadrange", {"sol32"}, "arrive-fork31", "ls31", "ls32"},
        Motion{"QuadrangeFork34", "sim_quadrange", {"sol35"}, "arrive-fork34", "ls34", "ls33"},
        Motion{"QuadrangeTram", "sim_quadrange", {"sol33"}, "arrive-tram", "", "lstram"},
        Motion{"QuadneutralFork13", "sim_quadneutral", {"sol2"}, "arrive-fork13", "lsa13", "lsb13"},
        Motion{"QuadneutralFork14", "sim_quadneutral", {"sol3"}, "arrive-fork14", "lsa14", "lsb14"},
        Motion{"Duorange", "sim_duorange", {"HighGear"}, "arrive-fork", "SpindleInLow", "SpindleInHigh"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PlantTest, ArriveModeStallStillStopsShortAndStickStillHolds)
{
    start({"sim_atc"});
    const auto p = [](const std::string &n) { return "sim-atc.0." + n; };
    set(p("arrive-mode"), true);
    set(p("arrive-pot"), true);
    set(p("stall"), 7); // PotDown
    step();
    set(p("TLCPotDown"), true);
    step(3);
    EXPECT_FALSE(bit(p("PotDown")));
    EXPECT_FALSE(bit(p("PotUp")));
    set(p("stall"), 0);
    set(p("stick"), 7);
    step();
    EXPECT_FALSE(bit(p("PotDown"))) << "arrived, but PotDown sticks open";
}

// The chain moves a tenth of a pitch per arrival and shows every stretch
// between cam edges: count around each pot, overshoot just past it, zero
// only around pot 1.
TEST_F(PlantTest, ArriveModeChainShowsEveryCamStretchInOrder)
{
    start({"sim_atc"});
    const auto p = [](const std::string &n) { return "sim-atc.0." + n; };
    set(p("pots"), 3);
    set(p("arrive-mode"), true);
    set(p("TLCChainForward"), true);
    step(5);
    EXPECT_EQ(s32(p("pot")), 1) << "no arrival, no motion";
    set(p("arrive-chain"), true);
    std::string seen;
    for (int k = 0; k < 30; ++k) {
        step();
        seen += std::to_string(s32(p("pot")));
        seen += bit(p("PotCount")) ? "C" : "-";
        seen += bit(p("PotZero")) ? "Z" : "-";
        seen += bit(p("MagazineReverse")) ? "R" : "-";
        seen += ' ';
    }
    // Pitch by pitch: .05 .15 ... .95 past each pot; pot 2 is nearest from .55.
    EXPECT_EQ(seen, "1CZ- 1CZR 1C-R 1--- 1--- 2--- 2--- 2C-- 2C-- 2C-- "
                    "2C-- 2C-R 2C-R 2--- 2--- 3--- 3--- 3C-- 3C-- 3C-- "
                    "3C-- 3C-R 3C-R 3--- 3--- 1--- 1--- 1C-- 1CZ- 1CZ- ");
}

} // namespace
