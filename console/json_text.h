// JSON in and out of the console. What a client sends is untrusted: its
// depth is bounded before it is parsed, and it reaches an error text only
// cut short. What the console writes holds names and texts from modules,
// which may hold bytes that are no UTF-8.
#ifndef HALSIM_CONSOLE_JSON_TEXT_H
#define HALSIM_CONSOLE_JSON_TEXT_H

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halsim::console {

// Handling a value (its dump, its comparison) recurses: deeper is refused.
inline constexpr int max_json_depth = 64;

// Throws halhost::Error: "WHAT is not valid JSON", "WHAT nests deeper than ...".
nlohmann::json parse_json(std::string_view text, const std::string &what);
// Every JSON text the console sends: a byte that is no UTF-8 becomes U+FFFD.
std::string json_text(const nlohmann::json &value);
// A value of a request as an error text shows it: at most a line's worth.
std::string json_excerpt(const nlohmann::json &value);
// A text of a request as an error text shows it, whole: 'a\x00b'.
std::string escaped(std::string_view text);

} // namespace halsim::console

#endif
