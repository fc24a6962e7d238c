// A plug-in's metadata records, read into what they declare: the module
// parameters, the component, its function and its pins. Host::modinfo
// gives the records as stored; this is the one reader of their contents.
#ifndef HALHOST_MODINFO_H
#define HALHOST_MODINFO_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hal.h"
#include "halhost/value.h"

namespace halhost {

// The HAL name of a declared name: every underscore turned into a dash, as
// the frame names pins and instances.
std::string hal_name(std::string_view declared);

struct ModuleParamRecord {
    std::string name;        // count
    std::string description; // "number of faultpopup" (parm=)
    std::string type;        // "int", "array of charp" (parmtype=)
};

struct ComponentRecord {
    std::string name; // declared, halt_keeper
    std::string description;
};

struct FunctRecord {
    std::string name; // declared, "_"
    bool uses_fp = false;
    std::string description;
};

struct PinRecord {
    std::string name; // declared, fault_in0; hal_name(name) is fault-in0
    Type type = Type::Bit;
    hal_pin_dir_t dir = HAL_IN;
    std::string description; // empty where there is none
};

struct ModuleInfo {
    std::vector<ModuleParamRecord> params; // in the order of their first record
    std::optional<ComponentRecord> component;
    std::vector<FunctRecord> functs;
    std::vector<PinRecord> pins; // in declared order, which is creation order
    std::string license;           // license=
    std::string component_license; // orvane=license:
    std::vector<std::string> depends;
    std::vector<std::string> other; // records of any other kind, as stored
};

// Reads the records as Host::modinfo gives them. A component, function or
// pin record that does not have its form is an Error naming the record.
ModuleInfo parse_modinfo(const std::vector<std::string> &records);

} // namespace halhost

#endif
