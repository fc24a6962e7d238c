// The interpreter: lines, the command table it reads, where errors come
// from, and the commands about the shell itself.
#include "shell.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

namespace halsim {

using halhost::Host;
using halhost::Kind;
using halhost::Type;
using halhost::Value;

namespace {

// Compared with the size of where_, which holds one entry for each line being run. A script that
// sources itself ends in an error here instead of using up the stack.
constexpr int max_source_depth = 32;

} // namespace

// ---- Lines -------------------------------------------------------------

SplitLine split_line(std::string_view line)
{
    SplitLine out;
    std::string word;
    // in_word is kept apart from word being non-empty, so that "" in quotes still counts as a
    // word, an empty one.
    bool in_word = false, in_quote = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (in_quote) {
            // Inside quotes a backslash escapes only a quote or another backslash. Before any
            // other character it stays as it is, so "a\n" keeps both the backslash and the n.
            if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
                word += line[++i];
            else if (c == '"')
                in_quote = false;
            else
                word += c;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word)
                out.words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '#') {
            // Outside quotes a # ends the line even in the middle of a word: a#b gives the single
            // word a. Text with a # in it has to be quoted.
            break;
        } else if (c == '"') {
            // A quote may open within a word and joins what touches it: ab"c d"e is the one word
            // abc de.
            in_quote = in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    // A word whose quote was never closed is handed over too. run_line refuses such a line by
    // open_quote, while complete takes the word as the one being typed.
    if (in_word)
        out.words.push_back(std::move(word));
    out.open_quote = in_quote;
    return out;
}

std::string located(const std::string &source, long line, const std::string &message)
{
    return source + ":" + std::to_string(line) + ": " + message;
}

// ---- Values in words ---------------------------------------------------------

std::string quoted(const std::string &text)
{
    return "'" + text + "'";
}

Value parse_value(Type type, const std::string &text)
{
    if (auto v = halhost::parse(type, text))
        return *v;
    const char *forms = "";
    switch (type) {
    case Type::Bit: forms = "1, 0, TRUE, FALSE, true or false"; break;
    case Type::S32: forms = "a decimal integer from -2147483648 to 2147483647"; break;
    case Type::Float: forms = "a decimal number, nan, inf or -inf"; break;
    }
    throw halhost::Error(quoted(text) + " is not a " + halhost::type_name(type) + " value (" + forms + ")");
}

long parse_count(const std::string &what, const std::string &text, long min, long max)
{
    // strtol reports overflow only through errno and does not clear it on success, so an old error
    // would otherwise refuse a good number.
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // Empty text would pass the *end test with the value 0, and strtol skips leading white space,
    // so both are ruled out here. "12x" fails because end stops at the x.
    bool whole = !text.empty() && *end == '\0' && errno == 0 && !std::isspace(static_cast<unsigned char>(text[0]));
    if (!whole || v < min || v > max)
        throw halhost::Error(what + " " + quoted(text) + " is not a whole number from " + std::to_string(min) +
                             " to " + std::to_string(max));
    return v;
}

double parse_real(const std::string &what, const std::string &text)
{
    auto v = halhost::parse(Type::Float, text);
    if (!v)
        throw halhost::Error(what + " " + quoted(text) + " is not a number");
    return v->f;
}

// ---- The command table --------------------------------------------------

namespace {

// Placeholders are written in capitals: NAME, PERIOD_NS, PARAM=VALUE, "TEXT".
bool is_placeholder(std::string_view w)
{
    // Digits and the signs _ = " count as capitals, which makes PARAM=VALUE a placeholder. A
    // literal word in a form needs some other character, such as a small letter or a |, to be
    // matched literally.
    auto capital = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '=' || c == '"'; };
    return !w.empty() && std::all_of(w.begin(), w.end(), capital);
}

std::vector<WordSpec> parse_form(const std::string &usage)
{
    std::vector<WordSpec> out;
    std::istringstream in(usage);
    std::string token;
    while (in >> token) {
        WordSpec w;
        // The dots come off before the brackets, so "[WORDS]..." becomes a spec named WORDS that
        // is both repeated and optional. The other order would not see the closing bracket at the
        // end.
        if (token.size() > 3 && token.ends_with("...")) {
            w.repeated = true;
            token.resize(token.size() - 3);
        }
        if (token.size() > 2 && token.front() == '[' && token.back() == ']') {
            w.optional = true;
            token = token.substr(1, token.size() - 2);
        }
        if (is_placeholder(token)) {
            // The quotes in a usage such as "TEXT" are only for the reader. The bare name is what
            // names_for compares when completing.
            token.erase(std::remove(token.begin(), token.end(), '"'), token.end());
            w.name = token;
        } else {
            w.name = token;
            std::size_t start = 0;
            // The loop takes the part before each bar and the line after it the last part: on|off
            // gives on and off, and a word without bars gives itself as the only choice.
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

// Adds the states reached by skipping optional specs, without taking a word. The state equal to
// words.size() means the form is complete. For "[WORDS]..." the set {0} becomes {0, 1}, so the
// form is already satisfied by no words at all.
States closure(const Form &form, States states)
{
    std::vector<std::size_t> todo(states.begin(), states.end());
    while (!todo.empty()) {
        std::size_t i = todo.back();
        todo.pop_back();
        // Only a state that is new to the set is queued, so each is followed once and the loop
        // ends.
        if (i < form.words.size() && form.words[i].optional && states.insert(i + 1).second)
            todo.push_back(i + 1);
    }
    return states;
}

bool accepts(const WordSpec &spec, const std::string &word)
{
    // No choices means a placeholder, which takes any word. Whether the word is a sensible number
    // or name is left to the command itself.
    return spec.choices.empty() || std::find(spec.choices.begin(), spec.choices.end(), word) != spec.choices.end();
}

// Takes one word from every state at once, so a form need not decide early whether an optional
// spec was skipped. An empty result means that the word fits nowhere.
States advance(const Form &form, const States &states, const std::string &word)
{
    States next;
    for (std::size_t i : states) {
        if (i >= form.words.size() || !accepts(form.words[i], word))
            continue;
        // A repeated spec leads both onward and back to itself: in "[WORDS]..." a word taken from
        // state 0 gives {0, 1}, ready for another word or for the end.
        next.insert(i + 1);
        if (form.words[i].repeated)
            next.insert(i);
    }
    return closure(form, next);
}

// How many words of the list the form takes before it refuses one.
std::size_t taken(const Form &form, const Words &words, States *end = nullptr)
{
    States states = closure(form, {0});
    std::size_t n = 0;
    for (; n < words.size(); ++n) {
        States next = advance(form, states, words[n]);
        if (next.empty())
            break;
        states = std::move(next);
    }
    // When a word was refused, these are the states before that word, so they describe the whole
    // list only if the returned count equals words.size().
    if (end)
        *end = states;
    return n;
}

// Looks at the number of words alone, so that check can tell a wrong word from a wrong count. A
// form "PIN [VALUE]" fits 1 or 2 words; with a repeated spec there is no upper limit.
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
    Entry entry{std::move(command), {}};
    for (const auto &usage : entry.command.forms)
        entry.forms.push_back({usage, parse_form(usage)});
    // Replacing in place keeps the command's position in the help listing, and makes the group
    // registered last win.
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](auto &e) { return e.command.name == entry.command.name; });
    if (it != entries_.end())
        *it = std::move(entry); // a later group may replace a command
    else
        entries_.push_back(std::move(entry));
}

// The pointer aims into entries_, so it should not be kept across an add.
const CommandTable::Entry *CommandTable::find(std::string_view name) const
{
    for (auto &e : entries_)
        if (e.command.name == name)
            return &e;
    return nullptr;
}

std::string CommandTable::usage(const Entry &entry)
{
    std::string out;
    for (auto &f : entry.forms) {
        if (!out.empty())
            out += " | ";
        out += entry.command.name;
        if (!f.usage.empty())
            out += " " + f.usage;
    }
    return out;
}

// Returns nothing when some form takes all the words and may end there, otherwise the reason for a
// person. Words are checked for their place and literal spelling, not for their meaning.
std::optional<std::string> CommandTable::check(const Entry &entry, const Words &words)
{
    std::size_t furthest = 0;
    bool count_ok = false;
    for (auto &form : entry.forms) {
        States end;
        std::size_t n = taken(form, words, &end);
        if (n == words.size() && end.count(form.words.size()))
            return std::nullopt;
        // The form that got furthest names the word to blame. For the single form on|off, the word
        // maybe has the right count but is refused at index 0, so it is reported as unexpected; no
        // words at all gives a wrong number of words.
        furthest = std::max(furthest, n);
        count_ok = count_ok || count_fits(form, words.size());
    }
    if (count_ok && furthest < words.size())
        return "unexpected word " + quoted(words[furthest]) + " (usage: " + usage(entry) + ")";
    return "wrong number of words (usage: " + usage(entry) + ")";
}

// What may follow the words given so far, over all forms that accept them. The same spec name can
// come from several forms; complete removes the duplicates. The pointers last only as long as the
// entry stays unchanged.
std::vector<const WordSpec *> CommandTable::next_words(const Entry &entry, const Words &words)
{
    std::vector<const WordSpec *> out;
    for (auto &form : entry.forms) {
        States end;
        if (taken(form, words, &end) != words.size())
            continue;
        for (std::size_t i : end)
            if (i < form.words.size())
                out.push_back(&form.words[i]);
    }
    return out;
}

// ---- Commands about the shell itself --------------------------------------

namespace {

void print_help(Shell &sh, const Words &w)
{
    const auto &table = sh.commands();
    if (!w.empty()) {
        const auto *e = table.find(w[0]);
        if (!e)
            throw halhost::Error("no command named " + quoted(w[0]));
        for (auto &f : e->forms)
            sh.out() << e->command.name << (f.usage.empty() ? "" : " ") << f.usage << "\n";
        sh.out() << "    " << e->command.help << "\n";
        return;
    }
    std::size_t width = 0;
    for (auto &e : table.entries())
        width = std::max(width, e.command.name.size());
    for (auto &e : table.entries())
        sh.out() << e.command.name << std::string(width + 2 - e.command.name.size(), ' ') << e.command.help << "\n";
    sh.out() << "help COMMAND shows the words a command takes.\n";
}

std::string resolve_script(Shell &sh, const std::string &file)
{
    namespace fs = std::filesystem;
    // With an error code, exists answers false instead of throwing when a path cannot be looked
    // at.
    std::error_code ec;
    fs::path p(file);
    // A file found from the working directory wins over one beside the script.
    if (p.is_relative() && !fs::exists(p, ec)) {
        // A script may name its neighbours relative to itself.
        fs::path beside = fs::path(sh.current_source()).parent_path() / p;
        if (fs::exists(beside, ec))
            return beside.string();
    }
    // Found in neither place, the name goes back as typed, so that the error from run_file shows
    // what the user wrote.
    return file;
}

void register_shell_commands(CommandTable &t)
{
    t.add({"echo", {"[WORDS]..."}, "Print the words, separated by spaces.", [](Shell &sh, const Words &w) {
               for (std::size_t i = 0; i < w.size(); ++i)
                   sh.out() << (i ? " " : "") << w[i];
               sh.out() << "\n";
           }});
    t.add({"source", {"FILE"}, "Run the commands of another script.", [](Shell &sh, const Words &w) {
               // The lines that failed have already written their errors, so Reported passes the
               // failure on without a second message. A quit needs nothing here: run_words sees
               // quitting_ once this command returns.
               switch (sh.run_file(resolve_script(sh, w[0]))) {
               case Shell::Status::failed: throw Reported{};
               case Shell::Status::quit:
               case Shell::Status::ok: break;
               }
           }});
    t.add({"sleep", {"SECONDS"}, "Wait in real time, for threads that run in real time.", [](Shell &sh, const Words &w) {
               double s = parse_real("SECONDS", w[0]);
               // Written as !(s >= 0) so that nan is refused too. The upper limit keeps the
               // conversion to clock ticks below within range.
               if (!(s >= 0) || s > 1e6)
                   throw halhost::Error("SECONDS " + quoted(w[0]) + " is not a number of seconds from 0 to 1000000");
               // The deadline is fixed before await, so the time it takes to start a helper thread
               // does not lengthen the sleep.
               auto until = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
               sh.await([until] { std::this_thread::sleep_until(until); });
           }});
    t.add({"help", {"[COMMAND]"}, "List the commands, or show the words one takes.", print_help});
    t.add({"quit", {""}, "Unload every module and leave halsim.", [](Shell &sh, const Words &) { sh.quit(); }});
    t.add({"exit", {""}, "Unload every module and leave halsim.", [](Shell &sh, const Words &) { sh.quit(); }});
}

} // namespace

// ---- The interpreter ----------------------------------------------------

Shell::Shell(Host &host, std::ostream &out, std::ostream &err) : host_(host), out_(out), err_(err)
{
    // The order matters where groups share a name, since a later add replaces an earlier one.
    register_host_commands(table_);
    register_record_commands(table_);
    register_kins_commands(table_);
    register_shell_commands(table_);
    // The sink shares err_mutex_ with write_error so that messages do not mix within a line, and
    // flushes out_ first so that earlier output shows before them. It captures this, so it must be
    // taken off the host before the shell goes.
    message_sink_ = [this](std::string_view text) {
        std::lock_guard lock(err_mutex_);
        out_.flush();
        err_ << text;
        if (text.empty() || text.back() != '\n')
            err_ << '\n';
        err_.flush();
    };
    host_.set_message_sink(message_sink_);
    host_.take_messages(); // expect-messages counts from here
}

Shell::~Shell()
{
    // Threads stop before the states go, so that no period uses a state being destroyed. The host
    // outlives the shell, hence the sink is cleared last.
    host_.stop();
    states_.clear();
    host_.set_message_sink(nullptr);
}

void Shell::start_threads()
{
    if (host_.running())
        throw halhost::Error("threads already run; stop them first");
    // The realtime thread must never wait for the shell's lock.
    host_.set_message_sink(nullptr);
    std::string warning;
    try {
        warning = host_.start();
    } catch (...) {
        // Nothing was started, so stop_threads may never be called to put the sink back.
        host_.set_message_sink(message_sink_);
        throw;
    }
    // The same warning is shown once, however often threads are stopped and started, until a
    // different one takes its place.
    if (!warning.empty() && warning != last_warning_) {
        last_warning_ = warning;
        std::lock_guard lock(err_mutex_);
        out_.flush();
        err_ << "halsim: warning: " << warning << "\n";
        err_.flush();
    }
}

void Shell::stop_threads()
{
    // The sink returns only after the threads have stopped, as a realtime thread could otherwise
    // wait on err_mutex_. What the last periods left for the printers is then written out.
    host_.stop();
    host_.set_message_sink(message_sink_);
    print_pending();
}

int Shell::add_printer(std::function<void()> print)
{
    // Ids count upwards, so the id of a removed printer does not come to mean another one.
    int id = next_printer_++;
    printers_.emplace(id, std::move(print));
    return id;
}

void Shell::remove_printer(int id)
{
    printers_.erase(id);
}

void Shell::print_pending()
{
    for (auto &[id, print] : printers_)
        print();
    out_.flush();
}

// Runs work to its end while output keeps appearing. With threads running and printers registered,
// work goes to another thread and the printers stay on this one, so work must not touch what they
// use.
void Shell::await(const std::function<void()> &work)
{
    // Stepped, periods run on this thread and take no time worth watching.
    if (printers_.empty() || !host_.running()) {
        work();
        return;
    }
    auto done = std::async(std::launch::async, work);
    while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        print_pending();
    // Prints what came between the last poll and the end of work. get then throws here whatever
    // work threw, so that run_words reports it like any other error.
    print_pending();
    done.get();
}

const std::string &Shell::current_source() const
{
    // Gives the empty case something lasting to refer to. Otherwise the reference is to the
    // innermost entry of where_, which goes when its line ends, so copy the text to keep it.
    static const std::string none;
    return where_.empty() ? none : where_.back().source;
}

void Shell::write_error(const std::string &message)
{
    std::lock_guard lock(err_mutex_);
    out_.flush();
    // Outside any line there is no place to name, as when finish reports a failed unload.
    if (where_.empty())
        err_ << "halsim: " << message << "\n";
    else
        err_ << located(where_.back().source, where_.back().line, message) << "\n";
    err_.flush();
}

// A failed expectation is counted apart from failed commands and does not throw, so by itself it
// leads to exit status 1 and not 2.
void Shell::expect_result(bool passed, const std::string &failure)
{
    if (passed) {
        ++expects_passed_;
        return;
    }
    ++expects_failed_;
    write_error(failure);
}

Shell::Status Shell::run_words(const Words &words)
{
    // words must hold at least the command's name; run_line sees to that by skipping blank lines.
    const auto *entry = table_.find(words[0]);
    if (!entry) {
        write_error("unknown command " + quoted(words[0]) + " (help lists the commands)");
        ++commands_failed_;
        return Status::failed;
    }
    Words args(words.begin() + 1, words.end());
    print_pending(); // periods that ended before this command come first
    try {
        // Checking the words first is what lets a command such as sleep read w[0] without testing
        // that it is there.
        if (auto why = CommandTable::check(*entry, args))
            throw halhost::Error(*why);
        entry->command.run(*this, args);
    } catch (const Reported &) {
        // The message is already out, so only the count and the status remain to be set.
        print_pending();
        ++commands_failed_;
        return Status::failed;
    } catch (const Failure &e) {
        // In each handler the pending output goes first, so that the error appears after the
        // periods that came before it. A Failure is written as it stands, while other exceptions
        // get the command's name in front.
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
    // quitting_ carries a quit out through nested scripts: each source command returns normally
    // and its own line then reports quit.
    return quitting_ ? Status::quit : Status::ok;
}

Shell::Status Shell::run_line(std::string_view line, const std::string &source, long line_number)
{
    // A sourced script's lines are pushed on top of the line that sourced it, so errors name the
    // innermost place and the size gives the nesting depth.
    where_.push_back({source, line_number});
    SplitLine split = split_line(line);
    Status status = Status::ok;
    // Nothing of a line with an open quote is run, since its last word may have swallowed the
    // rest.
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

Shell::Status Shell::run_stream(std::istream &in, const std::string &source)
{
    std::string line;
    long number = 0;
    bool failed = false;
    // quitting_ is tested before reading, so no line after a quit is taken from the stream, which
    // matters when the stream is a terminal.
    while (!quitting_ && std::getline(in, line)) {
        Status s = run_line(line, source, ++number);
        if (s == Status::failed) {
            failed = true;
            // With keep_going_ the remaining lines still run, but the failure is remembered for
            // the status returned at the end.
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
    // Run from the top level, the first script finds where_ empty and the 32nd finds 31 entries;
    // the next one finds 32 and is refused.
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
        // A failed unload counts as a failed command, so the exit status shows it, and the summary
        // below is still written.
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

int Shell::exit_status() const
{
    // Failed commands outrank failed expectations: one failed command and three failed
    // expectations give 2. This is final only after finish, which can add a failure.
    if (commands_failed_ > 0)
        return 2;
    return expects_failed_ > 0 ? 1 : 0;
}

// ---- Completion ---------------------------------------------------------

namespace {

std::vector<std::string> plugin_names(const Host &host)
{
    std::vector<std::string> out = host.modules();
    for (const auto &dir : host.module_path()) {
        std::error_code ec;
        // A directory that cannot be read sets ec and is passed over, and the next one starts with
        // a fresh ec. A file pid.so gives the name pid; a module both loaded and on the path
        // appears twice until complete removes one.
        for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            auto p = it->path();
            if (p.extension() == ".so")
                out.push_back(p.stem().string());
        }
    }
    return out;
}

// What a placeholder holds, by its name in the table.
void names_for(const Shell &sh, const std::string &placeholder, std::vector<std::string> &out, bool &files)
{
    const Host &host = sh.host();
    auto add = [&](Kind k) {
        auto v = host.list(k);
        out.insert(out.end(), v.begin(), v.end());
    };
    // A placeholder with no branch here, such as SECONDS, offers nothing.
    if (placeholder == "PIN") {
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
        auto v = plugin_names(host);
        out.insert(out.end(), v.begin(), v.end());
    } else if (placeholder == "COMMAND") {
        for (auto &e : sh.commands().entries())
            out.push_back(e.command.name);
    } else if (placeholder == "OP") {
        for (int i = 0; i < halhost::op_count; ++i)
            out.emplace_back(halhost::op_name(static_cast<halhost::Op>(i)));
    } else if (placeholder == "FILE") {
        // File names are not listed here; the flag tells the caller that a file is wanted at this
        // place.
        files = true;
    }
}

} // namespace

Shell::Completion Shell::complete(std::string_view before_cursor) const
{
    SplitLine split = split_line(before_cursor);
    Words words = std::move(split.words);
    std::string partial;
    bool ends_in_space = !before_cursor.empty() && (before_cursor.back() == ' ' || before_cursor.back() == '\t');
    // The last word is still being typed unless a blank follows it, and a blank inside an open
    // quote belongs to the word. For "source ab" the partial word is ab and words keeps only
    // source; with a blank after ab, partial stays empty.
    if (!words.empty() && (!ends_in_space || split.open_quote)) {
        partial = words.back();
        words.pop_back();
    }
    Completion c;
    std::vector<std::string> all;
    if (words.empty()) {
        for (auto &e : table_.entries())
            all.push_back(e.command.name);
    } else if (const auto *entry = table_.find(words[0])) {
        Words args(words.begin() + 1, words.end());
        try {
            // Only the finished words go to the form matcher, as the partial one would often be
            // refused as a choice.
            for (const WordSpec *spec : CommandTable::next_words(*entry, args)) {
                if (spec->choices.empty())
                    names_for(*this, spec->name, all, c.files);
                else
                    all.insert(all.end(), spec->choices.begin(), spec->choices.end());
            }
        } catch (const std::exception &) {
            // completion offers what it can
        }
    }
    // Several forms or lists can offer the same name, and unique removes only neighbours, so
    // sorting comes first.
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (auto &s : all)
        if (s.starts_with(partial))
            c.candidates.push_back(s);
    return c;
}

} // namespace halsim
