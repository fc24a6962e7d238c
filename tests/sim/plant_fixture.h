// Plant models in a 1 ms thread, their pins reached by instance and HAL name.
#ifndef TESTS_SIM_PLANT_FIXTURE_H
#define TESTS_SIM_PLANT_FIXTURE_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host_fixture.h"

class PlantTest : public HostTest {
protected:
    using HostTest::set;

    // Loads each module and adds the function of its first instance, in order.
    void start(const std::vector<std::string> &modules)
    {
        std::vector<std::string> functs;
        for (const auto &m : modules) {
            load(m);
            functs.push_back(instance(m));
        }
        thread(functs);
    }

    // sim_atc -> sim-atc.0
    static std::string instance(std::string module)
    {
        for (char &c : module)
            c = c == '_' ? '-' : c;
        return module + ".0";
    }

    // Runs periods until done() holds; the periods taken, or -1 after max.
    int run_until(const std::function<bool()> &done, int max = 5000)
    {
        for (int n = 1; n <= max; ++n) {
            step();
            if (done())
                return n;
        }
        return -1;
    }

    // Sets bit pins, such as a valve's two sides.
    void command(const std::vector<std::pair<std::string, bool>> &bits)
    {
        for (const auto &[name, v] : bits)
            set(name, v);
    }
};

#endif
