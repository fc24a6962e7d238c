/*
 * Parses JSON from clients under a depth limit and renders values and raw text for answers and
 * error messages. A flat scan measures the nesting first, so the parser never sees text that is
 * too deep, and both refusals are halhost::Error. Excerpts are cut from the same rendering that
 * answers use. No state is kept between calls.
 */
#include "json_text.h"

#include <cstdio>

#include "halhost/host.h"

namespace halsim::console {

using json = nlohmann::json;

namespace {

constexpr std::size_t excerpt_bytes = 120;

// Brackets outside strings: exact for valid JSON, and invalid JSON is
// refused by the parser anyway.
bool deeper_than(std::string_view text, int limit)
{
    int depth = 0;
    bool in_string = false, escape = false;
    for (char ch : text) {
        // Brackets inside a string do not count, and the escape flag keeps \" from ending the
        // string early.
        if (in_string) {
            if (escape)
                escape = false;
            else if (ch == '\\')
                escape = true;
            else if (ch == '"')
                in_string = false;
        } else if (ch == '"') {
            in_string = true;
        } else if (ch == '[' || ch == '{') {
            // With a limit of 64, the 64th open bracket passes and the 65th stops the scan.
            if (++depth > limit)
                return true;
        } else if (ch == ']' || ch == '}') {
            --depth;
        }
    }
    return false;
}

} // namespace

json parse_json(std::string_view text, const std::string &what)
{
    if (deeper_than(text, max_json_depth))
        throw halhost::Error(what + " nests deeper than " + std::to_string(max_json_depth) + " levels");
    // The last argument turns parser exceptions off; a syntax error yields a discarded value
    // instead.
    json j = json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded())
        throw halhost::Error(what + " is not valid JSON");
    return j;
}

std::string json_text(const json &value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string json_excerpt(const json &value)
{
    std::string text = json_text(value);
    if (text.size() <= excerpt_bytes)
        return text;
    // text[cut] is the first byte dropped. If it continues a character begun at byte 119, cut
    // steps back to 119 and the whole character goes.
    std::size_t cut = excerpt_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
        --cut; // not inside a character
    return text.substr(0, cut) + "...";
}

std::string escaped(std::string_view text)
{
    std::string out = "'";
    for (char ch : text) {
        auto byte = static_cast<unsigned char>(ch);
        if (ch == '\\' || ch == '\'') {
            out += '\\';
            out += ch;
        } else if (byte < 0x20 || byte == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += ch;
        }
    }
    return out + "'";
}

} // namespace halsim::console
