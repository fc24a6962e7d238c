// One tool changer in a 1 ms thread, with helpers that act as the machine:
// hand-set switch inputs for the magazine, and a plant whose limit switches
// follow the exchange commands after a few periods.
#ifndef TESTS_SWINGATC_FIXTURE_H
#define TESTS_SWINGATC_FIXTURE_H

#include <string>
#include <vector>

#include "host_fixture.h"

class SwingatcTest : public HostTest {
public:
    using HostTest::set;
    using HostTest::step;

    std::string inst = "swingatc.0";

    void SetUp() override
    {
        HostTest::SetUp();
        load("swingatc");
        thread({inst});
    }

    std::string pin(const std::string &name) const { return inst + "." + name; }
    bool on(const std::string &name) const { return bit(pin(name)); }
    void in(const std::string &name, bool v) { set(pin(name), v); }
    int count() const { return static_cast<int>(real(pin("dbOUTPUT"))); }

    // The step whose dbmask reads 0; 0 when none does, -1 when several do.
    int armed() const
    {
        int step = 0;
        for (int i = 1; i <= 10; ++i) {
            if (!on("dbmask" + std::to_string(i)))
                step = step ? -1 : i;
        }
        return step;
    }

    struct Chain {
        bool forward, decel, reverse;
        bool operator==(const Chain &) const = default;
    };
    Chain chain() const { return {on("TLCChainForward"), on("TLCChainDecel"), on("TLCChainReverse")}; }

    // One pot passes the count switch: its rising edge, then its falling edge.
    void pass_pot()
    {
        in("PotCount", true);
        step();
        in("PotCount", false);
        step();
    }

    void request_pot(int pot)
    {
        set(pin("NextPocketNumber"), pot);
        in("reqPocketPrepare", true);
    }

    // Brings `pot` (at least 2) to the change position from a chain that is
    // off the zero switch and has not run yet: home, count, slow, back onto it.
    void prepare_from_load(int pot)
    {
        request_pot(pot);
        step(); // homes: the count is 1
        for (int i = 1; i < pot; ++i)
            pass_pot();
        in("MagazineReverse", true);
        step();
        in("PotCount", true);
        step();
        in("reqPocketPrepare", false);
        in("MagazineReverse", false);
        in("PotCount", false);
        step();
    }
};

inline std::ostream &operator<<(std::ostream &os, const SwingatcTest::Chain &c)
{
    return os << "{forward " << c.forward << ", slow " << c.decel << ", reverse " << c.reverse << "}";
}

// The swing arm, pot and spindle: each motion takes `travel` periods from
// one end switch to the other after its command changes, and both switches
// of a pair read 0 in between. It also records every motion that starts
// while the machine is not ready for it.
class ChangerPlant {
public:
    ChangerPlant(SwingatcTest &t, int travel = 3) : t_(t), travel_(travel)
    {
        // Rest: arm at 0 in both turns and up, pot up and clamped, tool clamped.
        axes_ = {
            {"TLCPotDown", "TLCPotUp", "PotDown", "PotUp", 0},
            {"reqSpindleOrient", "", "SpindleOriented", "", 0},
            {"TLCArm60Set", "TLCArm60Reset", "Arm60Set", "Arm60Reset", 0},
            {"TLCArm180Set", "TLCArm180Reset", "Arm180Set", "Arm180Reset", 0},
            {"TLCArmDown", "TLCArmUp", "ArmDown", "ArmUp", 0},
            {"TLCPotUnClamp", "", "PotUnClamped", "", 0},
            {"ToolUnClamp", "", "ToolUnClamped", "ToolClamped", 0},
        };
    }

    // One period of the changer, then the machine's answer to its commands.
    void period()
    {
        t_.step();
        for (auto &a : axes_) {
            const int target = target_of(a);
            if (target != a.pos) {
                check_may_move(a);
                a.pos += target > a.pos ? 1 : -1;
            }
        }
        write_switches();
    }

    // Runs periods until done() holds; the number of periods, or -1.
    template <class Done> int run_until(Done done, int max_periods = 500)
    {
        for (int n = 1; n <= max_periods; ++n) {
            period();
            if (done())
                return n;
        }
        return -1;
    }

    const std::vector<std::string> &faults() const { return faults_; }

    // The switches as the changer stands; the first write needs the pins to exist.
    void write_switches()
    {
        for (const auto &a : axes_) {
            t_.in(a.at_on, a.pos == travel_);
            if (!a.at_off.empty())
                t_.in(a.at_off, a.pos == 0);
        }
    }

private:
    struct Axis {
        std::string to_on, to_off; // commands; a single command holds "on" while true
        std::string at_on, at_off; // end switches
        int pos;                   // 0 at the off end, travel at the on end
    };

    int target_of(const Axis &a) const
    {
        const bool on = t_.on(a.to_on);
        if (a.to_off.empty())
            return on ? travel_ : 0;
        const bool off = t_.on(a.to_off);
        if (on == off)
            return a.pos; // no valve side energised, or both: stays where it is
        return on ? travel_ : 0;
    }

    bool at(const char *to_on, bool on_end) const
    {
        for (const auto &a : axes_) {
            if (a.to_on == to_on)
                return a.pos == (on_end ? travel_ : 0);
        }
        return false;
    }

    // The mechanical interlocks of the changer, as the integrator states them.
    void check_may_move(const Axis &a)
    {
        auto fault = [&](const char *why) {
            std::string f = a.to_on + ": " + why;
            if (faults_.empty() || faults_.back() != f)
                faults_.push_back(f);
        };
        if (a.to_on == "TLCArm60Set" && !(at("TLCPotDown", true) && at("reqSpindleOrient", true)))
            fault("arm turns 60 without the pot down and the spindle oriented");
        if (a.to_on == "TLCArmDown" &&
            !(at("TLCArm60Set", true) && at("TLCPotUnClamp", true) && at("ToolUnClamp", true)))
            fault("arm moves vertically without gripping unclamped tools");
        if (a.to_on == "TLCArm180Set" && !at("TLCArmDown", true) && !at("TLCArm60Set", false))
            fault("arm turns 180 holding the tools but not down");
        if (a.to_on == "TLCPotDown" && !at("TLCArm60Set", false))
            fault("pot moves while the arm grips its tool");
    }

    SwingatcTest &t_;
    int travel_;
    std::vector<Axis> axes_;
    std::vector<std::string> faults_;
};

#endif
