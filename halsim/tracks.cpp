/*
 * Turns name patterns into a list of tracks without duplicates, then reads a track's present value
 * from the host, using its signal flag to choose between the pin and the signal lookup.
 */
#include "tracks.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "shell.h"

namespace halsim {

using halhost::Kind;

bool version_less(const std::string &a, const std::string &b)
{
    // Names hold no NUL (the shell refuses them), so the C strings are whole.
    return strverscmp(a.c_str(), b.c_str()) < 0;
}

std::vector<Track> tracks_for(const halhost::Host &host, const std::vector<std::string> &patterns)
{
    std::vector<Track> tracks;
    // The flag is part of the key, so a pin and a signal of the same name both get a track.
    std::set<std::pair<bool, std::string>> seen;
    for (const auto &pattern : patterns) {
        bool matched = false;
        for (bool signal : {false, true}) {
            auto names = host.list(signal ? Kind::Signal : Kind::Pin, pattern);
            // Digits compare as numbers: "x.2" comes before "x.10".
            std::stable_sort(names.begin(), names.end(), version_less);
            for (auto &name : names) {
                // Set even for a duplicate, so a pattern whose names were all taken by earlier
                // patterns is no error.
                matched = true;
                if (seen.insert({signal, name}).second)
                    tracks.push_back({name, signal, signal ? host.gets(name).type : host.getp(name).type});
            }
        }
        if (!matched)
            throw halhost::Error("no pin or signal matches " + quoted(pattern));
    }
    return tracks;
}

std::optional<halhost::Value> read_track(const halhost::Host &host, const Track &t)
{
    try {
        return t.signal ? host.gets(t.name) : host.getp(t.name);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace halsim
