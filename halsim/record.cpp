// Recordings of pins and signals, sampled at the end of every period of the
// fastest thread: a Value Change Dump for waveform viewers, or a timing
// diagram in SVG for a person.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "shell.h"

namespace halsim {

using halhost::Error;
using halhost::Host;
using halhost::Kind;
using halhost::Type;
using halhost::Value;

namespace {

// Records and logs how pins and signals change, for the commands record and log. tracks_for turns
// patterns into a list of tracks; a hook run after each period reads every track and keeps only
// values that differ from the last ones seen. For a recording, those samples pass through a queue
// to a writer thread, which feeds a Sink that writes VCD text at once or gathers a drawing until
// the end. For the log, finished lines wait in a queue until the shell's thread prints them. In
// both, a mutex guards only the queue, and the destructor removes the hook before it empties the
// queue.
std::string shortest(double v)
{
    return halhost::format(Value::real(v));
}

// Only a's type is looked at, so both values must have the same one. Comparing bytes also makes
// 0.0 and -0.0 different, which == would not.
bool same(const Value &a, const Value &b)
{
    switch (a.type) {
    case Type::Bit: return a.b == b.b;
    case Type::S32: return a.s == b.s;
    case Type::Float: return std::memcmp(&a.f, &b.f, sizeof a.f) == 0; // a NaN stays unchanged
    }
    return false;
}

struct Track {
    std::string name;
    bool signal;
    Type type;
};

// Nothing once its pin or signal has gone (unloaded since).
std::optional<Value> read_track(const Host &host, const Track &t)
{
    try {
        return t.signal ? host.gets(t.name) : host.getp(t.name);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// Where the samples go. change() is called for the first sample of every
// track and afterwards only when its value changed.
class Sink {
public:
    virtual ~Sink() = default;
    // T_NS is the end of the period in which the value was first seen, BEFORE_NS the end of the
    // period before that; both are 0 for the first sample. Calls come in time order and finish()
    // is the last.
    virtual void change(std::uint64_t t_ns, std::uint64_t before_ns, std::size_t track, const Value &v) = 0;
    virtual void finish(std::uint64_t end_ns) = 0;
};

// ---- Value Change Dump ---------------------------------------------------

class VcdSink : public Sink {
public:
    VcdSink(std::ofstream file, const std::vector<Track> &tracks) : out_(std::move(file))
    {
        std::time_t now = std::time(nullptr);
        char date[64] = "";
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
        out_ << "$date " << date << " $end\n"
             << "$version halsim $end\n"
             << "$timescale 1 ns $end\n"
             << "$scope module halsim $end\n";
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            // The position in ids_ is the track number that change() receives, so tracks must be
            // declared in the order of the list that is sampled.
            ids_.push_back(id(i));
            Type type = tracks[i].type;
            const char *kind = type == Type::Bit ? "wire 1" : type == Type::S32 ? "integer 32" : "real 64";
            out_ << "$var " << kind << " " << ids_[i] << " " << reference(tracks[i].name) << " $end\n";
        }
        out_ << "$upscope $end\n$enddefinitions $end\n";
    }

    void change(std::uint64_t t, std::uint64_t, std::size_t track, const Value &v) override
    {
        // A time is written once, before the first change of its period. The first time also opens
        // the $dumpvars block of initial values, which stays open until a later time arrives: #0,
        // $dumpvars, the values, $end, #1000000 and so on.
        if (!started_ || t != time_) {
            if (started_ && dumpvars_) {
                out_ << "$end\n";
                dumpvars_ = false;
            }
            out_ << "#" << t << "\n";
            if (!started_) {
                out_ << "$dumpvars\n";
                dumpvars_ = true;
            }
            started_ = true;
            time_ = t;
        }
        switch (v.type) {
        case Type::Bit: out_ << (v.b ? '1' : '0') << ids_[track] << "\n"; break;
        case Type::S32: out_ << "b" << binary(static_cast<std::uint32_t>(v.s)) << " " << ids_[track] << "\n"; break;
        case Type::Float: out_ << "r" << shortest(v.f) << " " << ids_[track] << "\n"; break;
        }
    }

    void finish(std::uint64_t end) override
    {
        // Without a second period nothing has closed the $dumpvars block yet. The end time is
        // written only if it is later than the last one, so that no time appears twice while the
        // final values still get their full length.
        if (dumpvars_)
            out_ << "$end\n";
        if (!started_ || end > time_)
            out_ << "#" << end << "\n";
        out_.flush();
    }

private:
    // Identifiers are short words of the printable characters '!' to '~'.
    static std::string id(std::size_t n)
    {
        // The number in base 94, lowest digit first: 0 is "!", 93 is "~", and 94 is "!" followed
        // by a double quote. A longer word never ends in "!", because its last digit is not zero,
        // so no two numbers share a word.
        std::string s;
        do {
            s += static_cast<char>('!' + n % 94);
            n /= 94;
        } while (n);
        return s;
    }

    static std::string reference(std::string name)
    {
        // A blank would end the name early in the $var line. Bytes above '~' go as well, whether
        // char is signed or not.
        std::replace_if(name.begin(), name.end(), [](char c) { return c <= ' ' || c > '~'; }, '_');
        return name;
    }

    static std::string binary(std::uint32_t v)
    {
        // Bits are gathered lowest first and then reversed, without leading zeros: 5 gives 101 and
        // 0 gives 0. A negative s32 arrives as its unsigned pattern, so -1 gives 32 ones.
        std::string s;
        do {
            s += static_cast<char>('0' + (v & 1));
            v >>= 1;
        } while (v);
        return {s.rbegin(), s.rend()};
    }

    std::ofstream out_;
    std::vector<std::string> ids_;
    bool started_ = false, dumpvars_ = false;
    std::uint64_t time_ = 0;
};

// ---- Timing diagram ---------------------------------------------------------

class SvgSink : public Sink {
public:
    SvgSink(std::ofstream file, const std::vector<Track> &tracks) : out_(std::move(file)), tracks_(tracks)
    {
        changes_.resize(tracks.size());
    }

    // Nothing can be drawn yet: the time scale needs the end of the recording and each row its
    // whole range of values. All changes therefore stay in memory until finish().
    void change(std::uint64_t t, std::uint64_t before, std::size_t track, const Value &v) override
    {
        changes_[track].push_back({t, before, v});
    }

    void finish(std::uint64_t end) override
    {
        // At least 1, since x() and axis() divide by it and a recording stopped before its first
        // period ends at 0.
        end_ = std::max<std::uint64_t>(end, 1);
        double y = top;
        std::string rows;
        for (std::size_t i = 0; i < tracks_.size(); ++i) {
            double h = tracks_[i].type == Type::Bit ? bit_height : number_height;
            rows += row(i, y, h);
            y += h + gap;
        }
        double height = y + axis_height;
        out_ << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
             << "\" viewBox=\"0 0 " << width << " " << height << "\" font-family=\"monospace\" font-size=\"12\">\n"
             << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
             << axis(y) << rows << "</svg>\n";
        out_.flush();
    }

private:
    struct Change {
        std::uint64_t t, before;
        Value v;
    };

    static constexpr double label_width = 260, plot_width = 960, width = label_width + plot_width + 30;
    static constexpr double top = 16, bit_height = 24, number_height = 60, gap = 14, axis_height = 40;
    static constexpr double char_width = 6.7; // of the 11 px monospace labels

    double x(std::uint64_t t) const
    {
        // Times map linearly onto the plot: with end_ 4000, time 1000 lies at 260 + 960 / 4 = 500.
        return label_width + plot_width * static_cast<double>(std::min(t, end_)) / static_cast<double>(end_);
    }

    static std::string num(double v)
    {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, std::round(v * 10) / 10);
        return std::string(buf, r.ptr);
    }

    static std::string escaped(const std::string &s)
    {
        std::string out;
        for (char c : s) {
            switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
            }
        }
        return out;
    }

    static double as_number(const Value &v)
    {
        return v.type == Type::Bit ? (v.b ? 1 : 0) : v.type == Type::S32 ? v.s : v.f;
    }

    std::string text(double tx, double ty, const std::string &s, const char *anchor = "start",
                     const char *fill = "black") const
    {
        return "<text x=\"" + num(tx) + "\" y=\"" + num(ty) + "\" text-anchor=\"" + anchor + "\" fill=\"" + fill +
               "\">" + escaped(s) + "</text>\n";
    }

    std::string row(std::size_t i, double y0, double h) const
    {
        const auto &cs = changes_[i];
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
                double v = as_number(c.v);
                if (!std::isfinite(v))
                    continue;
                lo = any ? std::min(lo, v) : v;
                hi = any ? std::max(hi, v) : v;
                any = true;
            }
            if (!any)
                lo = 0, hi = 1;
            if (lo == hi) {
                // A constant value would make the range zero and the scale below divide by it.
                // Padding puts the line in the middle: 10 is drawn on a scale from 5 to 15, 0 on
                // one from -1 to 1.
                double pad = lo == 0 ? 1 : std::fabs(lo) * 0.5;
                lo -= pad;
                hi += pad;
            }
            s += text(label_width - 6, y0 + 10, shortest(hi), "end", "#555");
            s += text(label_width - 6, y0 + h - 2, shortest(lo), "end", "#555");
        }
        // SVG's y grows downward, so larger values get smaller y, with 3 pixels kept free at both
        // edges. In a bit row at y0 16 and height 24, 0 lies at 37 and 1 at 19.
        auto y = [&](double v) { return y0 + h - 3 - (v - lo) / (hi - lo) * (h - 6); };

        // Bits and s32 hold their value until the next change; floats run in a
        // line from the sample before a change to the change.
        std::string d;
        bool open = false;
        // open says whether a line is being drawn. For a float going from 1 to 2 with before 2000
        // and t 3000, H runs flat to 2000 and L slopes to 3000; an s32 would run flat to 3000 and
        // then jump with V.
        for (auto &c : cs) {
            double v = as_number(c.v);
            // NaN and infinities have no place on the scale. The line is drawn up to the moment
            // the value became one and breaks there; the next finite value starts a new piece with
            // M.
            if (!std::isfinite(v)) {
                if (open)
                    d += " H" + num(x(c.t));
                open = false;
                continue;
            }
            if (!open)
                d += " M" + num(x(c.t)) + " " + num(y(v));
            else if (tr.type == Type::Float)
                d += " H" + num(x(c.before)) + " L" + num(x(c.t)) + " " + num(y(v));
            else
                d += " H" + num(x(c.t)) + " V" + num(y(v));
            open = true;
        }
        if (open)
            d += " H" + num(x(end_));
        const char *colour = tr.type == Type::Bit ? "#1f6f3f" : tr.type == Type::S32 ? "#1f4f9f" : "#9f3f1f";
        s += "<path d=\"" + d.substr(1) + "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.5\"/>\n";
        if (tr.type != Type::Bit)
            s += value_labels(cs, tr.type, y0, h, y, colour);
        return s;
    }

    // A number held long enough to have room is written above its line
    // (below it where the line runs along the top of the row).
    std::string value_labels(const std::vector<Change> &cs, Type type, double y0, double h,
                             const std::function<double(double)> &y, const char *colour) const
    {
        std::string s;
        for (std::size_t k = 0; k < cs.size(); ++k) {
            double v = as_number(cs[k].v);
            if (!std::isfinite(v))
                continue;
            double from = x(cs[k].t);
            // For a float the flat part ends at the sample before the next change, where the slope
            // begins, so only that part counts as room for the label.
            double to = k + 1 < cs.size() ? x(type == Type::Float ? cs[k + 1].before : cs[k + 1].t) : x(end_);
            std::string label = compact(v);
            // A label of four characters needs 4 * 6.7 + 8 = 34.8 pixels; on a shorter stretch it
            // would run into the next value.
            if (to - from < char_width * static_cast<double>(label.size()) + 8)
                continue;
            // Too near the top of the row, the label would collide with the upper scale value, so
            // it goes under the line; the min below keeps it inside the row.
            double ly = y(v) - 4 < y0 + 11 ? y(v) + 13 : y(v) - 4;
            s += "<text x=\"" + num(from + 4) + "\" y=\"" + num(std::min(ly, y0 + h - 2)) +
                 "\" font-size=\"11\" fill=\"" + colour + "\">" + escaped(label) + "</text>\n";
        }
        return s;
    }

    // Six significant digits are plenty for a label.
    static std::string compact(double v)
    {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
        return std::string(buf, r.ptr);
    }

    std::string axis(double y) const
    {
        // About eight ticks at 1, 2 or 5 times a power of ten.
        double span = static_cast<double>(end_);
        // Starts from the power of ten at or below span / 8 and takes the first factor that gives
        // at most ten steps. For a span of 3000000 ns the power is 100000; factors 1 and 2 give 30
        // and 15 steps, factor 5 gives 6, so ticks stand every 500000 ns, labelled 0 to 3000 us.
        double step = std::pow(10, std::floor(std::log10(span / 8)));
        for (double m : {1.0, 2.0, 5.0, 10.0})
            if (span / (step * m) <= 10) {
                step *= m;
                break;
            }
        step = std::max(step, 1.0);
        double unit = span >= 1e10 ? 1e9 : span >= 1e7 ? 1e6 : span >= 1e4 ? 1e3 : 1;
        const char *unit_name = unit == 1e9 ? "s" : unit == 1e6 ? "ms" : unit == 1e3 ? "us" : "ns";
        std::string s;
        // Half a step of slack keeps the last tick when repeated addition has rounded t slightly
        // above span; min() holds it at the right edge.
        for (double t = 0; t <= span + step / 2; t += step) {
            double tx = label_width + plot_width * std::min(t, span) / span;
            s += "<line x1=\"" + num(tx) + "\" y1=\"" + num(top) + "\" x2=\"" + num(tx) + "\" y2=\"" + num(y) +
                 "\" stroke=\"#dde\" stroke-width=\"1\"/>\n";
            s += text(tx, y + 16, shortest(t / unit), "middle", "#333");
        }
        s += text(label_width + plot_width / 2, y + 32, std::string("time (") + unit_name + ")", "middle", "#333");
        return s;
    }

    std::ofstream out_;
    std::vector<Track> tracks_;
    std::vector<std::vector<Change>> changes_;
    std::uint64_t end_ = 1;
};

// ---- The recording ---------------------------------------------------------

// Runs f between two periods, also while threads run in real time: the
// first sample and the hook that takes the next ones must see every period.
void between_periods(Host &host, const std::function<void()> &f)
{
    host.wait_for([&] {
        f();
        return true;
    }, 0);
}

// Sampled at the end of each period (on the realtime thread while threads
// run); a writer thread of its own puts the changes into the file, so that
// the realtime thread never waits for the disk.
class Recording {
public:
    Recording(Host &host, std::string file, std::vector<Track> tracks, std::unique_ptr<Sink> sink)
        : host_(host), file_(std::move(file)), tracks_(std::move(tracks)), sink_(std::move(sink))
    {
        last_.resize(tracks_.size());
        // Started in the body, when every member the thread uses has been built. The first sample
        // is taken together with hooking in, so that no period falls between the two.
        writer_ = std::thread([this] { write_until_stopped(); });
        between_periods(host_, [this] {
            period_ = fastest_period();
            sample();
            hook_ = host_.on_period([this] { after_period(); });
        });
    }

    ~Recording()
    {
        // The order matters. Once the hook is gone no sample can be added and now_ stands still;
        // the writer is then stopped and joined, after which this thread may use the sink. The
        // last write_pending() takes what the writer left, and finish() needs all changes before
        // it.
        host_.remove_period_hook(hook_);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        writer_.join();
        write_pending();
        sink_->finish(now_);
    }

    const std::string &file() const { return file_; }

private:
    struct Sample {
        std::uint64_t t, before;
        std::size_t track;
        Value v;
    };

    long fastest_period() const
    {
        long fastest = 0;
        for (auto &t : host_.threads())
            if (fastest == 0 || t.period_ns < fastest)
                fastest = t.period_ns;
        // With no threads yet, one millisecond stands in until after_period() finds a real period.
        return fastest ? fastest : 1000000;
    }

    void after_period()
    {
        // Threads cannot be made while they run; stepped, one may be new.
        if (!host_.running())
            period_ = fastest_period();
        // Time is counted in periods, not read from a clock. With a period of 1000000 ns the first
        // sample is at 0, and the third call here gives before_ 2000000 and now_ 3000000.
        before_ = now_;
        now_ += static_cast<std::uint64_t>(period_);
        sample();
    }

    // Values are read before the writer's lock is taken: the period hook
    // holds the host's lock, which must always come first.
    void sample()
    {
        for (std::size_t i = 0; i < tracks_.size(); ++i) {
            auto v = read_track(host_, tracks_[i]); // one that has gone keeps its last value
            // last_ is empty at first, so the first pass records every track that can be read,
            // whatever its value. A track that comes back with its old value adds nothing.
            if (!v || (last_[i] && same(*last_[i], *v)))
                continue;
            last_[i] = v;
            fresh_.push_back({now_, before_, i, *v});
        }
        // Without changes the mutex is not touched. Otherwise it is held only to append, and the
        // writer is not woken: it looks by itself every 20 ms.
        if (fresh_.empty())
            return;
        std::lock_guard lock(mutex_);
        pending_.insert(pending_.end(), fresh_.begin(), fresh_.end());
        fresh_.clear();
    }

    void write_pending()
    {
        std::vector<Sample> samples;
        {
            std::lock_guard lock(mutex_);
            // The swap takes the whole queue in one short step, so the period hook is not held up
            // while the sink writes.
            samples.swap(pending_);
        }
        for (auto &s : samples)
            sink_->change(s.t, s.before, s.track, s.v);
    }

    void write_until_stopped()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            // Only the destructor notifies; the timeout is what makes samples flow during a run.
            // The lock is released around write_pending(), which takes the same mutex itself.
            wake_.wait_for(lock, std::chrono::milliseconds(20));
            lock.unlock();
            write_pending();
            lock.lock();
        }
    }

    Host &host_;
    std::string file_;
    std::vector<Track> tracks_;
    std::unique_ptr<Sink> sink_; // the writer thread's, until it has stopped
    std::vector<std::optional<Value>> last_;
    std::uint64_t now_ = 0, before_ = 0;
    long period_ = 0;
    std::mutex mutex_; // the samples between the period hook and the writer
    std::condition_variable wake_;
    // fresh_ belongs to sample() alone and needs no lock; pending_ is shared with the writer and
    // is touched only under mutex_.
    std::vector<Sample> fresh_, pending_;
    bool stopping_ = false;
    std::thread writer_;
    int hook_ = -1;
};

// Several files may record at once (a VCD and an SVG of the same run, say).
struct Recorder {
    std::vector<std::unique_ptr<Recording>> active;
};

// Numbers within names in number order: dbmask2 before dbmask10.
bool natural_less(const std::string &a, const std::string &b)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Runs of digits are compared as numbers without converting them, so their length cannot
        // overflow anything: leading zeros are dropped, then the longer run is the greater, and
        // equal lengths compare as text. For 2 against 10, one digit against two decides.
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && digit(a[ei]))
                ++ei;
            while (ej < b.size() && digit(b[ej]))
                ++ej;
            std::string_view na(a.data() + i, ei - i), nb(b.data() + j, ej - j);
            while (na.size() > 1 && na[0] == '0')
                na.remove_prefix(1);
            while (nb.size() > 1 && nb[0] == '0')
                nb.remove_prefix(1);
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ei, j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i, ++j;
        }
    }
    // A name that is the beginning of the other comes first. When only leading zeros differ, as in
    // a01 and a1, plain text order decides, so that two different names never count as equal.
    return a.size() - i < b.size() - j || (a.size() - i == b.size() - j && a < b);
}

// In the order of the patterns; the names one pattern matches in natural order.
std::vector<Track> tracks_for(Host &host, const Words &patterns)
{
    std::vector<Track> tracks;
    // Keyed by kind as well as name, because a pin and a signal may share a name and are then two
    // tracks. Overlapping patterns still give each track once, at its first place.
    std::set<std::pair<bool, std::string>> seen;
    for (const auto &pattern : patterns) {
        bool matched = false;
        for (bool signal : {false, true}) {
            auto names = host.list(signal ? Kind::Signal : Kind::Pin, pattern);
            std::stable_sort(names.begin(), names.end(), natural_less);
            for (auto &name : names) {
                // Set even for a name seen before, so a pattern that repeats an earlier one is no
                // error.
                matched = true;
                if (seen.insert({signal, name}).second)
                    tracks.push_back({name, signal, signal ? host.gets(name).type : host.getp(name).type});
            }
        }
        if (!matched)
            throw Error("no pin or signal matches " + quoted(pattern));
    }
    return tracks;
}

void record(Shell &sh, const Words &w)
{
    auto &recorder = sh.state<Recorder>();
    // Only a lone stop ends the recordings. Clearing the list destroys each one, and its
    // destructor writes out the remaining samples and completes the file.
    if (w[0] == "stop" && w.size() == 1) {
        if (recorder.active.empty())
            throw Error("no recording to stop");
        recorder.active.clear();
        return;
    }
    if (w.size() < 2)
        throw Error("wrong number of words (usage: record FILE PATTERN... | record stop)");
    const std::string &file = w[0];
    // Paths are compared in normal form, so ./a.vcd and a.vcd count as the same; two recordings
    // would otherwise write over each other in one file.
    for (auto &r : recorder.active)
        if (std::filesystem::path(r->file()).lexically_normal() == std::filesystem::path(file).lexically_normal())
            throw Error("already recording to " + quoted(r->file()) + "; record stop first");
    bool vcd = file.ends_with(".vcd"), svg = file.ends_with(".svg");
    if (!vcd && !svg)
        throw Error("FILE " + quoted(file) + " does not end in .vcd or .svg");
    // Resolved before the file is opened, since opening truncates it: a mistyped pattern leaves an
    // existing file as it was.
    auto tracks = tracks_for(sh.host(), Words(w.begin() + 1, w.end()));
    std::ofstream out(file, std::ios::trunc);
    if (!out)
        throw Error("cannot write " + quoted(file) + ": " + std::strerror(errno));
    // The sink must be built first, because it reads the tracks that the last line moves into the
    // recording.
    std::unique_ptr<Sink> sink;
    if (vcd)
        sink = std::make_unique<VcdSink>(std::move(out), tracks);
    else
        sink = std::make_unique<SvgSink>(std::move(out), tracks);
    recorder.active.push_back(std::make_unique<Recording>(sh.host(), file, std::move(tracks), std::move(sink)));
}

// ---- The log ------------------------------------------------------------------

// The changes of matching pins and signals, one line per period that changed
// any: "period N: NAME VALUE, NAME VALUE". Lines are made at the end of a
// period (on the realtime thread while threads run) and printed by the
// shell's thread, so that the realtime thread never waits for the output.
class Log {
public:
    Log(Shell &sh, std::vector<Track> tracks) : sh_(sh), host_(sh.host()), tracks_(std::move(tracks))
    {
        last_.resize(tracks_.size());
        printer_ = sh_.add_printer([this] { print(); });
        between_periods(host_, [this] {
            period_ = fastest_periods();
            // The starting values are stored without a line, so the log begins with the first
            // change after this point. Reading them in the same step as hooking in leaves no gap
            // in which a change could be missed.
            for (std::size_t i = 0; i < tracks_.size(); ++i)
                last_[i] = read_track(host_, tracks_[i]);
            hook_ = host_.on_period([this] { after_period(); });
        });
    }

    ~Log()
    {
        // After the hook is removed no new line can appear, so this print() gets the last ones.
        // The printer goes last, since its callback uses this object.
        host_.remove_period_hook(hook_);
        print();
        sh_.remove_printer(printer_);
    }

private:
    static constexpr std::size_t max_pending = 100000;

    // Periods run by the fastest thread, as show thread counts them.
    std::uint64_t fastest_periods() const
    {
        long fastest = 0;
        std::uint64_t periods = 0;
        for (auto &t : host_.threads())
            if (!fastest || t.period_ns < fastest) {
                fastest = t.period_ns;
                periods = t.stats.periods;
            }
        return periods;
    }

    void after_period()
    {
        // In real time the hook follows each period of the fastest thread;
        // stepped, a step may have run another thread alone.
        if (host_.running())
            ++period_;
        else
            period_ = fastest_periods();
        std::string line;
        for (std::size_t i = 0; i < tracks_.size(); ++i) {
            auto v = read_track(host_, tracks_[i]);
            if (!v || (last_[i] && same(*last_[i], *v)))
                continue;
            last_[i] = v;
            line += (line.empty() ? "period " + std::to_string(period_) + ": " : ", ") + tracks_[i].name + " " +
                    halhost::format(*v);
        }
        if (line.empty())
            return;
        std::lock_guard lock(mutex_);
        // When the queue is full the new line is dropped and counted, and the older ones are kept.
        // This bounds the memory used when nothing prints for a long time.
        if (pending_.size() < max_pending)
            pending_.push_back(std::move(line));
        else
            ++dropped_;
    }

    void print()
    {
        std::vector<std::string> lines;
        std::uint64_t dropped;
        {
            std::lock_guard lock(mutex_);
            // Lines and drop count are taken together under the lock, and output happens after its
            // release, so that a slow terminal does not hold up the period hook.
            lines.swap(pending_);
            dropped = std::exchange(dropped_, 0);
        }
        for (auto &l : lines)
            sh_.out() << l << "\n";
        if (dropped)
            sh_.out() << "(" << dropped << " log lines dropped: nothing printed them in time)\n";
    }

    Shell &sh_;
    Host &host_;
    std::vector<Track> tracks_;
    std::vector<std::optional<Value>> last_;
    std::uint64_t period_ = 0;
    std::mutex mutex_; // between the period hook and the shell's thread
    std::vector<std::string> pending_;
    std::uint64_t dropped_ = 0;
    int printer_ = -1, hook_ = -1;
};

struct Logger {
    std::unique_ptr<Log> active;
};

void log_changes(Shell &sh, const Words &w)
{
    auto &logger = sh.state<Logger>();
    if (w[0] == "stop" && w.size() == 1) {
        if (!logger.active)
            throw Error("no log to stop");
        logger.active.reset();
        return;
    }
    // Patterns are resolved while the old log still runs: if one matches nothing, the error leaves
    // that log in place. The old log is then ended before the new one is made, so its last lines
    // are printed first.
    auto tracks = tracks_for(sh.host(), w);
    logger.active.reset();
    logger.active = std::make_unique<Log>(sh, std::move(tracks));
}

} // namespace

void register_record_commands(CommandTable &t)
{
    // The handlers get the words after the command's name: w[0] is FILE, a pattern or stop, not
    // record or log.
    t.add({"record", {"stop", "FILE PATTERN..."},
           "Record matching pins and signals every period into a .vcd or .svg file (several files at once); "
           "record stop finishes them.",
           record, files});
    t.add({"log", {"stop", "PATTERN..."},
           "Print each period's changes of matching pins and signals as 'period N: NAME VALUE, ...' "
           "(in place of an earlier log); log stop ends it.",
           log_changes});
}

} // namespace halsim
