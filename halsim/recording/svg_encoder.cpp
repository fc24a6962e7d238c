/*
 * Draws a recording as one SVG timing diagram, a row for each track. The scale depends on the
 * whole time span, so changes and marks are only gathered while the recording runs, and the text
 * is produced in finish(). Each track's changes go into a Row, which merges neighbours in time
 * once it holds more than max_kept, so that a long recording does not grow without bound. finish()
 * first settles begin_ and end_, by which x() scales every time, then builds the rows to learn the
 * height, and last puts the pieces together. Names, labels and the title pass through xml_text()
 * on their way out.
 */
#include "recording/svg_encoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace halsim {

using halhost::Type;
using halhost::Value;

namespace {

// The plot runs from x = 260 to 1220 in an image 1250 wide.
constexpr double label_width = 260, plot_width = 960, width = label_width + plot_width + 30;
// Baselines above the plot: the title at 20, marks at 38 or 50, tick labels at 74 - 8 = 66. Moving
// one means checking the others.
constexpr double title_y = 20, mark_y = 38, mark_line_height = 12, top = 74;
constexpr double bit_height = 24, number_height = 60, gap = 14, axis_height = 40;
constexpr double char_width = 6.7; // of the 11 px monospace labels

// Coordinates to a tenth of a pixel.
std::string num(double v)
{
    // to_chars ignores the locale, so the decimal sign stays a point, as SVG needs: 12.34 gives
    // "12.3", 24 gives "24".
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, std::round(v * 10) / 10);
    return std::string(buf, r.ptr);
}

// A float may come back as NaN or infinite; callers test for that before they draw it.
double as_number(const Value &v)
{
    return v.type == Type::Bit ? (v.b ? 1 : 0) : v.type == Type::S32 ? v.s : v.f;
}

// Six significant digits are plenty for a label.
std::string compact(const Value &v)
{
    if (v.type != Type::Float || !std::isfinite(v.f))
        return halhost::format(v);
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v.f, std::chars_format::general, 6);
    return std::string(buf, r.ptr);
}

// ty is the baseline. Only s is escaped: extra goes into the tag as it is and must begin with a
// space.
std::string text(double tx, double ty, const std::string &s, const char *anchor = "start", const char *fill = "black",
                 const char *extra = "")
{
    return "<text x=\"" + num(tx) + "\" y=\"" + num(ty) + "\" text-anchor=\"" + anchor + "\" fill=\"" + fill + "\"" +
           extra + ">" + xml_text(s) + "</text>\n";
}

// The code point at s[i] and its length, or length 0 where the bytes are not
// UTF-8 (overlong forms and surrogates included).
std::pair<char32_t, std::size_t> utf8_at(const std::string &s, std::size_t i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    // The lead byte gives the length: 0xC3 starts two bytes, while a continuation byte such as
    // 0x80 matches no pattern and gives 0.
    std::size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return {0, 0};
    // The mask keeps the lead byte's payload bits. For C3 A9, 0xC3 & 0x1F is 3, and 3 << 6 | 0x29
    // is 0xE9.
    char32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80)
            return {0, 0};
        cp = cp << 6 | (byte(i + k) & 0x3f);
    }
    // The smallest code point that needs n bytes, indexed by n: C0 80 decodes to 0, below 0x80,
    // and is refused as overlong.
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return {0, 0};
    return {cp, n};
}

} // namespace

// XML 1.0 forbids most control characters even as references, so they become visible symbols, tabs
// and newlines included. One bad byte would make the whole file unreadable to a parser, hence the
// replacement characters.
std::string xml_text(const std::string &s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, n] = utf8_at(s, i);
        if (n == 0) {
            // One replacement for one byte, then decoding starts afresh at the next, so valid text
            // after a bad byte survives.
            out += "\uFFFD";
            ++i;
            continue;
        }
        // The last byte carries the code: a newline, 0x0A, becomes E2 90 8A, which is U+240A.
        if (cp < 0x20)
            out += "\xE2\x90" + std::string(1, static_cast<char>(0x80 + cp)); // U+2400 + cp
        else if (cp == 0x7f)
            out += "\u2421";
        else if (cp == 0xfffe || cp == 0xffff)
            out += "\uFFFD";
        else if (cp == '&')
            out += "&amp;";
        else if (cp == '<')
            out += "&lt;";
        else if (cp == '>')
            out += "&gt;";
        else if (cp == '"')
            out += "&quot;";
        else
            out.append(s, i, n);
        i += n;
    }
    return out;
}

// The rows are counted from tracks_, as the parameter has been moved from; tracks_ must therefore
// be declared before changes_.
SvgEncoder::SvgEncoder(std::vector<Track> tracks, std::string title)
    : tracks_(std::move(tracks)), title_(std::move(title)), changes_(tracks_.size())
{
}

void SvgEncoder::change(std::uint64_t t, std::size_t track, const Value &v, std::string &)
{
    changes_[track].add(t, v);
}

// The flag tells a name that went away from a float that really reads NaN.
void SvgEncoder::gone(std::uint64_t t, std::size_t track, std::string &)
{
    changes_[track].add(t, Value::real(NAN), true);
}

// While width (the row's own, not the image's) is 0, each change gets an entry. After that,
// changes with the same t / width share one: with width 4, times 5 and 7 merge and 8 starts
// another. Times must not go backwards, since only the newest entry is compared.
void SvgEncoder::Row::add(std::uint64_t t, const Value &v, bool gone)
{
    const double n = gone ? NAN : as_number(v);
    // Infinities and NaN stay out of lo and hi, which would otherwise spoil the row's scale; NaN
    // there means no finite value yet.
    const double lo = std::isfinite(n) ? n : NAN;
    if (width && !kept.empty() && kept.back().t / width == t / width) {
        Change &c = kept.back();
        c.merged = true;
        c.t_last = t;
        c.last = v;
        c.last_gone = gone;
        if (std::isfinite(n)) {
            c.lo = std::isnan(c.lo) ? n : std::min(c.lo, n);
            c.hi = std::isnan(c.hi) ? n : std::max(c.hi, n);
        }
        return;
    }
    kept.push_back({t, t, v, v, lo, lo, false, gone, gone});
    if (kept.size() > max_kept)
        coarsen();
}

void SvgEncoder::Row::coarsen()
{
    // A span that halves the entries, at the least; spans are powers of two
    // so that merged entries never straddle one.
    if (width == 0) {
        // If max_kept were 100, a spread of 1000 would give 1000 / 50 + 1 = 21, so width 32 and at
        // most 33 entries.
        const std::uint64_t spread = kept.back().t - kept.front().t;
        width = 1;
        while (width < spread / (max_kept / 2) + 1)
            width *= 2;
    } else {
        width *= 2;
    }
    std::size_t out = 0;
    // Compacts in place: out never passes i, so no entry is overwritten before it is read.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        Change &c = kept[i];
        if (out > 0 && kept[out - 1].t / width == c.t / width) {
            Change &into = kept[out - 1];
            into.merged = true;
            into.t_last = c.t_last;
            into.last = c.last;
            into.last_gone = c.last_gone;
            if (!std::isnan(c.lo)) {
                into.lo = std::isnan(into.lo) ? c.lo : std::min(into.lo, c.lo);
                into.hi = std::isnan(into.hi) ? c.hi : std::max(into.hi, c.hi);
            }
        } else {
            kept[out++] = c;
        }
    }
    kept.resize(out);
    if (kept.size() > max_kept) // changes spread unevenly: halve again
        coarsen();
}

void SvgEncoder::mark(std::uint64_t t, const std::string &label)
{
    marks_.push_back({t, label});
}

void SvgEncoder::finish(std::uint64_t end, std::string &out)
{
    // The diagram spans the recording: from its first sample (simulated time
    // need not start at 0) to its end.
    end_ = end;
    begin_ = end;
    for (auto &cs : changes_)
        if (!cs.kept.empty())
            begin_ = std::min(begin_, cs.kept.front().t);
    // A mark may lie outside the changes' times, so it widens the span.
    for (auto &m : marks_) {
        begin_ = std::min(begin_, m.t);
        end_ = std::max(end_, m.t);
    }
    // x() divides by end_ - begin_, which must not be 0.
    end_ = std::max(end_, begin_ + 1);
    double y = top;
    std::string rows;
    bool any_gone = false;
    for (auto &cs : changes_)
        any_gone |= std::any_of(cs.kept.begin(), cs.kept.end(), [](const Change &c) { return c.gone || c.last_gone; });
    // Built before the header, which needs the height: a bit and a number give 74 + 38 + 74 = 186,
    // plus 40 for the axis.
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        double h = tracks_[i].type == Type::Bit ? bit_height : number_height;
        rows += row(i, y, h);
        y += h + gap;
    }
    double height = y + axis_height;
    // SVG paints in document order: the rows cover the axis lines, and the marks, coming last,
    // cross the rows.
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" + num(height) +
           "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
           "\" font-family=\"monospace\" font-size=\"12\">\n"
           "<title>" + xml_text(title_) + "</title>\n"
           "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n" +
           (any_gone ? "<defs><pattern id=\"gone\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
                       "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#e2e2e2\"/>"
                       "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#b0b0b0\" stroke-width=\"2\"/>"
                       "</pattern></defs>\n"
                     : "") +
           text(8, title_y, title_, "start", "black", " font-size=\"14\" font-weight=\"bold\"") + axis(top, y) + rows +
           marks(y) + "</svg>\n";
}

double SvgEncoder::x(std::uint64_t t) const
{
    // The clamp also keeps the unsigned subtraction from wrapping. With a span of 100 to 200, time
    // 150 lands at 260 + 960 / 2 = 740.
    t = std::clamp(t, begin_, end_);
    return label_width + plot_width * static_cast<double>(t - begin_) / static_cast<double>(end_ - begin_);
}

std::string SvgEncoder::row(std::size_t i, double y0, double h) const
{
    const auto &cs = changes_[i].kept;
    const Track &tr = tracks_[i];
    std::string s = "<rect x=\"" + num(label_width) + "\" y=\"" + num(y0) + "\" width=\"" + num(plot_width) +
                    "\" height=\"" + num(h) + "\" fill=\"#f4f6f8\"/>\n";
    s += text(8, y0 + h / 2 + 4, tr.name);
    if (cs.empty())
        return s;

    // The scale: bits 0 and 1, numbers their finite range.
    double lo = 0, hi = 1;
    if (tr.type != Type::Bit) {
        bool any = false;
        for (auto &c : cs) {
            if (std::isnan(c.lo))
                continue;
            lo = any ? std::min(lo, c.lo) : c.lo;
            hi = any ? std::max(hi, c.hi) : c.hi;
            any = true;
        }
        if (!any)
            lo = 0, hi = 1;
        // A constant value would make y() divide by zero. A steady 4 gets the range 2 to 6, a
        // steady 0 gets -1 to 1, and the line runs mid-row.
        if (lo == hi) {
            double pad = lo == 0 ? 1 : std::fabs(lo) * 0.5;
            lo -= pad;
            hi += pad;
        }
        s += text(label_width - 6, y0 + 10, halhost::format(Value::real(hi)), "end", "#555");
        s += text(label_width - 6, y0 + h - 2, halhost::format(Value::real(lo)), "end", "#555");
    }
    // Leaves 3 pixels free at both edges: in a bit row of height 24, 1 is drawn at y0 + 3 and 0 at
    // y0 + 21.
    auto y = [&](double v) { return y0 + h - 3 - (v - lo) / (hi - lo) * (h - 6); };

    // Where the name had gone, until it came back or the run ended: hatched.
    for (std::size_t k = 0; k < cs.size(); ++k) {
        if (!cs[k].last_gone)
            continue;
        const double from = x(cs[k].t_last), to = k + 1 < cs.size() ? x(cs[k + 1].t) : x(end_);
        s += "<rect x=\"" + num(from) + "\" y=\"" + num(y0) + "\" width=\"" + num(to - from) + "\" height=\"" + num(h) +
             "\" fill=\"url(#gone)\"/>\n";
    }

    // Every value holds until the next change: steps, never ramps. A value
    // that is not a number, or a name that went away, leaves a gap.
    std::string d;
    bool open = false;
    // Carries the old value across to t, then jumps to the new one. open says whether a line is
    // being drawn; without one, a finite value starts afresh with a move.
    const auto step_to = [&](std::uint64_t t, const Value &value, bool gone) {
        double v = gone ? NAN : as_number(value);
        if (!std::isfinite(v)) {
            if (open)
                d += " H" + num(x(t));
            open = false;
        } else {
            d += open ? " H" + num(x(t)) + " V" + num(y(v)) : " M" + num(x(t)) + " " + num(y(v));
            open = true;
        }
    };
    for (auto &c : cs) {
        step_to(c.t, c.v, c.gone);
        if (c.merged) {
            // Too close together to draw apart: the span's range, then where it ended.
            if (!std::isnan(c.lo))
                d += (open ? " V" : " M" + num(x(c.t)) + " ") + num(y(c.lo)) + " V" + num(y(c.hi));
            // The pen is now at hi if a range was drawn, and step_to goes on from there.
            open = !std::isnan(c.lo);
            step_to(c.t_last, c.last, c.last_gone);
        }
    }
    if (open)
        d += " H" + num(x(end_));
    const char *colour = tr.type == Type::Bit ? "#1f6f3f" : tr.type == Type::S32 ? "#1f4f9f" : "#9f3f1f";
    // Each piece of d begins with a space, and the first is dropped. A row without a finite value
    // has no path.
    if (!d.empty())
        s += "<path d=\"" + d.substr(1) + "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.5\"/>\n";

    // Each held value is written on its step where it has room: above the
    // line, below it where the line runs along the top; bits and values that
    // are not numbers in the middle of the row.
    for (std::size_t k = 0; k < cs.size(); ++k) {
        double from = x(cs[k].t_last), to = k + 1 < cs.size() ? x(cs[k + 1].t) : x(end_);
        const bool gone = cs[k].last_gone;
        std::string label = gone ? "gone" : compact(cs[k].last);
        // A label without room is left out, not shortened: "gone" needs 4 * 6.7 + 8 = 34.8 pixels.
        if (to - from < char_width * static_cast<double>(label.size()) + 8)
            continue;
        double v = gone ? NAN : as_number(cs[k].last), ly;
        if (tr.type == Type::Bit || !std::isfinite(v))
            ly = y0 + h / 2 + 4;
        else
            ly = std::min(y(v) - 4 < y0 + 11 ? y(v) + 13 : y(v) - 4, y0 + h - 2);
        s += text(from + 4, ly, label, "start", gone ? "#555" : colour, " font-size=\"11\"");
    }
    return s;
}

std::string SvgEncoder::axis(double top_y, double bottom_y) const
{
    // About eight ticks at 1, 2 or 5 times a power of ten, each where its
    // time is: none past the end, whose own time may be no round number.
    const std::uint64_t span = end_ - begin_;
    double step = std::pow(10, std::floor(std::log10(static_cast<double>(span) / 8)));
    // A span of 5000 starts from step 100: times 1 and 2 give 50 and 25 intervals, times 5 gives
    // 10, so ticks come every 500. The factor 10 fits whatever the span.
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (static_cast<double>(span) / (step * m) <= 10) {
            step *= m;
            break;
        }
    // Spans of a few nanoseconds can round to 0, which would divide by zero and never advance the
    // loop.
    const auto tick = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(step)));
    double unit = span >= 1e10 ? 1e9 : span >= 1e7 ? 1e6 : span >= 1e4 ? 1e3 : 1;
    std::string unit_name = unit == 1e9 ? "s" : unit == 1e6 ? "ms" : unit == 1e3 ? "us" : "ns";
    std::string s;
    // Starts at the first multiple of tick not before begin_: 250 with tick 100 gives 300. The
    // test against begin_ ends the loop if t wraps around.
    for (std::uint64_t t = (begin_ + tick - 1) / tick * tick; t >= begin_ && t <= end_; t += tick) {
        double tx = x(t);
        std::string label = halhost::format(Value::real(static_cast<double>(t) / unit));
        s += "<line x1=\"" + num(tx) + "\" y1=\"" + num(top_y - 4) + "\" x2=\"" + num(tx) + "\" y2=\"" +
             num(bottom_y) + "\" stroke=\"#dde\" stroke-width=\"1\"/>\n";
        s += text(tx, top_y - 8, label, "middle", "#333");
        s += text(tx, bottom_y + 16, label, "middle", "#333");
    }
    // Above, the title heads the names' column, clear of the first tick's label.
    s += text(8, top_y - 8, "time (" + unit_name + ")", "start", "#333");
    s += text(label_width + plot_width / 2, bottom_y + 32, "time (" + unit_name + ")", "middle", "#333");
    return s;
}

std::string SvgEncoder::marks(double bottom_y) const
{
    // A label that would run into the one before it goes a line lower.
    std::string s;
    // Where each of the two lines is free again: 5 characters at x = 300 take it to 300 + 33.5 +
    // 12 = 345.5, so a mark at 320 goes lower.
    double free_from[2] = {0, 0};
    for (auto &m : marks_) {
        double mx = x(m.t);
        int level = mx >= free_from[0] ? 0 : 1;
        free_from[level] = mx + char_width * static_cast<double>(m.label.size()) + 12;
        double ly = mark_y + level * mark_line_height;
        s += "<line x1=\"" + num(mx) + "\" y1=\"" + num(ly + 2) + "\" x2=\"" + num(mx) + "\" y2=\"" +
             num(bottom_y) + "\" stroke=\"#c03060\" stroke-width=\"1\" stroke-dasharray=\"4 3\"/>\n";
        s += text(mx + 3, ly, m.label, "start", "#c03060", " font-size=\"11\"");
    }
    return s;
}

} // namespace halsim
