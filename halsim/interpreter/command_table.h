// The command table: every command, the forms of words it takes and its
// help, read by the interpreter, completion and help alike.
#ifndef HALSIM_COMMAND_TABLE_H
#define HALSIM_COMMAND_TABLE_H

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halsim {

// ---- The command table --------------------------------------------------

class Shell;
using Words = std::vector<std::string>;

// One word of a form: a placeholder (NAME, PIN, ...) whose name also says
// what completion offers, or literal choices ("all", "fp|nofp"; "cpu=N"
// takes any "cpu=" word).
struct WordSpec {
    std::string name;
    std::vector<std::string> choices; // empty for a placeholder
    bool optional = false;
    bool repeated = false;
};

struct Form {
    std::string usage; // as written in the table, "NAME VALUE [TOLERANCE]"
    std::vector<WordSpec> words;
    std::string sub;   // the subcommand word it begins with, empty for the command's own
};

// What a command reaches outside the process, for whoever runs scripts it
// does not trust (the fuzzer skips such lines).
enum Reach : unsigned {
    in_process = 0,
    files = 1u << 0,     // reads or writes files its words name (source, record)
    plugins = 1u << 1,   // reads plug-in files: any file, when a word holds a '/'
    wall_clock = 1u << 2, // runs in real time or waits for it (start, sleep)
    network = 1u << 3,   // listens or connects
};

using Handler = std::function<void(Shell &, const Words &)>;

struct Command {
    std::string name;
    std::vector<std::string> forms; // the words it takes, one entry per form
    std::string help;               // one line
    Handler run;
    unsigned reach = in_process;    // Reach bits
};

// A command's first word that another module owns: `serve modbus ...`
// beside the console's `serve PORT`. Its handler gets the words after it.
struct Subcommand {
    std::string word;
    std::string help;
    Handler run;
    unsigned reach = in_process;
};

class CommandTable {
public:
    struct Entry {
        Command command;
        std::vector<Form> forms; // its own, then each subcommand's (their word first)
        std::vector<Subcommand> subcommands;

        // The subcommand the words (after the command's name) begin with.
        const Subcommand *subcommand(const Words &words) const;
        // What running these words reaches: the subcommand's, else the command's.
        unsigned reach(const Words &words) const;
        // Runs the words with the subcommand they begin with, else the command.
        void run(Shell &shell, const Words &words) const;
    };

    // Replaces a command of the same name, keeping its subcommands.
    void add(Command command);
    // Adds (or replaces) COMMAND WORD FORM... with its own help. Either may
    // be added first: until the command itself is, its other words are an
    // error that lists what it takes.
    void add_subcommand(const std::string &command, Subcommand sub, const std::vector<std::string> &forms);
    const Entry *find(std::string_view name) const;
    const std::vector<Entry> &entries() const { return entries_; }
    std::vector<std::string> names() const;

    // Empty when the words fit one of the forms, else why not.
    static std::optional<std::string> check(const Entry &entry, const Words &words);
    // The word specs that the word after these words may be.
    static std::vector<const WordSpec *> next_words(const Entry &entry, const Words &words);
    static std::string usage(const Entry &entry); // "unload MODULE | unload all"

private:
    std::vector<Entry> entries_;
};

// Command groups, each in its own file.
void register_host_commands(CommandTable &table); // with the two below, in help's order
void register_look_commands(CommandTable &table);
void register_check_commands(CommandTable &table);
void register_modinfo_commands(CommandTable &table); // modinfo, among the host commands
void register_record_commands(CommandTable &table);
void register_kins_commands(CommandTable &table);
void register_explore_commands(CommandTable &table); // free, never, always-reachable, explore
void register_compare_commands(CommandTable &table);
void register_campaign_commands(CommandTable &table);
void register_shell_commands(CommandTable &table); // echo, source, help, ...

// Rows printed in columns padded to their widest cell, the last unpadded.
void print_table(std::ostream &out, const std::vector<std::vector<std::string>> &rows);

} // namespace halsim

#endif
