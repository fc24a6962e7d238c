// The Python side's host: one halsim shell over the process's host, the
// components written in Python, and the thread that updates them while HAL
// threads run in real time. Plain C++; module.cpp puts Python around it.
//
// Lock order: the host's registry lock is never waited for while the GIL is
// held (a period hook holds the registry and takes the GIL to call a Python
// update), and a component's value lock is taken last of all.
#ifndef HALSIM_PYTHON_SESSION_H
#define HALSIM_PYTHON_SESSION_H

#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halhost/host.h"
#include "interpreter/shell.h"

namespace halsim_py {

namespace py = pybind11;

// Raised in Python as halsim.Error; the message is halsim's own.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A stream buffer for the shell's output and errors: passed on to a
// stream, or kept while a caller collects it.
class Tee : public std::streambuf {
public:
    explicit Tee(std::ostream &pass) : pass_(pass) {}
    void collect(bool on);
    std::string take();

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char *s, std::streamsize n) override;
    int sync() override;

private:
    std::ostream &pass_;
    std::mutex mutex_;
    bool collecting_ = false;
    std::string kept_;
};

class Session;

struct PyPin {
    std::string name; // full name, COMP.PIN
    halhost::Type type;
    hal_pin_dir_t dir;
    union {
        hal_bit_t *bit;
        hal_s32_t *s32;
        hal_float_t *real;
    } ptr{}; // the host points it at the pin's storage or its signal's
    halhost::Value cached;
    bool written = false; // by the update since the values were copied in
};

// A userspace component whose pins are declared and served from Python.
class PyComp {
public:
    PyComp(Session &session, int id, std::string name, double interval_s);
    const std::string &name() const { return name_; }
    double interval() const { return interval_; }
    bool ready() const { return ready_; }
    bool alive() const { return id_ > 0; }
    int id() const { return id_; }

    std::string add_pin(const std::string &pin, const std::string &type, const std::string &dir);
    void make_ready(); // no pins after this
    std::vector<std::string> pin_names() const;

    // Inside its update a component sees the values copied in before it and
    // its writes go out after it; elsewhere reads and writes reach the host
    // at once (between periods).
    halhost::Value get(const std::string &pin);
    void set(const std::string &pin, const halhost::Value &value);
    halhost::Type type_of(const std::string &pin);

    py::object update; // called with the component; None for none

    // Stepped, in the period hook (the registry held): straight from and
    // to the pins.
    void copy_in();
    void copy_out();
    // In real time: values from a tap, in pin order; writes taken to go
    // through the host's mailbox.
    std::vector<std::string> full_names() const;
    void copy_in(const std::vector<std::optional<halhost::Value>> &values);
    std::vector<std::pair<std::string, halhost::Value>> take_written();
    void exit(); // leaves the registry

    std::atomic<bool> in_update{false};

private:
    PyPin &find(const std::string &pin);
    Session &session_;
    std::atomic<int> id_;
    std::string name_;
    double interval_;
    std::atomic<bool> ready_{false};
    std::deque<PyPin> pins_; // stable addresses: the host keeps pointers into them
    mutable std::mutex values_;
};

// Thrown out of a period hook when a Python update raised; the Python
// exception itself is kept by the session and raised to the caller.
class UpdateFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Session {
public:
    Session(std::vector<std::string> module_path, std::size_t shmem);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    halhost::Host &host() { return host_; }
    halsim::Shell &shell() { return *shell_; }
    bool open() const { return open_; }
    void check_open() const;
    void close(); // stops threads, ends recordings, unloads everything

    // A command of the table with its words; errors are raised with
    // halsim's message ("setp: no pin named 'x'"). Returns what it printed.
    std::string command(const std::string &name, const halsim::Words &args, bool keep_output = false);
    // Command lines as halsim runs them; returns their output; raises on
    // a failed command or expect with the located messages.
    std::string run(const std::string &text);
    // One command line as if read from line 1 of source (a command such as
    // explore writes scripts that source it); returns its output. A failed
    // command raises its message without the location; a failed expect
    // does not raise: the output says what failed.
    std::string run_from(const std::string &line, const std::string &source);

    void step(long n, const std::string &thread);
    void start();
    void stop();
    // Periods until holds(value of name), at most periods; nothing when it did not.
    std::optional<long> wait(const std::string &name, const std::function<bool(const halhost::Value &)> &holds,
                             long periods);

    PyComp &component(const std::string &name, double interval_s);
    std::vector<std::unique_ptr<PyComp>> &components() { return comps_; }

    // Raises the exception of a failed Python update, if one is kept, after
    // stopping the run as a failed command would.
    void raise_pending();
    std::vector<std::string> recordings() const { return recordings_; }
    void note_recording(const std::string &path) { recordings_.push_back(path); }

private:
    void after_period();     // period hook: Python updates, stepped only
    void updater_loop();     // the updates while threads run in real time
    void start_updater();
    void stop_updater();
    void after_shell();      // the shell may have started or stopped threads
    void fail_run();         // threads stopped, recordings and logs finished
    bool update_one(PyComp &c); // false when it raised (kept in pending_)
    void quiet_sink();

    halhost::Host &host_;
    Tee out_buf_, err_buf_;
    std::ostream out_, err_;
    std::unique_ptr<halsim::Shell> shell_;
    std::vector<std::unique_ptr<PyComp>> comps_;
    int hook_ = -1;
    std::atomic<bool> open_{true};
    // The shell serves one caller at a time (Python threads may share a host).
    std::recursive_mutex shell_mutex_;
    std::mutex updater_control_;
    std::vector<std::string> recordings_;

    std::mutex pending_mutex_;
    std::optional<py::error_already_set> pending_; // destroyed with the GIL held
    std::string pending_what_;

    std::thread updater_;
    std::mutex updater_mutex_;
    std::condition_variable updater_wake_;
    bool updater_stop_ = false;
};

// Python values to HAL values of a given type, and back.
halhost::Value to_value(halhost::Type type, const py::handle &v, const std::string &what);
py::object from_value(const halhost::Value &v);

} // namespace halsim_py

#endif
