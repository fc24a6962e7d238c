/*
 * Reads map files into a Map, builds a Map from a list of HAL points, and prints a Map as a map
 * file or as CSV. parse_map() takes the text line by line and checks each entry against the names
 * in points; the first fault throws a MapError with its line. An Occupancy that lives for that one
 * call finds overlapping addresses. make_map() needs none, since it counts addresses up in each
 * table. The server builds on what parse_map() has checked: ranges end by 65535 and entries do not
 * overlap.
 */
#include "map.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

#include "interpreter/words.h"

namespace halsim::modbus {

using fieldbus::Point;
using halhost::quoted;
using halhost::Type;

namespace {

// These lists follow the order of the enums in map.h, because lookup() casts an index to the
// enumerator and the name functions index by it. A new enumerator needs its name at the same
// place.
constexpr std::array table_names{"coil", "discrete", "holding", "input"};
constexpr std::array format_names{"bit", "s16", "u16", "s32", "u32", "float"};
constexpr std::array order_names{"abcd", "cdab", "badc", "dcba"};

template <class E, std::size_t N> std::optional<E> lookup(const std::array<const char *, N> &names, const std::string &w)
{
    for (std::size_t i = 0; i < N; ++i)
        if (w == names[i])
            return static_cast<E>(i);
    return std::nullopt;
}

// Joins the names for an error message: "coil, discrete, holding or input".
template <std::size_t N> std::string one_of(const std::array<const char *, N> &names)
{
    std::string s;
    for (std::size_t i = 0; i < N; ++i)
        s += (i == 0 ? "" : i + 1 == N ? " or " : ", ") + std::string(names[i]);
    return s;
}

// Takes plain decimal digits up to the last character. from_chars accepts no sign for an unsigned
// type and no leading space, and "10x" stops short of the end. 70000 parses as a number but is
// above 65535, so it gives nothing as well.
std::optional<std::uint16_t> parse_address(const std::string &w)
{
    unsigned n = 0;
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
    if (w.empty() || ec != std::errc() || end != w.data() + w.size() || n > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(n);
}

bool is_bit_table(Table t) { return t == Table::coil || t == Table::discrete; }

// What kinds of register a HAL type may take.
bool fits(Type type, Format f)
{
    switch (type) {
    case Type::Bit: return f == Format::bit;
    case Type::S32: return f == Format::s16 || f == Format::u16 || f == Format::s32 || f == Format::u32;
    case Type::Float: return f == Format::f32;
    }
    return false;
}

// The format of an entry whose line names no type, and of the entries make_map() builds.
Format natural_format(Type type)
{
    return type == Type::Bit ? Format::bit : type == Type::S32 ? Format::s32 : Format::f32;
}

// Which line holds each address of each table, for overlaps.
class Occupancy {
public:
    Occupancy() : owner_(4 * 65536, 0) {}
    // The line that already holds one of the addresses, or 0.
    long take(Table t, unsigned first, int count, long line)
    {
        // The whole range is tested before any of it is claimed, so a refused range leaves no
        // mark. The caller must have checked that it ends by 65535, or index() would run on into
        // the next table.
        for (unsigned a = first; a < first + static_cast<unsigned>(count); ++a)
            if (long other = owner_[index(t, a)])
                return other;
        for (unsigned a = first; a < first + static_cast<unsigned>(count); ++a)
            owner_[index(t, a)] = line;
        return 0;
    }

private:
    static std::size_t index(Table t, unsigned a) { return static_cast<std::size_t>(t) * 65536 + a; }
    // Flat, table after table: holding 10 is at 2 * 65536 + 10 = 131082. 0 means free, which works
    // because line numbers start at 1.
    std::vector<long> owner_;
};

std::string range(Table t, unsigned first, int count)
{
    // Holding 10 with a count of 2 reads "holding 10-11"; a single address has no dash.
    std::string s = std::string(table_name(t)) + " " + std::to_string(first);
    if (count > 1)
        s += "-" + std::to_string(first + count - 1);
    return s;
}

} // namespace

const char *table_name(Table t) { return table_names[static_cast<std::size_t>(t)]; }
const char *format_name(Format f) { return format_names[static_cast<std::size_t>(f)]; }
const char *order_name(Order o) { return order_names[static_cast<std::size_t>(o)]; }

int width(Format f)
{
    return f == Format::s32 || f == Format::u32 || f == Format::f32 ? 2 : 1;
}

MapError::MapError(const std::string &source, long line, const std::string &reason)
    : std::runtime_error(line > 0 ? located(source, line, reason) : source + ": " + reason)
{
}

// The checks build on one another: the format must be settled before its width is known, and the
// width before the range and overlap can be tested. Since the first fault throws, a map that is
// returned has passed them all.
Map parse_map(std::string_view text, const std::string &source, const fieldbus::Points &points)
{
    Map map;
    Occupancy taken;
    // This throws on each call, so the code after a failed test may use the optional or pointer
    // that was tested.
    auto fail = [&](long line, const std::string &reason) { throw MapError(source, line, reason); };
    long number = 0;
    std::size_t start = 0;
    // The <= lets a last line without a newline be read, since end is then the text's size and
    // start moves one past it. A text that ends in a newline gives one more, empty line, which is
    // skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        const SplitLine split = split_line(line);
        if (split.open_quote)
            fail(number, "a quoted name is not closed");
        const auto &w = split.words;
        if (w.empty())
            continue;

        if (w[0] == "@step") {
            if (w.size() != 2)
                fail(number, "@step takes one word, the holding address of the step register");
            if (map.step)
                fail(number, "a second @step; the first is on line " + std::to_string(map.step_line));
            auto a = parse_address(w[1]);
            if (!a)
                fail(number, quoted(w[1]) + " is not an address from 0 to 65535");
            // 65533 is the highest address that passes: 65533 + 3 - 1 = 65535.
            if (*a + step_width - 1 > 65535)
                fail(number, "the step register takes 3 holding registers; from " + w[1] + " they pass 65535");
            // The step register claims its addresses in the same Occupancy as the entries, so a
            // clash is found whichever of the two lines comes first, and whether or not the server
            // is started with step.
            if (long other = taken.take(Table::holding, *a, step_width, number))
                fail(number, "the step register's " + range(Table::holding, *a, step_width) + " overlaps line " +
                                 std::to_string(other));
            map.step = *a;
            map.step_line = number;
            continue;
        }

        if (w.size() < 3 || w.size() > 5)
            fail(number, "an entry is NAME TABLE ADDRESS [TYPE [ORDER]], not " + std::to_string(w.size()) + " words");
        Entry e;
        e.name = w[0];
        e.line = number;
        auto table = lookup<Table>(table_names, w[1]);
        if (!table)
            fail(number, quoted(w[1]) + " is not a table; use " + one_of(table_names));
        e.table = *table;
        auto address = parse_address(w[2]);
        if (!address)
            fail(number, quoted(w[2]) + " is not an address from 0 to 65535");
        e.address = *address;
        std::optional<Format> format;
        if (w.size() >= 4) {
            format = lookup<Format>(format_names, w[3]);
            if (!format)
                fail(number, quoted(w[3]) + " is not a type; use " + one_of(format_names));
        }
        if (w.size() == 5) {
            auto order = lookup<Order>(order_names, w[4]);
            if (!order)
                fail(number, quoted(w[4]) + " is not a word order; use " + one_of(order_names));
            // format holds a value here: with five words there is a fourth, and it was looked up
            // above.
            if (width(*format) != 2)
                fail(number, "a word order is for the 32-bit types s32, u32 and float, not " + w[3]);
            e.order = *order;
        }

        const Point *p = points.find(e.name);
        if (!p)
            fail(number, "no pin, parameter or signal named " + quoted(e.name));
        if (p->type == Type::Bit && !is_bit_table(e.table))
            fail(number, quoted(e.name) + " is a bit: map it to a coil or a discrete input, not a " +
                             table_name(e.table) + " register");
        if (p->type != Type::Bit && is_bit_table(e.table))
            fail(number, quoted(e.name) + " is " + type_name(p->type) +
                             ": map it to a holding or input register, not a " + table_name(e.table));
        // Without a type an s32 name becomes s32, which takes two registers, so the next free
        // address is two further on.
        e.format = format.value_or(natural_format(p->type));
        // The table tests above tell bits from numbers; this one also refuses a float name with
        // type s16, or an s32 name with type float.
        if (!fits(p->type, e.format))
            fail(number, quoted(e.name) + " is " + type_name(p->type) + "; type " + format_name(e.format) +
                             " is for " + (e.format == Format::f32 ? "float" : e.format == Format::bit ? "bit" : "s32") +
                             " names");
        if (e.address + width(e.format) - 1 > 65535)
            fail(number, "a " + std::string(format_name(e.format)) + " takes 2 registers; from " + w[2] +
                             " they pass 65535");
        // This holds even for a map that will be served read-only, since that option is not known
        // here.
        if (written(e.table) && !p->writable())
            fail(number, quoted(e.name) + " is " + p->refusal + ", which a client may not write; map it to " +
                             (e.table == Table::coil ? "a discrete input" : "an input register"));
        // Entries that name the same pin at different addresses are fine; it is the addresses that
        // must not be shared.
        if (long other = taken.take(e.table, e.address, width(e.format), number))
            fail(number, range(e.table, e.address, width(e.format)) + " overlaps line " + std::to_string(other));
        map.entries.push_back(std::move(e));
    }
    // A map with nothing but @step is refused too, since that line adds no entry.
    if (map.entries.empty())
        fail(0, "the map names no pin, parameter or signal");
    return map;
}

Map read_map(const std::string &path, const fieldbus::Points &points)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw MapError(path, 0, "cannot open the map file");
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file is no read error: inserting nothing sets a fail bit on text and not on in, and
    // parse_map() then refuses the empty map.
    if (in.bad())
        throw MapError(path, 0, "cannot read the map file");
    return parse_map(text.str(), path, points);
}

Map make_map(const std::vector<Point> &points)
{
    Map map;
    // The next free address in each table. It is wider than 16 bits because it reaches 65536 when
    // a table is full.
    std::array<unsigned, 4> next{};
    for (const Point &p : points) {
        Entry e;
        e.name = p.name;
        e.format = natural_format(p.type);
        if (p.type == Type::Bit)
            e.table = p.writable() ? Table::coil : Table::discrete;
        else
            e.table = p.writable() ? Table::holding : Table::input;
        // A reference, so the addition below moves the table's counter: a writable float and then
        // a writable s32 get holding 0 and 2, and leave 4 as the next.
        unsigned &a = next[static_cast<std::size_t>(e.table)];
        if (a + width(e.format) - 1 > 65535)
            throw halhost::Error(std::string("more names than the ") + table_name(e.table) + " table holds");
        e.address = static_cast<std::uint16_t>(a);
        a += width(e.format);
        map.entries.push_back(std::move(e));
    }
    return map;
}

std::string map_text(const Map &map)
{
    std::size_t w = 4;
    // Measured as script_word() spells the name, since that is the spelling printed below.
    for (const auto &e : map.entries)
        w = std::max(w, script_word(e.name).size());
    std::ostringstream out;
    out << "# halsim Modbus map. Addresses are zero-based protocol addresses: holding 0\n"
           "# is the register that one-based tools call 40001 (coil 0 is 00001,\n"
           "# discrete 0 is 10001, input 0 is 30001).\n";
    // Pads to n characters and one space. Longer text still gets its one space, so neighbouring
    // words cannot run together.
    auto column = [&](std::string s, std::size_t n) { return s.size() >= n ? s + " " : s + std::string(n + 1 - s.size(), ' '); };
    out << column("# NAME", w) << column("TABLE", 8) << column("ADDRESS", 7) << "TYPE   ORDER\n";
    for (const auto &e : map.entries) {
        std::string line = column(script_word(e.name), w) + column(table_name(e.table), 8);
        if (e.format == Format::bit) {
            line += std::to_string(e.address);
        } else {
            line += column(std::to_string(e.address), 7) + column(format_name(e.format), 6);
            if (width(e.format) == 2)
                line += order_name(e.order);
        }
        // A 16-bit entry has no order and would end in the padding of its type column.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out << line << "\n";
    }
    // This comes from a parsed map; make_map() sets no step register.
    if (map.step)
        out << "@step " << *map.step << "\n";
    return out.str();
}

std::string map_csv(const Map &map)
{
    // Quotes a field that holds a comma, a quote or a newline, and doubles the quotes inside:
    // a,"b" becomes "a,""b""".
    auto field = [](const std::string &s) {
        if (s.find_first_of(",\"\n") == std::string::npos)
            return s;
        std::string q = "\"";
        for (char c : s)
            q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
    };
    // reference: the one-based spelling (400001 for holding 0) that many tools show.
    constexpr std::array<int, 4> prefix{0, 1, 4, 3};
    std::ostringstream out;
    out << "name,table,address,reference,type,order,registers\n";
    for (const auto &e : map.entries) {
        // Input 5 gives 3 * 100000 + 5 + 1 = 300006. Coil 0 gives 1, which is padded below to
        // 000001.
        const int ref = prefix[static_cast<std::size_t>(e.table)] * 100000 + e.address + 1;
        std::string r = std::to_string(ref);
        // The min keeps the unsigned subtraction from going below zero.
        r.insert(0, 6 - std::min<std::size_t>(6, r.size()), '0');
        out << field(e.name) << "," << table_name(e.table) << "," << e.address << "," << r << ","
            << format_name(e.format) << "," << (width(e.format) == 2 ? order_name(e.order) : "") << ","
            << width(e.format) << "\n";
    }
    return out.str();
}

} // namespace halsim::modbus
