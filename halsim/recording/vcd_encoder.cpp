#include "recording/vcd_encoder.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace halsim {

using halhost::Type;
using halhost::Value;

namespace {

// The room a line of a change takes: 'r', a float, ' ', an identifier's
// slot (one of a 64-bit track number is 10 characters) and '\n'.
constexpr std::size_t max_line = 1 + 32 + 1 + 16 + 1;

// Identifiers are short words of the printable characters '!' to '~'.
std::string id(std::size_t n)
{
    std::string s;
    do {
        s += static_cast<char>('!' + n % 94);
        n /= 94;
    } while (n);
    return s;
}

// A reference is one word of printable characters.
std::string reference(std::string name)
{
    std::replace_if(name.begin(), name.end(), [](char c) { return c <= ' ' || c > '~'; }, '_');
    return name;
}

// Digits from the highest set bit down, at p; returns the end. Four at a
// time from a table: a counter's value changes every period.
char *binary(char *p, std::uint32_t v)
{
    static constexpr char nibbles[16][4] = {
        {'0', '0', '0', '0'}, {'0', '0', '0', '1'}, {'0', '0', '1', '0'}, {'0', '0', '1', '1'},
        {'0', '1', '0', '0'}, {'0', '1', '0', '1'}, {'0', '1', '1', '0'}, {'0', '1', '1', '1'},
        {'1', '0', '0', '0'}, {'1', '0', '0', '1'}, {'1', '0', '1', '0'}, {'1', '0', '1', '1'},
        {'1', '1', '0', '0'}, {'1', '1', '0', '1'}, {'1', '1', '1', '0'}, {'1', '1', '1', '1'}};
    const int bits = v ? 32 - std::countl_zero(v) : 1;
    int shift = (bits - 1) / 4 * 4;
    const int lead = bits - shift; // 1 to 4 digits of the highest nibble
    p = std::copy_n(nibbles[(v >> shift) & 15] + 4 - lead, lead, p);
    while (shift) {
        shift -= 4;
        p = std::copy_n(nibbles[(v >> shift) & 15], 4, p);
    }
    return p;
}

// As halhost::format writes a float, at p (room for 32 characters); returns the end.
char *real(char *p, double f)
{
    if (!std::isfinite(f)) {
        const std::string s = halhost::format(Value::real(f));
        return std::copy(s.begin(), s.end(), p);
    }
    return std::to_chars(p, p + 32, f).ptr;
}

} // namespace

VcdEncoder::VcdEncoder(const std::vector<Track> &tracks, const std::string &date, const std::string &version,
                       std::string &out)
{
    out += "$date " + date + " $end\n";
    out += "$version " + version + " $end\n";
    out += "$timescale 1 ns $end\n";
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        ids_.push_back(id(i));
        types_.push_back(tracks[i].type);
        Id slot{};
        std::copy(ids_.back().begin(), ids_.back().end(), slot.text);
        slot.size = ids_.back().size();
        id_slots_.push_back(slot);
    }
    static_assert(id_bytes > 10, "an identifier of any track fits its slot");
    // One scope per component instance, in the order in which they first
    // come, then one for the signals; each holds its names as they are
    // within it, so that a viewer's tree and the full names both read
    // as in halsim.
    std::vector<std::string> scopes;
    for (auto &t : tracks)
        if (!t.signal && std::find(scopes.begin(), scopes.end(), t.instance) == scopes.end())
            scopes.push_back(t.instance);
    std::size_t pin_scopes = scopes.size();
    if (std::any_of(tracks.begin(), tracks.end(), [](const Track &t) { return t.signal; }))
        scopes.emplace_back();
    for (std::size_t k = 0; k < scopes.size(); ++k) {
        bool signals = k == pin_scopes;
        out += "$scope module " + (signals ? std::string("signals") : reference(scopes[k].empty() ? "pins" : scopes[k])) +
               " $end\n";
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            if (tracks[i].signal != signals || (!signals && tracks[i].instance != scopes[k]))
                continue;
            Type type = tracks[i].type;
            const char *kind = type == Type::Bit ? "wire 1" : type == Type::S32 ? "integer 32" : "real 64";
            out += std::string("$var ") + kind + " " + ids_[i] + " " + reference(tracks[i].own_name()) + " $end\n";
        }
        out += "$upscope $end\n";
    }
    out += "$enddefinitions $end\n";
}

void VcdEncoder::change(std::uint64_t t, std::size_t track, const Value &v, std::string &out)
{
    const TrackChange c{track, v};
    changes(t, std::span(&c, 1), out);
}

void VcdEncoder::changes(std::uint64_t t, std::span<const TrackChange> changes, std::string &out)
{
    if (!started_ || t != time_) {
        if (started_ && dumpvars_) {
            out += "$end\n";
            dumpvars_ = false;
        }
        char line[24];
        line[0] = '#';
        char *end = std::to_chars(line + 1, line + sizeof line - 1, t).ptr;
        *end++ = '\n';
        out.append(line, static_cast<std::size_t>(end - line));
        if (!started_) {
            out += "$dumpvars\n";
            dumpvars_ = true;
        }
        started_ = true;
        time_ = t;
    }
    // Lines gathered on the stack and appended a stretch at a time: this runs
    // for every change of every track, and out would zero its room first.
    char lines[4096];
    char *p = lines;
    for (const TrackChange &c : changes) {
        if (lines + sizeof lines - p < static_cast<std::ptrdiff_t>(max_line)) {
            out.append(lines, static_cast<std::size_t>(p - lines));
            p = lines;
        }
        p = line(p, c);
    }
    out.append(lines, static_cast<std::size_t>(p - lines));
}

char *VcdEncoder::line(char *p, const TrackChange &c) const
{
    const Value &v = c.v;
    if (c.gone) {
        // Unknown from here on; a real has no unknown, and reads as no number.
        const Type type = types_[c.track];
        const std::string_view u = type == Type::Bit ? "x" : type == Type::S32 ? "bx " : "rnan ";
        p = std::copy(u.begin(), u.end(), p);
        for (char ch : ids_[c.track])
            *p++ = ch;
        *p++ = '\n';
        return p;
    }
    switch (v.type) {
    case Type::Bit: *p++ = v.b ? '1' : '0'; break;
    case Type::S32:
        *p++ = 'b';
        p = binary(p, static_cast<std::uint32_t>(v.s));
        *p++ = ' ';
        break;
    case Type::Float:
        *p++ = 'r';
        p = real(p, v.f);
        *p++ = ' ';
        break;
    }
    const Id &id = id_slots_[c.track];
    std::memcpy(p, id.text, id_bytes);
    p += id.size;
    *p++ = '\n';
    return p;
}

void VcdEncoder::finish(std::uint64_t end, std::string &out)
{
    if (dumpvars_)
        out += "$end\n";
    dumpvars_ = false;
    if (!started_ || end > time_)
        out += "#" + std::to_string(end) + "\n";
}

} // namespace halsim
