// The halsim Python module: the host and the shell with Python values.
// Every call that reaches the host lets go of the GIL first (see session.h).
#include <dlfcn.h>
#include <sched.h>

#include <pybind11/stl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <regex>
#include <sstream>

#include "modbus/commands.h"
#include "interpreter/names.h"
#include "opcua.h"
#include "session.h"
#include "values.h"

namespace py = pybind11;
using halhost::Kind;
using halhost::Type;
using halhost::Value;
using halsim_py::Error;
using halsim_py::PyComp;
using halsim_py::Session;

namespace {

// Asks the dynamic linker which shared object holds hal_init and returns its path. own_module_dir
// and make_host_global both build on this, so they refer to the copy of the host this process
// really uses, not to one found by a search.
std::string host_library()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&hal_init), &info) || !info.dli_fname)
        throw std::runtime_error("halsim: cannot find the host library in this process");
    return info.dli_fname;
}

// Plug-ins resolve the hal_* and rtapi_* operations from the process's
// global scope, but Python loads an extension (and so the host library it
// needs) with RTLD_LOCAL: the host library is promoted to global here.
void make_host_global()
{
    // RTLD_NOLOAD loads nothing: the call succeeds only for a library already in the process, and
    // RTLD_GLOBAL then widens the scope of that same copy. A second copy would have a registry of
    // its own. The handle is not closed, so the library stays referenced.
    if (!dlopen(host_library().c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL))
        throw std::runtime_error(std::string("halsim: cannot make the host library global: ") + dlerror());
}

// The plug-ins sit in modules/ beside the host library's lib/, in the build
// tree as where it is installed.
std::string own_module_dir()
{
    // Takes off the file name and then its directory: /a/lib/libhost.so becomes /a/lib, then /a,
    // and the result is /a/modules.
    return (std::filesystem::path(host_library()).parent_path().parent_path() / "modules").string();
}

// -M's place: the dirs given, then HALSIM_MODULE_PATH, then the plug-ins of this build or installation.
std::vector<std::string> module_path(const std::optional<std::vector<std::string>> &given)
{
    std::vector<std::string> dirs;
    if (given)
        dirs = *given;
    if (const char *env = std::getenv("HALSIM_MODULE_PATH")) {
        std::string s = env;
        std::size_t start = 0;
        // Splits at colons and skips empty parts. For "a::b" the first colon is at 1 and gives a;
        // at start 2 the next colon is also at 2, so nothing is added; start 3 gives b. For the
        // last part colon is set to the length, which moves start past the end and stops the loop.
        for (std::size_t colon; start <= s.size(); start = colon + 1) {
            colon = s.find(':', start);
            if (colon == std::string::npos)
                colon = s.size();
            if (colon > start)
                dirs.push_back(s.substr(start, colon - start));
        }
    }
    dirs.push_back(own_module_dir());
    return dirs;
}

// Turns a Python value into the one word a load line would hold for it. Sequences are joined with
// commas by calling this again for each item, so ['a', 'b'] becomes a,b and (1, True) becomes 1,1.
// It handles Python objects throughout, so the caller must hold the GIL.
std::string text(const py::handle &v)
{
    if (py::isinstance<py::str>(v))
        return v.cast<std::string>();
    // Must come before the int test: bool is a subclass of int in Python, and True would otherwise
    // be written as the word True.
    if (py::isinstance<py::bool_>(v))
        return v.cast<bool>() ? "1" : "0";
    // As written in a load line: the module parameter checks the range.
    if (py::isinstance<py::int_>(v))
        return py::str(v).cast<std::string>();
    if (py::isinstance<py::float_>(v))
        return halhost::format(Value::real(v.cast<double>()));
    if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
        std::string out;
        for (auto item : v)
            out += (out.empty() ? "" : ",") + text(item);
        return out;
    }
    // What is left has to be a path-like object. os.fspath raises TypeError for anything else,
    // None included, and that error reaches the caller before a command is run.
    return py::str(py::module_::import("os").attr("fspath")(v)).cast<std::string>();
}

// Accepts a str or a path-like object such as pathlib.Path; os.fspath raises TypeError for a
// number or None.
std::string path_text(const py::handle &v)
{
    return py::str(py::module_::import("os").attr("fspath")(v)).cast<std::string>();
}

// A host operation with its errors as halsim shows them: "setp: ...".
template <class F> auto host_op(Session &s, const char *name, F &&f)
{
    // The GIL stays released until this function returns, also while f runs, so f may use C++
    // values only and must not touch a Python object. The name is more than a prefix for messages:
    // "addf" and "delf" skip the landing below, which keeps a batch's changes together. A closed
    // host or a pending error throws before f is called.
    py::gil_scoped_release release;
    s.check_open();
    s.raise_pending();
    // A batch's addf and delf in a row go on; anything else sees them in effect.
    if (std::string_view(name) != "addf" && std::string_view(name) != "delf")
        s.land();
    // Only errors of the host operation itself get the command name and suggestions. What the
    // checks above throw is outside the try and goes on unchanged, as does any other exception
    // type thrown by f.
    try {
        return f(s.host());
    } catch (const halhost::Error &e) {
        throw Error(std::string(name) + ": " + halsim::with_suggestions(s.host(), e.what()));
    }
}

// Reads the current value just to learn its type, then converts v to that type. The conversion
// needs the GIL, so it sits between two host calls: this lookup and the caller's write. An unknown
// name already fails in the lookup, under the caller's command name. signal chooses between the
// signals and the pins and parameters.
Value value_for(Session &s, const char *what, const std::string &name, const py::handle &v, bool signal)
{
    Type type = host_op(s, what, [&](halhost::Host &h) {
        if (signal)
            return h.gets(name).type;
        return h.getp(name).type;
    });
    return halsim_py::to_value(type, v, std::string(what) + " '" + name + "'");
}

std::string dir_name(hal_pin_dir_t d)
{
    switch (d) {
    case HAL_IN: return "in";
    case HAL_OUT: return "out";
    case HAL_IO: return "io";
    default: return "?";
    }
}

// The host's rows use an empty string for no module, signal, thread or writer; Python callers get
// None there.
py::object none_if_empty(const std::string &s)
{
    return s.empty() ? py::object(py::none()) : py::object(py::str(s));
}

// start's cpu=: a CPU number or "auto", as the shell's start takes it.
int start_cpu(const py::handle &cpu)
{
    // Taken up front for the error at the end. repr keeps the quotes of a string, so the text '3'
    // is reported as '3' and can be told from the number 3.
    const std::string given = py::repr(cpu).cast<std::string>();
    if (py::isinstance<py::str>(cpu) && cpu.cast<std::string>() == "auto")
        return halhost::StartOptions::quiet_cpu;
    // bool is a subclass of int, so without the second test cpu=True would pass as CPU 1.
    if (py::isinstance<py::int_>(cpu) && !py::isinstance<py::bool_>(cpu)) {
        int overflow = 0;
        // An int too large for long long sets overflow instead of raising a Python error, so it
        // ends in the same message as a negative one. The accepted range stops one short of
        // CPU_SETSIZE: where that is 1024, 1023 passes and 1024 is refused.
        const long long n = PyLong_AsLongLongAndOverflow(cpu.ptr(), &overflow);
        if (!overflow && n >= 0 && n < CPU_SETSIZE)
            return static_cast<int>(n);
    }
    throw Error("start: cpu " + given + " is not a whole number from 0 to " + std::to_string(CPU_SETSIZE - 1) +
                " or 'auto'");
}

// with host.batch(): the Host::Batch of the thread that entered it.
struct PyBatch {
    // batch is empty before __enter__ and again after __exit__, while used stays true, so an
    // object serves one with block only. The Session is held by reference; the keep_alive on
    // Host.batch() keeps the Python host alive as long as this object.
    explicit PyBatch(Session &s) : session(s) {}
    Session &session;
    std::optional<halhost::Host::Batch> batch;
    bool used = false;
};

// Reads any Python iterable into nine doubles, raising TypeError for an item that is not an int or
// float and Error for a wrong count. The count is checked after the loop, so a wrong item is
// reported first. The caller must hold the GIL.
std::vector<double> nine(const py::handle &seq, const char *what)
{
    std::vector<double> out;
    for (auto item : seq) {
        if (!py::isinstance<py::int_>(item) && !py::isinstance<py::float_>(item))
            throw py::type_error(std::string(what) + " holds numbers, not " +
                                 py::str(py::type::handle_of(item).attr("__name__")).cast<std::string>());
        out.push_back(item.cast<double>());
    }
    if (out.size() != 9)
        throw Error(std::string(what) + " must hold 9 numbers, not " + std::to_string(out.size()));
    return out;
}

// Builds a command's words from its first word and the values as text; numbers() does the reverse
// for what the command prints.
halsim::Words words(const char *first, const std::vector<double> &v)
{
    halsim::Words w{first};
    for (double d : v)
        w.push_back(halhost::format(Value::real(d)));
    return w;
}

// Splits at whitespace and makes a float of each word, so "1 2.5" gives (1.0, 2.5). The tuple is
// as long as the output has words; a word that does not parse as a float becomes 0.0.
py::tuple numbers(const std::string &printed)
{
    std::istringstream in(printed);
    py::list out;
    for (std::string word; in >> word;)
        out.append(halhost::parse(Type::Float, word).value_or(Value::real(0)).f);
    return py::tuple(out);
}


// never and always-reachable: the expression as the command's one word.
auto property_command(const char *command)
{
    // The lambda keeps the bare pointer, so command must outlive the module's functions; both uses
    // pass string literals. expr is already a C++ string here, so the GIL can go at once.
    return [command](Session &s, const std::string &expr) {
        py::gil_scoped_release release;
        s.command(command, {expr});
    };
}

// explore's report, read back from the lines it printed (their shape is
// the command's documented output).
py::object explore_result(const std::string &printed, py::object ResultRow, py::object ViolationRow)
{
    // The code below reads these patterns by group number. Here 1 is the kind, 2 the expression, 3
    // the periods and 4 the script's path; in dead_end 3 is the number of states, 4 the periods
    // and 5 the path. A change to a pattern's groups needs the same change in the calls that use
    // them. Being static, they are compiled once.
    static const std::regex violated(
        R"(explore: (never|always-reachable) (.*): violated after (\d+) periods(?:: (.*)| \(no counterexample .*\)))");
    static const std::regex dead_end(R"(explore: (always-reachable) (.*): (\d+) of \d+ states can never reach it; )"
                                     R"(the shortest way to one takes (\d+) periods(?:: (.*)| \(no counterexample .*\)))");
    static const std::regex summary(R"(explore: (\d+) states, (\d+) transitions, depth (\d+), (\S+) s .*)");
    py::list violations;
    bool partial = false;
    std::smatch m;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        // The path group takes part only when the line ends in ": PATH". With the "(no
        // counterexample ...)" ending it is unmatched, which becomes None and not an empty string.
        auto path = [&](int i) { return m[i].matched ? py::object(py::str(m[i].str())) : py::object(py::none()); };
        // The line "explore: never a && b: violated after 3 periods: x.hal" gives property a && b,
        // kind never, periods 3, dead_ends 0 and counterexample x.hal. regex_match needs the whole
        // line to fit, so a line with anything more falls through to the other tests.
        if (std::regex_match(line, m, violated)) {
            violations.append(ViolationRow(m[2].str(), m[1].str(), std::stol(m[3].str()), 0, path(4)));
        } else if (std::regex_match(line, m, dead_end)) {
            // Groups 4 and 3 are swapped against their order in the line, because the row wants
            // the periods before the number of dead ends.
            violations.append(
                ViolationRow(m[2].str(), m[1].str(), std::stol(m[4].str()), std::stoull(m[3].str()), path(5)));
        } else if (line.starts_with("explore: partial result")) {
            partial = true;
        } else if (std::regex_match(line, m, summary)) {
            // The summary ends the reading: only violations and a partial notice printed before it
            // get into the result, and later lines are ignored.
            return ResultRow(std::stoull(m[1].str()), std::stoull(m[2].str()), std::stol(m[3].str()),
                             std::stod(m[4].str()), violations, partial);
        }
    }
    // Reached when no line fitted the summary pattern, also when the output is empty. Violations
    // gathered so far are dropped with it.
    throw Error("explore: no result (a counterexample's 'explore off' is in force)");
}

} // namespace

PYBIND11_MODULE(_halsim, m)
{
    // Comes first so that the host's symbols are global before Python can make a Host and load a
    // plug-in. If it throws, the import of the module fails.
    make_host_global();
    m.doc() = "Drive the halsim host from Python: load plug-ins, wire them, run periods, "
              "check values, and write components in Python.";

    // From here on pybind11 turns an Error thrown out of a bound function into this Python
    // exception, so the functions below can throw it without handling Python's error state.
    py::register_exception<Error>(m, "Error");
    m.attr("Error").attr("__doc__") = "A failed halsim operation; the message is halsim's own.";

    auto namedtuple = py::module_::import("collections").attr("namedtuple");
    // Makes a namedtuple type, publishes it in the module and returns it for the functions that
    // fill it. The type is told it belongs to halsim, since this extension is itself named
    // _halsim.
    auto row = [&](const char *name, const char *fields, const char *doc) {
        py::object t = namedtuple(name, fields);
        t.attr("__module__") = "halsim";
        t.attr("__doc__") = doc;
        m.attr(name) = t;
        return t;
    };
    // Rows are filled by position in show() and explore_result(). Adding, removing or moving a
    // field in one of these strings means changing the matching call too: a wrong count raises
    // TypeError, but two swapped fields go unnoticed.
    py::object CompRow = row("CompInfo", "name id module ready", "A component: module is None outside any module.");
    py::object PinRow = row("PinInfo", "name owner type dir value signal",
                            "A pin: type 'bit', 's32' or 'float'; dir 'in', 'out' or 'io'; signal None when unlinked.");
    py::object ParamRow = row("ParamInfo", "name owner type dir value", "A parameter: dir 'ro' or 'rw'.");
    py::object FunctRow = row("FunctInfo", "name owner uses_fp thread", "A function: thread None when in none.");
    py::object SignalRow = row("SignalInfo", "name type value writer pins",
                               "A signal: writer is its output pin or None; pins are every linked pin.");
    py::object ThreadRow = row("ThreadInfo",
                               "name period_ns fp functs periods exec_min_ns exec_mean_ns exec_max_ns wakeups "
                               "latency_mean_ns latency_p99_ns latency_max_ns overruns",
                               "A thread: its functions in call order and its statistics (latency and overruns "
                               "once it has run in real time).");
    py::object ResultRow = row("ExploreResult", "states transitions depth seconds violations partial",
                               "What explore() found: the reachable states, the transitions between them, the "
                               "depth of the search (periods), the seconds it took, a Violation for each property "
                               "that fails, and partial: True when max_states ended it first (no property "
                               "holds then, none is decided).");
    py::object ViolationRow = row("Violation", "property kind periods dead_ends counterexample",
                                  "A property that fails: its expression, kind 'never' or 'always-reachable', the "
                                  "periods of the shortest counterexample, for always-reachable the number of states "
                                  "that can never reach the expression (else 0), and the path of the counterexample "
                                  "script (None when none was written: explore() was given no config).");

    // No constructor is bound, so Python gets a Component only from Host.component(), which
    // returns a reference to one the C++ side owns.
    py::class_<PyComp>(m, "Component",
                       "A userspace component served from Python. Declare its pins with pin(), then give it "
                       "an update: a function called with the component between periods, after every "
                       "period when stepping and every `interval` seconds from a normal-priority thread "
                       "while threads run in real time. Inside the update, c['x'] reads the values copied "
                       "in before it and writes go out after it; elsewhere they reach the host at once.")
        .def_property_readonly("name", &PyComp::name, "The component's name; its pins are NAME.PIN.")
        .def_property_readonly("interval", &PyComp::interval, "Seconds between updates in real time.")
        .def_property_readonly("is_ready", &PyComp::ready, "True once it has run; no pins can be added then.")
        .def_property_readonly("pins", &PyComp::pin_names, "The pin names, without the component's prefix.")
        .def("pin", &PyComp::add_pin, py::arg("name"), py::arg("type"), py::arg("dir"),
             py::call_guard<py::gil_scoped_release>(),
             "Declares pin NAME.name of type 'bit', 's32' or 'float' and direction 'in', 'out' or 'io'; "
             "returns its full name.")
        .def("ready", &PyComp::make_ready, py::call_guard<py::gil_scoped_release>(),
             "Marks the component ready (the first period does it too); no pins after.")
        .def_property(
            "update", [](PyComp &c) { return c.update ? c.update : py::object(py::none()); },
            [](PyComp &c, py::object f) {
                // None is allowed and stored as None, which is how an update is taken away. The
                // getter also maps the null object of a component that was never given one to
                // None.
                if (!f.is_none() && !PyCallable_Check(f.ptr()))
                    throw py::type_error("update must be callable or None");
                c.update = std::move(f);
            },
            "The function called with the component between periods, or None.")
        .def(
            "__getitem__",
            [](PyComp &c, const std::string &pin) {
                // Declared outside the inner block because the GIL must be back before from_value
                // makes a Python object, while get has to run without it.
                Value v;
                {
                    py::gil_scoped_release release;
                    v = c.get(pin);
                }
                return halsim_py::from_value(v);
            },
            py::arg("pin"), "The value of one of its pins.")
        .def(
            "__setitem__",
            [](PyComp &c, const std::string &pin, py::handle value) {
                // Three steps that alternate the GIL: the pin's type is looked up without it, the
                // Python value is converted with it, and the write is done without it again. An
                // unknown pin fails in the first step, before the value is looked at.
                Type type;
                {
                    py::gil_scoped_release release;
                    type = c.type_of(pin);
                }
                Value v = halsim_py::to_value(type, value, c.name() + "." + pin);
                // Only after to_value, which reads the Python object. set() checks direction and
                // type once more under its own lock.
                py::gil_scoped_release release;
                c.set(pin, v);
            },
            py::arg("pin"), py::arg("value"), "Writes one of its output or io pins.")
        .def("__repr__", [](PyComp &c) { return "<halsim.Component " + c.name() + ">"; });

    py::class_<PyBatch>(m, "Batch", "The addf and delf of a with block, landed together (see Host.batch).")
        .def("__enter__",
             [](PyBatch &b) -> PyBatch & {
                 if (b.used)
                     throw Error("batch: this batch was entered already; make another with batch()");
                 // A closed host throws before used is set, so the failed entry does not spend the
                 // batch. Once used is set it stays so, even if making the Host::Batch throws.
                 b.session.check_open();
                 b.used = true;
                 b.batch.emplace(b.session.host());
                 return b;
             })
        .def("__exit__", [](PyBatch &b, py::handle, py::handle, py::handle) {
            // Nothing is open if the block was never entered or has ended already, so a second
            // __exit__ does nothing.
            if (!b.batch)
                return false;
            py::gil_scoped_release release;
            // Closes the batch on every way out, also when land throws. It is declared after
            // release and therefore destroyed before it, so the Host::Batch ends while the GIL is
            // still free.
            struct Ended {
                std::optional<halhost::Host::Batch> &batch;
                ~Ended() { batch.reset(); }
            } ended{b.batch};
            // Lands the changes whether or not the block raised, since the exception arguments are
            // not looked at. Returning false afterwards lets Python carry on with an exception
            // from the block.
            b.session.land(&*b.batch);
            return false;
        });

    py::class_<Session>(m, "Host",
                        "The process's host, reset to an empty registry; one at a time. Its methods mirror "
                        "halsim's commands with Python values; a failing one raises halsim.Error with "
                        "halsim's message. `with halsim.Host() as h:` unloads everything at the end. Threads may "
                        "share it: calls that run periods or commands run one at a time, and stop() or close() "
                        "from another thread ends a wait (close() a step too) with halsim.Error.")
        .def(py::init([](std::optional<std::vector<std::string>> path, std::size_t shmem) {
                 // The search path is settled before the GIL is released and the Session is made.
                 // The Session is built in C++ and handed to pybind11 as a unique_ptr, so the
                 // Python object owns it.
                 auto dirs = module_path(path);
                 py::gil_scoped_release release;
                 return std::make_unique<Session>(std::move(dirs), shmem);
             }),
             py::arg("module_path") = py::none(), py::arg("shmem") = halhost::Host::default_arena_bytes,
             "module_path: directories searched for plug-ins first (then HALSIM_MODULE_PATH, then the "
             "build's modules); shmem: bytes of HAL shared memory.")
        .def("close", &Session::close, py::call_guard<py::gil_scoped_release>(),
             "Stops the threads, finishes recordings and unloads every module and component; the "
             "next Host may be made then.")
        .def("__enter__", [](Session &s) -> Session & { return s; }, "Returns the host itself.")
        .def("__exit__",
             [](Session &s, py::handle, py::handle, py::handle) {
                 // The GIL is free while close() waits for threads, one of which may need it to
                 // finish a Python update.
                 py::gil_scoped_release release;
                 s.close();
                 return false;
             },
             "Closes the host (see close()); exceptions go on.")
        .def_property_readonly("closed", [](Session &s) { return !s.open(); }, "True after close().")
        .def_property_readonly(
            "running", [](Session &s) { return host_op(s, "running", [](halhost::Host &h) { return h.running(); }); },
            "True while threads run in real time.")
        .def_property_readonly("recordings", &Session::recordings,
                               "The files record() has written to, in order.")

        // Modules
        .def(
            "load",
            [](Session &s, const std::string &module, py::args params, py::kwargs named) {
                // Positional arguments come first and named ones after them as name=value:
                // load('x', 3, names=['a', 'b']) gives the words x, 3 and names=a,b. All of them
                // are turned into text before the GIL is released, because text() works on Python
                // objects.
                halsim::Words w{module};
                for (auto p : params)
                    w.push_back(text(p));
                for (auto [k, v] : named)
                    w.push_back(k.cast<std::string>() + "=" + text(v));
                py::gil_scoped_release release;
                s.command("load", w);
            },
            py::arg("module"),
            "Loads a plug-in: load('sim_spindle', count=4), load('x', names=['a', 'b']); "
            "a path holding a / loads that file.")
        .def(
            "unload",
            [](Session &s, const std::string &module) {
                py::gil_scoped_release release;
                s.command("unload", {module});
            },
            py::arg("module"), "Unloads a module, or 'all' in reverse load order.")
        .def(
            "modules", [](Session &s) { return host_op(s, "modules", [](halhost::Host &h) { return h.modules(); }); },
            "The loaded modules in load order.")

        // Values
        .def(
            "getp",
            [](Session &s, const std::string &name) {
                // host_op has taken the GIL back by the time it returns, so from_value may make
                // the Python object. gets and get rely on the same order.
                return halsim_py::from_value(host_op(s, "getp", [&](halhost::Host &h) { return h.getp(name); }));
            },
            py::arg("name"), "The value of a pin or parameter: bool, int or float.")
        .def(
            "gets",
            [](Session &s, const std::string &name) {
                return halsim_py::from_value(host_op(s, "gets", [&](halhost::Host &h) { return h.gets(name); }));
            },
            py::arg("signal"), "The value of a signal.")
        .def(
            "get",
            [](Session &s, const std::string &name) {
                return halsim_py::from_value(host_op(s, "get", [&](halhost::Host &h) { return h.get(name); }));
            },
            py::arg("name"), "The value of a pin, parameter or signal (pins first).")
        .def(
            "setp",
            [](Session &s, const std::string &name, py::handle value) {
                Value v = value_for(s, "setp", name, value, false);
                host_op(s, "setp", [&](halhost::Host &h) { h.setp(name, v); });
            },
            py::arg("name"), py::arg("value"),
            "Writes an unlinked input pin or a read-write parameter; the value's type must fit "
            "(bool or 0/1 for bit, int for s32, int or float for float).")
        .def(
            "sets",
            [](Session &s, const std::string &name, py::handle value) {
                // true makes the lookup go to the signals, so a pin's name does not supply the
                // type here.
                Value v = value_for(s, "sets", name, value, true);
                host_op(s, "sets", [&](halhost::Host &h) { h.sets(name, v); });
            },
            py::arg("signal"), py::arg("value"), "Writes a signal that no output pin drives.")
        .def(
            "net",
            [](Session &s, const std::string &signal, py::args pins) {
                // The names are cast before the host is called. An argument that is not text
                // throws here, with no pin linked yet.
                std::vector<std::string> names;
                for (auto p : pins)
                    names.push_back(p.cast<std::string>());
                host_op(s, "net", [&](halhost::Host &h) { h.net(signal, names); });
            },
            py::arg("signal"), "Links pins to a signal, making it when it does not exist.")
        .def(
            "unlinkp",
            [](Session &s, const std::string &pin) { host_op(s, "unlinkp", [&](halhost::Host &h) { h.unlinkp(pin); }); },
            py::arg("pin"), "Unlinks a pin from its signal; it keeps the signal's last value.")

        // Threads and time
        .def(
            "newthread",
            [](Session &s, const std::string &name, long period_ns, bool fp) {
                host_op(s, "newthread", [&](halhost::Host &h) { h.newthread(name, period_ns, fp); });
            },
            py::arg("name"), py::arg("period_ns"), py::arg("fp") = true,
            "Makes a thread with a period in nanoseconds; fp=False for one without floating point.")
        .def(
            "addf",
            [](Session &s, const std::string &funct, const std::string &thread, int position) {
                // host_op knows this name and does not land the batch for it, so several addf and
                // delf calls in one block stay one plan. Under another name each call would land
                // those before it.
                host_op(s, "addf", [&](halhost::Host &h) { h.addf(funct, thread, position); });
            },
            py::arg("funct"), py::arg("thread"), py::arg("position") = -1,
            "Adds a function to a thread, last or at position (1 first, -1 last).")
        .def(
            "delf",
            [](Session &s, const std::string &funct, std::optional<std::string> thread) {
                // A thread of None reaches the host as an empty name; step does the same.
                host_op(s, "delf", [&](halhost::Host &h) { h.delf(funct, thread.value_or("")); });
            },
            py::arg("funct"), py::arg("thread") = py::none(), "Removes a function from its thread.")
        .def(
            "step",
            [](Session &s, long n, std::optional<std::string> thread) {
                // Calls the Session's own step and not host_op, because Python components have to
                // be updated between the periods. Those updates need the GIL, so it must not be
                // held here.
                py::gil_scoped_release release;
                s.step(n, thread.value_or(""));
            },
            py::arg("n") = 1, py::arg("thread") = py::none(),
            "Runs n periods of every thread (or of one) in simulated time; Python components update "
            "after each. The GIL is free meanwhile.")
        .def(
            "start",
            [](Session &s, py::object cpu) {
                // With cpu None the options keep their default. start_cpu reads the Python object,
                // so it has to run before the GIL is released, and a bad cpu is refused before any
                // thread starts.
                halhost::StartOptions options;
                if (!cpu.is_none())
                    options.cpu = start_cpu(cpu);
                py::gil_scoped_release release;
                s.start(options);
            },
            py::arg("cpu") = py::none(),
            "Runs every thread in real time, each in an operating-system thread of its own; Python "
            "components update from a normal-priority thread. cpu=N runs the real-time threads on CPU N "
            "and keeps the process's other threads off it until stop(); cpu='auto' takes the allowed CPU "
            "that takes the fewest device interrupts.")
        .def(
            "batch", [](Session &s) { return std::make_unique<PyBatch>(s); }, py::keep_alive<0, 1>(),
            "with host.batch(): the addf and delf made in the block on this thread, while threads run, "
            "reach them as one plan when the block ends; any other call made in the block lands those "
            "before it first, as a script's next command does.")
        .def("stop", &Session::stop, py::call_guard<py::gil_scoped_release>(),
             "Stops the threads running in real time; step works again.")
        .def(
            "serve_modbus",
            [](Session &s, int port, const std::string &map_path, bool step, bool read_only,
               const std::string &address) {
                // Builds the words of the shell's command: address:port, the map file, then the
                // optional flags. port=1502 with step gives ADDR:1502, the map's path and step.
                halsim::Words words{address + ":" + std::to_string(port), map_path};
                if (read_only)
                    words.push_back("read-only");
                if (step)
                    words.push_back("step");
                py::gil_scoped_release release;
                // Here the printed text is needed for the port, and true is passed as the last
                // argument; the stop call below reads no text and leaves it out.
                const std::string out = s.call("serve modbus", [&](halsim::Shell &sh) { halsim::modbus::serve_modbus(sh, words); }, true);
                // "modbus at ADDR:PORT: N names": the port bound, also for port 0.
                const auto colon = out.find(": ");
                // Searches backwards from the ": " for the colon before the port. In "modbus at
                // H:1502: 8 names" that ": " is at 16 and the search from 15 finds 11, so the four
                // characters from 12 on, 1502, are the port. Colons inside the address do not
                // matter, as the last one before the ": " is taken.
                const auto port_at = out.rfind(':', colon - 1);
                return std::stoi(out.substr(port_at + 1, colon - port_at - 1));
            },
            py::arg("port"), py::arg("map_path"), py::arg("step") = false, py::arg("read_only") = false,
            py::arg("address") = "127.0.0.1",
            "Serves the names of the map file over Modbus/TCP (docs/modbus.md) until stop_modbus() or "
            "close(); with step, the map's @step register runs periods. Returns the port (port 0 takes a "
            "free one).")
        .def(
            "stop_modbus",
            [](Session &s) {
                py::gil_scoped_release release;
                s.call("serve modbus stop", [](halsim::Shell &sh) { halsim::modbus::serve_modbus(sh, {"stop"}); });
            },
            "Stops the Modbus server.")
        .def(
            "serve_opcua",
            [](Session &s, int port, std::optional<std::vector<std::string>> patterns, bool read_only,
               const std::string &address) {
                // An IPv6 address holds colons itself, so it is put in brackets to set the port
                // apart: address A::B with port 4840 becomes [A::B]:4840, while a host name is
                // left as it is.
                halsim::Words words{(address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
                                    std::to_string(port)};
                // Without patterns no word is added and the command uses its own default. An empty
                // list has the same effect as None.
                if (patterns)
                    words.insert(words.end(), patterns->begin(), patterns->end());
                if (read_only)
                    words.push_back("read-only");
                py::gil_scoped_release release;
                const std::string out = s.call("serve opcua", [&](halsim::Shell &sh) { halsim::opcua::serve_opcua(sh, words); }, true);
                // "opcua at URL: N names; ...": the endpoint, with the port bound.
                const auto at = out.find("opcua at ") + 9;
                return out.substr(at, out.find(": ", at) - at);
            },
            py::arg("port"), py::arg("patterns") = py::none(), py::arg("read_only") = false,
            py::arg("address") = "127.0.0.1",
            "Serves the matching pins, parameters and signals (every one by default) over OPC UA "
            "(docs/opcua.md) until stop_opcua() or close(). Returns the endpoint URL (port 0 takes a free one).")
        .def(
            "stop_opcua",
            [](Session &s) {
                py::gil_scoped_release release;
                s.call("serve opcua stop", [](halsim::Shell &sh) { halsim::opcua::serve_opcua(sh, {"stop"}); });
            },
            "Stops the OPC UA server.")
        .def(
            "wait",
            [](Session &s, const std::string &name, py::handle value, long periods, std::optional<double> tolerance,
               const std::string &op) {
                // Learning the type first means that an unknown name, an unfit value, a bad
                // tolerance or a bad op is reported before a single period has run.
                Type type = host_op(s, "wait", [&](halhost::Host &h) { return h.type_of(name); });
                Value want = halsim_py::to_value(type, value, "wait");
                // The predicate below picks the field to read by type, so the wanted value must
                // have the same type as the name.
                if (want.type != type)
                    throw Error("wait: '" + name + "' is " + halhost::type_name(type) + ", not " +
                                halhost::type_name(want.type));
                // Written as a negated >= so that NaN is refused too: NaN >= 0 is false, and NaN <
                // 0 would be false as well and let it through. The message then depends on which
                // half failed.
                if (tolerance && (type != Type::Float || !(*tolerance >= 0)))
                    throw Error(type != Type::Float
                                    ? "wait: a tolerance applies to float values only; '" + name + "' is " +
                                          halhost::type_name(type)
                                    : "wait: tolerance " + halhost::format(Value::real(*tolerance)) +
                                          " is not 0 or more");
                static const char *const ops[] = {"==", "!=", "<", "<=", ">", ">="};
                if (std::find(std::begin(ops), std::end(ops), op) == std::end(ops))
                    throw Error("wait: comparison '" + op + "' is not ==, !=, <, <=, > or >=");
                // The first character is enough, as op is one of the six by now: <, <=, > and >=
                // start this way, == and != do not. Bits are refused because number() below reads
                // the float field of everything that is not s32.
                const bool ordered = op[0] == '<' || op[0] == '>';
                if (ordered && type == Type::Bit)
                    throw Error("wait: comparison " + op + " applies to s32 and float values only; '" + name +
                                "' is bit");
                // A double holds each 32-bit integer exactly, so comparing s32 values this way
                // loses nothing.
                auto number = [](const Value &v) { return v.type == Type::S32 ? double(v.s) : v.f; };
                // Captures copies and uses C++ values only, since it is called from within wait
                // while the GIL is released. Touching a Python object in here would be an error.
                auto holds = [=](const Value &got) {
                    // != is the exact opposite of ==, tolerance included: a float that counts as
                    // equal within the tolerance does not count as different.
                    if (op == "==")
                        return halhost::matches(got, want, tolerance);
                    if (op == "!=")
                        return !halhost::matches(got, want, tolerance);
                    // The tolerance plays no part from here on. With a wanted value of 5 and a
                    // value of 5, <= and >= hold and < and > do not.
                    double g = number(got), w = number(want);
                    return op == "<" ? g < w : op == "<=" ? g <= w : op == ">" ? g > w : g >= w;
                };
                std::optional<long> taken;
                {
                    py::gil_scoped_release release;
                    // An empty result means that the condition did not hold within the given
                    // periods; an error such as a closed host comes as an exception instead.
                    taken = s.wait(name, holds, periods);
                }
                if (!taken) {
                    // A fresh read after the wait has ended. While threads run in real time, the
                    // value shown can be newer than the last one compared.
                    Value got = host_op(s, "wait", [&](halhost::Host &h) { return h.get(name); });
                    throw Error("wait " + name + ": still " + halhost::format(got) + " after " +
                                std::to_string(periods) + " periods, want " + (op == "==" ? "" : op + " ") +
                                halhost::format(want));
                }
                return *taken;
            },
            py::arg("name"), py::arg("value"), py::arg("periods") = 100000, py::arg("tolerance") = py::none(),
            py::arg("op") = "==",
            "Runs periods until name compares to value by op ('==' within tolerance for floats, '!=', "
            "'<', '<=', '>', '>=' for numbers), at most periods; returns the periods taken. Stepped it "
            "runs them; in real time it waits for them, seeing every period.")

        // Recordings, messages, failures, kinematics
        .def(
            "record",
            [](Session &s, py::handle path, py::args patterns) {
                halsim::Words w{path_text(path)};
                for (auto p : patterns)
                    w.push_back(p.cast<std::string>());
                // w already holds the path, so fewer than two words means that no pattern was
                // given.
                if (w.size() < 2)
                    throw Error("record: give the file and at least one pattern");
                {
                    py::gil_scoped_release release;
                    s.command("record", w);
                }
                // Reached only when the command succeeded, so a refused recording adds no file to
                // the list. The GIL is held again here, as it is in the recordings property, which
                // is bound without releasing it.
                s.note_recording(w[0]);
            },
            py::arg("path"),
            "Records matching pins and signals every period into a .vcd or .svg file (several at once).")
        .def(
            "record_stop",
            [](Session &s) {
                py::gil_scoped_release release;
                s.command("record", {"stop"});
            },
            "Finishes every recording.")
        .def(
            "messages",
            [](Session &s) {
                // take_messages fills this in with the number of messages dropped. The loop below
                // takes off one newline at the end of each message and leaves any inside it.
                std::uint64_t lost = 0;
                auto got = host_op(s, "messages", [&](halhost::Host &h) { return h.take_messages(&lost); });
                for (auto &t : got)
                    if (!t.empty() && t.back() == '\n')
                        t.pop_back();
                if (lost) // never silently: the list says so at its end
                    got.push_back("(" + std::to_string(lost) + (lost == 1 ? " message" : " messages") + " lost)");
                return got;
            },
            "The operator messages since the last call (or since the host was made); when some were "
             "lost, a last entry '(N messages lost)' says so.")
        .def(
            "inject",
            [](Session &s, const std::string &op, std::optional<long> n, int code) {
                halsim::Words w{op};
                // clear takes no further words, so n and code are ignored with it. Otherwise n is
                // required and code defaults: inject(op, 2) gives the words op, 2 and -12.
                if (op != "clear") {
                    if (!n)
                        throw Error("inject: give the call number n");
                    w.push_back(std::to_string(*n));
                    w.push_back(std::to_string(code));
                }
                py::gil_scoped_release release;
                s.command("inject", w);
            },
            py::arg("op"), py::arg("n") = py::none(), py::arg("code") = -12,
            "Makes the nth call of a host operation from now fail with code; inject('clear') clears.")
        .def(
            "kins_forward",
            [](Session &s, py::handle joints, py::handle pose) {
                // Both arguments are read and checked before any command runs, so a wrong pose
                // does not leave a half-done call.
                auto j = nine(joints, "joints");
                std::optional<std::vector<double>> p;
                if (!pose.is_none())
                    p = nine(pose, "pose");
                std::string out;
                {
                    py::gil_scoped_release release;
                    // The given pose goes in with a command of its own before forward, which then
                    // starts from it. Without one, forward uses the pose that is already kept.
                    // Only the second command's output is read.
                    if (p)
                        s.command("kins", words("pose", *p));
                    out = s.command("kins", words("forward", j), true);
                }
                return numbers(out);
            },
            py::arg("joints"), py::arg("pose") = py::none(),
            "The pose (X Y Z A B C U V W) of nine joint values, from the kept pose or from pose.")
        .def(
            "kins_inverse",
            [](Session &s, py::handle pose) {
                // Converted while the GIL is held; the nine doubles then go to the command as
                // text, and its printed answer is parsed back after the GIL has returned.
                auto p = nine(pose, "pose");
                std::string out;
                {
                    py::gil_scoped_release release;
                    out = s.command("kins", words("inverse", p), true);
                }
                return numbers(out);
            },
            py::arg("pose"), "The nine joint values of a pose (X Y Z A B C U V W).")
        .def(
            "show",
            [=](Session &s, const std::string &kind_name, const std::string &pattern) {
                // The lookup takes sig, so signal is mapped to it and both spellings work. The
                // lambda holds its own copies of the row types, because it is called long after
                // the module's set-up, where they are local variables, has returned.
                auto kind = halhost::kind_from_name(kind_name == "signal" ? "sig" : kind_name);
                if (!kind)
                    throw Error("show: kind '" + kind_name + "' is not comp, pin, param, funct, sig or thread");
                py::list out;
                switch (*kind) {
                // In each case host_op returns its rows by value and the loop keeps that result
                // alive. The GIL is held again by then, as making the named tuples needs it, and
                // the host is not called again while the list is built.
                case Kind::Comp:
                    for (auto &c : host_op(s, "show", [&](halhost::Host &h) { return h.comps(pattern); }))
                        out.append(CompRow(c.name, c.id, none_if_empty(c.module), c.ready));
                    break;
                case Kind::Pin:
                    for (auto &p : host_op(s, "show", [&](halhost::Host &h) { return h.pins(pattern); }))
                        out.append(PinRow(p.name, p.owner, halhost::type_name(p.type), dir_name(p.dir),
                                          halsim_py::from_value(p.value), none_if_empty(p.signal)));
                    break;
                case Kind::Param:
                    // Any direction other than HAL_RW is shown as ro.
                    for (auto &p : host_op(s, "show", [&](halhost::Host &h) { return h.params(pattern); }))
                        out.append(ParamRow(p.name, p.owner, halhost::type_name(p.type), p.dir == HAL_RW ? "rw" : "ro",
                                            halsim_py::from_value(p.value)));
                    break;
                case Kind::Funct:
                    for (auto &f : host_op(s, "show", [&](halhost::Host &h) { return h.functs(pattern); }))
                        out.append(FunctRow(f.name, f.owner, f.uses_fp, none_if_empty(f.thread)));
                    break;
                case Kind::Signal:
                    for (auto &g : host_op(s, "show", [&](halhost::Host &h) { return h.signals(pattern); }))
                        out.append(SignalRow(g.name, halhost::type_name(g.type), halsim_py::from_value(g.value),
                                             none_if_empty(g.writer), g.pins));
                    break;
                case Kind::Thread:
                    for (auto &t : host_op(s, "show", [&](halhost::Host &h) { return h.threads(pattern); })) {
                        auto &st = t.stats;
                        // Thirteen values in the order of ThreadRow's fields; most are plain
                        // numbers, so a swap would raise no error.
                        out.append(ThreadRow(t.name, t.period_ns, t.fp, t.functs, st.periods, st.exec_min_ns,
                                             st.exec_mean_ns, st.exec_max_ns, st.wakeups, st.latency_mean_ns,
                                             st.latency_p99_ns, st.latency_max_ns, st.overruns));
                    }
                    break;
                }
                return out;
            },
            py::arg("kind"), py::arg("pattern") = "*",
            "The components, pins, params, functs, signals ('sig') or threads matching a shell "
            "pattern, as named tuples in name order (threads in creation order).")

        // Exploring
        .def(
            "free",
            [](Session &s, const std::string &name, py::iterable values) {
                // One type serves the whole list: each value is converted to the type of the named
                // pin or signal and written as a word after the name. The loop may run Python
                // code, for instance a generator, so the GIL is released only after it, and a
                // value that does not fit throws before the command is run.
                const Type type = host_op(s, "free", [&](halhost::Host &h) { return h.type_of(name); });
                halsim::Words w{name};
                for (auto v : values)
                    w.push_back(halhost::format(halsim_py::to_value(type, v, "free '" + name + "'")));
                py::gil_scoped_release release;
                s.command("free", w);
            },
            py::arg("name"), py::arg("values"),
            "Lets explore() give an unlinked input pin or a signal no pin writes any of these values in every "
            "period: free('reqToolChange', [True, False]). The first value is not special: the state it has "
            "when explore() begins is where it starts. Again for the same name replaces its values.")
        .def("never", property_command("never"), py::arg("expr"),
            "A property for explore(): expr holds in no reachable state, e.g. never('TLCArmUp && TLCArmDown'). "
            "Checked now; an error names the word at fault.")
        .def("always_reachable", property_command("always-reachable"), py::arg("expr"),
            "A property for explore(): from every reachable state some path still reaches expr (no dead ends), "
            "e.g. always_reachable('ToolChanged').")
        .def(
            "explore",
            [=](Session &s, std::optional<long long> max_states, py::object counterexamples, py::object config) {
                // Builds one command line and not a list of words, as run_from takes text:
                // max_states=1000 gives "explore --max-states 1000".
                std::string line = "explore";
                if (max_states)
                    line += " --max-states " + std::to_string(*max_states);
                // Relative paths are resolved against Python's current directory at the time of
                // the call.
                auto abspath = [](const py::object &p) {
                    return py::module_::import("os").attr("path").attr("abspath")(p).cast<std::string>();
                };
                if (config.is_none() && !counterexamples.is_none())
                    throw Error("explore: counterexamples needs config, the script that made this configuration "
                                "(its scripts source it)");
                // The name under which the line is run. With a config it is that script's absolute
                // path, which the counterexample scripts can then source from whatever directory
                // they are in.
                std::string source = "(python)";
                if (!config.is_none()) {
                    source = abspath(config);
                    // Added only with a config, so without one the command is given no place to
                    // write scripts. "." stands in for a missing counterexamples and becomes the
                    // current directory's absolute path. script_word is applied because the path
                    // becomes part of a line that is parsed again.
                    line += " " + halsim::script_word(abspath(counterexamples.is_none() ? py::str(".") : counterexamples));
                }
                std::string printed;
                {
                    py::gil_scoped_release release;
                    // Searching can take long, so it runs without the GIL; explore_result makes
                    // Python objects and waits until the block has ended.
                    printed = s.run_from(line, source);
                }
                return explore_result(printed, ResultRow, ViolationRow);
            },
            py::arg("max_states") = py::none(), py::arg("counterexamples") = py::none(), py::arg("config") = py::none(),
            "Explores breadth-first every state reachable from this one (the functions in one thread) with "
            "the free inputs, and the arrive pins of plants in arrive mode, taking any of their values in "
            "every period; checks the never and always_reachable properties; returns an ExploreResult. "
            "max_states bounds the run (the result is then partial). config is the .hal script that made "
            "this configuration: each violation's counterexample is then written as a script that sources it "
            "and replays the way in (into the directory counterexamples, or the file it names; the current "
            "directory by default). The free inputs and properties stay for the next explore().")

        // Components and the shell
        .def(
            "component",
            [](Session &s, const std::string &name, py::object update, double interval) -> PyComp & {
                // Checked before the component is made, so a bad update leaves no component behind
                // in the host.
                if (!update.is_none() && !PyCallable_Check(update.ptr()))
                    throw py::type_error("update must be callable or None");
                // A pointer, because a reference could not be declared here and bound inside the
                // block that releases the GIL.
                PyComp *c;
                {
                    py::gil_scoped_release release;
                    c = &s.component(name, interval);
                }
                // Moving a Python reference needs the GIL, hence after the block. If making the
                // component threw, this line is not reached.
                c->update = std::move(update);
                return *c;
            },
            py::arg("name"), py::arg("update") = py::none(), py::arg("interval") = 0.01,
            py::return_value_policy::reference_internal,
            "Makes a userspace component served from Python (see Component).")
        .def(
            "run",
            [](Session &s, const std::string &text) {
                py::gil_scoped_release release;
                // Returning from inside the released scope is fine: the result is a C++ string,
                // and pybind11 makes the Python str from it after the lambda has returned and the
                // GIL is held again.
                return s.run(text);
            },
            py::arg("text"),
            "Runs halsim command lines in this host's interpreter (source, expect and all) and returns "
            "what they printed; a failed command or expect raises halsim.Error with halsim's located "
            "messages.");
}
