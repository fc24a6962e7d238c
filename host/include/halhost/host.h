// The host's C++ side: the registry behind the HAL and RTAPI operations,
// the plug-in loader, threads, messages and failure injection. The shell
// and the tests drive the host through this interface; modules see only
// the C operations of hal.h and rtapi.h.
#ifndef HALHOST_HOST_H
#define HALHOST_HOST_H

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

// One of several writes made together was refused: which, and why.
class WriteRefused : public Error {
public:
    WriteRefused(const std::string &why, std::size_t index) : Error(why), index_(index) {}
    std::size_t index() const { return index_; }

private:
    std::size_t index_;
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

// A snapshot of a thread's statistics, as `show thread` prints them.
struct ThreadStats {
    std::uint64_t periods = 0;
    std::int64_t exec_min_ns = 0, exec_max_ns = 0;
    double exec_mean_ns = 0;
    // Real-time runs only: how late each period began, and periods missed.
    std::uint64_t wakeups = 0;
    double latency_mean_ns = 0;
    std::int64_t latency_p99_ns = 0, latency_max_ns = 0;
    std::uint64_t overruns = 0;
    // Page faults the thread took from its first period to its last: each
    // one a wait in the kernel (and for the lock of the address space) in
    // the middle of a period. Counted when the thread stops.
    std::uint64_t page_faults = 0;
};

struct ThreadInfo {
    std::string name;
    long period_ns;
    bool fp;
    std::vector<std::string> functs; // in call order
    ThreadStats stats;
};

// Thread periods accepted by newthread: 1 ns to 10 s; start runs only
// threads of 10 us or more in real time (stepping takes any).
inline constexpr long min_period_ns = 1;
inline constexpr long max_period_ns = 10'000'000'000;
inline constexpr long min_realtime_period_ns = 10'000;

// The largest arena reset() makes (16 GiB), and the smallest a user should
// be offered (the host itself takes any size up to the largest).
inline constexpr std::size_t max_arena_bytes = std::size_t{1} << 34;
inline constexpr std::size_t min_arena_bytes = 1024;

class Host;
class Tap;

// How start runs the threads.
struct StartOptions {
    // Hold every CPU out of its deep idle states while threads run (waking
    // from one costs tens of microseconds of latency): the system's CPU
    // latency request at 0 through /dev/cpu_dma_latency, as latency tools
    // make it, kept open until stop.
    bool hold_idle = true;
    // The CPU the real-time threads run on, with halsim's other threads
    // moved off it until stop (they would otherwise delay a period's start
    // with their own system calls, on a kernel without preemption for as
    // long as a call lasts). -1: the system places every thread;
    // quiet_cpu: of the CPUs this process may run on, the one that has
    // taken the fewest device interrupts (whose handlers, on such a kernel,
    // delay whatever was woken there).
    static constexpr int quiet_cpu = -2;
    int cpu = -1;
};

// Names resolved to where their values are stored: pins, parameters and
// signals (pins first, as get() looks them up). Made by Host::watch on any
// thread but a real-time one; re-resolved by the host whenever the registry
// changes (a name that went away reads as absent, one that came back is
// found again). Reading it takes the host's registry lock: call it from the
// shell's side, never from a realtime function.
class Watch {
public:
    const std::vector<std::string> &names() const { return names_; }
    std::size_t size() const { return names_.size(); }
    // The value now, or nothing while the name does not exist.
    std::optional<Value> read(std::size_t i) const;
    std::optional<Type> type(std::size_t i) const;

    struct Slot {
        const volatile void *storage = nullptr; // nullptr: absent
        Type type = Type::Bit;
        // No function writes it (an input no output drives): only the host.
        bool host_only = false;
    };

private:
    friend class Host;
    Watch(Host &host, std::vector<std::string> names) : host_(&host), names_(std::move(names)) {}
    Host *host_;
    std::vector<std::string> names_;
    std::vector<Slot> slots_; // guarded by the registry lock
};

// Kinds in a tap record: what each raw word is.
enum : std::uint8_t { kind_absent = 0, kind_bit = 1, kind_s32 = 2, kind_float = 3 };
inline std::uint8_t kind_of(Type type)
{
    return type == Type::Bit ? kind_bit : type == Type::S32 ? kind_s32 : kind_float;
}
// The raw word of a value, as a tap record holds it.
std::uint64_t raw_word(const Value &value);

// One sample of a watch, taken by a thread at the end of one of its periods.
class TapSample {
public:
    std::uint64_t period() const { return period_; } // the thread's period number, 1 for its first
    std::int64_t time_ns() const { return time_ns_; } // simulated, or real since start
    std::size_t size() const { return n_; }
    // Inline: a consumer decodes each value that changed.
    std::optional<Value> value(std::size_t i) const
    {
        if (i >= n_)
            return std::nullopt;
        const std::uint64_t raw = raw_[i];
        switch (kinds_[i]) {
        case kind_bit: return Value::bit(raw != 0);
        case kind_s32: return Value::s32(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
        case kind_float: return Value::real(std::bit_cast<double>(raw));
        }
        return std::nullopt;
    }
    // The sample as stored, size() words and size() kinds: two samples whose
    // words and kinds are equal hold the same values (a consumer may skip an
    // unchanged sample without decoding it).
    const std::uint64_t *raw_words() const { return raw_; }
    const std::uint8_t *raw_kinds() const { return kinds_; }
    // The values whose word or kind differ from the previous sample of the
    // same tap (every value in its first sample), ascending: the others
    // stand as they were, and a consumer need not look at them.
    std::span<const std::uint32_t> changed() const { return {changed_, n_changed_}; }

private:
    friend class Tap;
    friend class Host;
    std::uint64_t period_ = 0;
    std::int64_t time_ns_ = 0;
    std::size_t n_ = 0;
    const std::uint64_t *raw_ = nullptr;
    const std::uint8_t *kinds_ = nullptr;
    const std::uint32_t *changed_ = nullptr;
    std::size_t n_changed_ = 0;
};

struct TapRing;   // the preallocated ring behind a tap
struct StepDrain; // a tap's drain between a step's chunks

// A watch subscribed to a thread: at the end of each of that thread's
// periods (stepped or in real time) the thread puts one sample into a
// preallocated bounded ring (only the values that changed since the
// sample before it; drain hands out whole samples), one producer (the thread) and one consumer
// (whoever holds the tap). When the ring is full the sample is dropped and
// counted, never silently. Drain from one thread at a time, any thread but a
// real-time one; the tap keeps working across start and stop. Destroying
// the tap unsubscribes it (the host's lock is taken for that).
class Tap {
public:
    ~Tap();
    Tap(const Tap &) = delete;
    Tap &operator=(const Tap &) = delete;

    const Watch &watch() const { return *watch_; }
    const std::string &thread() const { return thread_; }
    // Calls f for every sample waiting, oldest first; returns how many.
    std::size_t drain(const std::function<void(const TapSample &)> &f);
    // As drain, but f sees only the samples in which a value changed (most
    // periods change nothing a log shows).
    std::size_t drain_changes(const std::function<void(const TapSample &)> &f);
    // Samples dropped so far because the ring was full.
    std::uint64_t dropped() const;
    std::size_t capacity() const;
    // Samples waiting to be drained (as of now).
    std::size_t waiting() const;
    // Whether at least parts / whole of the ring is taken (as of now): of its
    // samples or of its words, whichever is fuller.
    bool filled_past(std::size_t parts, std::size_t whole) const;
    // Samples of every value that fit in its words (and its capacity).
    std::size_t whole_samples() const;
    // Stepped, drain is called once `every` samples wait (1 to capacity), or
    // as large a part of the ring's words is taken, between periods, on the stepping thread and without the host's lock:
    // step and a stepped wait run their periods in chunks that end there,
    // and let other clients in meanwhile. drain is to make room (drain the
    // tap, or wait until whoever does has); a period that still finds the
    // ring full drops its sample, as in real time. Never called in real
    // time. An empty drain ends it; so does destroying the tap. Either
    // waits for a call under way: hold nothing that drain takes, and never
    // do it from within drain.
    void drain_when(std::size_t every, std::function<void()> drain);

private:
    friend class Host;
    Tap(Host &host, std::shared_ptr<const Watch> watch, std::string thread, std::shared_ptr<TapRing> ring, int id)
        : host_(&host), watch_(std::move(watch)), thread_(std::move(thread)), ring_(std::move(ring)), id_(id) {}
    void end_drain();
    Host *host_;
    std::shared_ptr<const Watch> watch_;
    std::string thread_;
    std::shared_ptr<TapRing> ring_;
    std::shared_ptr<StepDrain> step_drain_;
    std::size_t drain(const std::function<void(const TapSample &)> &f, bool changes_only);
    int id_;
};

// Thread rules. Unless said otherwise, a Host member may be called from any
// thread but a real-time one (the shell, a console, a test), one call at a
// time per host (the registry lock serialises them; periods never take it).
// "While running" below means between start() and stop().
class Host {
public:
    // The one host of this process: the C operations have no other way to reach it.
    static Host &get();

    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Unloads every module, then forgets all signals and threads, clears
    // injections, counters and messages, and makes a new arena of this size
    // (at most max_arena_bytes, else Error). Stops threads first.
    void reset(std::size_t arena_bytes = default_arena_bytes);
    static constexpr std::size_t default_arena_bytes = 1 << 20;
    std::size_t arena_size() const;
    std::size_t arena_used() const;
    // The arena's first byte, and the bytes from there to the end of the
    // highest block in use (what a snapshot of HAL memory must copy).
    const void *arena_data() const;
    std::size_t arena_extent() const;

    // Directories searched for NAME.so, in order.
    void set_module_path(std::vector<std::string> dirs);
    const std::vector<std::string> &module_path() const;
    // Path of the plug-in for a name ("halt_keeper") or a path holding a '/'.
    std::string find_module(const std::string &module) const;

    // params as written: "count=3", "names=a,b". Throws Error for a refused
    // parameter (nothing loaded) and LoadError when init_module fails.
    // While running: works; periods go on (the new functions are in no thread).
    void load(const std::string &module, const std::vector<std::string> &params = {});
    // While running: works; the module's functions leave their threads
    // through a new plan, and the call returns once every thread has passed
    // the end of the period that may still have called them (at most one
    // period each). No period waits.
    void unload(const std::string &module);
    void unload_all(); // reverse load order
    std::vector<std::string> modules() const; // load order
    // A symbol of a loaded module, or nullptr.
    void *module_symbol(const std::string &module, const char *symbol) const;
    // The metadata records of a plug-in file, read without loading it.
    std::vector<std::string> modinfo(const std::string &module) const;

    // Sorted names of one kind matching a shell glob. Any time.
    std::vector<std::string> list(Kind kind, std::string_view pattern = "*") const;
    std::vector<CompInfo> comps(std::string_view pattern = "*") const;
    std::vector<PinInfo> pins(std::string_view pattern = "*") const;
    std::vector<ParamInfo> params(std::string_view pattern = "*") const;
    std::vector<FunctInfo> functs(std::string_view pattern = "*") const;
    std::vector<SignalInfo> signals(std::string_view pattern = "*") const;
    std::vector<ThreadInfo> threads(std::string_view pattern = "*") const;

    // Values. getp/setp take pins and parameters, gets/sets signals,
    // get any of the three (pins first, then parameters, then signals).
    // Reads are any time (while running, a value as of some recent period).
    // While running, writes go through the mailbox of the thread that runs
    // the owner's functions and are applied by it between two periods;
    // reads on this side see a write at once.
    Value getp(const std::string &name) const;
    Value gets(const std::string &signal) const;
    Value get(const std::string &name) const;
    Type type_of(const std::string &name) const; // pin, parameter or signal
    void setp(const std::string &name, const Value &value);
    void sets(const std::string &signal, const Value &value);
    // setp (or sets, for a signal) of each, all or none: every write is checked
    // before any lands (WriteRefused names the first refused), and while
    // running each thread applies its share between the same two periods.
    struct Assignment {
        std::string name;
        Value value;
        bool signal = false;
    };
    void set_together(const std::vector<Assignment> &writes);
    // A userspace component's write of one of its own output or I/O pins
    // (linked or not), by the same path as setp: at once when stepped, through
    // the mailbox while running. Refused for another component's pin or an input.
    void write_own_pin(int comp_id, const std::string &pin, const Value &value);

    // While running: works; a pin's new storage is handed to the thread that
    // runs its component's functions through its mailbox, between periods
    // (at once when no thread runs them).
    void net(const std::string &signal, const std::vector<std::string> &pins);
    void unlinkp(const std::string &pin);

    // period_ns within min_period_ns..max_period_ns. Refused while running.
    void newthread(const std::string &name, long period_ns, bool fp);
    // position: 1 is first, -1 last (also negative from the end); anything
    // else is refused with the range accepted. While running: works (a new plan).
    void addf(const std::string &funct, const std::string &thread, int position = -1);
    // As addf; while running it returns once the thread has ended the period
    // that may still call the function, so that no two threads ever run it at once
    // (in a Batch: the batch's landing waits instead).
    void delf(const std::string &funct, const std::string &thread = "");
    // While threads run, the addf and delf made on this operating-system
    // thread while a Batch lives reach each thread as one plan, when the
    // outermost batch ends or land() is called; then no thread calls a
    // function that left any more. What must see them in effect first (an
    // addf elsewhere of a function that left, a re-pointing, an unload) lands
    // them itself. Stepped, every change waits for the next period anyway.
    class Batch {
    public:
        explicit Batch(Host &host);
        ~Batch(); // ends it, if end() did not: a landing that fails there is not told
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;
        // Ends the batch (once); the outermost lands what it held, as land().
        void end();

    private:
        Host &host_;
        bool ended_ = false;
    };
    // Publishes what this thread's batch holds back; returns once every thread has taken it.
    // When a plan cannot be made (no memory), Error, and no thread's plan
    // changes: the threads run the functions they ran, and the next land()
    // (or a change that lands itself) tries again.
    void land();
    // Advances simulated time by n periods of the fastest thread; every
    // thread runs each time its own period has elapsed (threads due at the
    // same instant in creation order). With a thread, only it runs, n of its
    // periods. Taps are filled as in real time. Refused while running.
    // Between chunks (see Tap::drain_when) the host's lock is let go: other
    // clients' calls come in, and a start meanwhile ends the step with an
    // error that says how far it came.
    void step(long n = 1, const std::string &thread = "");
    // Simulated time now, in ns.
    std::int64_t now_ns() const;
    // Called on the caller's thread after each period that step or a stepped
    // wait runs, between periods (for Python and the like). Never called in
    // real time: subscribe a tap there.
    int on_period(std::function<void()> hook);
    void remove_period_hook(int id);

    // Real time: one operating-system thread per HAL thread, each woken at
    // absolute deadlines. start returns a warning for a person when the system
    // refused real-time scheduling or memory locking (empty otherwise); the
    // threads then run at normal priority; likewise when the CPUs could not
    // be held out of deep idle. Refused when a thread's period is under
    // min_realtime_period_ns. stop wakes sleeping threads at once.
    std::string start(const StartOptions &options = {});
    // While running: the CPUs' idle policy in force, for a person ("held out
    // of deep idle (/dev/cpu_dma_latency 0)"); empty when stopped.
    std::string idle_policy() const;
    // Where the real-time threads run while they run ("CPU 14, halsim's
    // other threads on 12-13"), empty while they do not.
    std::string placement() const;
    void stop();
    bool running() const;
    // Runs periods until cond holds (checked before the first and after every
    // period): in simulated time by stepping every thread, in real time by
    // reading between periods of the fastest thread as the shell sees them
    // (a value that holds for one period only may be missed: use the watch
    // form). Returns the periods taken, or nothing when cond did not hold
    // within max_periods (or threads stopped meanwhile).
    std::optional<long> wait_for(const std::function<bool()> &cond, long max_periods);
    // The same over a watch, seeing every period of the fastest thread: cond
    // gets each sample (the first one read before any period, period 0). A
    // watched value this side wrote is sampled only once its thread applied it.
    std::optional<long> wait_for(std::shared_ptr<const Watch> watch,
                                 const std::function<bool(const TapSample &)> &cond, long max_periods);

    // Watches and taps (see above). An empty thread means the fastest
    // (the first made of the fastest). capacity is in samples; words, when
    // given, bounds the ring's memory too (in 8-byte words; a sample takes
    // 3 and 2 a change, or all of them when most values changed): then
    // samples of few changes fit many more than samples of every value.
    // subscribed, when given, is called on the caller's thread right after
    // the subscription, under the host's lock, with the new tap and the
    // values now (period 0, at the simulated time now): no period comes
    // between those and the tap's first sample, whoever steps, and a
    // drain_when made there reaches the tap from that sample on. Call
    // nothing else of the host from it. changes_only: a period in which no
    // value changed leaves no sample.
    std::shared_ptr<const Watch> watch(std::vector<std::string> names);
    std::unique_ptr<Tap> tap(std::shared_ptr<const Watch> watch, const std::string &thread = "",
                             std::size_t capacity = 4096, std::size_t words = 0,
                             const std::function<void(Tap &, const TapSample &)> &subscribed = {},
                             bool changes_only = false);

    // Operator messages at or below the level are shown and kept. Printed
    // from a period, only a message's format and arguments are queued in
    // that thread's outbox (strings copied); the host formats and shows it
    // from another thread, as its text alone, and counts the ones lost to a
    // full outbox ("N messages lost" is shown too). Printed outside any
    // period (while a module loads), it is shown at once.
    int msglevel() const;
    void set_msglevel(int level);
    // The sink gets each line to show; it is called from the caller's
    // thread or, while running, from the host's own drain thread.
    void set_message_sink(std::function<void(std::string_view)> sink); // default: stderr
    // Inside the sink: the text with where it came from, "period 311:
    // faultpopup.0: TEXT" for a message of a period (the thread's period
    // number and the function that printed it), the text alone otherwise.
    std::string message_line(std::string_view text) const;
    // Texts shown since the last take; lost counts the ones lost meanwhile.
    std::vector<std::string> take_messages(std::uint64_t *lost = nullptr);
    // Shows what the outboxes hold now (also done while running, every few ms).
    void flush_messages();

    // Makes the nth call of op from now fail with code (hal_malloc: no memory).
    void inject(Op op, long nth, int code = -ENOMEM);
    void inject_clear();
    // Makes the nth thread plan made from now fail as when memory runs out
    // (to test what a change that cannot reach the threads tells).
    void inject_plan_failure(long nth);
    std::uint64_t calls(Op op) const; // calls since reset
    // Records the injectable operations in the order they are called.
    void trace(bool on);
    std::vector<Op> traced() const;

    struct Impl;
    Impl &impl() { return *impl_; }

private:
    friend class Watch;
    friend class Tap;
    Host();
    ~Host();
    // The values of watch as this side sees them (its own writes included),
    // as a sample of period 0 whose every value changed; held in the buffers.
    struct Current {
        std::vector<std::uint64_t> raw;
        std::vector<std::uint8_t> kinds;
        std::vector<std::uint32_t> all;
        TapSample sample;
    };
    static void read_current(const Watch &watch, std::int64_t time_ns, Current &into);
    std::unique_ptr<Impl> impl_;
};

} // namespace halhost

#endif
