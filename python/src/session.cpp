#include "session.h"

#include <chrono>
#include <iostream>
#include <sstream>

#include "hal.h"
#include "interpreter/names.h"
#include "recording/record_commands.h"

namespace halsim_py {

using halhost::Value;

namespace {

// One Session at a time: the host is the process's.
std::atomic<bool> live{false};

using halhost::quoted;

// Lets Python's signal handlers run now and then (Ctrl-C raises
// KeyboardInterrupt) while periods run with the GIL free.
class SignalCheck {
public:
    void operator()()
    {
        auto now = std::chrono::steady_clock::now();
        if (now < next_)
            return;
        next_ = now + std::chrono::milliseconds(50);
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    }

private:
    std::chrono::steady_clock::time_point next_{}; // the first call checks
};

// SOURCE:LINE: MESSAGE, as the shell writes its errors.
bool is_located(const std::string &line)
{
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos)
        return false;
    std::size_t digits = colon + 1;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9')
        ++digits;
    return digits > colon + 1 && line.compare(digits, 2, ": ") == 0;
}

void refuse_inside_update(const char *what)
{
    if (inside_update())
        throw Error(std::string(what) + " is refused inside a component's update; updates run between periods");
}

} // namespace

Session::Session(std::vector<std::string> module_path, std::size_t shmem)
    : host_(halhost::Host::get()), out_buf_(std::cout), err_buf_(std::cerr), out_(&out_buf_), err_(&err_buf_)
{
    if (live.exchange(true))
        throw Error("a halsim.Host is open already in this process; close it (or leave its with block) first");
    try {
        if (shmem == 0)
            throw Error("shmem must be a positive number of bytes");
        host_.reset(shmem);
        host_.set_module_path(std::move(module_path));
        shell_ = std::make_unique<halsim::Shell>(host_, out_, err_);
        quiet_sink();
    } catch (...) {
        live = false;
        throw;
    }
}

Session::~Session()
{
    try {
        if (open_ && PyGILState_Check()) {
            py::gil_scoped_release release; // the updater may be waiting for it
            close();
        } else {
            close();
        }
    } catch (...) {
    }
}

void Session::check_open() const
{
    if (!open_)
        throw Error("this halsim.Host is closed");
}

// Operator messages go to standard error as they come, and never into the
// errors that run() collects; while threads run, the host prints them itself.
void Session::quiet_sink()
{
    if (host_.running())
        return;
    host_.set_message_sink([](std::string_view text) {
        std::cerr << text;
        if (text.empty() || text.back() != '\n')
            std::cerr << '\n';
        std::cerr.flush();
    });
}

void Session::close()
{
    refuse_inside_update("close");
    if (!open_)
        return;
    closing_ = true; // a step or stepped wait in another thread ends at its next check
    std::unique_lock calls(calls_, std::try_to_lock);
    if (!calls) {
        host_.stop(); // a wait in real time in another thread ends with its threads
        calls.lock();
    }
    if (!open_)
        return;
    open_ = false;
    stop_updater();
    try {
        shell_->stop_threads();
    } catch (...) {
    }
    std::string failed;
    for (auto &failure : halsim::finish_recordings(*shell_)) // before their pins go
        failed += (failed.empty() ? "" : "; ") + failure;
    shell_.reset();
    for (auto &c : comps_)
        c->exit();
    if (hook_ >= 0)
        host_.remove_period_hook(hook_);
    hook_ = -1;
    try {
        host_.unload_all();
    } catch (const std::exception &e) {
        failed += (failed.empty() ? "unloading: " : "; unloading: ") + std::string(e.what());
    }
    host_.set_message_sink(nullptr);
    std::optional<py::error_already_set> update_failed;
    {
        py::gil_scoped_acquire gil;
        for (auto &c : comps_)
            c->update = py::none();
        std::lock_guard lock(pending_mutex_);
        update_failed.swap(pending_);
    }
    live = false;
    // An update that failed in real time and was not raised yet is raised now.
    if (update_failed)
        throw *update_failed;
    if (!failed.empty())
        throw Error(failed);
}

void Session::land(halhost::Host::Batch *ending)
{
    try {
        if (ending)
            ending->end();
        else
            host_.land();
    } catch (const halhost::Error &e) {
        throw Error(std::string("batch: the addf and delf held back did not reach the running threads: ") + e.what());
    }
}

void Session::raise_pending()
{
    if (inside_update())
        return;
    std::optional<py::error_already_set> e;
    {
        std::lock_guard lock(pending_mutex_);
        e.swap(pending_);
    }
    if (!e)
        return;
    fail_run();
    throw *e;
}

void Session::fail_run()
{
    std::lock_guard calls(calls_);
    if (!open_)
        return; // closing stopped the run
    stop_updater();
    shell_->stop_threads();
    quiet_sink();
    // As a failed command ends a script: the recordings and the log end.
    // The update's exception is what the caller gets; a recording that could
    // not be written is said here.
    for (auto &failure : halsim::finish_recordings(*shell_))
        std::cerr << "halsim: " << failure << std::endl;
}

std::string Session::command(const std::string &name, const halsim::Words &args, bool keep_output)
{
    check_open();
    raise_pending();
    refuse_inside_update(name.c_str()); // the shell is not the update thread's
    std::lock_guard calls(calls_);
    check_open();
    const auto *entry = shell_->commands().find(name);
    if (!entry)
        throw Error("no command named " + quoted(name));
    if (auto why = halsim::CommandTable::check(*entry, args))
        throw Error(name + ": " + *why);
    // A C string ends at a NUL: the rest of the word would be lost unseen.
    for (auto &word : args)
        if (word.find('\0') != std::string::npos)
            throw Error(name + ": " + *halhost::name_fault(word));
    return call(name, [&](halsim::Shell &sh) { entry->command.run(sh, args); }, keep_output);
}

std::string Session::call(const std::string &name, const std::function<void(halsim::Shell &)> &handler,
                          bool keep_output)
{
    check_open();
    raise_pending();
    refuse_inside_update(name.c_str()); // the shell is not the update thread's
    land();
    std::lock_guard calls(calls_); // recursive: command() holds it already
    check_open();
    shell_->print_pending();
    std::string error, out;
    {
        Collecting collecting(out_buf_, keep_output);
        try {
            handler(*shell_);
        } catch (const UpdateFailed &) {
        } catch (const halsim::Failure &e) {
            error = halsim::with_suggestions(host_, e.what());
        } catch (const halsim::Reported &) {
            error = name + " failed";
        } catch (const std::exception &e) {
            error = name + ": " + halsim::with_suggestions(host_, e.what());
        }
        out = out_buf_.take();
    }
    shell_->print_pending();
    after_shell();
    raise_pending();
    if (!error.empty())
        throw Error(error);
    return out;
}

std::string Session::run(const std::string &text)
{
    check_open();
    raise_pending();
    refuse_inside_update("run");
    land();
    std::lock_guard calls(calls_);
    check_open();
    std::string out, err;
    const long failed_before = shell_->commands_failed() + shell_->expects_failed();
    bool failed;
    {
        Collecting collecting(out_buf_, err_buf_);
        shell_->run_text(text, "run");
        failed = shell_->commands_failed() + shell_->expects_failed() > failed_before;
        out = out_buf_.take();
        err = err_buf_.take();
    }
    if (shell_->quitting()) {
        // quit leaves the shell as it leaves halsim; the next run gets a new one.
        shell_->finish();
        shell_ = std::make_unique<halsim::Shell>(host_, out_, err_);
    }
    after_shell();
    raise_pending();
    // What the shell said about the lines is located (SOURCE:LINE: ...): raised
    // when a command or an expect failed, else shown with the rest (the
    // real-time warning, notices, operator messages through the shell's sink).
    std::string errors;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (failed && is_located(line))
            errors += (errors.empty() ? "" : "\n") + line;
        else
            std::cerr << line << "\n";
    }
    if (failed)
        throw Error(errors.empty() ? "run: a command failed" : errors);
    return out;
}

std::string Session::run_from(const std::string &line, const std::string &source)
{
    check_open();
    raise_pending();
    refuse_inside_update("run");
    land();
    std::lock_guard calls(calls_);
    check_open();
    const long failed_before = shell_->commands_failed();
    std::string out, err;
    {
        Collecting collecting(out_buf_, err_buf_);
        shell_->run_line(line, source, 1);
        out = out_buf_.take();
        err = err_buf_.take();
    }
    after_shell();
    raise_pending();
    const bool failed = shell_->commands_failed() > failed_before;
    const std::string where = halsim::located(source, 1, "");
    std::string errors;
    std::istringstream lines(err);
    for (std::string l; std::getline(lines, l);) {
        if (l.starts_with(where)) {
            if (failed)
                errors += (errors.empty() ? "" : "\n") + l.substr(where.size());
        } else {
            std::cerr << l << "\n";
        }
    }
    if (failed)
        throw Error(errors.empty() ? "command failed" : errors);
    return out;
}

void Session::after_shell()
{
    bool running = host_.running();
    if (running && !updater_.joinable())
        start_updater();
    else if (!running && updater_.joinable())
        stop_updater();
    if (!running)
        quiet_sink();
}

void Session::step(long n, const std::string &thread)
{
    check_open();
    raise_pending();
    refuse_inside_update("step");
    land();
    std::lock_guard calls(calls_);
    check_open();
    try {
        if (n < 0)
            host_.step(n, thread); // refused with the host's message
        // Refused while another client of the host (a console page) steps.
        auto stepping = shell_->bench().hold_stepping(shell_.get(), "step from Python");
        // In pieces, so that Ctrl-C ends a long run between two of them.
        SignalCheck signals;
        for (long done = 0; done < n;) {
            if (closing_)
                throw Error("step: ended after " + std::to_string(done) + " of " + std::to_string(n) +
                            " periods: another thread closed the host");
            const long piece = std::min(n - done, 10000L);
            host_.step(piece, thread);
            done += piece;
            if (done < n)
                signals();
        }
    } catch (const UpdateFailed &) {
    } catch (const Error &) {
        throw;
    } catch (const py::error_already_set &) {
        throw;
    } catch (const std::exception &e) {
        throw Error(halhost::attributed("step", halsim::with_suggestions(host_, e.what())));
    }
    shell_->print_pending();
    raise_pending();
}

void Session::start(const halhost::StartOptions &options)
{
    check_open();
    raise_pending();
    refuse_inside_update("start");
    land();
    std::lock_guard calls(calls_);
    check_open();
    try {
        shell_->start_threads(options);
    } catch (const std::exception &e) {
        throw Error(std::string("start: ") + e.what());
    }
    start_updater();
}

void Session::stop()
{
    check_open();
    refuse_inside_update("stop");
    std::unique_lock calls(calls_, std::try_to_lock);
    if (!calls) {
        // Another thread may wait in real time: stopping the threads ends its wait.
        host_.stop();
        calls.lock();
    }
    if (!open_)
        return; // closed meanwhile, its threads with it
    stop_updater();
    shell_->stop_threads();
    quiet_sink();
    raise_pending();
}

std::optional<long> Session::wait(const std::string &name, const std::function<bool(const Value &)> &holds,
                                  long periods)
{
    check_open();
    raise_pending();
    refuse_inside_update("wait");
    land();
    if (periods < 0)
        throw Error("wait: periods " + std::to_string(periods) + " is not 0 or more");
    std::optional<long> taken;
    std::lock_guard calls(calls_);
    check_open();
    const std::string closed = "wait " + name + ": ended before it held: another thread closed the host";
    const bool was_running = host_.running();
    SignalCheck signals;
    auto holds_now = [&](const Value &v) {
        signals();
        if (closing_)
            throw Error(closed);
        return holds(v);
    };
    try {
        halsim::Bench::Stepping stepping;
        if (!was_running)
            stepping = shell_->bench().hold_stepping(shell_.get(), "wait from Python");
        shell_->await([&] {
            // Stepped, checked after the Python updates of each period; in real
            // time over a watch, so that every period of the fastest thread is seen.
            if (!was_running)
                taken = host_.wait_for([&] { return holds_now(host_.get(name)); }, periods);
            else
                taken = host_.wait_for(host_.watch({name}), [&](const halhost::TapSample &s) {
                    auto v = s.value(0);
                    signals();
                    return v && holds(*v);
                }, periods);
        });
    } catch (const UpdateFailed &) {
    } catch (const Error &) {
        throw;
    } catch (const py::error_already_set &) {
        throw; // Ctrl-C
    } catch (const std::exception &e) {
        throw Error(std::string("wait: ") + halsim::with_suggestions(host_, e.what()));
    }
    if (!taken && closing_)
        throw Error(closed);
    raise_pending();
    if (!taken && was_running && !host_.running())
        throw Error("wait " + name + ": the threads were stopped before it held");
    return taken;
}

PyComp &Session::component(const std::string &name, double interval_s)
{
    check_open();
    raise_pending();
    refuse_inside_update("component");
    land();
    std::lock_guard calls(calls_);
    check_open();
    if (auto why = halhost::name_fault(name))
        throw Error("component: name " + *why);
    if (!(interval_s > 0) || interval_s > 3600)
        throw Error("component: interval " + std::to_string(interval_s) + " is not a number of seconds above 0 up to 3600");
    if (!host_.comps(name).empty() && name.find_first_of("*?[") == std::string::npos)
        throw Error("component: a component named " + quoted(name) + " exists already");
    int id = hal_init(name.c_str());
    if (id < 0)
        throw Error("component: the host refused component " + quoted(name) + " (code " + std::to_string(id) + ")");
    if (hook_ < 0)
        hook_ = host_.on_period([this] { after_period(); });
    std::lock_guard lock(updater_mutex_);
    comps_.push_back(std::make_unique<PyComp>(*this, id, name, interval_s));
    updater_wake_.notify_all();
    return *comps_.back();
}

std::vector<std::string> Session::recordings() const
{
    std::lock_guard lock(recordings_mutex_);
    return recordings_;
}

void Session::note_recording(const std::string &path)
{
    std::lock_guard lock(recordings_mutex_);
    recordings_.push_back(path);
}

} // namespace halsim_py
