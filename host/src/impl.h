// The registry behind the host: who owns what, and the state the C
// operations and the C++ interface share.
#ifndef HOST_IMPL_H
#define HOST_IMPL_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "arena.h"
#include "halhost/host.h"
#include "module.h"
#include "owners.h"

namespace halhost {

inline constexpr std::size_t max_name = 127;
inline constexpr int einval = -22;
inline constexpr int enomem = -12;
inline constexpr int eexist = -17;

struct Signal;
struct Thread;

struct Comp {
    int id;
    std::string name;
    std::string module; // empty when no module was loading
    bool ready = false;
    std::vector<void *> blocks; // hal_malloc memory
};

// Where a pin's value pointer lives inside its component's record.
union PinSlot {
    hal_bit_t **bit;
    hal_s32_t **s32;
    hal_float_t **real;
};

struct Pin {
    std::string name;
    int comp;
    Type type;
    hal_pin_dir_t dir;
    PinSlot slot;
    void *own;             // the pin's storage while unlinked
    Signal *sig = nullptr;
};

struct Param {
    std::string name;
    int comp;
    Type type;
    hal_param_dir_t dir;
    hal_float_t *addr;
};

struct Funct {
    std::string name;
    int comp;
    hal_funct_t fn;
    void *arg;
    bool fp;
    Thread *thread = nullptr;
};

struct Signal {
    std::string name;
    Type type;
    void *storage;
    std::vector<Pin *> pins;
    Pin *writer = nullptr;
};

struct Thread {
    std::string name;
    long period_ns;
    bool fp;
    std::vector<Funct *> functs;
    ThreadStats stats;
    double exec_total_ns = 0;
    double latency_total_ns = 0;
    // Wake-up latency in microsecond buckets, the last one catching the rest.
    std::vector<std::uint32_t> latency_us;
};

struct Module {
    std::string name;
    std::string path;
    // Declared in this order so that the library is closed before its file.
    UniqueFd memfd;
    DlHandle handle;
    void (*cleanup)() = nullptr;
    // Strings handed to char * parameters; they live as long as the module.
    std::vector<std::unique_ptr<char[]>> strings;
};

// The operating-system threads while HAL threads run in real time.
struct Realtime {
    std::vector<std::thread> workers;
    std::atomic<bool> stopping{false};
    Thread *fastest = nullptr;
    std::condition_variable_any period_end; // signalled after each period of the fastest thread
};

struct Injection {
    std::uint64_t at; // the call number that fails
    int code;
};

// Operator messages kept without allocating or locking, so that a
// realtime function may print.
struct MessageRing {
    static constexpr std::size_t slots = 1024;
    static constexpr std::size_t text = 256;
    struct Slot {
        std::atomic<std::uint64_t> seq{0};
        char text[MessageRing::text];
    };
    std::array<Slot, slots> ring;
    std::atomic<std::uint64_t> head{0}; // messages written
    std::uint64_t tail = 0;             // messages taken
};

struct Host::Impl {
    std::recursive_mutex mutex;
    std::unique_ptr<Arena> arena;
    int next_comp_id = 1;
    std::map<int, std::unique_ptr<Comp>> comps;
    std::map<std::string, std::unique_ptr<Pin>> pins;
    std::map<std::string, std::unique_ptr<Param>> params;
    std::map<std::string, std::unique_ptr<Funct>> functs;
    std::map<std::string, std::unique_ptr<Signal>> signals;
    std::vector<std::unique_ptr<Thread>> threads; // creation order
    std::vector<std::unique_ptr<Module>> modules; // load order
    std::vector<std::string> module_path;
    std::map<int, std::function<void()>> period_hooks;
    int next_hook = 1;
    std::unique_ptr<Realtime> realtime; // while threads run
    const Module *loading = nullptr; // while its init_module runs
    std::string refusal;             // why the registry last refused a name, for the load's message
    int last_comp = -1;              // hal_malloc memory belongs to this component

    std::array<std::uint64_t, op_count> calls{};
    std::array<std::vector<Injection>, op_count> injections;
    bool tracing = false;
    std::vector<Op> trace;

    std::atomic<int> msglevel{2};
    std::function<void(std::string_view)> sink;
    MessageRing messages;

    // Counts the call and returns the injected code, or 0.
    int injected(Op op);

    Comp *comp(int id);
    Pin *pin(const std::string &name);
    Thread *thread(const std::string &name);
    void exit_comp(int id);
    void unlink(Pin &pin);
    void detach(Pin &pin);
    void point(Pin &pin, void *storage);
    void print(int level, const char *text);
    void run_period(Thread &t);
    void period_done();
};

// Reads and writes a HAL value where it is stored.
Value read_value(Type type, const void *storage);
void write_value(void *storage, const Value &value);
// Wake-up latency percentile of a thread's real-time run so far.
std::int64_t latency_p99(const Thread &t);
// Names are checked in one place.
bool valid_name(std::string_view name);

} // namespace halhost

#endif
