// The Python side's host: one halsim shell over the process's host, the
// components written in Python, and the thread that updates them while HAL
// threads run in real time. Plain C++; module.cpp puts Python around it.
//
// Threads: Python threads may share a Session. Every call that reaches the
// shell, runs periods, starts or stops threads, makes a component or closes
// takes the calls lock, so that they run one at a time; reads and writes of
// values go to the host, which serialises them itself. stop() and close()
// first stop the real-time threads, so that a wait holding the lock in
// another thread ends, and close() ends a step or stepped wait at its next
// check. A Python update runs under the lock of the call that steps, or on
// the updater thread, which never takes it: inside an update the calls that
// would need it are refused.
//
// Lock order: the calls lock, then the host's registry lock, then the GIL,
// then a component's value lock. Neither lock is waited for while the GIL
// is held (a period hook holds the registry and takes the GIL to call a
// Python update).
#ifndef HALSIM_PYTHON_SESSION_H
#define HALSIM_PYTHON_SESSION_H

#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "calls_lock.h"
#include "capture.h"
#include "component.h"
#include "error.h"
#include "halhost/host.h"
#include "interpreter/shell.h"

namespace halsim_py {

namespace py = pybind11;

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
    bool open() const { return open_; }
    void check_open() const;
    void close(); // stops threads, ends recordings, unloads everything

    // A command of the table with its words; errors are raised with
    // halsim's message ("setp: no pin named 'x'"). Returns what it printed.
    std::string command(const std::string &name, const halsim::Words &args, bool keep_output = false);
    // A handler of what (a name for errors) run as command() runs one.
    std::string call(const std::string &what, const std::function<void(halsim::Shell &)> &handler,
                     bool keep_output = false);
    // Command lines as halsim runs them; returns their output; raises on
    // a failed command or expect with the located messages.
    std::string run(const std::string &text);
    // One command line as if read from line 1 of source (a command such as
    // explore writes scripts that source it); returns its output. A failed
    // command raises its message without the location; a failed expect
    // does not raise: the output says what failed.
    std::string run_from(const std::string &line, const std::string &source);

    void step(long n, const std::string &thread);
    void start(const halhost::StartOptions &options = {});
    void stop();
    // Periods until holds(value of name), at most periods; nothing when it did not.
    std::optional<long> wait(const std::string &name, const std::function<bool(const halhost::Value &)> &holds,
                             long periods);

    PyComp &component(const std::string &name, double interval_s);

    // Lands the addf and delf that this thread's batch holds back (ending:
    // as that batch ends), as the shell does before any other command; raises
    // when they cannot land.
    void land(halhost::Host::Batch *ending = nullptr);

    // Raises the exception of a failed Python update, if one is kept, after
    // stopping the run as a failed command would.
    void raise_pending();
    std::vector<std::string> recordings() const;
    void note_recording(const std::string &path);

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
    std::atomic<bool> closing_{false};
    CallsLock calls_; // see the top of this file
    std::mutex updater_control_;
    mutable std::mutex recordings_mutex_;
    std::vector<std::string> recordings_;

    std::mutex pending_mutex_;
    std::optional<py::error_already_set> pending_; // destroyed with the GIL held
    std::string pending_what_;

    std::thread updater_;
    std::mutex updater_mutex_;
    std::condition_variable updater_wake_;
    bool updater_stop_ = false;
};

// True on a thread while it runs a Python update: such a thread may read and
// write values but must not run periods itself.
bool inside_update();

} // namespace halsim_py

#endif
