#include "vcd_encoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace halsim {

using halhost::Type;
using halhost::Value;

namespace {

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

void append_binary(std::string &out, std::uint32_t v)
{
    char buf[32];
    char *p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + (v & 1));
        v >>= 1;
    } while (v);
    out.append(p, buf + sizeof buf);
}

// As halhost::format writes a float, without a string of its own: this
// runs for every change of every recorded float.
void append_real(std::string &out, double f)
{
    if (!std::isfinite(f)) {
        out += halhost::format(Value::real(f));
        return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    out.append(buf, r.ptr);
}

} // namespace

VcdEncoder::VcdEncoder(const std::vector<Track> &tracks, const std::string &date, const std::string &version,
                       std::string &out)
{
    out += "$date " + date + " $end\n";
    out += "$version " + version + " $end\n";
    out += "$timescale 1 ns $end\n";
    for (std::size_t i = 0; i < tracks.size(); ++i)
        ids_.push_back(id(i));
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
    if (!started_ || t != time_) {
        if (started_ && dumpvars_) {
            out += "$end\n";
            dumpvars_ = false;
        }
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, t);
        out += '#';
        out.append(buf, r.ptr);
        out += '\n';
        if (!started_) {
            out += "$dumpvars\n";
            dumpvars_ = true;
        }
        started_ = true;
        time_ = t;
    }
    switch (v.type) {
    case Type::Bit: out += v.b ? '1' : '0'; break;
    case Type::S32:
        out += 'b';
        append_binary(out, static_cast<std::uint32_t>(v.s));
        out += ' ';
        break;
    case Type::Float:
        out += 'r';
        append_real(out, v.f);
        out += ' ';
        break;
    }
    out += ids_[track];
    out += '\n';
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
