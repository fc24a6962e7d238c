// A timing diagram in SVG for a person: one row per track (bits as square
// waves, numbers as steps, each held value written on it where it fits),
// the time axis above and below, and labelled marks across the rows.
#ifndef HALSIM_SVG_ENCODER_H
#define HALSIM_SVG_ENCODER_H

#include <string>
#include <vector>

#include "recording/encoder.h"
#include "recording/tracks.h"

namespace halsim {

class SvgEncoder : public Encoder {
public:
    // title: what the diagram shows, such as the script that made it.
    SvgEncoder(std::vector<Track> tracks, std::string title);

    // The diagram's scale needs the whole run: everything is written at
    // finish, from memory that stops growing once a row's changes are more
    // than the page can tell apart.
    void change(std::uint64_t t_ns, std::size_t track, const halhost::Value &v, std::string &out) override;
    // The row stops and is hatched grey until its name comes back.
    void gone(std::uint64_t t_ns, std::size_t track, std::string &out) override;
    void mark(std::uint64_t t_ns, const std::string &label) override;
    void finish(std::uint64_t end_ns, std::string &out) override;

    // Changes a row keeps before it starts merging them.
    static constexpr std::size_t max_kept = 4096;

private:
    // One change, or after merging all those of a span too short to tell
    // apart on the page: the first and last, and the finite extremes between.
    struct Change {
        std::uint64_t t, t_last;
        halhost::Value v, last;
        double lo, hi; // NaN: no finite value among them
        bool merged = false;
        bool gone = false, last_gone = false; // v, last: the name had gone (the value means nothing)
    };
    // A row's changes in at most max_kept entries, however long the run:
    // past that, entries in the same span of width ns are merged, and the
    // span doubles each time they fill up again.
    struct Row {
        std::vector<Change> kept;
        std::uint64_t width = 0; // 0: every change kept as it came
        void add(std::uint64_t t, const halhost::Value &v, bool gone = false);
        void coarsen();
    };
    struct Mark {
        std::uint64_t t;
        std::string label;
    };

    double x(std::uint64_t t) const;
    std::string row(std::size_t i, double y0, double h) const;
    std::string axis(double top, double bottom) const;
    std::string marks(double bottom) const;

    std::vector<Track> tracks_;
    std::string title_;
    std::vector<Row> changes_;
    std::vector<Mark> marks_;
    std::uint64_t begin_ = 0, end_ = 1;
};

// Text as XML character data, well-formed whatever the bytes: markup
// characters escaped, control characters as their visible pictures (U+2400
// on), bytes that are not UTF-8 as U+FFFD.
std::string xml_text(const std::string &s);

} // namespace halsim

#endif
