#include "recording/tracks.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "interpreter/shell.h"

namespace halsim {

using halhost::Kind;

bool version_less(const std::string &a, const std::string &b)
{
    // Names hold no NUL (the shell refuses them), so the C strings are whole.
    return strverscmp(a.c_str(), b.c_str()) < 0;
}

namespace {

// The instance is the longest function name (the frame names each
// instance's function after it) that the pin's name continues with a dot;
// failing that (a function name cut short), the name up to its last dot.
std::string instance_of(const std::string &pin, const std::vector<halhost::FunctInfo> &functs)
{
    std::string best;
    for (auto &f : functs)
        if (f.name.size() > best.size() && pin.size() > f.name.size() + 1 && pin.starts_with(f.name) &&
            pin[f.name.size()] == '.')
            best = f.name;
    if (best.empty()) {
        auto dot = pin.rfind('.');
        if (dot != std::string::npos && dot > 0 && dot + 1 < pin.size())
            best = pin.substr(0, dot);
    }
    return best;
}

} // namespace

std::vector<Track> tracks_for(const halhost::Host &host, const std::vector<std::string> &patterns)
{
    std::vector<Track> tracks;
    std::set<std::pair<bool, std::string>> seen;
    auto functs = host.functs();
    for (const auto &pattern : patterns) {
        bool matched = false;
        for (bool signal : {false, true}) {
            auto names = host.list(signal ? Kind::Signal : Kind::Pin, pattern);
            std::stable_sort(names.begin(), names.end(), version_less);
            for (auto &name : names) {
                matched = true;
                if (!seen.insert({signal, name}).second)
                    continue;
                if (signal)
                    tracks.push_back({name, true, host.gets(name).type});
                else
                    tracks.push_back({name, false, host.getp(name).type, instance_of(name, functs)});
            }
        }
        if (!matched)
            throw halhost::Error("no pin or signal matches " + quoted(pattern));
    }
    return tracks;
}

} // namespace halsim
