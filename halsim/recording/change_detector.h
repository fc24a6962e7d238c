// Which samples of a set of tracks are news: the one rule by which
// recordings and the log decide what to write.
#ifndef HALSIM_CHANGE_DETECTOR_H
#define HALSIM_CHANGE_DETECTOR_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "halhost/host.h"

namespace halsim {

// Values as a tap holds them, a word and a kind: two are the same when both
// are, so floats compare by their bits (a NaN that stays is no change, and a
// change of sign of zero is one).
class ChangeDetector {
public:
    explicit ChangeDetector(std::size_t tracks) : words_(tracks), kinds_(tracks, halhost::kind_absent) {}

    // True for a track's first value and for every value that differs from
    // the one before, which it becomes; absent is a change once, when a
    // name that had a value goes away.
    bool changed(std::size_t track, std::uint64_t word, std::uint8_t kind)
    {
        if (kind == kinds_[track] && (word == words_[track] || kind == halhost::kind_absent))
            return false;
        words_[track] = word;
        kinds_[track] = kind;
        return true;
    }
    bool changed(std::size_t track, const halhost::Value &v)
    {
        return changed(track, halhost::raw_word(v), halhost::kind_of(v.type));
    }

private:
    std::vector<std::uint64_t> words_;
    std::vector<std::uint8_t> kinds_;
};

} // namespace halsim

#endif
