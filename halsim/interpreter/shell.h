// The halsim command language: lines, the command table, and the
// interpreter that runs scripts against the host. One Shell per client of
// the host; the clients share a Bench.
#ifndef HALSIM_SHELL_H
#define HALSIM_SHELL_H

#include <atomic>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "interpreter/bench.h"
#include "interpreter/command_table.h"
#include "halhost/host.h"
#include "interpreter/words.h"

namespace halsim {

// ---- The interpreter ----------------------------------------------------

// setp NAME VALUE and sets SIGNAL VALUE as the shell runs them, for every
// client that writes values (the console's set): VALUE read as the name's
// type. Throws what the command fails with; command_error words it.
void set_value(halhost::Host &host, const std::string &command, const std::string &name, const std::string &text);
// "setp: no pin or parameter named 'x' (did you mean ...)": a command's
// failure as the shell reports it, without the location.
std::string command_error(const halhost::Host &host, const std::string &command, const std::exception &e);

class Shell {
public:
    enum class Status { ok, failed, quit };

    // The first client of the host: it makes the bench the others share,
    // shows the operator messages on err, and its counts are halsim's exit status.
    Shell(halhost::Host &host, std::ostream &out, std::ostream &err);
    // Another client ("console 3"): its own location, counts and output.
    Shell(Bench &bench, std::string client, std::ostream &out, std::ostream &err);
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
    // reverse load order and writes the expect summary (the first client's).
    void finish();

    // Real time. While threads run, operator messages are printed from the
    // realtime thread by the host's own writer, which neither allocates nor
    // locks; expect-messages still counts them. start_threads prints the
    // host's warning (no real-time scheduling, memory not locked) once, and
    // is refused while another client steps.
    void start_threads(const halhost::StartOptions &options = {});
    void stop_threads();
    // Held while this client runs periods in simulated time; refused (with
    // who holds it) while another client does.
    Bench::Stepping hold_stepping();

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
    halhost::Host &host() const { return bench_->host(); }
    Bench &bench() const { return *bench_; }
    // "stdin" for the first client, "console 3" for a console page.
    const std::string &client() const { return client_; }
    // The client whose input is halsim's own: only its quit ends halsim.
    bool first_client() const { return own_bench_ != nullptr; }
    std::ostream &out() { return out_; }
    // Whether the caller runs this client's lines (its out is this thread's to write).
    bool on_own_thread() const { return std::this_thread::get_id() == thread_.load(); }
    const CommandTable &commands() const { return bench_->commands(); }
    void write_error(const std::string &message); // at the current location
    void expect_result(bool passed, const std::string &failure);
    void quit() { quitting_ = true; }
    // Throws when a signal asks the running command to stop (see interrupt.h),
    // or the client is going (cancel).
    void check_interrupt() const;
    bool interrupted() const;
    // Ends what this client runs at its next check (a console that stops).
    void cancel() { cancelled_ = true; }
    // Counts a pending interrupt as a failed command, once.
    void note_interrupt();
    // Forgets a handled interrupt, as the prompt does after one.
    void clear_interrupt();
    // Where the running line comes from: a script's path, "-e" or "stdin".
    const std::string &current_source() const;
    // "wait at t.hal:12": what this client runs, for a message to another.
    std::string activity() const;
    // The script file being read, or empty at the top level (-e, standard input).
    const std::string &current_script() const;

    void add_command(Command command) { bench_->commands().add(std::move(command)); }
    // COMMAND WORD FORM...: a module's own first word of a shared command
    // (serve modbus ..., beside the console's serve PORT).
    void add_subcommand(const std::string &command, Subcommand sub, const std::vector<std::string> &forms)
    {
        bench_->commands().add_subcommand(command, std::move(sub), forms);
    }

    // State a command group keeps for this client, made on first use (what
    // every client shares is the bench's state).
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
    Status read_lines(const std::function<bool(std::string &)> &next, const std::string &source);
    // Lands the addf and delf held back (ending: as that batch ends); false
    // when they could not land, reported as the failure of the last of them.
    bool land_batch(halhost::Host::Batch *ending = nullptr);
    void show_message(std::string_view text, bool realtime);

    std::unique_ptr<Bench> own_bench_; // the first client's
    Bench *bench_;
    std::string client_;
    std::ostream &out_;
    std::ostream &err_;
    std::mutex err_mutex_; // operator messages come from other threads
    std::atomic<std::thread::id> thread_; // the one that runs this client's lines
    int listener_ = 0;
    std::string last_warning_;
    std::map<int, std::function<void()>> printers_;
    int next_printer_ = 1;
    std::vector<Location> where_;
    std::optional<Location> batched_; // the latest addf or delf, which a failed landing names
    std::vector<std::string> scripts_; // the files being read, innermost last
    std::string command_;              // the command running, for activity()
    bool keep_going_ = false;
    bool quitting_ = false;
    bool interrupt_counted_ = false; // the pending interrupt is already a failed command
    std::atomic<bool> cancelled_{false};
    long commands_failed_ = 0;
    long expects_passed_ = 0;
    long expects_failed_ = 0;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

} // namespace halsim

#endif
