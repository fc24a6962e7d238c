// The interpreter: runs lines, scripts and streams, keeps where errors come
// from and the counts of the summary.
#include "interpreter/shell.h"

#include "interpreter/interrupt.h"
#include "interpreter/names.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>

#include "recording/record_commands.h"

namespace halsim {

using halhost::Host;

namespace {

// Compared with the depth of where_, which holds one entry for each line in progress, so a script
// that sources itself ends in an error rather than exhausting the stack.
constexpr int max_source_depth = 32;

} // namespace

// This shell makes and owns its bench. bench_ takes its pointer from own_bench_, so own_bench_
// must stay declared before it in the class.
Shell::Shell(Host &host, std::ostream &out, std::ostream &err)
    : own_bench_(std::make_unique<Bench>(host)), bench_(own_bench_.get()), client_("stdin"), out_(out), err_(err),
      thread_(std::this_thread::get_id())
{
    listener_ = bench_->add_listener([this](std::string_view text, bool realtime) { show_message(text, realtime); });
    bench_->open_messages(this);
}

// A client on a bench that belongs to someone else. It registers no listener here, but still opens
// its own message count, which the destructor closes.
Shell::Shell(Bench &bench, std::string client, std::ostream &out, std::ostream &err)
    : bench_(&bench), client_(std::move(client)), out_(out), err_(err), thread_(std::this_thread::get_id())
{
    bench_->open_messages(this);
}

Shell::~Shell()
{
    // The listener captured this, so it goes first, before the members it uses. Only the owner of
    // the bench stops the host; another client leaves it running for the rest.
    if (listener_)
        bench_->remove_listener(listener_);
    bench_->close_messages(this);
    if (own_bench_)
        own_bench_->host().stop();
    states_.clear(); // a client's log goes before the bench it samples
    own_bench_.reset();
}

std::string command_error(const Host &host, const std::string &command, const std::exception &e)
{
    return halhost::attributed(command, with_suggestions(host, e.what()));
}

// The reference points into where_ and is good only while the current line runs; the static string
// serves when no line does.
const std::string &Shell::current_source() const
{
    static const std::string none;
    return where_.empty() ? none : where_.back().source;
}

std::string Shell::activity() const
{
    std::string what = command_.empty() ? "a command" : command_;
    if (!where_.empty())
        what += " at " + where_.back().source + ":" + std::to_string(where_.back().line);
    return what;
}

// Only run_file fills scripts_, so text or a stream run under a source name does not count as a
// script here.
const std::string &Shell::current_script() const
{
    static const std::string none;
    return scripts_.empty() ? none : scripts_.back();
}

void Shell::write_error(const std::string &message)
{
    std::lock_guard lock(err_mutex_);
    // Output already written is flushed first, so that the error appears after it. This only
    // writes; the callers do the counting.
    out_.flush();
    if (where_.empty())
        err_ << "halsim: " << message << "\n";
    else
        err_ << located(where_.back().source, where_.back().line, message) << "\n";
    err_.flush();
}

void Shell::expect_result(bool passed, const std::string &failure)
{
    if (passed) {
        ++expects_passed_;
        return;
    }
    // A failed expectation has its own count, apart from commands_failed_, so that exit_status can
    // tell a failed check (1) from a failed command (2).
    ++expects_failed_;
    write_error(failure);
}

// Needs at least one word. Looks the command up, checks its words against the forms, then runs it,
// and turns what it throws into a located message and a count. A Reported error was counted
// already; a Failure is written without the command's name, other exceptions with it.
Shell::Status Shell::run_command(const Words &words)
{
    const auto *entry = commands().find(words[0]);
    if (!entry) {
        std::string near = did_you_mean(words[0], commands().names());
        write_error("unknown command " + quoted(words[0]) + (near.empty() ? " (help lists the commands)" : near));
        ++commands_failed_;
        return Status::failed;
    }
    Words args(words.begin() + 1, words.end());
    // The innermost command: a sourced script's line names itself.
    std::string outer = std::exchange(command_, words[0]);
    // The destructor puts the outer name back on every way out, exceptions included. While a
    // sourced script runs setp, command_ is "setp"; afterwards it is "source" again.
    struct Restore {
        std::string &command, outer;
        ~Restore() { command = std::move(outer); }
    } restore{command_, std::move(outer)};
    print_pending(); // periods that ended before this command come first
    try {
        if (auto why = CommandTable::check(*entry, args))
            throw halhost::Error(*why);
        entry->run(*this, args);
    } catch (const Reported &) {
        print_pending(); // counted where it was reported
        return Status::failed;
    } catch (const Failure &e) {
        print_pending();
        write_error(with_suggestions(host(), e.what()));
        ++commands_failed_;
        return Status::failed;
    } catch (const std::exception &e) {
        print_pending();
        write_error(command_error(host(), words[0], e));
        ++commands_failed_;
        return Status::failed;
    }
    print_pending();
    return quitting_ ? Status::quit : Status::ok;
}

Shell::Status Shell::run_words(const Words &words)
{
    // A script's addf and delf in a row reach running threads as one plan;
    // any other command sees them in effect.
    bool landed = true;
    if (words[0] == "addf" || words[0] == "delf") {
        // Remembers the latest addf or delf line, because a refusal may surface only lines later,
        // when land_batch runs.
        if (!where_.empty())
            batched_ = where_.back();
    } else if (!(landed = land_batch()) && !keep_going_) {
        // The command is not run, as it would see a host without the functions the script asked
        // for. With keep_going_ it does run, but the line still counts as failed below.
        return Status::failed;
    }
    Status s = run_command(words);
    if (s == Status::failed && interrupt::requested())
        interrupt_counted_ = true; // the command reported it
    return landed || s == Status::quit ? s : Status::failed;
}

// Without an argument this lands what is pending and the batch goes on; with one it ends that
// batch. A failure is counted here, so callers only pass the status on.
bool Shell::land_batch(Host::Batch *ending)
{
    try {
        if (ending)
            ending->end();
        else
            host().land();
        return true;
    } catch (const std::exception &e) {
        // Said where the change was written, however far the script has come.
        const bool located = batched_.has_value();
        if (located)
            where_.push_back(*batched_);
        write_error("the addf and delf up to this line did not reach the running threads: " +
                    std::string(e.what()));
        if (located)
            where_.pop_back();
        ++commands_failed_;
        return false;
    }
}

Shell::Status Shell::run_line(std::string_view line, const std::string &source, long line_number)
{
    // Only the outermost line sets the thread; lines of a script it sources run inside it on the
    // same thread.
    if (where_.empty())
        thread_ = std::this_thread::get_id(); // a console's lines come on any of its workers
    // Pushed before the line is examined, so that the errors below already carry its place. A line
    // without words runs nothing and is ok.
    where_.push_back({source, line_number});
    SplitLine split = split_line(line);
    Status status = Status::ok;
    if (line.find('\0') != std::string_view::npos) {
        // A C string would end at it: the name used would not be the one written.
        write_error("line holds a NUL byte");
        ++commands_failed_;
        status = Status::failed;
    } else if (split.open_quote) {
        write_error("unterminated quote in " + quoted(std::string(line)));
        ++commands_failed_;
        status = Status::failed;
    } else if (!split.words.empty()) {
        status = run_words(split.words);
    }
    where_.pop_back();
    return status;
}

Shell::Status Shell::run_lines(const std::function<bool(std::string &)> &next, const std::string &source)
{
    // Opened before the first line, so the script's changes are held back together. It is ended
    // whether the script ran through, failed or quit; a failed landing turns only ok into failed,
    // so a quit stays a quit.
    Host::Batch batch(host());
    Status s = read_lines(next, source);
    // What the script's last lines held back lands as it ends.
    if (!land_batch(&batch) && s == Status::ok)
        s = Status::failed;
    return s;
}

Shell::Status Shell::read_lines(const std::function<bool(std::string &)> &next, const std::string &source)
{
    std::string line;
    long number = 0;
    bool failed = false;
    while (!quitting_) {
        // An interrupt ends every script being read, whatever -k says.
        if (interrupt::requested()) {
            note_interrupt();
            return Status::failed;
        }
        // Whoever types or pipes the next line may wait for this one's effect first.
        if (source == "stdin" && !land_batch()) {
            failed = true;
            if (!keep_going_)
                return Status::failed;
        }
        if (!next(line))
            break;
        // Lines count from 1, blank ones included, so the numbers in messages match the file.
        Status s = run_line(line, source, ++number);
        if (s == Status::failed) {
            failed = true;
            if (!keep_going_)
                return Status::failed;
        }
    }
    // Quitting outranks earlier failures in the status; the counts still keep them for
    // exit_status. Under keep_going_ the script is read to its end and failed is returned only
    // then.
    if (quitting_)
        return Status::quit;
    return failed ? Status::failed : Status::ok;
}

// For commands that take long: the exception ends the command, and run_command reports it like any
// other error. The signal is process-wide, while cancelled_ concerns this client alone.
void Shell::check_interrupt() const
{
    if (int signo = interrupt::pending())
        throw halhost::Error("interrupted by " + interrupt::name(signo));
    if (cancelled_)
        throw halhost::Error("ended: " + client_ + " is going");
}

bool Shell::interrupted() const
{
    return interrupt::requested() || cancelled_;
}

void Shell::note_interrupt()
{
    // Nested scripts may each notice the same interrupt as they unwind; the flag lets one of them
    // report and count it. clear_interrupt resets the flag with the signal, so the next one is
    // reported again.
    if (interrupt_counted_)
        return;
    interrupt_counted_ = true;
    write_error("interrupted by " + interrupt::name(interrupt::pending()));
    ++commands_failed_;
}

void Shell::clear_interrupt()
{
    interrupt::clear();
    interrupt_counted_ = false;
}

Shell::Status Shell::run_stream(std::istream &in, const std::string &source)
{
    Status s = run_lines([&](std::string &line) { return static_cast<bool>(std::getline(in, line)); }, source);
    // Reaching the end sets eof and fail but not bad, so only a real read error gets here.
    if (in.bad() && s != Status::quit) {
        write_error("cannot read " + source + ": read error");
        ++commands_failed_;
        return Status::failed;
    }
    return s;
}

Shell::Status Shell::run_text(std::string_view text, const std::string &source)
{
    std::istringstream in{std::string(text)};
    return run_stream(in, source);
}

Shell::Status Shell::run_file(const std::string &path)
{
    if (where_.size() >= max_source_depth) {
        write_error("source " + path + ": scripts nested more than " + std::to_string(max_source_depth) + " deep");
        ++commands_failed_;
        return Status::failed;
    }
    // The e in the mode closes the file on exec, so child programs do not inherit it. The
    // unique_ptr closes it on return.
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "re"), std::fclose);
    if (!file) {
        write_error("cannot read script " + quoted(path) + ": " + std::strerror(errno));
        ++commands_failed_;
        return Status::failed;
    }
    scripts_.push_back(path);
    Status s = run_cfile(file.get(), path);
    scripts_.pop_back();
    return s;
}

Shell::Status Shell::run_cfile(std::FILE *file, const std::string &source)
{
    // C stdio rather than a stream: a read error carries its errno, and a
    // read blocked on a pipe returns when a signal comes.
    struct Buffer {
        // getline allocates and grows this block with malloc, so it must be released with free.
        // One block serves the whole file.
        char *data = nullptr;
        std::size_t capacity = 0;
        ~Buffer() { std::free(data); }
    } buffer;
    long lines = 0;
    int read_error = 0;
    auto next = [&](std::string &line) {
        for (;;) {
            // Cleared so that an older errno is not taken for the cause of this read's failure; if
            // the read sets none, EIO stands in below.
            errno = 0;
            ssize_t n = ::getline(&buffer.data, &buffer.capacity, file);
            if (n >= 0) {
                // The length comes from getline, not from a terminator, so a NUL byte reaches
                // run_line, which refuses it. A last line without a newline is accepted.
                line.assign(buffer.data, static_cast<std::size_t>(n));
                if (!line.empty() && line.back() == '\n')
                    line.pop_back();
                ++lines;
                return true;
            }
            if (!std::ferror(file))
                return false;
            int error = errno ? errno : EIO;
            // The error flag is sticky: left set, it would make a later end of file look like an
            // error. A signal that asks for no interrupt just leads to another read.
            std::clearerr(file);
            if (error == EINTR) {
                if (interrupt::requested())
                    return false; // run_lines reports it
                continue;
            }
            read_error = error;
            return false;
        }
    };
    Status s = run_lines(next, source);
    if (read_error && s != Status::quit) {
        std::string what = source == "stdin" ? "standard input" : "script " + quoted(source);
        write_error("cannot read " + what + (lines ? " after line " + std::to_string(lines) : "") + ": " +
                    std::strerror(read_error));
        ++commands_failed_;
        return Status::failed;
    }
    // When next gave up because of an interrupt, read_lines took it for the end of the input and
    // may have returned ok, so it is noted here. If it was already counted, note_interrupt adds
    // nothing.
    if (interrupt::requested() && s != Status::quit) {
        note_interrupt();
        return Status::failed;
    }
    return s;
}

void Shell::finish()
{
    bench_->close_servers(); // no other client starts a line from here on
    stop_threads(); // no period runs while what it uses goes
    for (auto &failure : finish_recordings(*this)) { // before their pins go
        write_error(failure);
        ++commands_failed_;
    }
    // This client's own states go before the shared ones, and both before the modules are
    // unloaded.
    states_.clear();
    if (own_bench_)
        own_bench_->clear_states(); // the other clients go with the console
    try {
        host().unload_all();
    } catch (const std::exception &e) {
        write_error(std::string("unloading: ") + e.what());
        ++commands_failed_;
    }
    // A run that checked nothing and failed nowhere prints no summary. Three expectations met, one
    // missed and one failed command give "halsim: 3 passed, 1 failed, 1 command failed".
    if (expects_passed_ + expects_failed_ > 0 || commands_failed_ > 0) {
        std::lock_guard lock(err_mutex_);
        out_.flush();
        err_ << "halsim: " << expects_passed_ << " passed, " << expects_failed_ << " failed";
        if (commands_failed_ > 0)
            err_ << ", " << commands_failed_ << (commands_failed_ == 1 ? " command" : " commands") << " failed";
        err_ << "\n";
        err_.flush();
    }
}

int Shell::exit_status() const
{
    // A failed command outranks a failed expectation. Read this after finish, which can still add
    // failures from recordings and unloading.
    if (commands_failed_ > 0)
        return 2;
    return expects_failed_ > 0 ? 1 : 0;
}

} // namespace halsim
