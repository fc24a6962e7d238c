// Snapshots of the arena put the machine back bit for bit.
#include <cstring>

#include "halhost/snapshot.h"
#include "host_fixture.h"

namespace {

using halhost::Snapshot;

// Takes a Snapshot of a host with two linked components in mid-motion, steps on, and checks that
// restore() brings back the same bytes and the same later behaviour. SetUp loads, links and
// threads the components before any snapshot is taken, because a snapshot fits only an arena of
// unchanged size. The last test checks that a pin's name leads to its signal's storage.
class Snapshots : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        load("swingatc");
        load("sim_atc");
        host.net("arm-down", {"swingatc.0.TLCArmDown", "sim-atc.0.TLCArmDown"});
        host.net("arm-up", {"sim-atc.0.ArmUp", "swingatc.0.ArmUp"});
        thread({"swingatc.0", "sim-atc.0"});
        host.setp("sim-atc.0.TLCChainForward", halhost::Value::bit(true));
        step(7); // the chain part way between two pots
    }

    std::vector<std::byte> bytes()
    {
        const auto a = halhost::arena_bytes(host);
        // Copies the arena, so later steps cannot alter the result.
        return {a.data, a.data + a.size};
    }
};

TEST_F(Snapshots, RestoreLeavesTheArenaBitIdenticalAndRunsOnAlike)
{
    const Snapshot s(host);
    step(50);
    EXPECT_FALSE(s.matches());
    s.restore();
    EXPECT_TRUE(s.matches());
    EXPECT_EQ(bytes(), s.bytes());

    step(50);
    const auto after = bytes();
    s.restore();
    step(50);
    EXPECT_EQ(bytes(), after) << "the same periods from the same snapshot";
}

TEST_F(Snapshots, ASnapshotNoLongerFitsOnceTheArenaGrew)
{
    const Snapshot s(host);
    // Making a signal takes arena space, which is enough to make the snapshot unfit.
    host.net("pot", {"sim-atc.0.pot"});
    try {
        s.restore();
        FAIL() << "restored into a larger arena";
    } catch (const halhost::Error &e) {
        EXPECT_NE(std::string(e.what()).find("something was loaded or made since"), std::string::npos) << e.what();
    }
}

TEST_F(Snapshots, ValueRefOfALinkedPinIsItsSignal)
{
    const auto ref = halhost::value_ref(host, "swingatc.0.ArmUp");
    EXPECT_EQ(ref.type, halhost::Type::Bit);
    // Equal addresses mean that a write through the pin is a write to the signal.
    EXPECT_EQ(ref.addr, halhost::value_ref(host, "arm-up").addr);
    *static_cast<volatile bool *>(ref.addr) = !host.gets("arm-up").b;
    EXPECT_EQ(host.getp("swingatc.0.ArmUp").b, host.gets("arm-up").b);
    EXPECT_THROW(halhost::value_ref(host, "no-such-name"), halhost::Error);
}

} // namespace
