/*
 * Builds table rows by keeping each track's latest text and holding a row back until time moves
 * on, so changes at one instant share a row. change() and gone() call at() before touching a cell,
 * because at() may first write the previous row, which needs the old values.
 */
#include "recording/csv_encoder.h"

namespace halsim {

std::string seconds_text(std::uint64_t t)
{
    std::string s = std::to_string(t / 1000000000);
    std::uint64_t frac = t % 1000000000;
    if (frac) {
        std::string digits = std::to_string(frac);
        // Restores the leading zeros lost as a number: 2050000000 leaves 50000000, padded to
        // 050000000 and trimmed to 05, giving 2.05.
        digits.insert(0, 9 - digits.size(), '0');
        digits.erase(digits.find_last_not_of('0') + 1);
        s += "." + digits;
    }
    return s;
}

std::string csv_field(const std::string &s)
{
    // The empty test comes first because front() and back() need a character.
    const bool quote = s.empty() || s.find_first_of(",\"\r\n") != std::string::npos || s.front() == ' ' ||
                       s.back() == ' ';
    if (!quote)
        return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"')
            q += '"';
        q += c;
    }
    return q + "\"";
}

CsvEncoder::CsvEncoder(const std::vector<Track> &tracks, std::string &out) : cells_(tracks.size())
{
    out += "time";
    for (auto &t : tracks)
        out += "," + csv_field(t.name);
    out += "\n";
}

void CsvEncoder::row(std::string &out)
{
    out += seconds_text(time_);
    for (auto &c : cells_) {
        out += ',';
        out += c;
    }
    out += '\n';
    pending_ = false;
}

void CsvEncoder::at(std::uint64_t t, std::string &out)
{
    if (pending_ && t != time_)
        row(out);
    time_ = t;
    pending_ = any_ = true;
}

void CsvEncoder::change(std::uint64_t t, std::size_t track, const halhost::Value &v, std::string &out)
{
    at(t, out);
    cells_[track] = halhost::format(v);
}

void CsvEncoder::gone(std::uint64_t t, std::size_t track, std::string &out)
{
    // No value rather than the last one: the name is not there to have one.
    at(t, out);
    cells_[track].clear();
}

void CsvEncoder::finish(std::uint64_t end, std::string &out)
{
    // No later change will push out the held row.
    if (pending_)
        row(out);
    // The last row at the end, so that the table spans the whole recording.
    if (any_ && end > time_) {
        time_ = end;
        row(out);
    }
}

} // namespace halsim
