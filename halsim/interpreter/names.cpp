/*
 * Adds likely spellings to an error about an unknown name. with_suggestions recognises the message
 * by its wording, cuts the quoted word out of it and picks the host's names of the matching kind,
 * or the plug-ins found by scanning the module path. near_names ranks those by edit distance and
 * did_you_mean words the result. The message texts are therefore an interface: an error worded
 * differently passes through without suggestions.
 */
#include "interpreter/names.h"

#include <algorithm>
#include <filesystem>

#include "interpreter/words.h"

namespace halsim {

using halhost::Kind;

std::vector<ModuleFile> module_files(const halhost::Host &host)
{
    std::vector<ModuleFile> out;
    for (const auto &dir : host.module_path()) {
        // With an error code the iterator does not throw: a directory that is missing or
        // unreadable is skipped, and the scan goes on with the next.
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            auto p = it->path();
            if (p.extension() == ".so")
                out.push_back({p.stem().string(), dir});
        }
    }
    // Stable: of two files of one name, the earlier directory's is the one loaded.
    std::stable_sort(out.begin(), out.end(), [](auto &a, auto &b) { return a.name < b.name; });
    // unique keeps the first of each run of equal names, which after the stable sort is the one
    // from the earliest directory.
    out.erase(std::unique(out.begin(), out.end(), [](auto &a, auto &b) { return a.name == b.name; }), out.end());
    return out;
}

std::vector<std::string> modules_on_path(const halhost::Host &host)
{
    std::vector<std::string> out;
    for (auto &m : module_files(host))
        out.push_back(m.name);
    return out;
}

namespace {

// Optimal string alignment distance, '-' and '_' a cheap mix-up.
std::size_t distance(const std::string &a, const std::string &b)
{
    // d[i][j] is the distance between the first i characters of a and the first j of b; row and
    // column 0 are pure insertions or deletions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    // A '-' typed for '_' costs nothing, so a_b and a-b are at distance 0.
    auto same = [](char x, char y) { return x == y || ((x == '-' || x == '_') && (y == '-' || y == '_')); };
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = same(a[i - 1], b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours count as one edit instead of two: sept against setp gives 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

} // namespace

// The limit grows with the word: 1 edit up to 7 characters, 2 from 8 to 11, 3 from 12 on.
std::vector<std::string> near_names(const std::string &word, const std::vector<std::string> &candidates)
{
    // A typo is a few edits; a long pin name allows a few more.
    std::size_t limit = std::max<std::size_t>(1, std::min<std::size_t>(3, word.size() / 4));
    std::vector<std::pair<std::size_t, std::string>> near;
    for (const auto &c : candidates) {
        // Each edit changes the length by at most one, so a larger gap rules a candidate out
        // before the table is built.
        std::size_t len_gap = c.size() > word.size() ? c.size() - word.size() : word.size() - c.size();
        if (c == word || len_gap > limit)
            continue;
        if (std::size_t d = distance(word, c); d <= limit)
            near.emplace_back(d, c);
    }
    // Pairs sort by distance and then by name, so ties come out in alphabetical order.
    std::sort(near.begin(), near.end());
    std::vector<std::string> out;
    for (auto &[d, name] : near) {
        // Only candidates as close as the best one are offered: with distances 1, 1 and 2 the
        // third is dropped.
        if (out.size() == 3 || d > near.front().first)
            break;
        out.push_back(name);
    }
    return out;
}

std::string did_you_mean(const std::string &word, const std::vector<std::string> &candidates)
{
    auto near = near_names(word, candidates);
    if (near.empty())
        return "";
    std::string out = " (did you mean ";
    // Three names read 'a', 'b' or 'c'; two read 'a' or 'b'.
    for (std::size_t i = 0; i < near.size(); ++i)
        out += (i == 0 ? "" : i + 1 == near.size() ? " or " : ", ") + halsim::quoted(near[i]);
    return out + "?)";
}

namespace {

std::vector<std::string> names_of(const halhost::Host &host, std::initializer_list<Kind> kinds)
{
    std::vector<std::string> out;
    for (Kind k : kinds) {
        auto v = host.list(k);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// The text between the first pair of quotes after start.
std::string quoted_word(const std::string &message, std::size_t start)
{
    // A missing opening or closing quote gives an empty word; npos is passed along so that the
    // second search never starts from it.
    auto open = message.find('\'', start);
    auto close = open == std::string::npos ? open : message.find('\'', open + 1);
    return close == std::string::npos ? "" : message.substr(open + 1, close - open - 1);
}

std::string join(const std::vector<std::string> &names)
{
    std::string out;
    for (auto &n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out.empty() ? "none" : out;
}

} // namespace

// The first wording that matches decides which names are searched, and the original message stays
// whole at the front of the result.
std::string with_suggestions(const halhost::Host &host, const std::string &message)
{
    struct Kinds {
        const char *noun;
        std::initializer_list<Kind> kinds;
    };
    // Longest nouns first: "no pin named" must not take "no pin or parameter named".
    static const Kinds nouns[] = {
        {"no pin, parameter or signal named ", {Kind::Pin, Kind::Param, Kind::Signal}},
        {"no pin or parameter named ", {Kind::Pin, Kind::Param}},
        {"no pin named ", {Kind::Pin}},
        {"no signal named ", {Kind::Signal}},
        {"no function named ", {Kind::Funct}},
        {"no thread named ", {Kind::Thread}},
    };
    for (auto &n : nouns)
        if (auto at = message.find(n.noun); at != std::string::npos) {
            std::string word = quoted_word(message, at);
            return message + did_you_mean(word, names_of(host, n.kinds));
        }
    if (auto at = message.find("module '"); at != std::string::npos && message.ends_with("' is not loaded"))
        return message + did_you_mean(quoted_word(message, at), host.modules());
    if (auto at = message.find("no plug-in '"); at != std::string::npos && message.ends_with(")") &&
                                                 message.find("' on the module path (", at) != std::string::npos) {
        std::string word = quoted_word(message, at);
        // Module names are listed without the extension, so a .so left on would add three edits
        // and hide the near names.
        if (word.ends_with(".so"))
            word.resize(word.size() - 3);
        // One scan serves both the suggestion and the full list, which reads "none" when the path
        // holds no plug-in.
        auto found = modules_on_path(host);
        return message + did_you_mean(word, found) + "; modules found: " + join(found);
    }
    return message;
}

} // namespace halsim
