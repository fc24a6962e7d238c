// Words of a line and the values read from them.
#include "interpreter/words.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace halsim {

using halhost::Type;
using halhost::Value;

// Splits a command line into words, turns single words into typed values, and goes the other way
// by quoting a text so that it stays one word. split_line walks the line once with two flags,
// in_word and in_quote; script_word adds the quotes and backslashes which that walk takes off
// again. The parse functions either return a value or throw halhost::Error with the offending word
// quoted in the message.
SplitLine split_line(std::string_view line)
{
    SplitLine out;
    std::string word;
    bool in_word = false, in_quote = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (in_quote) {
            if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
                word += line[++i];
            else if (c == '"')
                in_quote = false;
            else
                word += c;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word)
                out.words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            // A quote starts a word even if nothing follows inside it, so "" yields one empty
            // word. In the middle of a word it only joins: a"b c"d is the single word ab cd.
            in_quote = in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word)
        out.words.push_back(std::move(word));
    out.open_quote = in_quote;
    return out;
}

std::string script_word(const std::string &text)
{
    // A script is read a line at a time and a line ends at NUL for C: no
    // quoting holds either, and the rest would run as a command.
    if (auto at = text.find_first_of(std::string_view("\n\0", 2)); at != std::string::npos)
        throw halhost::Error(quoted(text) + " holds a " + (text[at] == '\n' ? "line break" : "NUL byte") +
                             ", which no word of a script can hold");
    // An empty text has to go on to the quoting below: written bare, it would vanish from the
    // line.
    if (!text.empty() && text.find_first_of(" \t\"\\#") == std::string::npos)
        return text;
    std::string q = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            q += '\\';
        q += c;
    }
    return q + "\"";
}

std::string located(const std::string &source, long line, const std::string &message)
{
    return source + ":" + std::to_string(line) + ": " + message;
}

Value parse_value(Type type, const std::string &text)
{
    if (auto v = halhost::parse(type, text))
        return *v;
    const char *forms = "";
    switch (type) {
    case Type::Bit: forms = "1, 0, TRUE, FALSE, true or false"; break;
    case Type::S32: forms = "a decimal integer from -2147483648 to 2147483647"; break;
    case Type::Float: forms = "a decimal number, nan, inf or -inf"; break;
    }
    throw halhost::Error(quoted(text) + " is not a " + halhost::type_name(type) + " value (" + forms + ")");
}

long parse_count(const std::string &what, const std::string &text, long min, long max)
{
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // strtol alone is too lenient: it skips leading blanks and stops quietly at the first odd
    // character. So " 5" fails on isspace, "12x" on *end, and a number too big for long on errno.
    bool whole = !text.empty() && *end == '\0' && errno == 0 && !std::isspace(static_cast<unsigned char>(text[0]));
    if (!whole || v < min || v > max)
        throw halhost::Error(what + " " + quoted(text) + " is not a whole number from " + std::to_string(min) +
                             " to " + std::to_string(max));
    return v;
}

double parse_real(const std::string &what, const std::string &text)
{
    auto v = halhost::parse(Type::Float, text);
    if (!v)
        throw halhost::Error(what + " " + quoted(text) + " is not a number");
    return v->f;
}

} // namespace halsim
