// printf arguments taken on a real-time thread and formatted later on
// another: taking them copies words and the bytes of %s strings only.
#ifndef HOST_DEFERRED_FORMAT_H
#define HOST_DEFERRED_FORMAT_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace halhost {

struct DeferredFormat {
    static constexpr std::size_t max_args = 16;
    static constexpr std::size_t string_bytes = 192;
    union Arg {
        long long i;
        unsigned long long u;
        double d;
        long double ld;
        const void *p;
        std::uint16_t s; // offset of a copied string in strings
    };
    const char *fmt = nullptr; // lives as long as its module: messages are shown before an unload ends
    std::uint8_t count = 0;
    bool truncated = false;    // more conversions than max_args: the rest is shown as written
    Arg args[max_args];
    char strings[string_bytes];
};

// No allocation, no lock, no system call.
void defer_format(DeferredFormat &out, const char *fmt, va_list args) noexcept;
std::string render(const DeferredFormat &in);

} // namespace halhost

#endif
