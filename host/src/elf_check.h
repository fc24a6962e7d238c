// What the dynamic loader trusts in a plug-in file, checked before it is
// handed over: it maps segments straight from the file and reads the
// dynamic table through them, so a truncated or damaged file would fault
// inside it (SIGBUS past the end of a mapping) and take the host along.
#ifndef HOST_ELF_CHECK_H
#define HOST_ELF_CHECK_H

#include <cstddef>
#include <string>

namespace halhost {

// Empty when the bytes are a shared object of this machine whose header,
// program headers, segments and dynamic table all lie where they say;
// otherwise what is wrong, for a person ("loadable segment 3 ends at byte
// 12360, past the end of the file (12000 bytes)").
std::string elf_fault(const unsigned char *file, std::size_t size);

} // namespace halhost

#endif
