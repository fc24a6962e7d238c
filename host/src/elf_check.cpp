// The checks follow what the dynamic loader reads, in its order: the file
// header, the program header table, the loadable segments it maps, the
// segments it then reads through the mapping, and the dynamic table's
// pointers and relocation targets. Anything it would read must lie in
// bytes the file really has.
#include "elf_check.h"

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace halhost {

namespace {

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Dyn = ElfW(Dyn);
using Addr = ElfW(Addr);
using Rela = ElfW(Rela);
using Rel = ElfW(Rel);

#if defined(__x86_64__)
constexpr unsigned native_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned native_machine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned native_machine = EM_386;
#elif defined(__arm__)
constexpr unsigned native_machine = EM_ARM;
#elif defined(__riscv)
constexpr unsigned native_machine = EM_RISCV;
#else
constexpr unsigned native_machine = EM_NONE; // not checked
#endif

constexpr unsigned char native_class = sizeof(Addr) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char native_data =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Digits come out lowest first and go in at the front: 0x2f yields f, then 2. The do loop runs
// once for 0 and gives 0x0.
std::string hex(std::uint64_t v)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 15]);
        v >>= 4;
    } while (v);
    return "0x" + out;
}

// [start, start + length) inside [0, limit), without overflow.
bool within(std::uint64_t start, std::uint64_t length, std::uint64_t limit)
{
    // start + length could wrap: start 8 with length 2^64 - 4 sums to 4 and would pass a limit of
    // 100, while here length exceeds the 92 left. Length 0 right at the limit counts as inside.
    return start <= limit && length <= limit - start;
}

// A loadable segment that passed the tests in segments(): filesz is at most memsz, and vaddr +
// memsz does not wrap. The entries of loads_ rise in address without overlap.
struct Load {
    Addr vaddr;
    std::uint64_t offset, filesz, memsz;
};

// Reads the caller's buffer without owning it, so the bytes must stay in place while check() runs.
// An object serves for one check: loads_ and dyn_ are filled on the way and not reset.
class Image {
public:
    Image(const unsigned char *file, std::size_t size) : file_(file), size_(size) {}

    // Returns the first fault found, or an empty text for none. The steps build on each other:
    // program_headers() fills ph_, segments() needs it to fill loads_ and dyn_, and dynamic() uses
    // both without testing them again.
    std::string check()
    {
        if (size_ < sizeof(Ehdr))
            return "the file is " + std::to_string(size_) + " bytes, shorter than an ELF header";
        std::memcpy(&eh_, file_, sizeof eh_);
        if (std::memcmp(eh_.e_ident, ELFMAG, SELFMAG) != 0)
            return "not an ELF file";
        // Class and byte order come first: the wider fields mean something only if both match this
        // process.
        if (eh_.e_ident[EI_CLASS] != native_class || eh_.e_ident[EI_DATA] != native_data ||
            (native_machine != EM_NONE && eh_.e_machine != native_machine))
            return "built for another kind of machine";
        if (eh_.e_ident[EI_VERSION] != EV_CURRENT || eh_.e_version != EV_CURRENT)
            return "unknown ELF version";
        if (eh_.e_type != ET_DYN)
            return "not a shared object";
        if (auto why = program_headers(); !why.empty())
            return why;
        if (auto why = segments(); !why.empty())
            return why;
        return dynamic();
    }

private:
    const unsigned char *file_;
    std::size_t size_;
    Ehdr eh_{};
    std::vector<Phdr> ph_;
    std::vector<Load> loads_;
    // Points into ph_, so ph_ must not be resized once this is set.
    const Phdr *dyn_ = nullptr;

    std::string program_headers()
    {
        if (eh_.e_phentsize != sizeof(Phdr))
            return "program header entries of " + std::to_string(eh_.e_phentsize) + " bytes, not " +
                   std::to_string(sizeof(Phdr));
        // PN_XNUM means that the real count is kept in the first section header, so e_phnum is no
        // count here.
        if (eh_.e_phnum == 0 || eh_.e_phnum == PN_XNUM)
            return "no program headers";
        const std::uint64_t table = std::uint64_t{eh_.e_phnum} * sizeof(Phdr);
        if (!within(eh_.e_phoff, table, size_))
            return "the program header table (" + std::to_string(table) + " bytes at " + hex(eh_.e_phoff) +
                   ") runs past the end of the file (" + std::to_string(size_) + " bytes)";
        ph_.resize(eh_.e_phnum);
        std::memcpy(ph_.data(), file_ + eh_.e_phoff, table);
        return {};
    }

    std::string segments()
    {
        const std::uint64_t page = 4096;
        for (std::size_t i = 0; i < ph_.size(); ++i) {
            const Phdr &p = ph_[i];
            const std::string which = "segment " + std::to_string(i);
            if (p.p_filesz && !within(p.p_offset, p.p_filesz, size_))
                return which + " ends at byte " + std::to_string(p.p_offset + p.p_filesz) +
                       ", past the end of the file (" + std::to_string(size_) + " bytes)";
            if (p.p_type == PT_DYNAMIC) {
                if (dyn_)
                    return "two dynamic segments";
                dyn_ = &p;
            }
            if (p.p_type != PT_LOAD)
                continue;
            if (p.p_filesz > p.p_memsz)
                return which + " has more bytes in the file than in memory";
            // A power of two shares no bit with the number below it: 0x1000 & 0xfff is 0, but
            // 0x1800 & 0x17ff is 0x1000. Alignment 0 passes, as in ELF it means that none is asked
            // for.
            if (p.p_align & (p.p_align - 1))
                return which + " has an alignment (" + hex(p.p_align) + ") that is not a power of two";
            // A file is mapped by whole pages, so both must have the same place in a page: offset
            // 0x2e10 and address 0x3e10 differ by 0x1000 and pass. A wrap in the subtraction does
            // no harm, since 4096 divides the range of the type.
            if ((p.p_vaddr - p.p_offset) % page != 0)
                return which + " starts at a different place in its page in the file and in memory";
            // This keeps loads_ in rising order; a segment may start right where the last ends.
            // After one at 0x1000 with memsz 0x234 the next must begin at 0x1234 or above. The sum
            // cannot wrap, as the test below let the last one through.
            if (!loads_.empty() && p.p_vaddr < loads_.back().vaddr + loads_.back().memsz)
                return which + " overlaps or precedes the segment before it";
            if (!within(p.p_vaddr, p.p_memsz, ~Addr{0}))
                return which + " ends past the end of the address space";
            loads_.push_back({p.p_vaddr, p.p_offset, p.p_filesz, p.p_memsz});
        }
        if (loads_.empty())
            return "no loadable segment";
        if (!dyn_)
            return "no dynamic segment";

        // Segments the loader reads through the mapping, not from the file.
        for (std::size_t i = 0; i < ph_.size(); ++i) {
            // This takes a second pass because loads_ must be complete: a PT_PHDR or PT_DYNAMIC
            // entry may stand before the PT_LOAD that holds it.
            const Phdr &p = ph_[i];
            std::uint64_t length = 0;
            switch (p.p_type) {
            case PT_DYNAMIC: length = p.p_filesz; break;
            case PT_TLS: length = p.p_filesz; break;
            case PT_NOTE:
            case PT_PHDR:
            case PT_GNU_EH_FRAME:
            case PT_GNU_PROPERTY: length = p.p_memsz; break;
            default: continue;
            }
            if (p.p_type == PT_PHDR && length < ph_.size() * sizeof(Phdr))
                return "segment " + std::to_string(i) + " is too small for the program headers";
            if (!backed(p.p_vaddr, length))
                return "segment " + std::to_string(i) + " (" + hex(p.p_vaddr) + ", " + std::to_string(length) +
                       " bytes) is not inside the file's part of a loadable segment";
        }
        return {};
    }

    // Memory the loader maps from the file, whole.
    const Load *backed_by(Addr addr, std::uint64_t length) const
    {
        // The range must fit in one segment; two that touch are not joined. addr >= l.vaddr is
        // tested first so that the subtraction cannot wrap.
        for (const Load &l : loads_)
            if (addr >= l.vaddr && within(addr - l.vaddr, length, l.filesz))
                return &l;
        return nullptr;
    }
    bool backed(Addr addr, std::uint64_t length) const { return backed_by(addr, length) != nullptr; }
    // Memory the loader maps at all (the file's part and the zeroed rest).
    bool mapped(Addr addr, std::uint64_t length) const
    {
        for (const Load &l : loads_)
            if (addr >= l.vaddr && within(addr - l.vaddr, length, l.memsz))
                return true;
        return false;
    }
    // The file bytes behind mapped memory known to be backed.
    const unsigned char *at(Addr addr) const
    {
        const Load *l = backed_by(addr, 0);
        return file_ + l->offset + (addr - l->vaddr);
    }

    template <class Reloc> std::string relocations(const char *what, Addr table, std::uint64_t bytes) const
    {
        if (bytes % sizeof(Reloc) != 0)
            return std::string("the ") + what + " table's size is not a whole number of entries";
        const unsigned char *base = at(table);
        for (std::uint64_t i = 0; i < bytes / sizeof(Reloc); ++i) {
            Reloc r;
            std::memcpy(&r, base + i * sizeof(Reloc), sizeof r);
            // The target need only be mapped, not backed, because a relocation may write into
            // zeroed memory past filesz.
            if (!mapped(r.r_offset, sizeof(Addr)))
                return std::string("relocation ") + std::to_string(i) + " of the " + what + " table writes to " +
                       hex(r.r_offset) + ", outside the loaded segments";
        }
        return {};
    }

    std::string dynamic() const
    {
        const std::uint64_t count = dyn_->p_filesz / sizeof(Dyn);
        const unsigned char *base = at(dyn_->p_vaddr);
        std::vector<Dyn> entries;
        for (std::uint64_t i = 0; i < count; ++i) {
            Dyn d;
            std::memcpy(&d, base + i * sizeof(Dyn), sizeof d);
            if (d.d_tag == DT_NULL)
                break;
            entries.push_back(d);
        }
        // The loop stops at DT_NULL without storing it, so equal counts mean that none was found;
        // an empty table gives 0 == 0 and fails too.
        if (entries.size() == count)
            return "the dynamic table has no end";

        // Addresses are read through d_val as well: d_ptr shares the union and has the same width.
        auto value = [&](ElfW(Sxword) tag, std::uint64_t otherwise) {
            for (const Dyn &d : entries)
                if (d.d_tag == tag)
                    return std::uint64_t{d.d_un.d_val};
            return otherwise;
        };
        // Tables the loader reads, with their sizes where the table gives them.
        struct Table {
            // DT_NULL as size_tag says that no entry gives the size, and least bytes are asked for
            // instead. It cannot clash with a real entry, since entries holds no DT_NULL.
            ElfW(Sxword) tag, size_tag;
            const char *name;
            std::uint64_t least;
        };
        static const Table tables[] = {
            {DT_STRTAB, DT_STRSZ, "string", 1},
            {DT_SYMTAB, DT_NULL, "symbol", sizeof(ElfW(Sym))},
            {DT_HASH, DT_NULL, "hash", 8},
            {DT_GNU_HASH, DT_NULL, "GNU hash", 16},
            {DT_RELA, DT_RELASZ, "RELA", 0},
            {DT_REL, DT_RELSZ, "REL", 0},
            {DT_JMPREL, DT_PLTRELSZ, "PLT relocation", 0},
            {DT_RELR, DT_RELRSZ, "RELR", 0},
            {DT_INIT_ARRAY, DT_INIT_ARRAYSZ, "init array", 0},
            {DT_FINI_ARRAY, DT_FINI_ARRAYSZ, "fini array", 0},
            {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ, "preinit array", 0},
            {DT_VERSYM, DT_NULL, "symbol version", 2},
            {DT_VERDEF, DT_NULL, "version definition", sizeof(ElfW(Verdef))},
            {DT_VERNEED, DT_NULL, "version needed", sizeof(ElfW(Verneed))},
            {DT_INIT, DT_NULL, "init", 1},
            {DT_FINI, DT_NULL, "fini", 1},
        };
        for (const Table &t : tables) {
            // Address 0 can be real in a shared object, so a missing entry is marked by all ones.
            const std::uint64_t none = ~std::uint64_t{0};
            const std::uint64_t addr = value(t.tag, none);
            if (addr == none)
                continue;
            const std::uint64_t length = t.size_tag == DT_NULL ? t.least : value(t.size_tag, 0);
            if (!backed(addr, length))
                return std::string("the ") + t.name + " table (" + hex(addr) + ", " + std::to_string(length) +
                       " bytes) is not inside the file's part of a loadable segment";
        }
        if (value(DT_STRTAB, ~std::uint64_t{0}) == ~std::uint64_t{0} ||
            value(DT_SYMTAB, ~std::uint64_t{0}) == ~std::uint64_t{0})
            return "no symbol table";

        const std::uint64_t strsz = value(DT_STRSZ, 0);
        // Names are offsets into the string table, so strsz itself is already one too far.
        for (const Dyn &d : entries)
            if ((d.d_tag == DT_NEEDED || d.d_tag == DT_SONAME || d.d_tag == DT_RPATH || d.d_tag == DT_RUNPATH) &&
                d.d_un.d_val >= strsz)
                return "a name in the dynamic table lies outside the string table";
        // strsz is tested for 0 first because strsz - 1 would wrap. With a NUL as the last byte, a
        // name that starts inside the table also ends inside it.
        if (strsz == 0 || at(value(DT_STRTAB, 0))[strsz - 1] != '\0')
            return "the string table does not end in a NUL";

        const std::uint64_t none = ~std::uint64_t{0};
        if (auto t = value(DT_RELA, none); t != none)
            if (auto why = relocations<Rela>("RELA", t, value(DT_RELASZ, 0)); !why.empty())
                return why;
        if (auto t = value(DT_REL, none); t != none)
            if (auto why = relocations<Rel>("REL", t, value(DT_RELSZ, 0)); !why.empty())
                return why;
        if (auto t = value(DT_JMPREL, none); t != none) {
            auto bytes = value(DT_PLTRELSZ, 0);
            // PLT relocations may have either form and DT_PLTREL tells which; without it RELA is
            // assumed.
            auto why = value(DT_PLTREL, DT_RELA) == DT_REL ? relocations<Rel>("PLT", t, bytes)
                                                           : relocations<Rela>("PLT", t, bytes);
            if (!why.empty())
                return why;
        }
        return {};
    }
};

} // namespace

std::string elf_fault(const unsigned char *file, std::size_t size)
{
    return Image(file, size).check();
}

} // namespace halhost
