// Completion of a line being typed, from the command table's forms.
#include <algorithm>

#include "interpreter/names.h"
#include "interpreter/shell.h"

namespace halsim {

using halhost::Host;
using halhost::Kind;

namespace {

// What setp can write: input pins that no signal drives, read-write parameters.
void writable_names(const Host &host, std::vector<std::string> &out)
{
    // Anything but an output qualifies, so HAL_IO pins are offered as well as inputs. A pin linked
    // to a signal is left out, whoever writes that signal.
    for (auto &p : host.pins())
        if (p.dir != HAL_OUT && p.signal.empty())
            out.push_back(p.name);
    for (auto &p : host.params())
        if (p.dir == HAL_RW)
            out.push_back(p.name);
}

// What a placeholder holds, by its name in the table and the command.
void names_for(const Shell &sh, const std::string &command, const std::string &placeholder,
               std::vector<std::string> &out, bool &files)
{
    const Host &host = sh.host();
    auto add = [&](Kind k) {
        auto v = host.list(k);
        out.insert(out.end(), v.begin(), v.end());
    };
    // The two cases tied to a command must come before the general NAME and SIGNAL cases below,
    // which would otherwise offer names that setp or sets cannot write. A placeholder with no case
    // here offers nothing.
    if (command == "setp" && placeholder == "NAME") {
        writable_names(host, out);
    } else if (command == "sets" && placeholder == "SIGNAL") {
        for (auto &s : host.signals())
            if (s.writer.empty())
                out.push_back(s.name);
    } else if (placeholder == "PIN") {
        add(Kind::Pin);
    } else if (placeholder == "NAME" || placeholder == "PATTERN") {
        add(Kind::Pin);
        add(Kind::Param);
        add(Kind::Signal);
    } else if (placeholder == "SIGNAL") {
        add(Kind::Signal);
    } else if (placeholder == "FUNCT") {
        add(Kind::Funct);
    } else if (placeholder == "THREAD") {
        add(Kind::Thread);
    } else if (placeholder == "MODULE") {
        // A loaded module may also be found on the path; complete drops the duplicate.
        auto loaded = host.modules(), found = modules_on_path(host);
        out.insert(out.end(), loaded.begin(), loaded.end());
        out.insert(out.end(), found.begin(), found.end());
    } else if (placeholder == "COMMAND") {
        auto v = sh.commands().names();
        out.insert(out.end(), v.begin(), v.end());
    } else if (placeholder == "OP") {
        for (int i = 0; i < halhost::op_count; ++i)
            out.emplace_back(halhost::op_name(static_cast<halhost::Op>(i)));
    } else if (placeholder == "FILE") {
        // No names are listed for a file; the flag reaches the caller of complete in its result.
        files = true;
    }
}

} // namespace

// Splits the text into finished words and the one being typed, asks the command's forms what may
// come next, then keeps what begins with the partial word. "setp ab" gives the word setp and the
// partial "ab"; "setp " gives setp and an empty partial, which keeps every name.
Shell::Completion Shell::complete(std::string_view before_cursor) const
{
    SplitLine split = split_line(before_cursor);
    Words words = std::move(split.words);
    std::string partial;
    bool ends_in_space = !before_cursor.empty() && (before_cursor.back() == ' ' || before_cursor.back() == '\t');
    // A blank at the end finishes the last word, unless a quote is still open: then the blank
    // belongs to the word being typed.
    if (!words.empty() && (!ends_in_space || split.open_quote)) {
        partial = words.back();
        words.pop_back();
    }
    Completion c;
    std::vector<std::string> all;
    if (words.empty()) {
        all = commands().names();
    } else if (const auto *entry = commands().find(words[0])) {
        // The forms do not contain the command's name, so it is dropped before matching. An
        // unknown command leaves the list empty.
        Words args(words.begin() + 1, words.end());
        try {
            for (const WordSpec *spec : CommandTable::next_words(*entry, args)) {
                if (spec->choices.empty())
                    names_for(*this, words[0], spec->name, all, c.files);
                else
                    all.insert(all.end(), spec->choices.begin(), spec->choices.end());
            }
        } catch (const std::exception &) {
            // completion offers what it can
        }
    }
    // unique only removes neighbours, so the sort must come first. Duplicates are normal, since
    // several forms may offer the same names.
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (auto &s : all)
        if (s.starts_with(partial))
            c.candidates.push_back(s);
    return c;
}

} // namespace halsim
