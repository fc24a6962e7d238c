// What a recording or a log follows: pins and signals chosen by globs.
#ifndef HALSIM_TRACKS_H
#define HALSIM_TRACKS_H

#include <string>
#include <vector>

#include "halhost/host.h"

namespace halsim {

struct Track {
    std::string name;
    bool signal;
    halhost::Type type;
    // A pin's component instance ("sim-atc.0" of "sim-atc.0.pot"); empty
    // for a signal.
    std::string instance = {};

    // The name within its instance ("pot"); a signal's whole name.
    std::string own_name() const { return instance.empty() ? name : name.substr(instance.size() + 1); }
};

// Names in version order, as people number things: dbmask2 before dbmask10.
bool version_less(const std::string &a, const std::string &b);

// In the order of the patterns; what one pattern matches in version order,
// its pins before its signals; each name once. Throws for a pattern that
// matches nothing.
std::vector<Track> tracks_for(const halhost::Host &host, const std::vector<std::string> &patterns);

} // namespace halsim

#endif
