// Metadata records read into what they declare, and `modinfo -t` showing
// them by HAL name without loading the module.
#include <sstream>
#include <string>
#include <vector>

#include "halhost/modinfo.h"
#include "host_fixture.h"
#include "interpreter/shell.h"

namespace {

using halhost::parse_modinfo;
using halhost::Type;

// The records are parsed in one call because some of them belong together, and the fields are then
// checked one kind at a time.
TEST(ModinfoRecords, ReadEveryKindTheFrameWrites)
{
    const auto info = parse_modinfo({
        "parm=count:number of gear_box",
        "parmtype=count:int",
        "parm=names:names of gear_box",
        "parmtype=names:array of charp",
        "license=GPL",
        "orvane=license:GPL",
        "orvane=funct:_:1:",
        "orvane=pin:spindle_cmd:float:0:in:spindle speed: from motion, in rpm:None:None",
        "orvane=pin:gear:s32:0:out::None:None",
        "orvane=component:gear_box:Select: a gear",
        "depends=hal_lib,rtapi",
        "vermagic=3.4 SMP",
    });
    // Four records make two parameters: parm gives the description and parmtype the type, joined
    // by the name before the colon.
    ASSERT_EQ(info.params.size(), 2u);
    EXPECT_EQ(info.params[0].name, "count");
    EXPECT_EQ(info.params[0].description, "number of gear_box");
    EXPECT_EQ(info.params[1].type, "array of charp");
    // component is optional, so it is checked before it is dereferenced.
    ASSERT_TRUE(info.component);
    EXPECT_EQ(info.component->name, "gear_box");
    EXPECT_EQ(info.component->description, "Select: a gear"); // colons belong to the text
    ASSERT_EQ(info.functs.size(), 1u);
    EXPECT_EQ(info.functs[0].name, "_");
    // The 1 after the function name is the floating-point flag.
    EXPECT_TRUE(info.functs[0].uses_fp);
    ASSERT_EQ(info.pins.size(), 2u);
    EXPECT_EQ(info.pins[0].name, "spindle_cmd");
    EXPECT_EQ(info.pins[0].type, Type::Float);
    EXPECT_EQ(info.pins[0].dir, HAL_IN);
    // The description holds a colon of its own, so it can't simply end at the next one; the
    // closing None:None is not part of it.
    EXPECT_EQ(info.pins[0].description, "spindle speed: from motion, in rpm");
    EXPECT_EQ(info.pins[1].type, Type::S32);
    EXPECT_EQ(info.pins[1].dir, HAL_OUT);
    EXPECT_EQ(info.pins[1].description, "");
    // license= and orvane=license: are stored apart, so one doesn't overwrite the other.
    EXPECT_EQ(info.license, "GPL");
    EXPECT_EQ(info.component_license, "GPL");
    EXPECT_EQ(info.depends, (std::vector<std::string>{"hal_lib", "rtapi"}));
    // A record of an unknown kind is kept whole, key included, rather than refused.
    EXPECT_EQ(info.other, (std::vector<std::string>{"vermagic=3.4 SMP"}));
}

// A record goes in by itself, so the error can only be about that one. The message has to quote
// the full record and also give the reason.
TEST(ModinfoRecords, RefuseARecordWithoutItsFormNamingIt)
{
    struct Case {
        const char *record, *why;
    };
    // The first two rows stop short of the closing None:None. The others have an empty name, an
    // unsupported type, a nonzero array size, an unknown direction, a flag other than 0 or 1, or
    // too few fields.
    const Case cases[] = {
        {"orvane=pin:reset:bit:0:in", "want NAME:TYPE:0:DIR:DESCRIPTION:None:None"},
        {"orvane=pin:reset:bit:0:in:None", "want NAME:TYPE:0:DIR:DESCRIPTION:None:None"},
        {"orvane=pin::bit:0:in::None:None", "empty pin name"},
        {"orvane=pin:reset:u32:0:in::None:None", "pin type 'u32' is not bit, s32 or float"},
        {"orvane=pin:reset:bit:4:in::None:None", "array size '4'"},
        {"orvane=pin:reset:bit:0:sideways::None:None", "pin direction 'sideways'"},
        {"orvane=funct:_:2:", "want NAME:FP:DESCRIPTION with FP 0 or 1"},
        {"orvane=funct:_", "want NAME:FP:DESCRIPTION"},
        {"orvane=component:latch", "want NAME:DESCRIPTION"},
        {"parm=count", "want NAME:TEXT"},
    };
    for (const Case &c : cases) {
        try {
            parse_modinfo({c.record});
            // A record that is accepted is reported, and the loop goes on to the next one.
            ADD_FAILURE() << c.record << " was read";
        } catch (const halhost::Error &e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(std::string("'") + c.record + "'"), std::string::npos) << what;
            EXPECT_NE(what.find(c.why), std::string::npos) << what;
        }
    }
    // Either record is good alone; the refusal comes from a second component in the same list.
    EXPECT_THROW(parse_modinfo({"orvane=component:a:x", "orvane=component:b:y"}), halhost::Error);
}

TEST(ModinfoRecords, HalNamesTurnUnderscoresIntoDashes)
{
    EXPECT_EQ(halhost::hal_name("fault_in0"), "fault-in0");
    EXPECT_EQ(halhost::hal_name("halt_keeper"), "halt-keeper");
    // Only underscores change, so capital letters inside a name stay as they are.
    EXPECT_EQ(halhost::hal_name("reqToolChange"), "reqToolChange");
}

class ModinfoTable : public HostTest {
protected:
    // Makes a new shell for the call but uses the fixture's host, so what a command loads could be
    // seen there afterwards. Output and errors come back joined, which lets a test search for an
    // error message in the same string.
    std::string run(const std::string &line, int want_status = 0)
    {
        std::ostringstream out, err;
        halsim::Shell shell(host, out, err);
        shell.run_text(line + "\n", "t.hal");
        shell.finish();
        // The expected status is 0 unless the caller says otherwise; the error text is shown if it
        // differs.
        EXPECT_EQ(shell.exit_status(), want_status) << err.str();
        return out.str() + err.str();
    }
};

TEST_F(ModinfoTable, ShowsHalNamesTypesDirectionsAndDescriptionsWithoutLoading)
{
    const std::string table = run("modinfo -t halt_keeper");
    // The table was printed while the host still has no modules, so it came from the stored
    // records and not from a running plug-in.
    EXPECT_TRUE(host.modules().empty());
    EXPECT_TRUE(table.starts_with("halt_keeper: HALT keeper which sets ok-out true")) << table;
    EXPECT_NE(table.find("instances: halt-keeper.0, halt-keeper.1"), std::string::npos) << table;
    EXPECT_NE(table.find("floating point: no\n"), std::string::npos) << table;
    // Header and rows are matched as one block, which fixes the row order and column widths too. A
    // pin without a description ends right after its direction, with no trailing spaces.
    EXPECT_NE(table.find("Pin        Type  Dir  Description\n"
                         "ok-in      bit   in\n"
                         "fault-in0  bit   in\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("watchdog   bit   out\n"), std::string::npos) << table;
    // The stored spelling with an underscore must not appear anywhere in the table.
    EXPECT_EQ(table.find("ok_in"), std::string::npos) << table;

    EXPECT_NE(run("modinfo -t faultpopup").find("in   bit   in   Generate error message on rising edge of pin\n"),
              std::string::npos);
}

TEST_F(ModinfoTable, TheRecordsThemselvesStayAsStored)
{
    // Compared in full: without -t the records are printed as they are, one to a line, with
    // nothing added.
    EXPECT_EQ(run("modinfo headxform"), "license=GPL\ndepends=hal_lib\n");
    // Here the name keeps its underscore. The newline in front makes sure that the record starts
    // its own line.
    EXPECT_NE(run("modinfo halt_keeper").find("\norvane=pin:ok_in:bit:0:in::None:None\n"), std::string::npos);
    // A plug-in that can't be found gives status 2, and the message names the script line that
    // asked for it.
    EXPECT_NE(run("modinfo -t nosuch", 2).find("t.hal:1: modinfo: no plug-in 'nosuch.so' on the module path"),
              std::string::npos);
}

} // namespace
