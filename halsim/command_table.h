// The command table: every command, the forms of words it takes and its
// help, read by the interpreter, completion and help alike.
#ifndef HALSIM_COMMAND_TABLE_H
#define HALSIM_COMMAND_TABLE_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halsim {

// ---- The command table --------------------------------------------------

class Shell;
using Words = std::vector<std::string>;

// One word of a form: a placeholder (NAME, PIN, ...) whose name also says
// what completion offers, or literal choices ("all", "fp|nofp").
struct WordSpec {
    std::string name;
    std::vector<std::string> choices; // empty for a placeholder
    bool optional = false;
    bool repeated = false;
};

struct Form {
    std::string usage; // as written in the table, "NAME VALUE [TOLERANCE]"
    std::vector<WordSpec> words;
};

struct Command {
    std::string name;
    std::vector<std::string> forms; // the words it takes, one entry per form
    std::string help;               // one line
    std::function<void(Shell &, const Words &)> run;
};

class CommandTable {
public:
    struct Entry {
        Command command;
        std::vector<Form> forms;
    };

    void add(Command command);
    const Entry *find(std::string_view name) const;
    const std::vector<Entry> &entries() const { return entries_; }

    // Empty when the words fit one of the forms, else why not.
    static std::optional<std::string> check(const Entry &entry, const Words &words);
    // The word specs that the word after these words may be.
    static std::vector<const WordSpec *> next_words(const Entry &entry, const Words &words);
    static std::string usage(const Entry &entry); // "unload MODULE | unload all"

private:
    std::vector<Entry> entries_;
};

// Command groups, each in its own file.
void register_host_commands(CommandTable &table);
void register_record_commands(CommandTable &table);
void register_kins_commands(CommandTable &table);
void register_shell_commands(CommandTable &table); // echo, source, help, ...

} // namespace halsim

#endif
