// The drive fault message: one message per rising edge of the fault input.
#include <gtest/gtest.h>

#include "host_fixture.h"

using Texts = std::vector<std::string>;

// The check of each message in run expects the instance name faultpopup.0, so another pin suits it
// only while no message is printed.
class FaultPopupTest : public HostTest {
protected:
    // Runs one period per input value and counts the messages it printed.
    std::size_t run(const std::vector<bool> &inputs, const std::string &pin = "faultpopup.0.in")
    {
        // Clearing first makes the returned count cover this run alone.
        messages.clear();
        for (bool v : inputs) {
            set(pin, v);
            step();
        }
        // Shown with the period and the function that printed it.
        for (const auto &m : messages)
            EXPECT_TRUE(m.starts_with("period ") && m.ends_with(": faultpopup.0: Spindle drive fault")) << m;
        return messages.size();
    }
};

// A first call with the input already true counts as an edge, so the state before any call is
// taken as false.
TEST_F(FaultPopupTest, OneMessagePerRisingEdge)
{
    struct Case {
        const char *what;
        std::vector<bool> inputs;
        std::size_t messages;
    };
    const Case cases[] = {
        {"false throughout", {false, false, false}, 0},
        {"true in the first call", {true}, 1},
        {"held true", {true, true, true, true, true, true}, 1},
        {"alternating", {true, false, true, false, true, false}, 3},
        {"rises late", {false, false, true, true}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh host keeps the last input of one case from hiding or faking the first edge of
        // the next. The module path is set again before loading.
        host.reset();
        host.set_module_path({HALSIM_MODULE_DIR});
        load("faultpopup");
        thread({"faultpopup.0"});
        EXPECT_EQ(run(c.inputs), c.messages);
    }
}

TEST_F(FaultPopupTest, TwoInstancesRisingTogetherPrintTwoIdenticalMessages)
{
    load("faultpopup", {"names=drive-x,drive-y"});
    thread({"drive-x", "drive-y"});
    set("drive-x.in", true);
    set("drive-y.in", true);
    // Both inputs rise before this one step, so both messages carry period 1, in the order the
    // functions have in the thread.
    step();
    EXPECT_EQ(messages, (Texts{"period 1: drive-x: Spindle drive fault", "period 1: drive-y: Spindle drive fault"}));
}

TEST_F(FaultPopupTest, MessagesAboveTheLevelAreNotShown)
{
    load("faultpopup");
    thread({"faultpopup.0"});
    host.set_msglevel(0);
    EXPECT_EQ(run({true}), 0u);
    EXPECT_TRUE(host.take_messages().empty());
}
