// modinfo: a plug-in's metadata without loading it, as the records are
// stored (scripts read those) or as a table of HAL names for a person.
#include <ostream>

#include "halhost/modinfo.h"
#include "interpreter/shell.h"

namespace halsim {

namespace {

// Lower-case words for the metadata table, where pin_dir gives the capitals used by show.
const char *dir_word(hal_pin_dir_t dir)
{
    switch (dir) {
    case HAL_IN: return "in";
    case HAL_OUT: return "out";
    case HAL_IO: return "io";
    default: return "?";
    }
}

// Prints only what the metadata holds: a section without records is left out, and a single missing
// detail becomes "?" or "-".
void print_module_table(std::ostream &out, const std::string &module, const halhost::ModuleInfo &info)
{
    if (info.component) {
        // The heading gives the name as recorded, while the instance names use the form that
        // hal_name makes of it, the one other commands have to be given.
        const std::string prefix = halhost::hal_name(info.component->name);
        out << info.component->name << ": " << info.component->description << "\n";
        out << "instances: " << prefix << ".0, " << prefix << ".1, ... (count=N), or the names given (names=A,B)\n";
    } else {
        out << module << ": no component record\n";
    }
    for (const auto &f : info.functs)
        out << "function: one per instance, named as the instance; floating point: " << (f.uses_fp ? "yes" : "no")
            << "\n";
    for (const auto &p : info.params)
        out << "parameter: " << p.name << " (" << (p.type.empty() ? "?" : p.type) << ")"
            << (p.description.empty() ? "" : ": " + p.description) << "\n";
    // One line serves both, so it appears when either is present, with a dash for the other.
    if (!info.license.empty() || !info.depends.empty()) {
        std::string depends;
        for (const auto &d : info.depends)
            depends += (depends.empty() ? "" : ",") + d;
        out << "license: " << (info.license.empty() ? "-" : info.license) << "; depends: "
            << (depends.empty() ? "-" : depends) << "\n";
    }
    // Leaves before the heading, so a module without pins does not end in an empty table.
    if (info.pins.empty())
        return;
    std::vector<std::vector<std::string>> rows{{"Pin", "Type", "Dir", "Description"}};
    for (const auto &p : info.pins)
        rows.push_back({halhost::hal_name(p.name), halhost::type_name(p.type), dir_word(p.dir), p.description});
    out << "pins of each instance, as INSTANCE.PIN:\n";
    print_table(out, rows);
}

} // namespace

void register_modinfo_commands(CommandTable &t)
{
    t.add({"modinfo", {"MODULE", "-t MODULE"},
           "Print a plug-in's metadata records without loading it; -t as a table of HAL names.",
           [](Shell &sh, const Words &w) {
               // The word count alone tells the two forms apart: with two words the first is the
               // -t and the second the module. Only this form parses the records; the other prints
               // them untouched, one to a line.
               if (w.size() == 2) {
                   print_module_table(sh.out(), w[1], halhost::parse_modinfo(sh.host().modinfo(w[1])));
                   return;
               }
               for (auto &r : sh.host().modinfo(w[0]))
                   sh.out() << r << "\n";
           },
           plugins});
}

} // namespace halsim
