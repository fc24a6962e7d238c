// The interpreter: runs lines, scripts and streams, keeps where errors come
// from and the counts of the summary.
#include "shell.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace halsim {

using halhost::Host;

namespace {

// Keeps a script that sources itself from recursing until the stack runs out.
constexpr int max_source_depth = 32;

} // namespace

Shell::Shell(Host &host, std::ostream &out, std::ostream &err) : host_(host), out_(out), err_(err)
{
    register_host_commands(table_);
    register_record_commands(table_);
    register_kins_commands(table_);
    register_shell_commands(table_);
    install_message_sink();
    host_.take_messages(); // expect-messages counts from here
}

// Stops the host before the states go, so that no period runs while they are destroyed. The host
// isn't owned here and may live on, so its sink is cleared.
Shell::~Shell()
{
    host_.stop();
    states_.clear();
    host_.set_message_sink(nullptr);
}

// The reference points into where_ and holds only while that line is running; the static string
// serves when none is.
const std::string &Shell::current_source() const
{
    static const std::string none;
    return where_.empty() ? none : where_.back().source;
}

// Flushing out_ first keeps normal output ahead of the error when both go to the same place. The
// lock keeps the message from mixing with other writers that take it.
void Shell::write_error(const std::string &message)
{
    std::lock_guard lock(err_mutex_);
    out_.flush();
    if (where_.empty())
        err_ << "halsim: " << message << "\n";
    else
        err_ << located(where_.back().source, where_.back().line, message) << "\n";
    err_.flush();
}

// Failed expectations are counted apart from failed commands, because exit_status() tells them
// apart.
void Shell::expect_result(bool passed, const std::string &failure)
{
    if (passed) {
        ++expects_passed_;
        return;
    }
    ++expects_failed_;
    write_error(failure);
}

// Needs at least one word; run_line makes sure of that.
Shell::Status Shell::run_words(const Words &words)
{
    const auto *entry = table_.find(words[0]);
    if (!entry) {
        write_error("unknown command " + quoted(words[0]) + " (help lists the commands)");
        ++commands_failed_;
        return Status::failed;
    }
    Words args(words.begin() + 1, words.end());
    print_pending(); // periods that ended before this command come first
    try {
        // Thrown inside the try, so wrong arguments are reported and counted like an error from
        // the command itself.
        if (auto why = CommandTable::check(*entry, args))
            throw halhost::Error(*why);
        // Reported adds no message here, Failure prints its text as it stands, and other
        // exceptions get the command name in front. The handlers must keep this order, with the
        // general one last.
        entry->command.run(*this, args);
    } catch (const Reported &) {
        print_pending();
        ++commands_failed_;
        return Status::failed;
    } catch (const Failure &e) {
        print_pending();
        write_error(e.what());
        ++commands_failed_;
        return Status::failed;
    } catch (const std::exception &e) {
        print_pending();
        write_error(words[0] + ": " + e.what());
        ++commands_failed_;
        return Status::failed;
    }
    print_pending();
    return quitting_ ? Status::quit : Status::ok;
}

Shell::Status Shell::run_line(std::string_view line, const std::string &source, long line_number)
{
    // Lines nest when a command runs a script, so this is a stack: errors are located at the
    // innermost line, and the outer one is current again after the pop.
    where_.push_back({source, line_number});
    SplitLine split = split_line(line);
    Status status = Status::ok;
    if (split.open_quote) {
        write_error("unterminated quote in " + quoted(std::string(line)));
        ++commands_failed_;
        status = Status::failed;
    } else if (!split.words.empty()) {
        status = run_words(split.words);
    }
    where_.pop_back();
    return status;
}

// Stops at the first failed line unless keep_going_ is set; then the rest runs, but the result is
// still failed. A quit overrides that, and because quitting_ stays set, the enclosing streams end
// as well.
Shell::Status Shell::run_stream(std::istream &in, const std::string &source)
{
    std::string line;
    long number = 0;
    bool failed = false;
    while (!quitting_ && std::getline(in, line)) {
        Status s = run_line(line, source, ++number);
        if (s == Status::failed) {
            failed = true;
            if (!keep_going_)
                return Status::failed;
        }
    }
    if (quitting_)
        return Status::quit;
    return failed ? Status::failed : Status::ok;
}

Shell::Status Shell::run_text(std::string_view text, const std::string &source)
{
    std::istringstream in{std::string(text)};
    return run_stream(in, source);
}

Shell::Status Shell::run_file(const std::string &path)
{
    // where_ holds one entry for each line now running, so with 32 active the next script is
    // refused before it is opened.
    if (where_.size() >= max_source_depth) {
        write_error("source " + path + ": scripts nested more than " + std::to_string(max_source_depth) + " deep");
        ++commands_failed_;
        return Status::failed;
    }
    std::ifstream in(path);
    if (!in) {
        write_error("cannot read script " + quoted(path) + ": " + std::strerror(errno));
        ++commands_failed_;
        return Status::failed;
    }
    return run_stream(in, path);
}

void Shell::finish()
{
    stop_threads();  // no period runs while what it uses goes
    states_.clear(); // recordings end before their pins go
    try {
        host_.unload_all();
    } catch (const std::exception &e) {
        // Counted as a failed command, so exit_status() must be read after finish() to include it.
        write_error(std::string("unloading: ") + e.what());
        ++commands_failed_;
    }
    if (expects_passed_ + expects_failed_ > 0) {
        std::lock_guard lock(err_mutex_);
        out_.flush();
        err_ << "halsim: " << expects_passed_ << " passed, " << expects_failed_ << " failed\n";
        err_.flush();
    }
}

// A failed command outranks failed expectations: three failed expectations give 1, but with one
// failed command besides them the result is 2.
int Shell::exit_status() const
{
    if (commands_failed_ > 0)
        return 2;
    return expects_failed_ > 0 ? 1 : 0;
}

} // namespace halsim
