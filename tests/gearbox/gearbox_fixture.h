// One gearbox instance in a floating-point thread, its pins reached by
// their declared names.
#ifndef TESTS_GEARBOX_FIXTURE_H
#define TESTS_GEARBOX_FIXTURE_H

#include <string>
#include <vector>

#include "host_fixture.h"

class GearboxTest : public HostTest {
protected:
    std::string instance;

    void start(const std::string &component)
    {
        load(component);
        instance = component + ".0";
        thread({instance});
    }

    std::string pin(const std::string &name) const { return instance + "." + name; }

    template <class T> void in(const std::string &name, T v) { set(pin(name), v); }
    bool b(const std::string &name) const { return bit(pin(name)); }
    double f(const std::string &name) const { return real(pin(name)); }

    // Of the given bit pins, turns on exactly those in closed.
    void only(const std::vector<std::string> &pins, const std::vector<std::string> &closed)
    {
        for (const auto &p : pins)
            in(p, false);
        for (const auto &p : closed)
            in(p, true);
    }

    // The names of the given bit pins that are on, as "sol31 sol35".
    std::string on(const std::vector<std::string> &names) const
    {
        std::string out;
        for (const auto &n : names)
            if (b(n))
                out += (out.empty() ? "" : " ") + n;
        return out;
    }
};

// A two-range gearbox: low range from 10 up to 500 with gain 0.1, high up to
// 2000 with gain 0.2, no override.
class TwoRangeTest : public GearboxTest {
protected:
    void start_two_range(const std::string &component)
    {
        start(component);
        in("minspeed", 10);
        in("gear1max", 500);
        in("gear2max", 2000);
        in("gain1", 0.1);
        in("gain2", 0.2);
        in("spinovride", 1);
    }

    // The gain as the drive applies it: single precision.
    static double gain_of(double command) { return command <= 500 ? 0.1f : 0.2f; }

    // The range of the command engaged at standstill and confirmed, then
    // the spindle driven and turning.
    void run_at(double command)
    {
        in("SpindleCommand", command);
        in("SpindleAtZero", true);
        in("SpindleInLow", command <= 500);
        in("SpindleInHigh", command > 500);
        in("ToolClamped", true);
        in("reqSpindleOn", true);
        step(2);
        in("SpindleAtZero", false);
        ASSERT_EQ(f("SpindleSpeed"), command * gain_of(command));
        ASSERT_TRUE(b("SpindleOn"));
    }
};

#endif
