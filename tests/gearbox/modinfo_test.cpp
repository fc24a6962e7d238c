// Each gearbox module declares exactly the records of its pin table, and
// loading it makes those pins under the instance name.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "halhost/modinfo.h"
#include "host_fixture.h"

namespace {

// Checks four gearbox modules against hand-written pin tables, in two ways. The first test reads
// the records a module declares, without loading it, and compares them with its table in order;
// the second loads the module and looks up each pin the host has made. Both run once for each
// entry of modules, which pairs a module's name with its table. A pin added, renamed or moved in a
// module therefore needs the same change in the table here.
struct PinRow {
    const char *name, *type, *dir, *description;
};

// The rows stand in the order of declaration, and the descriptions must match letter for letter,
// since the first test compares both.
const std::vector<PinRow> quadrange_pins = {
    {"spincmd", "float", "in", "spindle command from ORV"},
    {"spinspeed", "float", "in", "spindle speed from motor encoder"},
    {"spndlinching", "float", "in", "gear mesh speed"},
    {"minspeed", "float", "in", "lowest spindle speed"},
    {"range1max", "float", "in", "first gear max speed"},
    {"range2max", "float", "in", "second gear max speed"},
    {"range3max", "float", "in", "third gear max speed"},
    {"range4max", "float", "in", "fourth gear max speed"},
    {"gain", "float", "in", "numerator of voltage ratio"},
    {"spinovride", "float", "in", "spindle over ride percentage"},
    {"ls31", "bit", "in", "solenoid 31 limit switch"},
    {"ls32", "bit", "in", "solenoid 32 limit switch"},
    {"ls33", "bit", "in", "solenoid 33 limit switch"},
    {"ls34", "bit", "in", "solenoid 34 limit switch"},
    {"tram", "bit", "in", "tram select input"},
    {"shiftallow", "bit", "in", "allow shifting - connect to motion.spindle-brake output"},
    {"spindlerunin", "bit", "in", "enable spindle drive request"},
    {"spindlerevin", "bit", "in", "spindle reverse request"},
    {"spinatzero", "bit", "in", "spindle at zero rpm"},
    {"drawbar", "bit", "in", "drawbar in/out"},
    {"tlchngreset", "bit", "in", "tool change reset button"},
    {"spinon", "float", "out", "spindle speed command to VFD"},
    {"ratio", "float", "out", "spindle gear ratio"},
    {"gear", "float", "out", "spindle gear range"},
    {"scale", "float", "out", "1 divided by ratio"},
    {"spindlerunout", "bit", "out", "enable spindle drive command"},
    {"spindlerevout", "bit", "out", "spindle reverse command"},
    {"sol31", "bit", "out", "shifting solenoid"},
    {"sol32", "bit", "out", "shifting solenoid"},
    {"sol33", "bit", "out", "tram solenoid"},
    {"sol34", "bit", "out", "shifting solenoid"},
    {"sol35", "bit", "out", "shifting solenoid"},
};

// Close to the table above but not a subset in the same order: here scale comes before gear, and
// spinspeed, tram and ratio do not occur.
const std::vector<PinRow> quadneutral_pins = {
    {"spincmd", "float", "in", "spindle command from ORV"},
    {"spndlinching", "float", "in", "gear mesh speed"},
    {"minspeed", "float", "in", "lowest spindle speed"},
    {"range1max", "float", "in", "first gear max speed"},
    {"range2max", "float", "in", "second gear max speed"},
    {"range3max", "float", "in", "third gear max speed"},
    {"range4max", "float", "in", "fourth gear max speed"},
    {"gain", "float", "in", "numerator of voltage ratio"},
    {"spinovride", "float", "in", "spindle over ride percentage"},
    {"lsa14", "bit", "in", "limit switch"},
    {"lsb14", "bit", "in", "limit switch"},
    {"lsa13", "bit", "in", "limit switch"},
    {"lsb13", "bit", "in", "limit switch"},
    {"shiftallow", "bit", "in", "allow shifting - connect to motion.spindle-brake output"},
    {"spinatzero", "bit", "in", "spindle at zero rpm"},
    {"drawbar", "bit", "in", "drawbar in/out"},
    {"tlchngreset", "bit", "in", "tool change reset button"},
    {"spinon", "float", "out", "spindle speed command to VFD"},
    {"scale", "float", "out", "spindle gear scale"},
    {"gear", "float", "out", "spindle gear range"},
    {"sol1", "bit", "out", "shifting solenoid"},
    {"sol2", "bit", "out", "shifting solenoid"},
    {"sol3", "bit", "out", "shifting solenoid"},
    {"sol4", "bit", "out", "shifting solenoid"},
    {"sol5", "bit", "out", "neutral shift on"},
    {"sol6", "bit", "out", "neutral shift off"},
};

// Shared by duorange and duorient, so a pin changed in only one of them would need a table of its
// own.
const std::vector<PinRow> two_range_pins = {
    {"SpindleCommand", "float", "in", "spindle speed command"},
    {"minspeed", "float", "in", "lowest spindle speed"},
    {"gear1max", "float", "in", "low gear max speed"},
    {"gear2max", "float", "in", "high gear max speed"},
    {"gain1", "float", "in", "low gear voltage ratio"},
    {"gain2", "float", "in", "high gear voltage ratio"},
    {"spinovride", "float", "in", "spindle over ride percentage"},
    {"reqSpindleOn", "bit", "in", "request Spindle Start"},
    {"reqSpindleOrient", "bit", "in", "request Spindle Orient"},
    {"SpindleAtZero", "bit", "in", "spindle at zero rpm"},
    {"SpindleAlarmed", "bit", "in", "spindle alarm"},
    {"SpindleInHigh", "bit", "in", "in high gear"},
    {"SpindleInLow", "bit", "in", "in low gear"},
    {"ToolClamped", "bit", "in", "tool clamped"},
    {"SpindleScale", "float", "out", "spindle gear scale"},
    {"SpindleGear", "float", "out", "spindle gear range"},
    {"SpindleSpeed", "float", "out", "spindle speed command to VFD"},
    {"HighGear", "bit", "out", "high gear"},
    {"LowGear", "bit", "out", "low gear"},
    {"SpindleOrient", "bit", "out", "orient spindle"},
    {"SpindleOn", "bit", "out", "start spindle"},
};

// Holds a pointer, so copying a Module into the test parameters does not copy its table; the
// tables live as long as the program.
struct Module {
    const char *name;
    const std::vector<PinRow> *pins;
};
// A new entry is enough to run both tests on another module.
const Module modules[] = {
    {"quadrange", &quadrange_pins},
    {"quadneutral", &quadneutral_pins},
    {"duorange", &two_range_pins},
    {"duorient", &two_range_pins},
};

// GoogleTest finds this function by the namespace of Module, so the two must stay in the same one.
// Without it, a failure would show the parameter as raw bytes.
void PrintTo(const Module &module, std::ostream *os) { *os << module.name; }

class Gearbox : public HostTest, public ::testing::WithParamInterface<Module> {};

TEST_P(Gearbox, DeclaresItsRecords)
{
    const std::string name = GetParam().name;
    const auto info = halhost::parse_modinfo(host.modinfo(name));

    std::vector<std::string> pins, want_pins; // in creation order
    // Each pin is flattened to one line, such as "minspeed float in lowest spindle speed", so that
    // a single comparison shows missing, extra and reordered pins alike.
    for (const auto &p : info.pins)
        pins.push_back(p.name + " " + halhost::type_name(p.type) + " " + (p.dir == HAL_IN ? "in" : "out") + " " +
                       p.description);
    for (const PinRow &p : *GetParam().pins)
        want_pins.push_back(std::string(p.name) + " " + p.type + " " + p.dir + " " + p.description);
    EXPECT_EQ(pins, want_pins);

    // Asserted rather than expected, because the next lines dereference it.
    ASSERT_TRUE(info.component);
    EXPECT_EQ(info.component->name, name);
    EXPECT_EQ(info.component->description, "Select gear range from requested spindle speed");
    // Stops the test before functs[0] is read from an empty list; the check on params below does
    // the same for its two entries.
    ASSERT_EQ(info.functs.size(), 1u);
    EXPECT_EQ(info.functs[0].name, "_");
    EXPECT_TRUE(info.functs[0].uses_fp);
    EXPECT_EQ(info.functs[0].description, "");
    ASSERT_EQ(info.params.size(), 2u);
    // For quadrange this must read "count:int:number of quadrange".
    EXPECT_EQ(info.params[0].name + ":" + info.params[0].type + ":" + info.params[0].description,
              "count:int:number of " + name);
    EXPECT_EQ(info.params[1].name + ":" + info.params[1].type + ":" + info.params[1].description,
              "names:array of charp:names of " + name);
    // The licence is declared twice, once as the module's own record and once among the
    // component's records, and both must agree.
    EXPECT_EQ(info.license, "GPL");
    EXPECT_EQ(info.component_license, "GPL");
    EXPECT_EQ(info.depends, (std::vector<std::string>{"hal_lib", "rtapi"}));
    EXPECT_TRUE(info.other.empty());
}

TEST_P(Gearbox, LoadsWithItsPinsAndFloatingPointFunction)
{
    // Loading without count= or names= makes one instance, numbered 0.
    const std::string instance = std::string(GetParam().name) + ".0";
    load(GetParam().name);

    const auto made = host.pins(instance + ".*");
    // With equal sizes, and each distinct table name found below, the host can hold no pin beyond
    // the table.
    ASSERT_EQ(made.size(), GetParam().pins->size());
    for (const PinRow &p : *GetParam().pins) {
        // Searches by name, so the order in which the host returns the pins does not matter. The
        // names in these tables have no underscores; one that had would appear in the HAL with a
        // dash and not be found as written.
        const auto it = std::find_if(made.begin(), made.end(),
                                     [&](const auto &m) { return m.name == instance + "." + p.name; });
        // Stops before the end iterator would be dereferenced.
        ASSERT_NE(it, made.end()) << p.name;
        // Compares the characters; a plain equality of two C strings would compare their
        // addresses.
        EXPECT_STREQ(halhost::type_name(it->type), p.type) << p.name;
        // Any word but "in" counts as an output here; the first test compares the word itself.
        EXPECT_EQ(it->dir, std::string(p.dir) == "in" ? HAL_IN : HAL_OUT) << p.name;
        // The owner is the module, as in "quadrange", not the instance "quadrange.0".
        EXPECT_EQ(it->owner, GetParam().name) << p.name;
    }

    // The function bears the instance's name with nothing added.
    const auto functs = host.functs(instance);
    ASSERT_EQ(functs.size(), 1u);
    EXPECT_TRUE(functs[0].uses_fp);
}

// Ends each test's name with the module, as in "DeclaresItsRecords/quadrange", instead of a
// number. The names must be unique, so a module may be listed only once.
INSTANTIATE_TEST_SUITE_P(Modules, Gearbox, ::testing::ValuesIn(modules),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
