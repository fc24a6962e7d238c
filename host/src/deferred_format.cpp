/*
 * Splits printf formatting in two: defer_format walks the format and stores each argument in a
 * numbered slot, and render walks the same format later and prints the slots in order. Both use
 * parse to find the conversions, so they agree on how many slots each one fills; a change to parse
 * changes both. The text of %s is copied into the record, while fmt itself is kept by pointer and
 * must still be there when render runs. Arguments that did not fit leave their conversions in the
 * output as written.
 */
#include "deferred_format.h"

#include <cstdio>
#include <cstring>

namespace halhost {

namespace {

// none and literal fill no slot; count is the %n conversion, not the number of kinds.
enum class Kind { none, literal, star, sint, uint, real, long_real, pointer, string, count };

// One conversion: its text runs from '%' to the conversion letter.
struct Spec {
    const char *end;    // past the conversion letter
    Kind kind = Kind::none;
    int length = 0;     // 0 int, 1 long, 2 long long, -1 short, -2 char, 3 size_t, 4 intmax, 5 ptrdiff
    int stars = 0;      // '*' width and precision, each an int argument before the value
};

Spec parse(const char *p) // p at the '%'
{
    Spec s;
    ++p;
    if (*p == '%') {
        s.end = p + 1;
        s.kind = Kind::literal;
        return s;
    }
    // The test of *p comes first because strchr also finds the terminating NUL, and the walk would
    // run past the end.
    while (*p && std::strchr("-+ #0'", *p))
        ++p;
    if (*p == '*')
        ++s.stars, ++p;
    while (*p >= '0' && *p <= '9')
        ++p;
    if (*p == '.') {
        ++p;
        if (*p == '*')
            ++s.stars, ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
    }
    bool big = false;
    for (;; ++p) {
        // A repeated letter steps the length on: h gives -1 and hh -2, l gives 1 and ll 2.
        if (*p == 'h') s.length = s.length == -1 ? -2 : -1;
        else if (*p == 'l') s.length = s.length == 1 ? 2 : 1;
        else if (*p == 'q') s.length = 2;
        else if (*p == 'z') s.length = 3;
        else if (*p == 'j') s.length = 4;
        else if (*p == 't') s.length = 5;
        else if (*p == 'L') big = true;
        else break;
    }
    switch (*p) {
    case 'd': case 'i': s.kind = Kind::sint; break;
    case 'u': case 'o': case 'x': case 'X': s.kind = Kind::uint; break;
    case 'c': s.kind = Kind::sint; s.length = 0; break;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        s.kind = big ? Kind::long_real : Kind::real;
        break;
    case 's': s.kind = Kind::string; break;
    case 'p': s.kind = Kind::pointer; break;
    case 'n': s.kind = Kind::count; break;
    // end stays on the unknown character, so after a lone '%' at the end of the text the caller
    // stands on the NUL and stops.
    default: s.end = p; s.kind = Kind::none; return s; // not a conversion: shown as written
    }
    s.end = p + 1;
    return s;
}

// va_arg must name the type the caller passed, since a wrong width could put the following
// arguments out of step; the value is then widened to one type for the slot.
long long take_signed(va_list &args, int length)
{
    switch (length) {
    case 1: return va_arg(args, long);
    case 2: return va_arg(args, long long);
    case 3: return static_cast<long long>(va_arg(args, std::size_t));
    case 4: return static_cast<long long>(va_arg(args, std::intmax_t));
    case 5: return static_cast<long long>(va_arg(args, std::ptrdiff_t));
    default: return va_arg(args, int); // char and short arrive as int
    }
}

unsigned long long take_unsigned(va_list &args, int length)
{
    switch (length) {
    case 1: return va_arg(args, unsigned long);
    case 2: return va_arg(args, unsigned long long);
    case 3: return va_arg(args, std::size_t);
    case 4: return static_cast<unsigned long long>(va_arg(args, std::uintmax_t));
    case 5: return static_cast<unsigned long long>(va_arg(args, std::ptrdiff_t));
    default: return va_arg(args, unsigned int);
    }
}

} // namespace

void defer_format(DeferredFormat &out, const char *fmt, va_list list) noexcept
{
    va_list args;
    // Where va_list is an array type, the parameter decays to a pointer and could not bind to the
    // helpers' va_list reference; the copy can. It also leaves the caller's list as it was.
    va_copy(args, list);
    out.fmt = fmt;
    out.count = 0;
    out.truncated = false;
    std::size_t used = 0;
    for (const char *p = fmt; *p;) {
        if (*p != '%') {
            ++p;
            continue;
        }
        Spec s = parse(p);
        p = s.end;
        if (s.kind == Kind::none || s.kind == Kind::literal)
            continue;
        // Stars and value are taken together or not at all: at count 15, "%*d" needs two slots, 17
        // in all, so the walk ends with 15 kept.
        if (static_cast<std::size_t>(out.count + s.stars + 1) > DeferredFormat::max_args) {
            out.truncated = true;
            break;
        }
        for (int i = 0; i < s.stars; ++i)
            out.args[out.count++].i = va_arg(args, int);
        auto &a = out.args[out.count++];
        switch (s.kind) {
        case Kind::sint: a.i = take_signed(args, s.length); break;
        case Kind::uint: a.u = take_unsigned(args, s.length); break;
        case Kind::real: a.d = va_arg(args, double); break;
        case Kind::long_real: a.ld = va_arg(args, long double); break;
        case Kind::pointer: a.p = va_arg(args, void *); break;
        // The pointer is still taken and its slot counted, which keeps the later arguments in
        // step.
        case Kind::count: (void)va_arg(args, void *); break; // %n writes nothing here
        case Kind::string: {
            const char *text = va_arg(args, const char *);
            if (!text)
                text = "(null)";
            const std::size_t room = DeferredFormat::string_bytes - used;
            // One byte is kept for the NUL: with 190 bytes used, room is 2 and at most one
            // character is copied. A longer text is cut.
            std::size_t n = room ? strnlen(text, room - 1) : 0;
            a.s = static_cast<std::uint16_t>(used);
            if (room) {
                std::memcpy(out.strings + used, text, n);
                out.strings[used + n] = '\0';
                used += n + 1;
            } else {
                // This offset is one past the buffer, which render tells apart from a stored
                // string.
                a.s = DeferredFormat::string_bytes; // no room: shown empty
            }
            break;
        }
        default: break;
        }
    }
    va_end(args);
}

std::string render(const DeferredFormat &in)
{
    std::string out;
    if (!in.fmt)
        return out;
    std::size_t next = 0;
    char spec[64];
    char piece[512];
    for (const char *p = in.fmt; *p;) {
        if (*p != '%') {
            const char *q = std::strchr(p, '%');
            if (!q)
                q = p + std::strlen(p);
            out.append(p, q);
            p = q;
            continue;
        }
        Spec s = parse(p);
        const std::size_t len = static_cast<std::size_t>(s.end - p);
        if (s.kind == Kind::literal) {
            out += '%';
            p = s.end;
            continue;
        }
        const bool have = next + static_cast<std::size_t>(s.stars) + 1 <= in.count;
        if (s.kind == Kind::none || !have || len >= sizeof spec) {
            // Nothing taken for it (or past what was taken): as written.
            out.append(p, s.end);
            p = s.end;
            // With next at count, every later conversion that needs a slot lacks one too and is
            // shown as written.
            if (s.kind != Kind::none && !have)
                next = in.count;
            continue;
        }
        std::memcpy(spec, p, len);
        spec[len] = '\0';
        int stars[2] = {0, 0};
        // Width and precision come before the value, in the order defer_format stored them.
        for (int i = 0; i < s.stars; ++i)
            stars[i] = static_cast<int>(in.args[next++].i);
        const auto &a = in.args[next++];
        auto put = [&](auto value) {
            int n = s.stars == 2   ? std::snprintf(piece, sizeof piece, spec, stars[0], stars[1], value)
                    : s.stars == 1 ? std::snprintf(piece, sizeof piece, spec, stars[0], value)
                                   : std::snprintf(piece, sizeof piece, spec, value);
            // snprintf returns the full length, not what it stored: for 600 the piece holds 511
            // characters, so 511 are appended. A negative result adds nothing.
            if (n > 0)
                out.append(piece, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof piece - 1));
        };
        // The stored spec has the original length letters: hand each value in that type.
        switch (s.kind) {
        case Kind::sint:
            switch (s.length) {
            case 1: put(static_cast<long>(a.i)); break;
            case 2: put(a.i); break;
            case 3: put(static_cast<std::size_t>(a.i)); break;
            case 4: put(static_cast<std::intmax_t>(a.i)); break;
            case 5: put(static_cast<std::ptrdiff_t>(a.i)); break;
            default: put(static_cast<int>(a.i)); break;
            }
            break;
        case Kind::uint:
            switch (s.length) {
            case 1: put(static_cast<unsigned long>(a.u)); break;
            case 2: put(a.u); break;
            case 3: put(static_cast<std::size_t>(a.u)); break;
            case 4: put(static_cast<std::uintmax_t>(a.u)); break;
            case 5: put(static_cast<std::ptrdiff_t>(a.u)); break;
            default: put(static_cast<unsigned int>(a.u)); break;
            }
            break;
        case Kind::real: put(a.d); break;
        case Kind::long_real: put(a.ld); break;
        case Kind::pointer: put(a.p); break;
        case Kind::string: put(a.s < DeferredFormat::string_bytes ? in.strings + a.s : ""); break;
        default: break; // %n
        }
        p = s.end;
    }
    if (in.truncated)
        out += " (more arguments than a message keeps)";
    return out;
}

} // namespace halhost
