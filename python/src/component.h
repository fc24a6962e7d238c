// A component written in Python: its pins, declared from Python, and the
// values its update sees and writes.
#ifndef HALSIM_PYTHON_COMPONENT_H
#define HALSIM_PYTHON_COMPONENT_H

#include <pybind11/pybind11.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hal.h"
#include "halhost/host.h"

namespace halsim_py {

namespace py = pybind11;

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
    std::vector<std::string> short_names() const; // values_ held
    Session &session_;
    std::atomic<int> id_;
    std::string name_;
    double interval_;
    std::atomic<bool> ready_{false};
    std::deque<PyPin> pins_; // stable addresses: the host keeps pointers into them
    mutable std::mutex values_;
};

} // namespace halsim_py

#endif
