// The host's C++ side: the registry behind the HAL and RTAPI operations,
// the plug-in loader, threads, messages and failure injection. The shell
// and the tests drive the host through this interface; modules see only
// the C operations of hal.h and rtapi.h.
#ifndef HALHOST_HOST_H
#define HALHOST_HOST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "halhost/value.h"
#include "hal.h"

namespace halhost {

// Every failure the host reports carries a message for a person that names
// the input that was wrong.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A module's load entry returned a negative code (or the host refused the
// load with one, such as -17 for a module already loaded).
class LoadError : public Error {
public:
    LoadError(const std::string &what, int code) : Error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// Host operations that can be made to fail and whose calls are counted.
enum class Op { hal_init, hal_malloc, hal_pin_new, hal_param_new, hal_export_funct };
inline constexpr int op_count = 5;
std::optional<Op> op_from_name(std::string_view name);
const char *op_name(Op op);

enum class Kind { Comp, Pin, Param, Funct, Signal, Thread };
std::optional<Kind> kind_from_name(std::string_view name); // comp, pin, param, funct, sig, thread

struct CompInfo {
    std::string name;
    int id;
    std::string module;
    bool ready;
};

struct PinInfo {
    std::string name;
    std::string owner; // component name
    Type type;
    hal_pin_dir_t dir;
    Value value;
    std::string signal; // empty when unlinked
};

struct ParamInfo {
    std::string name;
    std::string owner;
    Type type;
    hal_param_dir_t dir;
    Value value;
};

struct FunctInfo {
    std::string name;
    std::string owner;
    bool uses_fp;
    std::string thread; // empty when in no thread
    hal_funct_t fn;     // for callers that time or audit the call itself
    void *arg;
};

struct SignalInfo {
    std::string name;
    Type type;
    Value value;
    std::string writer; // the output pin linked, if any
    std::vector<std::string> pins;
};

struct ThreadStats {
    std::uint64_t periods = 0;
    std::int64_t exec_min_ns = 0, exec_max_ns = 0;
    double exec_mean_ns = 0;
    // Real-time runs only: how late each period began, and periods missed.
    std::uint64_t wakeups = 0;
    double latency_mean_ns = 0;
    std::int64_t latency_p99_ns = 0, latency_max_ns = 0;
    std::uint64_t overruns = 0;
};

struct ThreadInfo {
    std::string name;
    long period_ns;
    bool fp;
    std::vector<std::string> functs; // in call order
    ThreadStats stats;
};

class Host {
public:
    // The one host of this process: the C operations have no other way to reach it.
    static Host &get();

    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Unloads every module, then forgets all signals and threads, clears
    // injections, counters and messages, and makes a new arena of this size.
    void reset(std::size_t arena_bytes = default_arena_bytes);
    static constexpr std::size_t default_arena_bytes = 1 << 20;
    std::size_t arena_size() const;
    std::size_t arena_used() const;

    // Directories searched for NAME.so, in order.
    void set_module_path(std::vector<std::string> dirs);
    const std::vector<std::string> &module_path() const;
    // Path of the plug-in for a name ("halt_keeper") or a path holding a '/'.
    std::string find_module(const std::string &module) const;

    // params as written: "count=3", "names=a,b". Throws Error for a refused
    // parameter (nothing loaded) and LoadError when init_module fails.
    void load(const std::string &module, const std::vector<std::string> &params = {});
    void unload(const std::string &module);
    void unload_all(); // reverse load order
    std::vector<std::string> modules() const; // load order
    // A symbol of a loaded module, or nullptr.
    void *module_symbol(const std::string &module, const char *symbol) const;
    // The metadata records of a plug-in file, read without loading it.
    std::vector<std::string> modinfo(const std::string &module) const;

    // Sorted names of one kind matching a shell glob.
    std::vector<std::string> list(Kind kind, std::string_view pattern = "*") const;
    std::vector<CompInfo> comps(std::string_view pattern = "*") const;
    std::vector<PinInfo> pins(std::string_view pattern = "*") const;
    std::vector<ParamInfo> params(std::string_view pattern = "*") const;
    std::vector<FunctInfo> functs(std::string_view pattern = "*") const;
    std::vector<SignalInfo> signals(std::string_view pattern = "*") const;
    std::vector<ThreadInfo> threads(std::string_view pattern = "*") const;

    // Values. getp/setp take pins and parameters, gets/sets signals,
    // get any of the three (pins first, then parameters, then signals).
    Value getp(const std::string &name) const;
    Value gets(const std::string &signal) const;
    Value get(const std::string &name) const;
    Type type_of(const std::string &name) const; // pin, parameter or signal
    void setp(const std::string &name, const Value &value);
    void setp(const std::string &name, std::string_view text);
    void sets(const std::string &signal, const Value &value);
    void sets(const std::string &signal, std::string_view text);

    void net(const std::string &signal, const std::vector<std::string> &pins);
    void unlinkp(const std::string &pin);

    void newthread(const std::string &name, long period_ns, bool fp);
    // position: 1 is first, -1 last (also negative from the end).
    void addf(const std::string &funct, const std::string &thread, int position = -1);
    void delf(const std::string &funct, const std::string &thread = "");
    // n periods of every thread in creation order, or of one thread.
    // Refused while threads run in real time.
    void step(long n = 1, const std::string &thread = "");
    // Called after each period that step runs, and in real time after each
    // period of the fastest thread, between periods (for recordings and waits).
    int on_period(std::function<void()> hook);
    void remove_period_hook(int id);

    // Real time: one operating-system thread per HAL thread, each woken at
    // absolute deadlines. start returns a warning for a person when the system
    // refused real-time scheduling or memory locking (empty otherwise).
    std::string start();
    void stop();
    bool running() const;
    // Runs periods until cond holds (checked before the first and after every
    // period, between periods): in simulated time by stepping every thread,
    // in real time by waiting for periods of the fastest thread. Returns the
    // periods taken, or nothing when cond did not hold within max_periods.
    std::optional<long> wait_for(const std::function<bool()> &cond, long max_periods);

    // Operator messages at or below the level are shown and kept.
    int msglevel() const;
    void set_msglevel(int level);
    void set_message_sink(std::function<void(std::string_view)> sink); // default: stderr
    std::vector<std::string> take_messages(); // shown since the last take

    // Makes the nth call of op from now fail with code (hal_malloc: no memory).
    void inject(Op op, long nth, int code = -12);
    void inject_clear();
    std::uint64_t calls(Op op) const; // calls since reset
    // Records the injectable operations in the order they are called.
    void trace(bool on);
    std::vector<Op> traced() const;

    struct Impl;
    Impl &impl() { return *impl_; }

private:
    Host();
    ~Host();
    std::unique_ptr<Impl> impl_;
};

} // namespace halhost

#endif
