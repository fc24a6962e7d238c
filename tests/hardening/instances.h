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

// Pin records read "orvane=pin:NAME:TYPE:0:DIR:DESCRIPTION:None:None".
inline std::vector<PinRef> pin_table(const halhost::Host &host, const std::string &module)
{
    std::vector<PinRef> out;
    const std::string tag = "orvane=pin:";
    for (const auto &record : host.modinfo(module)) {
        if (record.compare(0, tag.size(), tag) != 0)
            continue;
        std::vector<std::string> field;
        std::size_t start = tag.size();
        for (int i = 0; i < 4; ++i) {
            std::size_t colon = record.find(':', start);
            field.push_back(record.substr(start, colon - start));
            start = colon + 1;
        }
        halhost::Type type = field[1] == "bit" ? halhost::Type::Bit
                             : field[1] == "s32" ? halhost::Type::S32
                                                 : halhost::Type::Float;
        out.push_back({field[0], type, field[3] == "in", nullptr});
    }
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
