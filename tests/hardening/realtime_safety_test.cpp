// The realtime audit: every component function and both transforms, called
// directly over many periods with hostile inputs, while every heap allocation
// and every mutex lock of the process is counted. Realtime code may do
// neither; under the sanitizers any undefined conversion aborts the run.
#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <thread>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "instances.h"
#include "kinematics.h"
#include "rtapi.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define AUDIT_SANITIZER_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define AUDIT_SANITIZER_HOOKS 1
#endif
#endif

#ifdef AUDIT_SANITIZER_HOOKS
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// GCC ships the runtime's hook without its header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, std::size_t),
                                                         void (*free_hook)(const volatile void *));
#endif
#endif

namespace {

// Only the calls under audit are counted, and only on the auditing thread.
thread_local bool counting = false;
std::atomic<long> allocations{0};
std::atomic<long> locks{0};

void note_allocation()
{
    if (counting)
        allocations.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

// ---- Interposed allocation ----------------------------------------------

#ifdef AUDIT_SANITIZER_HOOKS
// The sanitizer owns malloc; it reports each allocation to a hook instead.
namespace {
void malloc_hook(const volatile void *, std::size_t) { note_allocation(); }
void free_hook(const volatile void *) {}
[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook);
} // namespace
#else
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);
void __libc_free(void *);

void *malloc(std::size_t n)
{
    note_allocation();
    return __libc_malloc(n);
}
void *calloc(std::size_t n, std::size_t size)
{
    note_allocation();
    return __libc_calloc(n, size);
}
void *realloc(void *p, std::size_t n)
{
    note_allocation();
    return __libc_realloc(p, n);
}
void free(void *p) { __libc_free(p); }
}

namespace {
void *counted_new(std::size_t n, std::size_t align = 0)
{
    note_allocation();
    void *p = align ? __libc_memalign(align, n ? n : 1) : __libc_malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
} // namespace

void *operator new(std::size_t n) { return counted_new(n); }
void *operator new[](std::size_t n) { return counted_new(n); }
void *operator new(std::size_t n, std::align_val_t a) { return counted_new(n, static_cast<std::size_t>(a)); }
void *operator new[](std::size_t n, std::align_val_t a) { return counted_new(n, static_cast<std::size_t>(a)); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    note_allocation();
    return __libc_malloc(n ? n : 1);
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
    note_allocation();
    return __libc_malloc(n ? n : 1);
}
void operator delete(void *p) noexcept { __libc_free(p); }
void operator delete[](void *p) noexcept { __libc_free(p); }
void operator delete(void *p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void *p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void *p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
#endif

// ---- Interposed locking and system calls -------------------------------------

// ThreadSanitizer keeps its own interceptors of these: there the audit
// counts allocations only and serves as a race check of the same runs.
#if !defined(__SANITIZE_THREAD__)
#define AUDIT_LOCKS 1
#endif

namespace {
template <class Fn> Fn next_symbol(const char *name)
{
    void *sym = ::dlsym(RTLD_NEXT, name);
    if (!sym) {
        std::fprintf(stderr, "realtime audit: no %s to forward to\n", name);
        std::abort();
    }
    return reinterpret_cast<Fn>(sym);
}
using lock_fn = int (*)(pthread_mutex_t *);
} // namespace

#ifdef AUDIT_LOCKS
extern "C" int pthread_mutex_lock(pthread_mutex_t *m)
{
    static const lock_fn real = next_symbol<lock_fn>("pthread_mutex_lock");
    if (counting)
        locks.fetch_add(1, std::memory_order_relaxed);
    return real(m);
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t *m)
{
    static const lock_fn real = next_symbol<lock_fn>("pthread_mutex_trylock");
    if (counting)
        locks.fetch_add(1, std::memory_order_relaxed);
    return real(m);
}

// Output and sleeps are system calls a period must not make; the one it may
// make is its clock wait (a futex wait with a deadline).
namespace {
std::atomic<long> syscalls{0};
void note_syscall()
{
    if (counting)
        syscalls.fetch_add(1, std::memory_order_relaxed);
}
using write_fn = ssize_t (*)(int, const void *, size_t);
using writev_fn = ssize_t (*)(int, const struct iovec *, int);
using nanosleep_fn = int (*)(const struct timespec *, struct timespec *);
using syscall_fn = long (*)(long, long, long, long, long, long, long);
} // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
    static const write_fn real = next_symbol<write_fn>("write");
    note_syscall();
    return real(fd, buf, n);
}

extern "C" ssize_t writev(int fd, const struct iovec *iov, int n)
{
    static const writev_fn real = next_symbol<writev_fn>("writev");
    note_syscall();
    return real(fd, iov, n);
}

extern "C" int nanosleep(const struct timespec *t, struct timespec *rem)
{
    static const nanosleep_fn real = next_symbol<nanosleep_fn>("nanosleep");
    note_syscall();
    return real(t, rem);
}

extern "C" long syscall(long number, ...)
{
    static const syscall_fn real = next_symbol<syscall_fn>("syscall");
    va_list args;
    va_start(args, number);
    long a[6];
    for (long &x : a)
        x = va_arg(args, long);
    va_end(args);
    const bool clock_wait = number == SYS_futex && (a[1] & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET;
    if (!clock_wait)
        note_syscall();
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
#endif

// ---- The audit -------------------------------------------------------------

namespace {

using hardening::Instance;
using halhost::Type;

constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_ = std::numeric_limits<double>::infinity();

// Values at and beyond every edge a conversion or a comparison has, mixed
// with ordinary ones so that the branches behind the range tests run too.
const double hostile_reals[] = {
    nan_, -nan_, inf_, -inf_, DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN,
    std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(), 1e-310,
    0.0, -0.0, 1e300, -1e300, 2147483647.0, 2147483647.5, 2147483648.0, -2147483648.0, -2147483648.5,
    -2147483649.0, 4294967296.0, 9.3e18, -9.3e18, 0.5, 1.0, -1.0, 2.0, 10.0, 400.9, 600.0, 2000.0, -250.0,
};
const std::int32_t hostile_s32[] = {
    std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min() + 1, -1, 0, 1, 2, 3, 16,
    std::numeric_limits<std::int32_t>::max() - 1, std::numeric_limits<std::int32_t>::max(),
};

struct Counts {
    long allocations, locks, syscalls;
};

Counts counts_now()
{
#ifdef AUDIT_LOCKS
    return {allocations.load(), locks.load(), syscalls.load()};
#else
    return {allocations.load(), 0, 0};
#endif
}

Counts operator-(const Counts &a, const Counts &b)
{
    return {a.allocations - b.allocations, a.locks - b.locks, a.syscalls - b.syscalls};
}

// Runs fn with counting on; what it allocated and locked.
template <class Fn> Counts audited(Fn &&fn)
{
    const Counts before = counts_now();
    counting = true;
    fn();
    counting = false;
    return counts_now() - before;
}

class RealtimeSafetyTest : public HostTest {
protected:
    long printed = 0;

    void SetUp() override
    {
        HostTest::SetUp();
        // The fixture's sink collects into a vector; this one only counts.
        host.set_message_sink([this](std::string_view) { ++printed; });
        host.set_msglevel(RTAPI_MSG_ALL);
    }

    // Writes every input of the instance: bits from the pattern, numbers
    // from the hostile tables, each pin at its own stride through them.
    static void apply(const Instance &inst, std::uint64_t bits, std::uint64_t period)
    {
        int bit = 0;
        std::uint64_t stride = 7;
        for (const auto &p : inst.pins) {
            if (!p.input)
                continue;
            stride += 4;
            switch (p.type) {
            case Type::Bit: p.bit() = (bits >> bit++) & 1; break;
            case Type::S32: p.s32() = hostile_s32[(period * stride + bit) % std::size(hostile_s32)]; break;
            case Type::Float: p.real() = hostile_reals[(period * stride + bit) % std::size(hostile_reals)]; break;
            }
        }
    }

    static int bit_inputs(const Instance &inst)
    {
        int n = 0;
        for (const auto &p : inst.pins)
            n += p.input && p.type == Type::Bit;
        return n;
    }

    // Every combination of the bit inputs, in counting order, then random
    // inputs; at least min_periods calls in all. Returns the calls made.
    std::uint64_t audit_component(const std::string &module, std::uint64_t min_periods)
    {
        load(module, {"count=2"});
        const auto insts = hardening::instances(host, module);
        EXPECT_EQ(insts.size(), 2u);
        std::uint64_t calls = 0;
        std::mt19937_64 random(20240611);
        for (const auto &inst : insts) {
            const std::uint64_t patterns = std::uint64_t{1} << bit_inputs(inst);
            const std::uint64_t periods = std::max(patterns, min_periods);
            Counts total{0, 0, 0};
            for (std::uint64_t n = 0; n < periods; ++n) {
                if (n < patterns)
                    apply(inst, n, n);
                else
                    apply(inst, random(), random());
                const Counts c = audited([&] { inst.call(); });
                total.allocations += c.allocations;
                total.locks += c.locks;
            }
            EXPECT_EQ(total.allocations, 0) << inst.name;
            EXPECT_EQ(total.locks, 0) << inst.name;
            calls += periods;
        }
        host.unload(module);
        return calls;
    }
};

TEST_F(RealtimeSafetyTest, TheCountersSeeAllocationAndLocking)
{
    std::mutex m;
    static std::string *volatile keep;
    const Counts c = audited([&] {
        keep = new std::string(100, 'x');
        m.lock();
        m.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(1));
    });
    delete keep;
    EXPECT_GE(c.allocations, 1);
#ifdef AUDIT_LOCKS
    EXPECT_GE(c.locks, 1);
    EXPECT_GE(c.syscalls, 1);
#endif
}

TEST_F(RealtimeSafetyTest, ComponentFunctionsNeitherAllocateNorLock)
{
    struct Case {
        const char *module;
        std::uint64_t min_periods;
    };
    // swingatc's 22 bit inputs alone make 4194304 combinations per instance.
    const Case cases[] = {
        {"swingatc", 200000},  {"quadrange", 200000}, {"quadneutral", 200000}, {"duorange", 200000},
        {"duorient", 200000},  {"halt_keeper", 200000}, {"faultpopup", 200000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.module);
        const std::uint64_t calls = audit_component(c.module, c.min_periods);
        std::printf("%s: %llu calls audited, none allocated or locked\n", c.module,
                    static_cast<unsigned long long>(calls));
    }
    // Every other input of faultpopup rises: its message went out, through the host's print.
    EXPECT_GT(printed, 0);
}

TEST_F(RealtimeSafetyTest, OperatorMessagesThroughTheDefaultSinkNeitherAllocateNorLock)
{
    host.set_message_sink(nullptr); // to standard error, as halsim's host prints
    load("faultpopup");
    const auto inst = hardening::instances(host, "faultpopup").at(0);
    for (int i = 0; i < 4; ++i) {
        inst.bit("in") = i % 2 == 0;
        const Counts c = audited([&] { inst.call(); });
        EXPECT_EQ(c.allocations, 0) << "call " << i;
        EXPECT_EQ(c.locks, 0) << "call " << i;
    }
}

TEST_F(RealtimeSafetyTest, TransformsNeitherAllocateNorLockNorFail)
{
    load("headxform");
    auto forward = reinterpret_cast<kinematics_forward_fn>(host.module_symbol("headxform", "kinematicsForward"));
    auto inverse = reinterpret_cast<kinematics_inverse_fn>(host.module_symbol("headxform", "kinematicsInverse"));
    auto type = reinterpret_cast<kinematics_type_fn>(host.module_symbol("headxform", "kinematicsType"));
    ASSERT_TRUE(forward && inverse && type);
    const auto params = host.list(halhost::Kind::Param, "headxform.*");
    ASSERT_EQ(params.size(), 10u);

    std::mt19937_64 random(977);
    auto pick = [&] {
        // Half hostile, half ordinary lengths and angles.
        if (random() % 2)
            return hostile_reals[random() % std::size(hostile_reals)];
        return std::uniform_real_distribution<double>(-400, 400)(random);
    };
    OrvPose pose{};
    double joints[KINEMATICS_JOINTS] = {};
    const KINEMATICS_FORWARD_FLAGS fflags = 0;
    const KINEMATICS_INVERSE_FLAGS iflags = 0;
    KINEMATICS_FORWARD_FLAGS fout = 0;
    KINEMATICS_INVERSE_FLAGS iout = 0;
    long failures = 0, calls = 0;
    Counts total{0, 0, 0};
    for (int round = 0; round < 200000; ++round) {
        // The parameters may change at any time; here between calls.
        if (round % 64 == 0)
            for (const auto &p : params)
                host.setp(p, halhost::Value::real(random() % 3 ? pick() * 1e-3 : pick()));
        double in[KINEMATICS_JOINTS];
        for (double &j : in)
            j = pick();
        OrvPose target{{pick(), pick(), pick()}, pick(), pick(), pick(), pick(), pick(), pick()};
        if (round % 5 == 0)
            pose = target; // a hostile entry pose too, not only the previous result
        const Counts c = audited([&] {
            failures += forward(in, &pose, &fflags, &iout) != 0;
            failures += inverse(&target, joints, &iflags, &fout) != 0;
            failures += type() != KINEMATICS_BOTH;
        });
        total.allocations += c.allocations;
        total.locks += c.locks;
        calls += 3;
    }
    EXPECT_EQ(total.allocations, 0);
    EXPECT_EQ(total.locks, 0);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(fout, 0u) << "the flag words are not touched";
    EXPECT_EQ(iout, 0u);
    std::printf("headxform: %ld calls audited, none allocated, locked or failed\n", calls);
}

// ---- The host's own period path ------------------------------------------

// What a running halsim has on a period: the demo's components, two
// recordings of every pin and signal, a log of a few and a wait, each
// through its own tap.
class PeriodPathAuditTest : public RealtimeSafetyTest {
protected:
    std::vector<std::unique_ptr<halhost::Tap>> taps;

    void machine(long period_ns)
    {
        load("halt_keeper", {"count=2"});
        load("faultpopup");
        load("quadrange");
        host.newthread("servo", period_ns, true);
        for (const auto &f : host.functs())
            host.addf(f.name, "servo");
        host.net("fault", {"halt-keeper.0.fault-out", "faultpopup.0.in"});
        std::vector<std::string> all = host.list(halhost::Kind::Pin);
        for (const auto &s : host.list(halhost::Kind::Signal))
            all.push_back(s);
        for (int recording = 0; recording < 2; ++recording)
            taps.push_back(host.tap(host.watch(all), "", 1 << 16));
        taps.push_back(host.tap(host.watch({"halt-keeper.0.ok-out", "fault"})));
        taps.push_back(host.tap(host.watch({"halt-keeper.0.watchdog"})));
    }

    void drain_all()
    {
        for (auto &t : taps)
            t->drain([](const halhost::TapSample &) {});
    }
};

TEST_F(PeriodPathAuditTest, SteppedPeriodsWithTapsNeitherAllocateNorLockNorCallTheSystem)
{
    machine(1000000);
    host.step(20); // plans and rings are made before, not during, the periods
    drain_all();
    const Counts one = audited([&] { host.step(1); });
    const Counts many = audited([&] { host.step(1001); });
    drain_all();
    // What step itself does once per call is the same for both: the periods add nothing.
    EXPECT_EQ(many.allocations, one.allocations);
    EXPECT_EQ(many.locks, one.locks);
    EXPECT_EQ(many.syscalls, one.syscalls);
    for (auto &t : taps)
        EXPECT_EQ(t->dropped(), 0u);
}

// Set by the first function of the audited thread: from its first call with
// the audit on, everything that thread does is counted, up to the first call
// of a period after the audit went off.
std::atomic<bool> audit_on{false};
std::atomic<long> audited_periods{0};

void switch_counting(void *, long)
{
    counting = audit_on.load(std::memory_order_relaxed);
    if (counting)
        audited_periods.fetch_add(1, std::memory_order_relaxed);
}

TEST_F(PeriodPathAuditTest, RealtimePeriodsWithTapsNeitherAllocateNorLockNorCallTheSystem)
{
    int id = hal_init("audit");
    ASSERT_GE(id, 0);
    ASSERT_EQ(hal_export_funct("audit", switch_counting, nullptr, 0, 0, id), 0);
    ASSERT_EQ(hal_ready(id), 0);
    machine(200000);
    host.delf("audit");
    host.addf("audit", "servo", 1);
    const std::string warning = host.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Counts before = counts_now();
    audit_on = true;
    // The shell's side meanwhile: writes through the mailbox, the taps
    // drained, a wait over every period, a fault message, a link changed.
    auto ok = host.watch({"halt-keeper.0.ok-out"});
    host.setp("halt-keeper.0.ok-in", halhost::Value::bit(true));
    host.setp("halt-keeper.0.reset", halhost::Value::bit(true));
    EXPECT_TRUE(host.wait_for(ok, [](const halhost::TapSample &s) { return s.value(0)->b; }, 100000));
    host.setp("halt-keeper.0.fault-in0", halhost::Value::bit(true));
    for (int i = 0; i < 20; ++i) {
        drain_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    host.unlinkp("faultpopup.0.in");
    host.setp("faultpopup.0.in", halhost::Value::bit(false));
    host.setp("faultpopup.0.in", halhost::Value::bit(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    audit_on = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    host.stop();
    drain_all();
    const Counts c = counts_now() - before;
    EXPECT_GT(audited_periods.load(), 50);
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.locks, 0);
    EXPECT_EQ(c.syscalls, 0);
    EXPECT_GT(printed, 0) << "the fault's message went out through the outbox";
#ifndef AUDIT_SANITIZER_HOOKS
    // Locked memory (no start warning): the thread's stack, plans, rings and
    // mailbox are all in place before its first period, taps made meanwhile too.
    if (warning.empty()) {
        EXPECT_EQ(host.threads()[0].stats.page_faults, 0u);
    }
#endif
}

} // namespace
