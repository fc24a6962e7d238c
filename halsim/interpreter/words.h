// Words of a command line, the values read from them and the errors
// commands raise.
#ifndef HALSIM_WORDS_H
#define HALSIM_WORDS_H

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "halhost/host.h"

namespace halsim {

// ---- Lines -------------------------------------------------------------

struct SplitLine {
    std::vector<std::string> words;
    bool open_quote = false; // the line ended inside a quoted word
};

// Words separated by spaces or tabs; a quoted word may hold spaces, and
// backslash-quote and backslash-backslash inside it; an unquoted # ends the line.
SplitLine split_line(std::string_view line);
// TEXT as one word that split_line gives back: quoted when it must be.
// Throws halhost::Error for a line break or NUL, which no line can hold.
std::string script_word(const std::string &text);

// ---- Errors ------------------------------------------------------------

// A command failure whose message is complete as it stands (the shell adds
// only the location).
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure already reported further in (a sourced script that stopped).
struct Reported {};

// SOURCE:LINE: MESSAGE, the one shape of every located error.
std::string located(const std::string &source, long line, const std::string &message);

// ---- Helpers shared by the command groups --------------------------------

// The host's quoted(): 'name'. This overload keeps std::quoted (found by
// argument lookup wherever <iomanip> is in) from taking std::string words.
inline std::string quoted(const std::string &text)
{
    return halhost::quoted(text);
}

// A HAL value read from a word; the error names the word and the type.
halhost::Value parse_value(halhost::Type type, const std::string &text);
// A whole number word such as N or PERIOD_NS; the error names what it is.
long parse_count(const std::string &what, const std::string &text, long min, long max);
double parse_real(const std::string &what, const std::string &text);

} // namespace halsim

#endif
