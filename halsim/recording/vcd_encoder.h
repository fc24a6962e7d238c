// Value Change Dump (IEEE 1364) for waveform viewers, time in nanoseconds.
#ifndef HALSIM_VCD_ENCODER_H
#define HALSIM_VCD_ENCODER_H

#include <string>
#include <vector>

#include "recording/encoder.h"
#include "recording/tracks.h"

namespace halsim {

class VcdEncoder : public Encoder {
public:
    // The header goes to out at once; date and version as the header shows them.
    VcdEncoder(const std::vector<Track> &tracks, const std::string &date, const std::string &version,
               std::string &out);

    void change(std::uint64_t t_ns, std::size_t track, const halhost::Value &v, std::string &out) override;
    void changes(std::uint64_t t_ns, std::span<const TrackChange> changes, std::string &out) override;
    void finish(std::uint64_t end_ns, std::string &out) override;

private:
    char *line(char *p, const TrackChange &c) const;

    std::vector<std::string> ids_;
    // The same, each in a slot of its own, copied whole (id_bytes of it) and
    // then as long as it is: a line per change of every track.
    static constexpr std::size_t id_bytes = 16;
    struct Id {
        char text[id_bytes];
        std::size_t size;
    };
    std::vector<Id> id_slots_;
    std::vector<halhost::Type> types_;
    bool started_ = false, dumpvars_ = false;
    std::uint64_t time_ = 0;
};

} // namespace halsim

#endif
