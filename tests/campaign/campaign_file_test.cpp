// The campaign file on its own: what a good file expands to, and the line
// and reason of each bad one.
#include <gtest/gtest.h>

#include <string>

#include "campaign/campaign_file.h"
#include "halhost/host.h"

namespace {

const std::string head = "config machine.hal\nscenario wait tool-changed TRUE\n";

TEST(CampaignFile, FaultsAreTheCrossProductAndPointsEveryStepAtEveryOffset)
{
    const auto c = halsim::parse_campaign(head + "fault a=1..3 b=TRUE,FALSE\nfault c=0\n"
                                                 "step 1..3 !m.dbmask{} && m.req\nstep last m.done\n"
                                                 "inject step 2..3 last +0 +5\ninject period 7 9..10\n",
                                          "/tmp/x/t.campaign");
    // Names on one fault line are crossed, the last varying fastest: 3 values of a times 2 of b
    // give entries 0 to 5. A second fault line adds its own entries after them, here c=0 as entry
    // 6.
    ASSERT_EQ(c.faults.size(), 7u);
    EXPECT_EQ(c.faults[0].label(), "a=1 b=TRUE");
    EXPECT_EQ(c.faults[5].label(), "a=3 b=FALSE");
    EXPECT_EQ(c.faults[6].label(), "c=0");
    ASSERT_EQ(c.steps.size(), 4u);
    // A step range makes one step per number, with {} replaced by that number; index 2 is step 3.
    EXPECT_EQ(c.steps[2].expr, "!m.dbmask3 && m.req");
    std::vector<std::string> labels;
    for (auto &p : c.points)
        labels.push_back(p.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"step 2 +0", "step 2 +5", "step 3 +0", "step 3 +5", "step last +0",
                                                "step last +5", "period 7", "period 9", "period 10"}));
    // 7 faults times 9 points. Points vary fastest, so cell 10 has fault 10 / 9 = 1 and point 10 %
    // 9 = 1, both counted from 0.
    EXPECT_EQ(c.cells(), 63u);
    EXPECT_EQ(c.fault_of(10).label(), "a=1 b=FALSE");
    EXPECT_EQ(c.point_of(10).label, "step 2 +5");
    // The config path is taken relative to the directory of the campaign file.
    EXPECT_EQ(c.config.text, "/tmp/x/machine.hal");
    EXPECT_EQ(c.name, "t");
}

TEST(CampaignFile, ABadLineIsNamedWithWhatIsWrong)
{
    // A missing config or fault line shows only once the text has ended, so those two cases expect
    // the number of the last line.
    struct Case {
        const char *name;
        std::string text, error;
    } cases[] = {
        {"no config", "scenario step\nfault a=1\ninject period 0\n", "t.campaign:3: no config line"},
        {"empty fault list", head + "fault sim-atc.0.stick=\n",
         "t.campaign:3: fault: 'sim-atc.0.stick=' has an empty value (values are V,V,A..B)"},
        {"no fault at all", head + "inject period 1\n", "t.campaign:3: no fault line"},
        {"a range backwards", head + "fault a=5..1\n", "t.campaign:3: range '5..1' runs backwards"},
        {"a range of words", head + "fault a=x..y\n", "t.campaign:3: range 'x..y' is not two whole numbers"},
        {"not an assignment", head + "fault stick\n", "t.campaign:3: fault: 'stick' is not NAME=VALUES"},
        {"a step before any step line", head + "fault a=1\ninject step 1\n",
         "t.campaign:4: inject step: no step declared before this line"},
        {"an unknown step", head + "step 1 x\ninject step 2\n", "t.campaign:4: inject step: no step '2'"},
        {"a step range without {}", head + "step 1..3 x\n", "t.campaign:3: step 1..3: the expression has no {}"},
        {"a bad offset", head + "step 1 x\ninject step 1 +x\n", "t.campaign:4: offset '+x' is not +N"},
        {"an unknown line", head + "faults a=1\n", "t.campaign:3: unknown line 'faults'"},
        {"a budget of none", head + "budget 0\n", "t.campaign:3: budget needs a number of periods of 1 or more"},
        {"an open quote", head + "scenario echo \"x\n", "t.campaign:3: a quote is not closed"},
    };
    for (auto &c : cases) {
        try {
            halsim::parse_campaign(c.text, "t.campaign");
            ADD_FAILURE() << c.name << ": no error";
        } catch (const halhost::Error &e) {
            // Compared as a prefix: the message may go on after the expected text.
            EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << c.name;
        }
    }
}

} // namespace
