#include "session.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <iostream>
#include <map>

#include "hal.h"
#include "halhost/signals.h"
#include "recording/record_commands.h"

namespace halsim_py {

using halhost::Type;
using halhost::Value;

namespace {

// One Session at a time: the host is the process's.
std::atomic<bool> live{false};

// Set on a thread while it runs a Python update: such a thread may read and
// write values but must not run periods itself.
thread_local bool updating = false;

using halhost::quoted;

struct UpdatingScope {
    UpdatingScope() { updating = true; }
    ~UpdatingScope() { updating = false; }
};

// Keeps what the shell writes while it lives, whatever ends its scope.
class Collecting {
public:
    Collecting(Tee &out, Tee &err) : out_(&out), err_(&err)
    {
        out.collect(true);
        err.collect(true);
    }
    Collecting(Tee &out, bool on) : out_(&out) { out.collect(on); }
    ~Collecting()
    {
        out_->collect(false);
        if (err_)
            err_->collect(false);
    }
    Collecting(const Collecting &) = delete;
    Collecting &operator=(const Collecting &) = delete;

private:
    Tee *out_;
    Tee *err_ = nullptr;
};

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
    if (updating)
        throw Error(std::string(what) + " is refused inside a component's update; updates run between periods");
}

Value read_pin(const PyPin &p)
{
    switch (p.type) {
    case Type::Bit: return Value::bit(*p.ptr.bit);
    case Type::S32: return Value::s32(*p.ptr.s32);
    case Type::Float: return Value::real(*p.ptr.real);
    }
    return {};
}

void write_pin(const PyPin &p, const Value &v)
{
    switch (p.type) {
    case Type::Bit: *p.ptr.bit = v.b; break;
    case Type::S32: *p.ptr.s32 = v.s; break;
    case Type::Float: *p.ptr.real = v.f; break;
    }
}

} // namespace

// ---- Tee -------------------------------------------------------------------

void Tee::collect(bool on)
{
    std::lock_guard lock(mutex_);
    collecting_ = on;
}

std::string Tee::take()
{
    std::lock_guard lock(mutex_);
    std::string out;
    out.swap(kept_);
    return out;
}

int Tee::overflow(int c)
{
    if (c != traits_type::eof()) {
        char ch = static_cast<char>(c);
        xsputn(&ch, 1);
    }
    return traits_type::not_eof(c);
}

std::streamsize Tee::xsputn(const char *s, std::streamsize n)
{
    std::lock_guard lock(mutex_);
    if (collecting_)
        kept_.append(s, static_cast<std::size_t>(n));
    else
        pass_.write(s, n);
    return n;
}

int Tee::sync()
{
    std::lock_guard lock(mutex_);
    if (!collecting_)
        pass_.flush();
    return 0;
}

// ---- Values ------------------------------------------------------------------

Value to_value(Type type, const py::handle &v, const std::string &what)
{
    if (py::isinstance<py::bool_>(v))
        return Value::bit(v.cast<bool>());
    // Whole numbers: int and what stands for one (a numpy integer, say).
    if (!PyFloat_Check(v.ptr()) && PyIndex_Check(v.ptr())) {
        auto i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
        if (!i)
            throw py::error_already_set();
        // Beyond long long is beyond every HAL type too.
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (type == Type::Float) {
            double d = overflow ? PyLong_AsDouble(i.ptr()) : static_cast<double>(n);
            if (PyErr_Occurred())
                throw py::error_already_set();
            return Value::real(d);
        }
        const std::string text = py::str(i).cast<std::string>();
        if (type == Type::Bit && !overflow && (n == 0 || n == 1))
            return Value::bit(n == 1);
        if (type == Type::Bit)
            throw Error(what + ": " + text + " is not a bit value (True, False, 1 or 0)");
        if (overflow || n < INT32_MIN || n > INT32_MAX)
            throw Error(what + ": " + text + " is outside s32 (-2147483648 to 2147483647)");
        return Value::s32(static_cast<std::int32_t>(n));
    }
    if (py::isinstance<py::float_>(v))
        return Value::real(v.cast<double>());
    throw py::type_error(what + ": a HAL value is a bool, int or float, not " +
                         py::str(py::type::handle_of(v).attr("__name__")).cast<std::string>());
}

py::object from_value(const Value &v)
{
    switch (v.type) {
    case Type::Bit: return py::bool_(v.b);
    case Type::S32: return py::int_(v.s);
    case Type::Float: return py::float_(v.f);
    }
    return py::none();
}

// ---- PyComp -------------------------------------------------------------------

PyComp::PyComp(Session &session, int id, std::string name, double interval_s)
    : session_(session), id_(id), name_(std::move(name)), interval_(interval_s)
{
}

std::string PyComp::add_pin(const std::string &pin, const std::string &type, const std::string &dir)
{
    if (!alive())
        throw Error("pin: component " + quoted(name_) + " has left the host");
    Type t;
    if (type == "bit")
        t = Type::Bit;
    else if (type == "s32")
        t = Type::S32;
    else if (type == "float")
        t = Type::Float;
    else
        throw Error("pin: type " + quoted(type) + " is not bit, s32 or float");
    hal_pin_dir_t d;
    if (dir == "in")
        d = HAL_IN;
    else if (dir == "out")
        d = HAL_OUT;
    else if (dir == "io")
        d = HAL_IO;
    else
        throw Error("pin: direction " + quoted(dir) + " is not in, out or io");
    if (ready_)
        throw Error("pin: component " + quoted(name_) + " is ready (it has run); declare its pins before");
    std::string full = name_ + "." + pin;
    if (pin.empty() || !session_.host().list(halhost::Kind::Pin, full).empty() ||
        full.find_first_of("*?[") != std::string::npos) {
        if (pin.empty() || full.find_first_of("*?[") != std::string::npos)
            throw Error("pin: " + quoted(pin) + " is not a pin name");
        throw Error("pin: a pin named " + quoted(full) + " exists already");
    }
    PyPin *p;
    {
        std::lock_guard lock(values_);
        p = &pins_.emplace_back();
        p->name = full;
        p->type = t;
        p->dir = d;
    }
    int r = 0;
    switch (t) {
    case Type::Bit: r = hal_pin_bit_newf(d, &p->ptr.bit, id_, "%s", full.c_str()); break;
    case Type::S32: r = hal_pin_s32_newf(d, &p->ptr.s32, id_, "%s", full.c_str()); break;
    case Type::Float: r = hal_pin_float_newf(d, &p->ptr.real, id_, "%s", full.c_str()); break;
    }
    std::lock_guard lock(values_);
    if (r != 0) {
        pins_.pop_back();
        throw Error("pin: the host refused pin " + quoted(full) + " (code " + std::to_string(r) + ")");
    }
    p->cached = read_pin(*p);
    return full;
}

void PyComp::make_ready()
{
    if (ready_ || !alive())
        return;
    hal_ready(id_);
    ready_ = true;
}

std::vector<std::string> PyComp::pin_names() const
{
    std::lock_guard lock(values_);
    std::vector<std::string> out;
    for (auto &p : pins_)
        out.push_back(p.name.substr(name_.size() + 1));
    return out;
}

PyPin &PyComp::find(const std::string &pin)
{
    for (auto &p : pins_)
        if (p.name.size() == name_.size() + 1 + pin.size() && p.name.compare(name_.size() + 1, pin.size(), pin) == 0)
            return p;
    throw Error("component " + quoted(name_) + " has no pin " + quoted(pin));
}

Type PyComp::type_of(const std::string &pin)
{
    std::lock_guard lock(values_);
    return find(pin).type;
}

Value PyComp::get(const std::string &pin)
{
    if (!alive())
        throw Error("component " + quoted(name_) + " has left the host");
    if (in_update) {
        std::lock_guard lock(values_);
        return find(pin).cached;
    }
    std::string full;
    {
        std::lock_guard lock(values_);
        full = find(pin).name;
    }
    return session_.host().getp(full);
}

void PyComp::set(const std::string &pin, const Value &value)
{
    if (!alive())
        throw Error("component " + quoted(name_) + " has left the host");
    auto check = [&](PyPin &p) {
        if (p.dir == HAL_IN)
            throw Error("pin " + quoted(p.name) + " is an input; the component only reads it");
        if (value.type != p.type)
            throw Error("pin " + quoted(p.name) + " is " + halhost::type_name(p.type) + ", not " +
                        halhost::type_name(value.type));
    };
    if (in_update) {
        std::lock_guard lock(values_);
        PyPin &p = find(pin);
        check(p);
        p.cached = value;
        p.written = true;
        return;
    }
    std::string full;
    {
        std::lock_guard lock(values_);
        PyPin &p = find(pin);
        check(p);
        full = p.name;
    }
    // Between periods: at once when stepped, through the mailbox while running.
    session_.host().write_own_pin(id_, full, value);
}

void PyComp::copy_in()
{
    std::lock_guard lock(values_);
    for (auto &p : pins_) {
        p.cached = read_pin(p);
        p.written = false;
    }
}

void PyComp::copy_out()
{
    std::lock_guard lock(values_);
    for (auto &p : pins_) {
        if (p.written && p.dir != HAL_IN)
            write_pin(p, p.cached);
        p.written = false;
    }
}

std::vector<std::string> PyComp::full_names() const
{
    std::lock_guard lock(values_);
    std::vector<std::string> out;
    for (auto &p : pins_)
        out.push_back(p.name);
    return out;
}

void PyComp::copy_in(const std::vector<std::optional<Value>> &values)
{
    std::lock_guard lock(values_);
    for (std::size_t i = 0; i < pins_.size() && i < values.size(); ++i) {
        if (values[i] && values[i]->type == pins_[i].type)
            pins_[i].cached = *values[i];
        pins_[i].written = false;
    }
}

std::vector<std::pair<std::string, Value>> PyComp::take_written()
{
    std::lock_guard lock(values_);
    std::vector<std::pair<std::string, Value>> out;
    for (auto &p : pins_) {
        if (p.written && p.dir != HAL_IN)
            out.emplace_back(p.name, p.cached);
        p.written = false;
    }
    return out;
}

void PyComp::exit()
{
    if (!alive())
        return;
    hal_exit(id_);
    id_ = 0;
}

// ---- Session --------------------------------------------------------------------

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
    std::lock_guard shell(shell_mutex_);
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

void Session::raise_pending()
{
    if (updating)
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
    std::lock_guard shell(shell_mutex_);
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
    std::lock_guard shell(shell_mutex_);
    const auto *entry = shell_->commands().find(name);
    if (!entry)
        throw Error("no command named " + quoted(name));
    if (auto why = halsim::CommandTable::check(*entry, args))
        throw Error(name + ": " + *why);
    shell_->print_pending();
    std::string error, out;
    {
        Collecting collecting(out_buf_, keep_output);
        try {
            entry->command.run(*shell_, args);
        } catch (const UpdateFailed &) {
        } catch (const halsim::Failure &e) {
            error = e.what();
        } catch (const halsim::Reported &) {
            error = name + " failed";
        } catch (const std::exception &e) {
            error = name + ": " + e.what();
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
    std::lock_guard shell(shell_mutex_);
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
    std::lock_guard shell(shell_mutex_);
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
    try {
        if (n < 0)
            host_.step(n, thread); // refused with the host's message
        // In pieces, so that Ctrl-C ends a long run between two of them.
        SignalCheck signals;
        for (long done = 0; done < n;) {
            const long piece = std::min(n - done, 10000L);
            host_.step(piece, thread);
            done += piece;
            if (done < n)
                signals();
        }
    } catch (const UpdateFailed &) {
    } catch (const py::error_already_set &) {
        throw;
    } catch (const std::exception &e) {
        throw Error(halhost::attributed("step", e.what()));
    }
    {
        std::lock_guard shell(shell_mutex_);
        shell_->print_pending();
    }
    raise_pending();
}

void Session::start()
{
    check_open();
    raise_pending();
    refuse_inside_update("start");
    std::lock_guard shell(shell_mutex_);
    try {
        shell_->start_threads();
    } catch (const std::exception &e) {
        throw Error(std::string("start: ") + e.what());
    }
    start_updater();
}

void Session::stop()
{
    check_open();
    refuse_inside_update("stop");
    std::unique_lock shell(shell_mutex_, std::try_to_lock);
    if (!shell) {
        // Another thread waits in the shell: stopping the threads ends its wait.
        host_.stop();
        shell.lock();
    }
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
    if (periods < 0)
        throw Error("wait: periods " + std::to_string(periods) + " is not 0 or more");
    std::optional<long> taken;
    std::lock_guard shell(shell_mutex_);
    const bool was_running = host_.running();
    SignalCheck signals;
    auto holds_now = [&](const Value &v) {
        signals();
        return holds(v);
    };
    try {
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
    } catch (const py::error_already_set &) {
        throw; // Ctrl-C
    } catch (const std::exception &e) {
        throw Error(std::string("wait: ") + e.what());
    }
    raise_pending();
    if (!taken && was_running && !host_.running())
        throw Error("wait " + name + ": the threads were stopped before it held");
    return taken;
}

PyComp &Session::component(const std::string &name, double interval_s)
{
    check_open();
    raise_pending();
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

bool Session::update_one(PyComp &c)
{
    if (!c.update || c.update.is_none())
        return true;
    UpdatingScope scope;
    c.in_update = true;
    try {
        c.update(py::cast(&c, py::return_value_policy::reference));
        c.in_update = false;
        return true;
    } catch (py::error_already_set &e) {
        c.in_update = false;
        std::lock_guard lock(pending_mutex_);
        if (!pending_) {
            pending_what_ = "the update of component " + quoted(c.name()) + " raised " + e.what();
            pending_ = std::move(e);
        }
        return false;
    }
}

// Stepped: the registry is held and every thread has run its period.
void Session::after_period()
{
    if (host_.running() || updating)
        return; // in real time the updater thread calls the updates
    std::vector<PyComp *> comps;
    {
        std::lock_guard lock(updater_mutex_);
        for (auto &c : comps_)
            if (c->alive())
                comps.push_back(c.get());
    }
    if (comps.empty())
        return;
    py::gil_scoped_acquire gil;
    for (PyComp *c : comps) {
        c->make_ready();
        if (!c->update || c->update.is_none())
            continue;
        c->copy_in();
        if (!update_one(*c))
            throw UpdateFailed(pending_what_);
        c->copy_out();
    }
}

void Session::start_updater()
{
    std::lock_guard control(updater_control_);
    if (updater_.joinable())
        return;
    {
        std::lock_guard lock(updater_mutex_);
        updater_stop_ = false;
    }
    const halhost::SignalsBlocked blocked; // Python takes its signals on its main thread
    updater_ = std::thread([this] { updater_loop(); });
}

void Session::stop_updater()
{
    std::lock_guard control(updater_control_);
    if (!updater_.joinable())
        return;
    {
        std::lock_guard lock(updater_mutex_);
        updater_stop_ = true;
    }
    updater_wake_.notify_all();
    updater_.join();
}

namespace {

// What a component's update sees while threads run: the values at the end of
// the newest period of the fastest thread, from a tap of its pins.
struct RealtimeView {
    std::shared_ptr<const halhost::Watch> watch;
    std::unique_ptr<halhost::Tap> tap;
    std::vector<std::optional<Value>> last;

    std::uint64_t dropped = 0;

    std::vector<std::optional<Value>> latest()
    {
        tap->drain([&](const halhost::TapSample &s) {
            for (std::size_t i = 0; i < last.size(); ++i)
                last[i] = s.value(i);
        });
        // A full ring keeps the oldest samples: after a long interval the
        // newest values are the watch's own.
        if (std::uint64_t d = tap->dropped(); d != dropped) {
            dropped = d;
            for (std::size_t i = 0; i < last.size(); ++i)
                last[i] = watch->read(i);
        }
        return last;
    }
};

RealtimeView &view_of(halhost::Host &host, PyComp &c, std::map<PyComp *, RealtimeView> &views)
{
    auto it = views.find(&c);
    if (it != views.end())
        return it->second;
    RealtimeView v;
    v.watch = host.watch(c.full_names());
    for (std::size_t i = 0; i < v.watch->size(); ++i)
        v.last.push_back(v.watch->read(i)); // until the first period ends
    v.tap = host.tap(v.watch);
    return views.emplace(&c, std::move(v)).first->second;
}

} // namespace

// A thread of normal priority: each component's update at its own interval,
// its values copied in and out between periods.
void Session::updater_loop()
{
    using clock = std::chrono::steady_clock;
    std::vector<clock::time_point> due;
    std::map<PyComp *, RealtimeView> views; // dropped (taps unsubscribed) when the loop ends
    std::unique_lock lock(updater_mutex_);
    while (!updater_stop_) {
        auto now = clock::now();
        due.resize(comps_.size(), now);
        std::vector<PyComp *> ready_now;
        auto next = now + std::chrono::seconds(1);
        for (std::size_t i = 0; i < comps_.size(); ++i) {
            if (!comps_[i]->alive())
                continue;
            if (due[i] <= now) {
                ready_now.push_back(comps_[i].get());
                due[i] = now + std::chrono::duration_cast<clock::duration>(
                                   std::chrono::duration<double>(comps_[i]->interval()));
            }
            next = std::min(next, due[i]);
        }
        lock.unlock();
        bool failed = false;
        try {
            for (PyComp *c : ready_now) {
                c->make_ready();
                c->copy_in(view_of(host_, *c, views).latest());
                bool ok;
                {
                    py::gil_scoped_acquire gil;
                    ok = update_one(*c);
                }
                if (!ok) {
                    failed = true;
                    break;
                }
                for (auto &[pin, value] : c->take_written())
                    host_.write_own_pin(c->id(), pin, value);
            }
        } catch (const std::exception &e) {
            // The host refused a write (a pin gone with its signal, say): a
            // failure of the update as much as an exception in it.
            py::gil_scoped_acquire gil;
            std::lock_guard plock(pending_mutex_);
            if (!pending_) {
                PyErr_SetString(PyExc_RuntimeError, e.what());
                pending_what_ = e.what();
                pending_ = py::error_already_set();
            }
            failed = true;
        }
        if (failed) {
            views.clear();
            host_.stop(); // wakes a wait; the caller raises the exception
            return;
        }
        lock.lock();
        updater_wake_.wait_until(lock, next, [&] { return updater_stop_ || comps_.size() != due.size(); });
    }
}

} // namespace halsim_py
