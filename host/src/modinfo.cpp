// Metadata records straight from the plug-in file: the NUL-separated texts
// of its .modinfo section, found through the ELF section headers.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "impl.h"

namespace halhost {

namespace {

template <class T> bool read_at(const std::string &file, std::size_t offset, T &out)
{
    if (offset > file.size() || file.size() - offset < sizeof(T))
        return false;
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

template <class Ehdr, class Shdr>
std::optional<std::string_view> find_section(const std::string &file, const char *wanted)
{
    Ehdr eh;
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
        if (name_at >= file.size() || names.sh_offset > file.size())
            continue;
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
        if (!record.empty())
            records.emplace_back(record);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return records;
}

} // namespace halhost
