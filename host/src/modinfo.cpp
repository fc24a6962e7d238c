// Metadata records straight from the plug-in file: the NUL-separated texts
// of its .modinfo section, found through the ELF section headers; and what
// the records declare.
#include "halhost/modinfo.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "impl.h"

namespace halhost {

namespace {

// Host::modinfo loads the whole plug-in into memory and checks its ELF identity, then
// find_section, built on read_at, locates the wanted bytes for the 32-bit or 64-bit layout. It
// cuts them into strings, which parse_modinfo sorts by key into a ModuleInfo. The views that
// find_section and split_colons return point into their caller's text, so that text must outlive
// them. Damaged headers and malformed records end in an Error, while records with unknown keys are
// kept in other.
template <class T> bool read_at(const std::string &file, std::size_t offset, T &out)
{
    // Testing the offset first keeps the subtraction from wrapping: in a 100-byte file, offset 90
    // leaves 10 bytes, too few for a 64-byte header.
    if (offset > file.size() || file.size() - offset < sizeof(T))
        return false;
    // Copied, not cast, because the offset comes from the file and may not be aligned for T.
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

// Nullopt means damaged headers; an empty view means the section is absent or holds nothing.
template <class Ehdr, class Shdr>
std::optional<std::string_view> find_section(const std::string &file, const char *wanted)
{
    Ehdr eh;
    // The table is walked in steps of sizeof(Shdr), so entries of another size are refused. A
    // table of zero entries fails the last test too.
    if (!read_at(file, 0, eh) || eh.e_shentsize != sizeof(Shdr) || eh.e_shstrndx >= eh.e_shnum)
        return std::nullopt;
    Shdr names;
    if (!read_at(file, eh.e_shoff + eh.e_shstrndx * sizeof(Shdr), names))
        return std::nullopt;
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        Shdr sh;
        if (!read_at(file, eh.e_shoff + i * sizeof(Shdr), sh))
            return std::nullopt;
        std::size_t name_at = names.sh_offset + sh.sh_name;
        // An entry whose name lies outside the file is passed over. The second test catches a huge
        // sh_offset whose sum with sh_name wrapped to a small number.
        if (name_at >= file.size() || names.sh_offset > file.size())
            continue;
        // The bound stops a name without a NUL at the file's end.
        std::string_view name(file.data() + name_at, strnlen(file.data() + name_at, file.size() - name_at));
        if (name != wanted)
            continue;
        if (sh.sh_offset > file.size() || file.size() - sh.sh_offset < sh.sh_size)
            return std::nullopt;
        return std::string_view(file.data() + sh.sh_offset, sh.sh_size);
    }
    return std::string_view();
}

} // namespace

std::vector<std::string> Host::modinfo(const std::string &module) const
{
    std::string path = find_module(module);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Error("cannot read '" + path + "'");
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        throw Error("'" + path + "' is not an ELF plug-in");

    // Stays unset for a class byte that is neither 32-bit nor 64-bit, which then ends in the same
    // error as damaged headers.
    std::optional<std::string_view> section;
    if (file[EI_CLASS] == ELFCLASS64)
        section = find_section<Elf64_Ehdr, Elf64_Shdr>(file, RTAPI_MODINFO_SECTION);
    else if (file[EI_CLASS] == ELFCLASS32)
        section = find_section<Elf32_Ehdr, Elf32_Shdr>(file, RTAPI_MODINFO_SECTION);
    if (!section)
        throw Error("'" + path + "' has damaged section headers");

    std::vector<std::string> records;
    std::string_view rest = *section;
    while (!rest.empty()) {
        std::size_t end = rest.find('\0');
        std::string_view record = rest.substr(0, end);
        // NULs in a row give empty texts, which are no records.
        if (!record.empty())
            records.emplace_back(record);
        // A last text without its NUL is still kept. Without this break, npos + 1 would be 0,
        // nothing would be removed and the loop would never end.
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return records;
}

namespace {

// TEXT cut at each of the first N colons: N + 1 fields, the last holding
// the rest (which may hold colons of its own).
std::optional<std::vector<std::string_view>> split_colons(std::string_view text, std::size_t n)
{
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t colon = text.find(':');
        // Too few colons fail the whole split: with n = 1, "a:b:c" gives "a" and "b:c", but "a"
        // alone gives nullopt.
        if (colon == std::string_view::npos)
            return std::nullopt;
        fields.push_back(text.substr(0, colon));
        text.remove_prefix(colon + 1);
    }
    fields.push_back(text);
    return fields;
}

std::optional<Type> type_from_name(std::string_view name)
{
    for (Type t : {Type::Bit, Type::S32, Type::Float})
        if (name == type_name(t))
            return t;
    return std::nullopt;
}

// Never returns, so callers may dereference an optional right after the check that calls it.
[[noreturn]] void bad_record(const std::string &record, const std::string &why)
{
    throw Error("metadata record '" + record + "': " + why);
}

// NAME:TYPE:SIZE:DIR:DESCRIPTION:None:None, where DESCRIPTION may hold colons.
PinRecord pin_record(const std::string &record, std::string_view value)
{
    const char *form = "want NAME:TYPE:0:DIR:DESCRIPTION:None:None";
    auto head = split_colons(value, 4);
    if (!head)
        bad_record(record, form);
    std::string_view tail = (*head)[4];
    std::size_t last = tail.rfind(':');
    // The description ends at the second colon from the right: in "Stop: now:None:None" last is 14
    // and before is 9, leaving "Stop: now". With last at 0, last - 1 would wrap to npos and find
    // the same colon again.
    std::size_t before = last == std::string_view::npos || last == 0 ? std::string_view::npos : tail.rfind(':', last - 1);
    if (before == std::string_view::npos)
        bad_record(record, form);
    PinRecord pin;
    pin.name = (*head)[0];
    if (pin.name.empty())
        bad_record(record, "empty pin name");
    auto type = type_from_name((*head)[1]);
    if (!type)
        bad_record(record, "pin type '" + std::string((*head)[1]) + "' is not bit, s32 or float");
    pin.type = *type;
    if ((*head)[2] != "0")
        bad_record(record, "array size '" + std::string((*head)[2]) + "': only single pins (0) are known");
    if ((*head)[3] == "in")
        pin.dir = HAL_IN;
    else if ((*head)[3] == "out")
        pin.dir = HAL_OUT;
    else if ((*head)[3] == "io")
        pin.dir = HAL_IO;
    else
        bad_record(record, "pin direction '" + std::string((*head)[3]) + "' is not in, out or io");
    pin.description = tail.substr(0, before);
    return pin;
}

// Finds the entry or appends one, so parm and parmtype records for a name meet in one entry,
// whichever comes first.
ModuleParamRecord &param_named(ModuleInfo &info, std::string_view name)
{
    for (auto &p : info.params)
        if (p.name == name)
            return p;
    info.params.push_back({std::string(name), {}, {}});
    return info.params.back();
}

} // namespace

// Turns "spindle_speed" into "spindle-speed". parse_modinfo does not apply it: its names stay as
// declared.
std::string hal_name(std::string_view declared)
{
    std::string name(declared);
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

ModuleInfo parse_modinfo(const std::vector<std::string> &records)
{
    ModuleInfo info;
    for (const std::string &record : records) {
        std::size_t eq = record.find('=');
        std::string_view key = std::string_view(record).substr(0, eq);
        std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(record).substr(eq + 1);
        // Must come before the key tests: without an equals sign the key is the whole record, and
        // a bare "license" would match with an empty value.
        if (eq == std::string::npos) {
            info.other.push_back(record);
        } else if (key == "parm" || key == "parmtype") {
            auto f = split_colons(value, 1);
            if (!f || (*f)[0].empty())
                bad_record(record, "want NAME:TEXT");
            auto &p = param_named(info, (*f)[0]);
            (key == "parm" ? p.description : p.type) = (*f)[1];
        } else if (key == "license") {
            info.license = value;
        } else if (key == "depends") {
            // Empty items are skipped: "a,,b" gives "a" at 0, nothing at 2 and "b" at 3, then at
            // becomes 5, past the size of 4. The min turns a missing comma into the end of the
            // value.
            for (std::size_t at = 0; at <= value.size();) {
                std::size_t comma = std::min(value.find(',', at), value.size());
                if (comma > at)
                    info.depends.emplace_back(value.substr(at, comma - at));
                at = comma + 1;
            }
        } else if (key == "orvane" && value.starts_with("pin:")) {
            info.pins.push_back(pin_record(record, value.substr(4)));
        } else if (key == "orvane" && value.starts_with("funct:")) {
            auto f = split_colons(value.substr(6), 2);
            if (!f || (*f)[0].empty() || ((*f)[1] != "0" && (*f)[1] != "1"))
                bad_record(record, "want NAME:FP:DESCRIPTION with FP 0 or 1");
            info.functs.push_back({std::string((*f)[0]), (*f)[1] == "1", std::string((*f)[2])});
        } else if (key == "orvane" && value.starts_with("component:")) {
            auto f = split_colons(value.substr(10), 1);
            if (!f || (*f)[0].empty())
                bad_record(record, "want NAME:DESCRIPTION");
            // A repeated component record is an error, whereas a repeated license or parm text
            // replaces the earlier one.
            if (info.component)
                bad_record(record, "a second component record");
            info.component = ComponentRecord{std::string((*f)[0]), std::string((*f)[1])};
        } else if (key == "orvane" && value.starts_with("license:")) {
            info.component_license = value.substr(8);
        } else {
            info.other.push_back(record);
        }
    }
    return info;
}

} // namespace halhost
