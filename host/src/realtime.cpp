// HAL threads in real time: one operating-system thread each, woken at
// absolute deadlines on the monotonic clock. A period takes no lock: it runs
// the plan its thread was handed and writes only to its own outbox, and the
// registry side never waits for it.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "halhost/signals.h"
#include "impl.h"

namespace halhost {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Small stacks, touched before the first period so that no period faults a
// page of one in: half of one, well clear of what the thread's start keeps
// at its top (its descriptor, thread-local storage) and of the guard below.
// The sanitizers need far more, and lock nothing.
constexpr std::size_t stack_bytes = sanitized ? 8u << 20 : 256u << 10;
constexpr std::size_t prefault_bytes = sanitized ? 64u << 10 : stack_bytes / 2;

std::int64_t to_ns(const timespec &t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

timespec from_ns(std::int64_t ns)
{
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

std::int64_t mono_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return to_ns(t);
}

// Sleeps until the absolute monotonic deadline, or until stop() sets the
// word: the one system call of a period.
void sleep_until(std::atomic<std::uint32_t> &word, std::int64_t deadline)
{
    const timespec at = from_ns(deadline);
    while (word.load(std::memory_order_acquire) == 0) {
        long r = syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0,
                         &at, nullptr, FUTEX_BITSET_MATCH_ANY);
        if (r != 0 && errno == ETIMEDOUT)
            return;
    }
}

std::uint64_t faults_so_far()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<std::uint64_t>(u.ru_minflt) + static_cast<std::uint64_t>(u.ru_majflt);
}

__attribute__((noinline)) void prefault_stack()
{
    char touch[prefault_bytes];
    std::memset(touch, 0, sizeof touch);
    asm volatile("" : : "r"(touch) : "memory");
}

void *worker(void *arg)
{
    const Realtime::Worker w = *static_cast<Realtime::Worker *>(arg);
    Realtime &rt = *w.rt;
    Thread &t = *w.thread;
    // Named after its HAL thread, so that a trace or top tells it apart.
    char name[16] = "";
    std::snprintf(name, sizeof name, "%s", t.name.c_str());
    pthread_setname_np(pthread_self(), name);
    prefault_stack();
    if (w.priority > 0) {
        sched_param sp{};
        sp.sched_priority = w.priority;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    } else {
        // At normal priority the default 50 us of timer slack would be all of the latency.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    }
    const std::int64_t period = t.period_ns;
    const std::uint64_t faults_before = faults_so_far();
    while (!rt.stopping.load(std::memory_order_acquire)) {
        const std::int64_t deadline = rt.epoch_ns + t.next_due_ns;
        sleep_until(rt.wake, deadline);
        if (rt.stopping.load(std::memory_order_acquire))
            break;
        const std::int64_t woke = mono_ns();
        t.stats.add_wakeup(woke - deadline);
        run_period(t, t.next_due_ns);
        const std::int64_t end = mono_ns();
        t.stats.add_period(end - woke);
        t.next_due_ns += period;
        if (end > rt.epoch_ns + t.next_due_ns) {
            // Missed deadlines are skipped, not run late in a burst.
            const std::int64_t missed = (end - rt.epoch_ns - t.next_due_ns) / period + 1;
            t.stats.add_overruns(static_cast<std::uint64_t>(missed));
            t.next_due_ns += missed * period;
        }
    }
    t.stats.add_page_faults(faults_so_far() - faults_before);
    return nullptr;
}

// Shows the threads' messages every 2 ms, on an ordinary thread. (Period
// hooks are for stepping; in real time consumers drain their taps.)
void drain(Host::Impl &h, Realtime &rt)
{
    pthread_setname_np(pthread_self(), "halsim drain");
    std::unique_lock wait(rt.drain_mutex);
    while (!rt.stopping.load(std::memory_order_acquire)) {
        rt.drain_wake.wait_for(wait, std::chrono::milliseconds(2));
        wait.unlock();
        h.flush_messages();
        wait.lock();
    }
}

// While threads run in real time, memory the other threads free stays in
// the heap: given back, each page taken again would be faulted, zeroed and
// locked anew on its first touch, and a large block mapped and unmapped
// around each use (a scope window, a recording's text), all in system calls
// that hold their CPU. glibc's defaults move with the sizes freed; these are
// fixed from the first start on.
//
// Threads started meanwhile (a console served after start brings 160)
// share one arena per allowed CPU rather than each mapping one of its own;
// glibc takes the bound only while it has not fixed its own, which it does
// once a program's ninth arena is asked for.
void keep_freed_memory(const cpu_set_t &allowed)
{
    constexpr int largest_kept_block = 32 << 20; // glibc's upper bound for the threshold
    constexpr int kept_free_bytes = 64 << 20;    // at the top of each arena
    mallopt(M_MMAP_THRESHOLD, largest_kept_block);
    mallopt(M_TRIM_THRESHOLD, kept_free_bytes);
    mallopt(M_ARENA_MAX, std::max(1, CPU_COUNT(&allowed)));
}

// Asks the system for a CPU latency of 0 (no deep idle state) for as long
// as the returned descriptor stays open. policy says what is in force, why
// says why not when it was asked for and refused.
UniqueFd hold_idle(std::string &policy, std::string &why)
{
    const char *path = "/dev/cpu_dma_latency";
    UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (fd) {
        const std::int32_t zero = 0;
        if (::write(fd.get(), &zero, sizeof zero) == static_cast<ssize_t>(sizeof zero)) {
            policy = std::string("held out of deep idle (") + path + " 0)";
            return fd;
        }
    }
    const std::string cause = std::string("(") + path + ": " + std::strerror(errno) + ")";
    why = "CPUs not held out of deep idle " + cause;
    policy = "left to the system " + cause;
    return UniqueFd();
}

// "0-3,6" for a person.
std::string cpu_list(const cpu_set_t &set)
{
    std::string out;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set))
            continue;
        int last = c;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set))
            ++last;
        out += (out.empty() ? "" : ",") + std::to_string(c) + (last > c ? "-" + std::to_string(last) : "");
        c = last;
    }
    return out;
}

std::vector<pid_t> own_threads()
{
    std::vector<pid_t> tids;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return tids;
    while (const dirent *e = readdir(dir))
        if (pid_t tid = static_cast<pid_t>(std::atoi(e->d_name)); tid > 0)
            tids.push_back(tid);
    closedir(dir);
    return tids;
}

// Of the allowed CPUs, the one that has taken the fewest device interrupts
// since boot (/proc/interrupts, the numbered lines); the highest on a tie.
int quietest_cpu(const cpu_set_t &allowed)
{
    std::vector<int> column; // CPU of each count column
    std::vector<unsigned long long> taken(CPU_SETSIZE, 0);
    if (FILE *f = std::fopen("/proc/interrupts", "r")) {
        char line[4096];
        if (std::fgets(line, sizeof line, f))
            for (const char *p = line; (p = std::strstr(p, "CPU")); p += 3)
                column.push_back(std::atoi(p + 3));
        while (std::fgets(line, sizeof line, f)) {
            char *p = line;
            while (*p == ' ')
                ++p;
            if (*p < '0' || *p > '9')
                continue; // timer, IPIs and the like reach every CPU alike
            p = std::strchr(p, ':');
            for (std::size_t i = 0; p && i < column.size(); ++i) {
                char *end;
                unsigned long long n = std::strtoull(p + 1, &end, 10);
                if (end == p + 1)
                    break;
                if (column[i] >= 0 && column[i] < CPU_SETSIZE)
                    taken[column[i]] += n;
                p = end;
            }
        }
        std::fclose(f);
    }
    int best = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed) && (best < 0 || taken[c] <= taken[best]))
            best = c;
    return best;
}

// The CPU start was asked for, checked against the machine and against what
// would be left for the process's other threads.
int chosen_cpu(int asked, const cpu_set_t &allowed)
{
    if (asked == StartOptions::quiet_cpu) {
        asked = quietest_cpu(allowed);
        if (asked < 0)
            throw Error("cpu=auto: this process may run on no CPU");
    }
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    if (asked < 0 || asked >= std::min<long>(cpus, CPU_SETSIZE))
        throw Error("there is no CPU " + std::to_string(asked) + " (this machine has CPUs 0 to " +
                    std::to_string(cpus - 1) + ")");
    cpu_set_t rest = allowed;
    CPU_CLR(asked, &rest);
    if (CPU_COUNT(&rest) == 0)
        throw Error("CPU " + std::to_string(asked) + " is the only one this process may run on: halsim's other "
                    "threads would have none left (allowed CPUs: " + cpu_list(allowed) + ")");
    return asked;
}

// Moves every thread of the process off the real-time CPU, remembering how
// each was. Threads started meanwhile take their creator's CPUs, so a second
// pass catches one born during the first.
void move_off(Realtime &r)
{
    for (int pass = 0; pass < 3; ++pass) {
        bool any = false;
        for (pid_t tid : own_threads()) {
            cpu_set_t was;
            if (sched_getaffinity(tid, sizeof was, &was) != 0 || !CPU_ISSET(r.cpu, &was))
                continue;
            cpu_set_t now = was;
            CPU_CLR(r.cpu, &now);
            if (CPU_COUNT(&now) == 0) {
                now = r.allowed;
                CPU_CLR(r.cpu, &now);
            }
            if (sched_setaffinity(tid, sizeof now, &now) == 0) {
                r.moved.emplace_back(tid, was);
                any = true;
            }
        }
        if (!any)
            break;
    }
}

// Puts back what move_off changed; a thread born while the threads ran gets
// the real-time CPU back too. Only the process's own threads are touched:
// the number of one that ended may belong to another process by now.
void move_back(Realtime &r)
{
    for (pid_t tid : own_threads()) {
        auto it = std::find_if(r.moved.begin(), r.moved.end(), [tid](const auto &m) { return m.first == tid; });
        cpu_set_t mask;
        if (it != r.moved.end()) {
            mask = it->second;
        } else {
            if (!CPU_ISSET(r.cpu, &r.allowed) || sched_getaffinity(tid, sizeof mask, &mask) != 0 ||
                CPU_ISSET(r.cpu, &mask))
                continue;
            CPU_SET(r.cpu, &mask);
        }
        sched_setaffinity(tid, sizeof mask, &mask);
    }
    r.moved.clear();
}

// Stops the threads. Called under the stop lock, or by start under the
// registry lock all along (no other stop gets past its first step then).
void halt(Host::Impl &h);

} // namespace

std::string Host::start(const StartOptions &options)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    if (h.realtime)
        throw Error("threads already run; stop them first");
    if (h.threads.empty())
        throw Error("no threads to start; make one with newthread");
    for (auto &t : h.threads)
        if (t->period_ns < min_realtime_period_ns)
            throw Error("thread " + quoted(t->name) + " has a period of " + std::to_string(t->period_ns) +
                        " ns, too short for real time (at least " + std::to_string(min_realtime_period_ns) +
                        " ns); step it instead");
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        throw Error(std::string("cannot read which CPUs this process may run on: ") + std::strerror(errno));
    const int cpu = options.cpu == -1 ? -1 : chosen_cpu(options.cpu, allowed);
    h.prepare_periods();

    std::string warning;
    int priority = 0;
    int max = sched_get_priority_max(SCHED_FIFO);
    sched_param probe{};
    probe.sched_priority = max > 1 ? max - 1 : 1;
    int old_policy;
    sched_param old{};
    pthread_getschedparam(pthread_self(), &old_policy, &old);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &probe) == 0) {
        priority = probe.sched_priority;
        pthread_setschedparam(pthread_self(), old_policy, &old);
    } else {
        warning = "no real-time scheduling (SCHED_FIFO refused)";
    }
    // Pages are locked as they are touched, so that an arena nobody uses is
    // not pinned; the sanitizers' shadow memory is never locked.
    bool locked = false;
    if (!sanitized && priority > 0) {
        keep_freed_memory(allowed);
        if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0) {
            locked = true;
            // HAL memory nobody has asked for yet stays unlocked: a large arena is not pinned whole.
            const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            const auto base = reinterpret_cast<std::uintptr_t>(h.arena->data());
            const std::uintptr_t end = base + h.arena->size();
            const std::uintptr_t keep = (base + h.arena->extent() + (64u << 10) + page - 1) / page * page;
            if (keep < end)
                munlock(reinterpret_cast<void *>(keep), end - keep);
        } else {
            warning = std::string("memory not locked (") + std::strerror(errno) + ")";
            priority = 0;
        }
    }
    if (!warning.empty())
        warning += "; threads run at normal priority";
    std::string idle_policy = "left to the system (noidle=off)", idle_refused;
    UniqueFd cpu_latency;
    if (options.hold_idle)
        cpu_latency = hold_idle(idle_policy, idle_refused);
    if (!idle_refused.empty())
        warning += (warning.empty() ? "" : "; ") + idle_refused;

    auto rt = std::make_unique<Realtime>();
    Realtime &r = *rt;
    r.fastest = h.fastest();
    r.locked = locked;
    r.cpu_latency = std::move(cpu_latency);
    r.idle_policy = std::move(idle_policy);
    r.cpu = cpu;
    r.allowed = allowed;
    if (cpu >= 0) {
        move_off(r);
        cpu_set_t rest = allowed;
        CPU_CLR(cpu, &rest);
        r.placement = "CPU " + std::to_string(cpu) + ", halsim's other threads on " + cpu_list(rest);
    } else {
        r.placement = "left to the system (no cpu=)";
    }
    for (auto &t : h.threads)
        t->stats.reset_realtime();
    // Real time continues simulated time: each thread's next due instant.
    r.epoch_ns = mono_ns() - h.sim_now_ns;
    // Faster threads get higher priorities, as rate-monotonic scheduling wants.
    std::vector<Thread *> by_rate;
    for (auto &t : h.threads)
        by_rate.push_back(t.get());
    std::stable_sort(by_rate.begin(), by_rate.end(), [](Thread *a, Thread *b) { return a->period_ns < b->period_ns; });
    h.realtime = std::move(rt);

    const SignalsBlocked blocked; // for the threads started here
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    if (cpu >= 0) {
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(cpu, &only);
        pthread_attr_setaffinity_np(&attr, sizeof only, &only);
    }
    r.args.reserve(by_rate.size());
    for (std::size_t i = 0; i < by_rate.size(); ++i) {
        int p = priority > 0 ? std::max(1, priority - static_cast<int>(i)) : 0;
        if (p > 0) {
            // Born at its priority: made at the default one, a thread waits
            // for this one to give way (the console's start, a script's next
            // lines) and meets its first deadlines milliseconds late.
            sched_param sp{};
            sp.sched_priority = p;
            pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
            pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
            pthread_attr_setschedparam(&attr, &sp);
        }
        pthread_t id;
        r.args.push_back({&r, by_rate[i], p});
        if (int err = pthread_create(&id, &attr, worker, &r.args.back())) {
            pthread_attr_destroy(&attr);
            std::string why = std::strerror(err);
            halt(h);
            throw Error("cannot start thread " + quoted(by_rate[i]->name) +
                        (cpu >= 0 ? " on CPU " + std::to_string(cpu) : std::string()) + ": " + why);
        }
        r.workers.push_back(id);
    }
    pthread_attr_destroy(&attr);
    r.drain = std::thread([&h, &r] { drain(h, r); });
    return warning;
}

void Host::stop()
{
    // A second caller waits until the first has joined the threads, rather
    // than joining them too.
    std::lock_guard one(impl_->stop_mutex);
    halt(*impl_);
}

namespace {

void halt(Host::Impl &h)
{
    Realtime *r;
    {
        std::lock_guard lock(h.mutex);
        if (!h.realtime)
            return;
        r = h.realtime.get();
        r->stopping = true;
        r->wake.store(1, std::memory_order_release);
        syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&r->wake), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT32_MAX,
                nullptr, nullptr, 0);
    }
    // Joined without the lock: the drain thread may be waiting for it.
    {
        std::lock_guard wake(r->drain_mutex);
    }
    r->drain_wake.notify_all();
    for (pthread_t w : r->workers)
        pthread_join(w, nullptr);
    if (r->drain.joinable())
        r->drain.join();

    std::lock_guard lock(h.mutex);
    std::unique_ptr<Realtime> rt = std::move(h.realtime);
    // What the threads had not applied yet lands now, before the next step.
    std::int64_t latest = h.sim_now_ns;
    for (auto &t : h.threads) {
        run_pending_writes(*t);
        h.retire(*t);
        latest = std::max(latest, t->next_due_ns - t->period_ns);
    }
    h.pending.clear();
    // Simulated time goes on from the fastest thread's last period.
    if (Thread *fast = h.fastest())
        latest = fast->next_due_ns - fast->period_ns;
    h.sim_now_ns = latest;
    h.flush_messages();
    if (rt->cpu >= 0)
        move_back(*rt);
    if (rt->locked)
        munlockall();
}

} // namespace

std::string Host::idle_policy() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->realtime ? impl_->realtime->idle_policy : std::string();
}

std::string Host::placement() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->realtime ? impl_->realtime->placement : std::string();
}

bool Host::running() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->realtime != nullptr;
}

} // namespace halhost
