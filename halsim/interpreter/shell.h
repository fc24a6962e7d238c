// The halsim command language: lines, the command table, and the
// interpreter that runs scripts against the host.
#ifndef HALSIM_SHELL_H
#define HALSIM_SHELL_H

#include <cstdio>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "interpreter/command_table.h"
#include "halhost/host.h"
#include "interpreter/words.h"

namespace halsim {

// ---- The interpreter ----------------------------------------------------

class Shell {
public:
    enum class Status { ok, failed, quit };

    Shell(halhost::Host &host, std::ostream &out, std::ostream &err);
    ~Shell();
    Shell(const Shell &) = delete;
    Shell &operator=(const Shell &) = delete;

    // Without it a failed command stops the script it is in.
    void set_keep_going(bool keep_going) { keep_going_ = keep_going; }
    bool keep_going() const { return keep_going_; }

    Status run_line(std::string_view line, const std::string &source, long line_number);
    // Runs lines until the end, quit, or (without keep-going) a failed command.
    Status run_stream(std::istream &in, const std::string &source);
    Status run_file(const std::string &path);
    // Lines of an open file (standard input, say) until its end.
    Status run_cfile(std::FILE *file, const std::string &source);
    Status run_text(std::string_view text, const std::string &source);

    // Stops the threads, ends recordings and logs, unloads every module in
    // reverse load order and writes the expect summary.
    void finish();

    // Real time. While threads run, operator messages are printed from the
    // realtime thread by the host's own writer, which neither allocates nor
    // locks; expect-messages still counts them. start_threads prints the
    // host's warning (no real-time scheduling, memory not locked) once.
    void start_threads(const halhost::StartOptions &options = {});
    void stop_threads();

    // Output that period hooks queue from the realtime thread (the log) is
    // printed by the shell's thread: after every command, and while a
    // command blocks in await.
    int add_printer(std::function<void()> print);
    void remove_printer(int id);
    void print_pending();
    // Runs work (which may block until periods have run in real time) while
    // queued output goes on being printed; rethrows what work throws.
    void await(const std::function<void()> &work);
    // 0 all well, 1 an expect failed, 2 a command failed.
    int exit_status() const;
    // The counts so far, for a caller that judges the lines it ran.
    long commands_failed() const { return commands_failed_; }
    long expects_failed() const { return expects_failed_; }
    bool quitting() const { return quitting_; }

    struct Completion {
        std::vector<std::string> candidates; // starting with the word being typed
        bool files = false;                  // the word is a file name
    };
    // Completion of the last (possibly empty) word of a line being typed.
    Completion complete(std::string_view before_cursor) const;

    // For command handlers.
    halhost::Host &host() const { return host_; }
    std::ostream &out() { return out_; }
    const CommandTable &commands() const { return table_; }
    void write_error(const std::string &message); // at the current location
    void expect_result(bool passed, const std::string &failure);
    void quit() { quitting_ = true; }
    // Throws when a signal asks the running command to stop (see interrupt.h).
    void check_interrupt() const;
    // Counts a pending interrupt as a failed command, once.
    void note_interrupt();
    // Forgets a handled interrupt, as the prompt does after one.
    void clear_interrupt();
    // Where the running line comes from: a script's path, "-e" or "stdin".
    const std::string &current_source() const;
    // The script file being read, or empty at the top level (-e, standard input).
    const std::string &current_script() const;

    // For a console that drives this interpreter from another thread.
    struct Captured {
        Status status;
        std::string out, err;
    };
    // Runs one line as run_line does, with what it writes to out and err
    // captured instead. Lines run one at a time whichever thread runs them:
    // this waits while another line runs, and gives up (nothing) once
    // give_up returns true.
    std::optional<Captured> run_captured(std::string_view line, const std::string &source, long line_number,
                                         const std::function<bool()> &give_up);
    void add_command(Command command) { table_.add(std::move(command)); }
    // Sees each operator message the shell shows, on the thread that shows it.
    void set_message_observer(std::function<void(std::string_view)> observer);

    // State a command group keeps for the life of the shell, made on first use.
    template <class T> T &state()
    {
        auto &slot = states_[std::type_index(typeid(T))];
        if (!slot)
            slot = std::make_shared<T>();
        return *static_cast<T *>(slot.get());
    }
    // Drops a group's state (its destructor finishes what it holds).
    template <class T> void drop_state() { states_.erase(std::type_index(typeid(T))); }

private:
    struct Location {
        std::string source;
        long line;
    };

    Status run_words(const Words &words);
    Status run_command(const Words &words);
    Status run_lines(const std::function<bool(std::string &)> &next, const std::string &source);
    void install_message_sink();

    halhost::Host &host_;
    std::ostream &out_;
    std::ostream &err_;
    std::mutex err_mutex_; // operator messages may come from a realtime thread
    std::recursive_mutex line_mutex_; // one line at a time, prompt or console
    std::function<void(std::string_view)> message_observer_; // guarded by err_mutex_
    std::function<void(std::string_view)> message_sink_;
    std::string last_warning_;
    std::map<int, std::function<void()>> printers_;
    int next_printer_ = 1;
    CommandTable table_;
    std::vector<Location> where_;
    std::vector<std::string> scripts_; // the files being read, innermost last
    bool keep_going_ = false;
    bool quitting_ = false;
    bool interrupt_counted_ = false; // the pending interrupt is already a failed command
    long commands_failed_ = 0;
    long expects_passed_ = 0;
    long expects_failed_ = 0;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

} // namespace halsim

#endif
