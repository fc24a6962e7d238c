// Which samples of a set of tracks are news: the one rule by which
// recordings and the log decide what to write.
#ifndef HALSIM_CHANGE_DETECTOR_H
#define HALSIM_CHANGE_DETECTOR_H

#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "halhost/value.h"

namespace halsim {

class ChangeDetector {
public:
    explicit ChangeDetector(std::size_t tracks) : last_(tracks) {}

    // True for a track's first value and for every value that differs from
    // the one before; v becomes the track's last value.
    bool changed(std::size_t track, const halhost::Value &v)
    {
        auto &last = last_[track];
        if (last && same(*last, v))
            return false;
        last = v;
        return true;
    }

private:
    // Floats compare by their bits: a NaN that stays is no change, and a
    // change of sign of zero is one.
    static bool same(const halhost::Value &a, const halhost::Value &b)
    {
        if (a.type != b.type)
            return false;
        switch (a.type) {
        case halhost::Type::Bit: return a.b == b.b;
        case halhost::Type::S32: return a.s == b.s;
        case halhost::Type::Float: return std::memcmp(&a.f, &b.f, sizeof a.f) == 0;
        }
        return false;
    }

    std::vector<std::optional<halhost::Value>> last_;
};

} // namespace halsim

#endif
