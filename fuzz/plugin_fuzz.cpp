// libFuzzer target: loading damaged plug-ins. Each input cuts halt_keeper.so
// short and overwrites bytes of its ELF header and program header table:
//
//   bytes 0-1   length to keep (little endian; past the end keeps it whole)
//   then        3-byte patches: offset in the headers (2 bytes), new value
//
// Whatever the header checker refuses must be refused by the load with
// nothing registered, and a load of a file whose headers are intact must
// work however far the tail is cut. A file whose headers were changed yet
// still hold together is a different program, and loading one runs its
// code: the checker only has to read it without fault.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <elf.h>
#include <link.h>

#include "../host/src/elf_check.h"
#include "halhost/host.h"

namespace {

std::vector<unsigned char> original;
std::size_t header_bytes; // ELF header and program header table
std::size_t loaded_end;   // the last file byte a loadable segment holds
std::string path;

[[noreturn]] void fail(const std::string &why)
{
    std::fprintf(stderr, "plugin fuzz: %s\n", why.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::ifstream in(std::string(HALSIM_MODULE_DIR) + "/halt_keeper.so", std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ElfW(Ehdr) eh;
    if (original.size() < sizeof eh)
        fail("no halt_keeper.so in " HALSIM_MODULE_DIR);
    std::memcpy(&eh, original.data(), sizeof eh);
    header_bytes = eh.e_phoff + eh.e_phnum * sizeof(ElfW(Phdr));
    for (std::size_t i = 0; i < eh.e_phnum; ++i) {
        ElfW(Phdr) ph;
        std::memcpy(&ph, original.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type == PT_LOAD && ph.p_offset + ph.p_filesz > loaded_end)
            loaded_end = ph.p_offset + ph.p_filesz;
    }
    char dir[] = "/tmp/plugin-fuzz-XXXXXX";
    if (!::mkdtemp(dir))
        fail("no temporary directory");
    path = std::string(dir) + "/halt_keeper.so";
    halhost::Host::get().set_message_sink([](std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    std::size_t keep = data[0] | std::size_t{data[1]} << 8;
    std::vector<unsigned char> file(original.begin(), original.begin() + static_cast<long>(std::min(keep, original.size())));
    bool headers_changed = false;
    for (std::size_t i = 2; i + 3 <= size; i += 3) {
        std::size_t at = (data[i] | std::size_t{data[i + 1]} << 8) % header_bytes;
        if (at < file.size() && file[at] != data[i + 2]) {
            file[at] = data[i + 2];
            headers_changed = true;
        }
    }

    const std::string why = halhost::elf_fault(file.data(), file.size());
    if (!headers_changed && file.size() < loaded_end && why.empty())
        fail("a copy cut at " + std::to_string(file.size()) + " bytes, inside a loadable segment, was accepted");
    if (why.empty() && headers_changed)
        return 0;

    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    auto &host = halhost::Host::get();
    try {
        host.load(path);
        if (!why.empty())
            fail("a file the checker refuses was loaded");
        host.unload("halt_keeper");
    } catch (const halhost::Error &e) {
        if (why.empty())
            fail(std::string("an intact plug-in failed to load: ") + e.what());
        if (!host.modules().empty() || !host.list(halhost::Kind::Comp).empty())
            fail("a refused load left something behind");
    }
    return 0;
}
