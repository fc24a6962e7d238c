// A loaded component's instances as its realtime function sees them: the
// function and record the host calls, and each pin reached through the
// record's pin references, in the order of the module's pin records. The
// audits call the function directly, with nothing of the host in between.
#ifndef TESTS_HARDENING_INSTANCES_H
#define TESTS_HARDENING_INSTANCES_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "hal.h"
#include "halhost/host.h"
#include "halhost/modinfo.h"

namespace hardening {

struct PinRef {
    std::string name; // declared name, as in the pin record
    halhost::Type type;
    bool input;
    void **slot; // the record's reference to the value: linking a pin moves it

    volatile bool &bit() const { return *static_cast<volatile bool *>(*slot); }
    volatile std::int32_t &s32() const { return *static_cast<volatile std::int32_t *>(*slot); }
    volatile double &real() const { return *static_cast<volatile double *>(*slot); }
};

struct Instance {
    std::string name;
    hal_funct_t fn;
    void *arg;
    std::vector<PinRef> pins;

    void call() const { fn(arg, 1000000); }

    const PinRef &pin(const std::string &declared) const
    {
        for (const auto &p : pins)
            if (p.name == declared)
                return p;
        throw std::runtime_error("instance " + name + " has no pin " + declared);
    }
    volatile bool &bit(const std::string &declared) const { return pin(declared).bit(); }
    volatile double &real(const std::string &declared) const { return pin(declared).real(); }
    volatile std::int32_t &s32(const std::string &declared) const { return pin(declared).s32(); }

    // The private data block, where the component has one: the reference
    // after the last pin.
    void *data() const { return static_cast<void **>(arg)[1 + pins.size()]; }
};

// The pins in the order of the module's pin records, which is creation order.
inline std::vector<PinRef> pin_table(const halhost::Host &host, const std::string &module)
{
    std::vector<PinRef> out;
    for (const auto &p : halhost::parse_modinfo(host.modinfo(module)).pins)
        out.push_back({p.name, p.type, p.dir == HAL_IN, nullptr});
    return out;
}

// Every instance of the component the module registered, by function name.
inline std::vector<Instance> instances(const halhost::Host &host, const std::string &module)
{
    const auto table = pin_table(host, module);
    std::vector<Instance> out;
    for (const auto &f : host.functs()) {
        if (f.owner != module)
            continue;
        Instance inst{f.name, f.fn, f.arg, table};
        for (std::size_t i = 0; i < inst.pins.size(); ++i)
            inst.pins[i].slot = &static_cast<void **>(f.arg)[1 + i];
        out.push_back(std::move(inst));
    }
    return out;
}

} // namespace hardening

#endif
