// A recording's file format: tracks and their changes in, text out. An
// encoder knows nothing of the host or of files, so that each format can be
// checked on its own.
#ifndef HALSIM_ENCODER_H
#define HALSIM_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "halhost/value.h"

namespace halsim {

struct TrackChange {
    std::size_t track;
    halhost::Value v;
    bool gone = false; // the name went away (its module was unloaded): v means nothing
};

class Encoder {
public:
    virtual ~Encoder() = default;
    // Each call appends the text it has ready to out (a format that needs
    // the whole run first, as a diagram's scale does, writes it at finish).
    // change() gets the first value of every track and afterwards only
    // values that changed, with times that never go back.
    virtual void change(std::uint64_t t_ns, std::size_t track, const halhost::Value &v, std::string &out) = 0;
    // The changes of one instant, in the order of their tracks.
    virtual void changes(std::uint64_t t_ns, std::span<const TrackChange> changes, std::string &out)
    {
        for (auto &c : changes)
            if (c.gone)
                gone(t_ns, c.track, out);
            else
                change(t_ns, c.track, c.v, out);
    }
    // The track's name went away; a change() follows if it comes back.
    virtual void gone(std::uint64_t, std::size_t, std::string &) {}
    // A labelled instant (a phase of the scenario), where the format can show one.
    virtual void mark(std::uint64_t, const std::string &) {}
    virtual void finish(std::uint64_t end_ns, std::string &out) = 0;
};

} // namespace halsim

#endif
