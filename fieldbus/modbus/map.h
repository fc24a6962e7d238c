// The map file: which HAL name a client finds at which address of which
// table, and how a number lies in its registers.
//
//   # NAME                  TABLE     ADDRESS  TYPE   ORDER
//   halt-keeper.0.ok-in     coil      0
//   spindle-speed           holding   10       float  cdab
//   @step 100
//
// Addresses are zero-based protocol addresses. A bit is a coil or a
// discrete input; a number takes one register (s16, u16) or two (s32, u32,
// float) in one of four word orders. @step names the step register.
#ifndef HALSIM_MODBUS_MAP_H
#define HALSIM_MODBUS_MAP_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "points.h"

namespace halsim::modbus {

enum class Table { coil, discrete, holding, input };
enum class Format { bit, s16, u16, s32, u32, f32 };
enum class Order { abcd, cdab, badc, dcba };

const char *table_name(Table t);
const char *format_name(Format f);
const char *order_name(Order o);
// Addresses an entry takes: 1, or 2 for the 32-bit types.
int width(Format f);
// Whether a client writes the table (coils and holding registers).
inline bool written(Table t) { return t == Table::coil || t == Table::holding; }

struct Entry {
    std::string name;
    Table table;
    std::uint16_t address;
    Format format;
    Order order = Order::abcd;
    long line = 0;
};

// The step register and the two after it: periods run (low word), then
// simulated time in microseconds as an abcd u32.
inline constexpr int step_width = 3;

struct Map {
    std::vector<Entry> entries; // in file order
    std::optional<std::uint16_t> step; // holding address of the step register
    long step_line = 0;
};

// A map refused, with the line (0 for the file as a whole) and the reason.
class MapError : public std::runtime_error {
public:
    MapError(const std::string &source, long line, const std::string &reason);
};

// The text of a map file, checked against the names the host has now:
// each must exist, fit its table and type, and be one a client may write
// where its table is written. source names the file in errors.
Map parse_map(std::string_view text, const std::string &source, const fieldbus::Points &points);
Map read_map(const std::string &path, const fieldbus::Points &points);

// A map of these names, addresses counted from 0 in name order in each
// table: a bit a client may write is a coil, else a discrete input; a
// number a holding register, else an input register.
Map make_map(const std::vector<fieldbus::Point> &points);
// As a map file, and as CSV for tools that import a tag list.
std::string map_text(const Map &map);
std::string map_csv(const Map &map);

} // namespace halsim::modbus

#endif
