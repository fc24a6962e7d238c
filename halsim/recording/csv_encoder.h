// A table for analysis tools: a header of names, then one row per instant at
// which any value changed, each row holding every track's value then (a
// value holds until the next row that shows another). The first column is
// simulated time in seconds, written exactly. A name that went away has an
// empty cell until it comes back.
#ifndef HALSIM_CSV_ENCODER_H
#define HALSIM_CSV_ENCODER_H

#include <string>
#include <vector>

#include "recording/encoder.h"
#include "recording/tracks.h"

namespace halsim {

class CsvEncoder : public Encoder {
public:
    // The header goes to out at once.
    CsvEncoder(const std::vector<Track> &tracks, std::string &out);

    void change(std::uint64_t t_ns, std::size_t track, const halhost::Value &v, std::string &out) override;
    void gone(std::uint64_t t_ns, std::size_t track, std::string &out) override;
    void finish(std::uint64_t end_ns, std::string &out) override;

private:
    void row(std::string &out);
    void at(std::uint64_t t_ns, std::string &out);

    std::vector<std::string> cells_; // each track's value, as written
    std::uint64_t time_ = 0;
    bool pending_ = false; // a row at time_ not yet written
    bool any_ = false;
};

// t nanoseconds as seconds in the shortest exact decimal: 1500000 is "0.0015".
std::string seconds_text(std::uint64_t t_ns);
// One CSV field: quoted when it holds a separator, a quote, a line break or
// edge spaces (RFC 4180), so that any name reads back as itself.
std::string csv_field(const std::string &s);

} // namespace halsim

#endif
