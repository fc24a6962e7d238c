// The command table: each form read from its usage text and matched
// against words like a small automaton.
#include "interpreter/command_table.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>

#include "interpreter/words.h"

namespace halsim {

namespace {

// Placeholders are written in capitals: NAME, PERIOD_NS, PARAM=VALUE, "TEXT",
// [ADDR:]PORT.
bool is_placeholder(std::string_view w)
{
    // Digits and punctuation may stand in a placeholder but do not make one: the test below also
    // wants a capital letter, so "1" stays a literal. A lower-case letter rules a placeholder out,
    // so "cpu=N" is a literal choice.
    auto capital = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '=' || c == '"' || c == ':' ||
               c == '[' || c == ']';
    };
    return std::any_of(w.begin(), w.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
           std::all_of(w.begin(), w.end(), capital);
}

// Splits the usage at blanks and turns each token into one spec. The dots come off before the
// brackets, so "[NAME]..." is both optional and repeated. An empty usage gives no specs, a form
// that fits only when no words follow.
std::vector<WordSpec> parse_form(const std::string &usage)
{
    std::vector<WordSpec> out;
    std::istringstream in(usage);
    std::string token;
    while (in >> token) {
        WordSpec w;
        if (token.size() > 3 && token.ends_with("...")) {
            w.repeated = true;
            token.resize(token.size() - 3);
        }
        // Only brackets around the whole token mean optional. "[ADDR:]PORT" ends in T, so it stays
        // one required placeholder.
        if (token.size() > 2 && token.front() == '[' && token.back() == ']') {
            w.optional = true;
            token = token.substr(1, token.size() - 2);
        }
        if (is_placeholder(token)) {
            // The quotes go so that completion can look the placeholder up by its bare name:
            // "TEXT" in quotes is stored as TEXT.
            token.erase(std::remove(token.begin(), token.end(), '"'), token.end());
            w.name = token;
        } else {
            w.name = token;
            std::size_t start = 0;
            // Cuts at the bars: "fp|nofp" gives "fp" here, and the rest after the last bar,
            // "nofp", is added below the loop. A token without a bar becomes its own single
            // choice.
            for (std::size_t bar; (bar = token.find('|', start)) != std::string::npos; start = bar + 1)
                w.choices.push_back(token.substr(start, bar - start));
            w.choices.push_back(token.substr(start));
        }
        out.push_back(std::move(w));
    }
    return out;
}

// A form is matched like a small automaton: a state is the index of the
// next word spec; optional specs may be skipped, repeated ones taken again.
using States = std::set<std::size_t>;

// Adds the states reached by skipping optional specs. For "NAME VALUE [TOLERANCE]", state 2 grows
// to {2, 3}, and 3, the number of specs, means the form may end there.
States closure(const Form &form, States states)
{
    std::vector<std::size_t> todo(states.begin(), states.end());
    while (!todo.empty()) {
        std::size_t i = todo.back();
        todo.pop_back();
        // The size test keeps the end state from being read as a spec. Only a newly inserted state
        // is queued, which bounds the loop.
        if (i < form.words.size() && form.words[i].optional && states.insert(i + 1).second)
            todo.push_back(i + 1);
    }
    return states;
}

// A choice "key=VALUE" takes any word "key=something"; others only themselves.
bool takes(const std::string &choice, const std::string &word)
{
    const std::size_t eq = choice.find('=');
    if (eq == std::string::npos || !is_placeholder(std::string_view(choice).substr(eq + 1)))
        return choice == word;
    // There must be something after the equals sign: for "cpu=N", eq is 3, so "cpu=1" is taken and
    // "cpu=" is refused.
    return word.size() > eq + 1 && word.compare(0, eq + 1, choice, 0, eq + 1) == 0;
}

bool accepts(const WordSpec &spec, const std::string &word)
{
    // A placeholder has no choices and takes any word here; whether the value makes sense is left
    // to the command's handler.
    return spec.choices.empty() ||
           std::any_of(spec.choices.begin(), spec.choices.end(), [&](const std::string &c) { return takes(c, word); });
}

States advance(const Form &form, const States &states, const std::string &word)
{
    // A state at the end of the form takes no further word, so a surplus word leaves the set
    // empty. A repeated spec keeps its own index beside the next one, so the same word may be
    // followed by more of its kind or by what comes after.
    States next;
    for (std::size_t i : states) {
        if (i >= form.words.size() || !accepts(form.words[i], word))
            continue;
        next.insert(i + 1);
        if (form.words[i].repeated)
            next.insert(i);
    }
    return closure(form, next);
}

// How many words of the list the form takes before it refuses one.
std::size_t taken(const Form &form, const Words &words, States *end = nullptr)
{
    // The states handed out through end are those before the refused word. They describe the whole
    // list only when the returned count equals words.size(), which callers must test first.
    States states = closure(form, {0});
    std::size_t n = 0;
    for (; n < words.size(); ++n) {
        States next = advance(form, states, words[n]);
        if (next.empty())
            break;
        states = std::move(next);
    }
    if (end)
        *end = states;
    return n;
}

// Used only to choose the error message in check. "NAME VALUE [TOLERANCE]" fits 2 or 3 words; one
// repeated spec lifts the upper limit.
bool count_fits(const Form &form, std::size_t count)
{
    std::size_t min = 0;
    bool unbounded = false;
    for (auto &w : form.words) {
        min += w.optional ? 0 : 1;
        unbounded = unbounded || w.repeated;
    }
    return count >= min && (unbounded || count <= form.words.size());
}

} // namespace

void CommandTable::add(Command command)
{
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](auto &e) { return e.command.name == command.name; });
    if (it == entries_.end()) {
        entries_.push_back({});
        it = entries_.end() - 1;
    }
    // A later group may replace a command; the subcommands other modules added stay.
    std::erase_if(it->forms, [](const Form &f) { return f.sub.empty(); });
    std::vector<Form> own;
    for (const auto &usage : command.forms)
        own.push_back({usage, parse_form(usage), {}});
    // The command's own forms go in front of those the subcommands added, and usage and completion
    // walk them in that order. The command is moved only afterwards, since its forms are still
    // read above.
    it->forms.insert(it->forms.begin(), own.begin(), own.end());
    it->command = std::move(command);
}

void CommandTable::add_subcommand(const std::string &command, Subcommand sub, const std::vector<std::string> &forms)
{
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](auto &e) { return e.command.name == command; });
    if (it == entries_.end()) {
        // The placeholder has no forms of its own, so check refuses words that begin with no
        // subcommand and lists the forms known so far. The handler throws in case it is run
        // without that check.
        Command placeholder{command, {}, "", [command](Shell &, const Words &) {
                                throw std::runtime_error("no such form of " + command);
                            }};
        add(std::move(placeholder));
        // add may have reallocated entries_, so the old iterator is dead; the new entry was
        // appended last.
        it = entries_.end() - 1;
    }
    std::erase_if(it->forms, [&](const Form &f) { return f.sub == sub.word; });
    std::erase_if(it->subcommands, [&](const Subcommand &s) { return s.word == sub.word; });
    for (const auto &form : forms) {
        // The subcommand word becomes the first literal of the form, because check matches the
        // words with it still in front. Word "modbus" with form "PORT" is stored as "modbus PORT".
        std::string usage = form.empty() ? sub.word : sub.word + " " + form;
        it->forms.push_back({usage, parse_form(usage), sub.word});
    }
    it->subcommands.push_back(std::move(sub));
}

const Subcommand *CommandTable::Entry::subcommand(const Words &words) const
{
    if (words.empty())
        return nullptr;
    for (auto &s : subcommands)
        if (s.word == words[0])
            return &s;
    return nullptr;
}

unsigned CommandTable::Entry::reach(const Words &words) const
{
    const Subcommand *sub = subcommand(words);
    return sub ? sub->reach : command.reach;
}

void CommandTable::Entry::run(Shell &shell, const Words &words) const
{
    // Nothing is checked here; Shell::run_command calls check first. A subcommand's handler loses
    // its own word, while the command's handler gets the words unchanged.
    if (const Subcommand *sub = subcommand(words))
        sub->run(shell, Words(words.begin() + 1, words.end()));
    else
        command.run(shell, words);
}

// The pointer leads into entries_, so adding another command may invalidate it.
const CommandTable::Entry *CommandTable::find(std::string_view name) const
{
    for (auto &e : entries_)
        if (e.command.name == name)
            return &e;
    return nullptr;
}

std::vector<std::string> CommandTable::names() const
{
    std::vector<std::string> out;
    for (auto &e : entries_)
        out.push_back(e.command.name);
    return out;
}

namespace {

// The forms that begin with the subcommand word (empty: every form).
std::string usage_of(const CommandTable::Entry &entry, const std::string &sub)
{
    std::string out;
    for (auto &f : entry.forms) {
        if (!sub.empty() && f.sub != sub)
            continue;
        if (!out.empty())
            out += " | ";
        out += entry.command.name;
        if (!f.usage.empty())
            out += " " + f.usage;
    }
    return out;
}

} // namespace

std::string CommandTable::usage(const Entry &entry)
{
    return usage_of(entry, {});
}

std::optional<std::string> CommandTable::check(const Entry &entry, const Words &words)
{
    std::size_t furthest = 0;
    bool count_ok = false;
    // A subcommand's words are its own forms' alone: `serve modbus` is not `serve PORT`.
    const Subcommand *sub = entry.subcommand(words);
    const std::string which = sub ? sub->word : std::string();
    for (auto &form : entry.forms) {
        if (form.sub != which)
            continue;
        States end;
        std::size_t n = taken(form, words, &end);
        // Taking every word is not enough: the form must also be able to end there. With "NAME
        // VALUE", one word is taken, but the state is 1 and not 2, so the form does not fit.
        if (n == words.size() && end.count(form.words.size()))
            return std::nullopt;
        furthest = std::max(furthest, n);
        count_ok = count_ok || count_fits(form, words.size());
    }
    std::string forms = usage_of(entry, which);
    // Names a word only if some form allows this many words and no form got through them all. The
    // word is the one that stopped the form that came furthest, and the second test keeps the
    // index in range.
    if (count_ok && furthest < words.size())
        return "unexpected word " + quoted(words[furthest]) + " (usage: " + forms + ")";
    return "wrong number of words (usage: " + forms + ")";
}

std::vector<const WordSpec *> CommandTable::next_words(const Entry &entry, const Words &words)
{
    std::vector<const WordSpec *> out;
    const Subcommand *sub = entry.subcommand(words);
    for (auto &form : entry.forms) {
        // Without a subcommand the forms of the subcommands take part too, which is how their
        // first words come to be offered. The pointers returned lead into the entry, and the same
        // choice may turn up from several forms.
        if (sub && form.sub != sub->word)
            continue;
        States end;
        if (taken(form, words, &end) != words.size())
            continue;
        for (std::size_t i : end)
            if (i < form.words.size())
                out.push_back(&form.words[i]);
    }
    return out;
}

} // namespace halsim
