// The module as the host sees it: its pins and records, several instances,
// and a second load.
#include <algorithm>

#include "halhost/modinfo.h"
#include "swingatc_fixture.h"

namespace {

using halhost::Type;

// One expected pin. The table is compared by position with the module's records and by name with
// the pins of a loaded instance, so the order of its rows matters to the first check only.
struct PinSpec {
    const char *name;
    Type type;
    hal_pin_dir_t dir;
    const char *description;
};

constexpr auto B = Type::Bit;
constexpr hal_pin_dir_t I = HAL_IN, O = HAL_OUT;

// The wiring contract of the machine configuration, in creation order.
const PinSpec pins_in_order[] = {
    {"reqToolChange", B, I, "ORV2 tool change request"},
    {"CurrentToolNumber", Type::S32, I, "current tool number"},
    {"NextPocketNumber", Type::S32, I, "next pocket number"},
    {"reqPocketPrepare", B, I, "do tool select"},
    {"ToolChangePosition", B, I, "tool change position"},
    {"MaxPocketNumber", Type::Float, I, "highest pocket number allowed"},
    {"reqTLCHome", B, I, "tool changer home signal"},
    {"ManualMagazineRotate", B, I, "rotate magazine"},
    {"ToolUnClampButton", B, I, "tool change button"},
    {"SpindleAtZero", B, I, "spindle at zero rpm"},
    {"SpindleOriented", B, I, "spindle oriented"},
    {"ToolClamped", B, I, "tool clamped"},
    {"ToolUnClamped", B, I, "tool unclamped"},
    {"Arm60Set", B, I, "tool change arm 60 at 60"},
    {"Arm60Reset", B, I, "tool change arm 60 at 0"},
    {"Arm180Set", B, I, "tool change arm 180 at 180"},
    {"Arm180Reset", B, I, "tool change arm 180 at 0"},
    {"PotDown", B, I, "tool change pot down"},
    {"PotUp", B, I, "tool change pot up"},
    {"PotUnClamped", B, I, "tool change pot unclamped"},
    {"ArmUp", B, I, "tool change arm up"},
    {"ArmDown", B, I, "tool change arm down"},
    {"PotCount", B, I, "tool pot count"},
    {"PotZero", B, I, "tool pot zero"},
    {"MagazineReverse", B, I, "tool magazine reverse"},
    {"ToolChanged", B, O, "tool change done"},
    {"ToolPrepared", B, O, "tool selected"},
    {"reqSpindleOrient", B, O, "request Spindle Orient"},
    {"TLCArmUp", B, O, "tool change arm up"},
    {"TLCArmDown", B, O, "tool change arm down"},
    {"TLCArm60Set", B, O, "tool change arm 60 to 60"},
    {"TLCArm60Reset", B, O, "tool change arm 60 to 0"},
    {"TLCArm180Set", B, O, "tool change arm 180 to 180"},
    {"TLCArm180Reset", B, O, "tool change arm 180 to 0"},
    {"TLCPotDown", B, O, "tool change pot down"},
    {"TLCPotUp", B, O, "tool change pot up"},
    {"TLCPotUnClamp", B, O, "pot unclamp"},
    {"TLCChainForward", B, O, "tool change magazine forward"},
    {"AirBlast", B, O, "tool change air blast"},
    {"ToolUnClamp", B, O, "unclamp spindle tool"},
    {"TLCChainReverse", B, O, "tool change magazine reverse"},
    {"TLCChainDecel", B, O, "tool change magazine slow"},
    {"dbOUTPUT", Type::Float, O, ""},
    {"dbmask1", B, O, ""},
    {"dbmask2", B, O, ""},
    {"dbmask3", B, O, ""},
    {"dbmask4", B, O, ""},
    {"dbmask5", B, O, ""},
    {"dbmask6", B, O, ""},
    {"dbmask7", B, O, ""},
    {"dbmask8", B, O, ""},
    {"dbmask9", B, O, ""},
    {"dbmask10", B, O, ""},
};

using Module = SwingatcTest;

TEST_F(Module, RecordsDescribeComponentFunctionAndPinsInOrder)
{
    const auto info = halhost::parse_modinfo(host.modinfo("swingatc"));
    // Stops the test on a different count, because the loop below uses one index for both lists.
    ASSERT_EQ(info.pins.size(), std::size(pins_in_order));
    for (std::size_t i = 0; i < info.pins.size(); ++i) {
        const PinSpec &want = pins_in_order[i];
        // The index goes with a name mismatch, since a pin added or moved shifts the rows after
        // it; the later checks can name the pin.
        EXPECT_EQ(info.pins[i].name, want.name) << i;
        EXPECT_EQ(info.pins[i].type, want.type) << want.name;
        EXPECT_EQ(info.pins[i].dir, want.dir) << want.name;
        EXPECT_EQ(info.pins[i].description, want.description) << want.name;
    }

    // An assertion and not an expectation, because the lines below dereference it.
    ASSERT_TRUE(info.component);
    EXPECT_EQ(info.component->name, "swingatc");
    EXPECT_EQ(info.component->description, "tool change");
    ASSERT_EQ(info.functs.size(), 1u);
    // An underscore stands for a function without a name of its own: it is exported under the bare
    // instance name, swingatc.0, which is what the threads add.
    EXPECT_EQ(info.functs[0].name, "_");
    EXPECT_TRUE(info.functs[0].uses_fp);
    EXPECT_EQ(info.license, "GPL");
    EXPECT_EQ(info.component_license, "GPL");
    EXPECT_EQ(info.depends, (std::vector<std::string>{"hal_lib", "rtapi"}));
    ASSERT_EQ(info.params.size(), 2u);
    EXPECT_EQ(info.params[0].description, "number of swingatc");
    EXPECT_EQ(info.params[1].description, "names of swingatc");
}

TEST_F(Module, EachInstanceHasThePinsAndAFloatingPointFunction)
{
    const auto pins = host.pins("swingatc.0.*");
    ASSERT_EQ(pins.size(), std::size(pins_in_order));
    for (const auto &p : pins_in_order) {
        // Looked up by name, so this test does not depend on the order in which the host lists the
        // pins.
        auto it = std::find_if(pins.begin(), pins.end(), [&](const auto &info) { return info.name == pin(p.name); });
        // Must stop the test when the pin is not found, as the end iterator may not be
        // dereferenced.
        ASSERT_NE(it, pins.end()) << p.name;
        EXPECT_EQ(it->type, p.type) << p.name;
        EXPECT_EQ(it->dir, p.dir) << p.name;
    }
    const auto functs = host.functs("swingatc.0");
    ASSERT_EQ(functs.size(), 1u);
    EXPECT_TRUE(functs[0].uses_fp);
}

// Each instance is a tool changer of its own: its own first call, count,
// switch history, current pot and step masks.
TEST_F(Module, TwoInstancesAreIndependent)
{
    // Starts over from an empty host, because the fixture has already loaded a single instance.
    // The module path, the module and the thread then have to be set up again.
    host.reset();
    host.set_module_path({HALSIM_MODULE_DIR});
    load("swingatc", {"count=2"});
    thread({"swingatc.0", "swingatc.1"});
    const std::string a = "swingatc.0.", b = "swingatc.1.";

    // The first call writes the rest commands. If the instances shared their first-call state, the
    // second would leave TLCArmUp off.
    step();
    EXPECT_TRUE(bit(a + "TLCArmUp"));
    EXPECT_TRUE(bit(b + "TLCArmUp"));

    // Both get the same request, so that the count switch of the first is the only difference
    // until the counts are compared.
    for (const auto &p : {a, b}) {
        set(p + "NextPocketNumber", 5);
        set(p + "reqPocketPrepare", true);
    }
    step(); // both home
    set(a + "PotCount", true);
    // This call sees the rising edge and the next one the falling edge, which counts. The first
    // changer goes from 1 to 2; the second has homed too, so a shared switch history or count
    // would show in its output.
    step();
    set(a + "PotCount", false);
    step();
    EXPECT_EQ(real(a + "dbOUTPUT"), 2);
    EXPECT_EQ(real(b + "dbOUTPUT"), 1) << "the other changer's switch is not this one's";

    set(a + "reqPocketPrepare", false);
    set(a + "reqToolChange", true);
    set(a + "ToolChangePosition", true);
    set(b + "reqToolChange", true);
    // The first changer runs step 1 and stops at step 2, so dbmask1 reads 1 and dbmask2 reads 0.
    // The second has the request but not the position: it runs no step, yet still writes its
    // dbmask outputs.
    step();
    EXPECT_TRUE(bit(a + "TLCPotDown"));
    EXPECT_TRUE(bit(a + "dbmask1"));
    EXPECT_FALSE(bit(a + "dbmask2"));
    EXPECT_FALSE(bit(b + "TLCPotDown"));
    // These zeros mean something only because the second changer has reqToolChange on; without it
    // the outputs would not be written and would read 0 even if the masks were shared.
    for (int i = 1; i <= 10; ++i)
        EXPECT_FALSE(bit(b + "dbmask" + std::to_string(i))) << "the other changer's step " << i;
}

TEST_F(Module, LoadedAgainAfterUnloadStartsFromTheLoadState)
{
    // Leaves something in each kind of state before the unload: the changer is homed, the count is
    // 2 and step 1 is done.
    request_pot(5);
    step();
    pass_pot();
    in("reqPocketPrepare", false);
    in("reqToolChange", true);
    in("ToolChangePosition", true);
    step();
    ASSERT_EQ(count(), 2);
    ASSERT_EQ(armed(), 2);

    host.unload("swingatc");
    EXPECT_TRUE(host.list(halhost::Kind::Pin).empty());
    load("swingatc");
    // The thread is still there after the unload, but the function has to be added to it again.
    // The pins are new as well, so inputs set before the unload are off.
    host.addf(inst, "test");
    EXPECT_FALSE(on("TLCArmUp")) << "new pins read zero until written";

    // On during the first call, so that the next one sees a falling edge. Had the homing survived
    // the unload, that edge would move the count off 0.
    in("PotCount", true);
    step();
    EXPECT_TRUE(on("TLCArmUp")) << "first-call outputs are written again";
    EXPECT_TRUE(on("TLCArm60Reset"));
    in("PotCount", false);
    step();
    EXPECT_EQ(count(), 0) << "not homed again";

    in("reqToolChange", true);
    in("ToolChangePosition", true);
    // No preparation comes before this request. Step 1 runs because its mask is 0 again; had the
    // old mask survived, TLCPotDown would stay off.
    step();
    EXPECT_TRUE(on("TLCPotDown")) << "all step masks are 0 again";
    EXPECT_EQ(armed(), 2);
}

} // namespace
