// The Python updates: stepped, in the period hook; in real time, on a
// thread of their own at each component's interval.
#include "session.h"

#include <chrono>
#include <map>

#include "halhost/signals.h"

namespace halsim_py {

using halhost::Value;

namespace {

thread_local bool updating = false;

using halhost::quoted;

struct UpdatingScope {
    UpdatingScope() { updating = true; }
    ~UpdatingScope() { updating = false; }
};

} // namespace

bool inside_update()
{
    return updating;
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
