#include "opcua_server.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fnmatch.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "halhost/modinfo.h"
#include "halhost/signals.h"
#include "points.h"

extern char **environ;

namespace halsim::opcua {

namespace {

using halhost::Error;
using halhost::Type;
using halhost::Value;
using json = nlohmann::json;

constexpr auto feed_every = std::chrono::milliseconds(1);
constexpr int sweep_every_feeds = 20;   // stepped: a setp at the prompt shows within 20 ms
// A module loaded or unloaded shows within 250 ms, or ten times what a look
// at every name takes on a machine of very many.
constexpr auto rescan_every = std::chrono::milliseconds(250);
// The feed's ring: a second of the fastest thread, at most this many values.
constexpr long long ring_covers_ns = 1'000'000'000;
constexpr std::size_t ring_values = std::size_t{4} << 20;
// A Step's slice: long enough that stepping costs little more, short
// enough that a write waits little.
constexpr auto slice_time = std::chrono::milliseconds(2);
constexpr long max_slice = 1L << 20;
constexpr auto slice_gap = std::chrono::microseconds(100);
// In real time, the newest values of the names no item wants every change of.
constexpr auto coalesce_every = std::chrono::milliseconds(10);
constexpr auto start_timeout = std::chrono::seconds(60); // the first start makes certificates

// A name served, and where it sits in the tree.
struct Name {
    std::string name;
    std::string group; // "component/NAME", "thread/NAME" or "signals"
    Type type = Type::Bit;
    bool writable = false;
    std::string description; // the pin's, from its module's metadata
    bool operator==(const Name &) const = default;
};

std::string find_program(const char *name)
{
    const char *path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (true) {
        const auto colon = rest.find(':');
        std::filesystem::path dir(std::string(rest.substr(0, colon)));
        if (!dir.empty() && access((dir / name).c_str(), X_OK) == 0)
            return (dir / name).string();
        if (colon == std::string_view::npos)
            return {};
        rest.remove_prefix(colon + 1);
    }
}

struct Files {
    std::filesystem::path script, modules;
};

// Installed: PREFIX/share/halsim/opcua, for the host library (which the
// program and the Python module both load) in PREFIX/lib/halsim/lib. Else
// the build tree's copies, never another installation's.
Files server_files()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&hal_init), &info) && info.dli_fname) {
        std::error_code ec;
        const auto lib = std::filesystem::canonical(info.dli_fname, ec).parent_path();
        const auto halsim = lib.parent_path(), prefix = halsim.parent_path().parent_path();
        const auto share = prefix / "share" / "halsim" / "opcua";
        if (!ec && lib.filename() == "lib" && halsim.filename() == "halsim" && halsim.parent_path().filename() == "lib" &&
            std::filesystem::exists(share / "server.js", ec))
            return {share / "server.js", share / "node_modules"};
    }
    return {HALSIM_OPCUA_SCRIPT, HALSIM_OPCUA_MODULES};
}

void append_value(std::string &out, const std::optional<Value> &v)
{
    if (!v) {
        out += "null";
        return;
    }
    switch (v->type) {
    case Type::Bit: out += v->b ? "true" : "false"; return;
    case Type::S32: out += std::to_string(v->s); return;
    case Type::Float:
        if (std::isnan(v->f))
            out += "\"nan\"";
        else if (std::isinf(v->f))
            out += v->f > 0 ? "\"inf\"" : "\"-inf\"";
        else {
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, v->f);
            out.append(buf, r.ptr);
        }
        return;
    }
}

Value value_of(Type type, const json &v, const std::string &name)
{
    switch (type) {
    case Type::Bit:
        if (v.is_boolean())
            return Value::bit(v.get<bool>());
        break;
    case Type::S32:
        if (v.is_number_integer()) {
            const auto n = v.get<long long>();
            if (n < INT32_MIN || n > INT32_MAX)
                throw Error(std::to_string(n) + " is out of range for s32 " + halhost::quoted(name));
            return Value::s32(static_cast<std::int32_t>(n));
        }
        break;
    case Type::Float:
        if (v.is_number())
            return Value::real(v.get<double>());
        if (v.is_string()) {
            const auto s = v.get<std::string>();
            if (s == "nan")
                return Value::real(NAN);
            if (s == "inf" || s == "-inf")
                return Value::real(s == "inf" ? INFINITY : -INFINITY);
        }
        break;
    }
    throw Error("a value of the wrong type for " + std::string(halhost::type_name(type)) + " " + halhost::quoted(name));
}

} // namespace

struct Server::Impl {
    Bench &bench;
    halhost::Host &host;
    ServerOptions options;
    Log log;

    int fd = -1;
    pid_t pid = -1;
    std::mutex send_mutex;
    // While starting, sends time out each second, and past this they give up.
    std::chrono::steady_clock::time_point give_up = std::chrono::steady_clock::time_point::max();

    // Start-up: the first answer of the process.
    std::mutex ready_mutex;
    std::condition_variable ready_wake;
    bool answered = false;
    std::string url, failure;

    // The names served; ids are the process's handles for them.
    mutable std::mutex names_mutex;
    std::map<int, Name> by_id;
    std::map<std::string, int> id_of;
    int next_id = 1;

    // The feed: what the tap shows, compared with what was sent. A stepping
    // thread drains it between chunks of periods, without the host's lock.
    // The order is the host's lock, feed_mutex, send_mutex: nothing holding
    // feed_mutex ever waits for the host.
    std::mutex feed_mutex;
    std::vector<int> order; // watch index -> id
    std::shared_ptr<const halhost::Watch> watch;
    std::unique_ptr<halhost::Tap> tap;
    std::vector<std::uint64_t> last_words;
    std::vector<std::uint8_t> last_kinds;
    bool compare_all = true;        // the next sample is compared whole, not by what the tap says changed
    std::uint64_t fed_through = 0;  // the newest period fed
    std::uint64_t skip_through = 0; // a new tap's periods that the old one fed
    std::uint64_t drains = 0;       // drains that fed samples: a sweep taken across one is dropped
    std::uint64_t lost_reported = 0;
    std::chrono::steady_clock::time_point lost_said{};
    std::string line; // the message being built
    // In real time a name is fed every change only while a client's item
    // asks for each (sampling interval 0); the others' newest values go
    // every coalesce_every, or the feed could not keep up with a machine
    // whose every value changes every period.
    std::set<int> every_ids;
    std::vector<std::uint8_t> every;    // by watch index
    std::map<int, std::size_t> index_of; // id -> watch index
    struct Held {
        std::uint64_t word = 0;
        std::uint8_t kind = halhost::kind_absent;
        std::optional<Value> value;
        std::int64_t at = 0;
        bool held = false;
    };
    std::vector<Held> held; // by watch index; the indices held in held_order
    std::vector<std::uint32_t> held_order;
    std::chrono::steady_clock::time_point released{};
    std::atomic<bool> closing{false}; // what is left in the ring is not sent

    std::mutex stop_mutex;
    std::condition_variable stop_wake;
    bool stopping = false;
    std::thread reader, feeder, rescanner;

    // A client's Step runs on a thread of its own, in slices between which
    // the other clients' writes and calls are served.
    struct StepJob {
        long long id;
        long periods;
        Bench::Stepping hold;
    };
    std::mutex step_mutex;
    std::condition_variable step_wake;
    std::optional<StepJob> step_job; // set from its call to its reply
    int requests_waiting = 0;        // the slices wait while one is
    bool stepper_stopping = false;
    std::thread stepper;
    const char step_token = 0; // the Step's own right to step: Start and Command are refused meanwhile

    // Pin descriptions by module, then by the pin's HAL name after its instance.
    mutable std::map<std::string, std::map<std::string, std::string>> described;

    std::unique_ptr<Shell> client; // Command's interpreter, made at its first line
    std::ostringstream client_out;

    Impl(Shell &starter, ServerOptions o, Log l)
        : bench(starter.bench()), host(starter.host()), options(std::move(o)), log(std::move(l)) {}

    void send(const std::string &line)
    {
        std::lock_guard lock(send_mutex);
        const char *p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || (errno == EAGAIN && std::chrono::steady_clock::now() < give_up)))
                continue;
            if (n <= 0)
                return; // the process is gone: the reader says so
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    void spawn()
    {
        const std::string node = find_program("node").empty() ? find_program("nodejs") : find_program("node");
        if (node.empty())
            throw Error("serve opcua needs Node.js, which is not on PATH: install it (Debian package nodejs)");
        const auto [script, modules] = server_files();
        if (!std::filesystem::exists(script))
            throw Error("serve opcua: its server script " + script.string() + " is missing");
        if (!std::filesystem::exists(modules / "node-opcua" / "package.json"))
            throw Error("serve opcua needs the npm package node-opcua in " + modules.string() +
                        ": build halsim again (cmake --build installs it with npm ci) and install it again, or run npm ci in " +
                        modules.parent_path().string());
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw Error(std::string("serve opcua: socketpair: ") + std::strerror(errno));
        fd = pair[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 2, 1); // what node-opcua prints goes to halsim's log
        posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Ctrl-C at the prompt is halsim's; the server ends when halsim closes the channel.
        posix_spawnattr_setpgroup(&attr, 0);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
        std::vector<std::string> env_text;
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "NODE_PATH=", 10) != 0)
                env_text.emplace_back(*e);
        env_text.push_back("NODE_PATH=" + modules.string());
        std::vector<char *> env;
        for (auto &e : env_text)
            env.push_back(e.data());
        env.push_back(nullptr);
        std::string arg0 = node, arg1 = script.string();
        char *argv[] = {arg0.data(), arg1.data(), nullptr};
        const int rc = posix_spawn(&pid, node.c_str(), &actions, &attr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(pair[1]);
        if (rc != 0) {
            close(fd);
            fd = -1;
            pid = -1;
            throw Error("serve opcua: cannot start " + node + ": " + std::strerror(rc));
        }
    }

    // The pin's description where its module's metadata gives one.
    std::string description(const std::map<std::string, std::string> &module_of, const halhost::PinInfo &pin) const
    {
        const auto m = module_of.find(pin.owner);
        if (m == module_of.end() || m->second.empty())
            return {};
        auto [it, fresh] = described.try_emplace(m->second);
        if (fresh) {
            try {
                for (const auto &record : halhost::parse_modinfo(host.modinfo(m->second)).pins)
                    if (!record.description.empty())
                        it->second[halhost::hal_name(record.name)] = record.description;
            } catch (const std::exception &) {
                // metadata that cannot be read leaves the pins undescribed
            }
        }
        for (auto dot = pin.name.find('.'); dot != std::string::npos; dot = pin.name.find('.', dot + 1))
            if (const auto d = it->second.find(pin.name.substr(dot + 1)); d != it->second.end())
                return d->second;
        return {};
    }

    // Names as the patterns select them now (a pattern that matches nothing
    // after an unload serves nothing; it was checked at start).
    std::vector<Name> scan() const
    {
        const fieldbus::Points points(host);
        std::map<std::string, Name> out;
        auto matches = [&](const std::string &name) {
            for (const auto &p : options.patterns)
                if (fnmatch(p.c_str(), name.c_str(), 0) == 0)
                    return true;
            return false;
        };
        std::set<std::string> threads;
        for (const auto &t : host.threads())
            threads.insert(t.name);
        std::map<std::string, std::string> module_of;
        for (const auto &c : host.comps())
            module_of[c.name] = c.module;
        // A module unloaded may come back from another file.
        std::erase_if(described, [&](const auto &d) {
            return std::none_of(module_of.begin(), module_of.end(), [&](const auto &m) { return m.second == d.first; });
        });
        auto add = [&](const std::string &name, std::string group, std::string description = {}) {
            if (!matches(name) || out.count(name))
                return;
            const fieldbus::Point *p = points.find(name);
            if (!p)
                return;
            out[name] = {name, std::move(group), p->type, p->writable(), std::move(description)};
        };
        auto owner_group = [&](const std::string &owner, const std::string &name) {
            if (!owner.empty())
                return "component/" + owner;
            const std::string prefix = name.substr(0, name.find('.'));
            return (threads.count(prefix) ? "thread/" : "component/") + prefix;
        };
        for (const auto &p : host.pins())
            if (matches(p.name))
                add(p.name, owner_group(p.owner, p.name), description(module_of, p));
        for (const auto &p : host.params())
            add(p.name, threads.count(p.name.substr(0, p.name.rfind('.'))) ? "thread/" + p.name.substr(0, p.name.rfind('.'))
                                                                           : owner_group(p.owner, p.name));
        for (const auto &s : host.signals())
            add(s.name, "signals");
        std::vector<Name> v;
        for (auto &[n, name] : out)
            v.push_back(std::move(name));
        return v;
    }

    // Samples the ring holds: a second of the fastest thread, within a
    // memory budget (a sample is about 13 bytes a name).
    std::size_t tap_capacity(std::size_t names) const
    {
        long fastest = 0;
        for (const auto &t : host.threads())
            if (!fastest || t.period_ns < fastest)
                fastest = t.period_ns;
        const std::size_t cover = fastest > 0 ? static_cast<std::size_t>(ring_covers_ns / fastest) : 64;
        return std::clamp<std::size_t>(cover, 64, std::max<std::size_t>(64, ring_values / (names + 1)));
    }

    // Brings the served names up to what the host holds now.
    void apply(const std::vector<Name> &now)
    {
        std::vector<int> removed, added, new_order;
        std::vector<std::string> names;
        {
            std::lock_guard lock(names_mutex);
            std::set<std::string> present;
            for (const auto &n : now)
                present.insert(n.name);
            for (auto it = by_id.begin(); it != by_id.end();) {
                auto found = std::find(now.begin(), now.end(), it->second);
                if (!present.count(it->second.name) || found == now.end()) {
                    removed.push_back(it->first);
                    id_of.erase(it->second.name);
                    it = by_id.erase(it);
                } else
                    ++it;
            }
            for (const auto &n : now)
                if (!id_of.count(n.name)) {
                    const int id = next_id++;
                    by_id[id] = n;
                    id_of[n.name] = id;
                    added.push_back(id);
                }
            for (const auto &[id, n] : by_id) {
                new_order.push_back(id);
                names.push_back(n.name);
            }
        }
        const bool threads = !host.threads().empty();
        {
            std::lock_guard feed(feed_mutex);
            if (removed.empty() && added.empty() && watch && (tap || !threads))
                return;
        }
        // The host's side first (it takes the host's lock): the values now,
        // then a tap whose samples all come after them.
        auto new_watch = host.watch(names);
        std::vector<std::optional<Value>> values(names.size());
        for (std::size_t i = 0; i < names.size(); ++i)
            values[i] = new_watch->read(i);
        const std::int64_t at = host.now_ns();
        std::unique_ptr<halhost::Tap> new_tap;
        if (threads) {
            new_tap = host.tap(new_watch, "", tap_capacity(names.size()));
            // Stepped, the feed sets the pace: half a ring's periods at a time.
            new_tap->drain_when(std::max<std::size_t>(new_tap->capacity() / 2, 1), [this, t = new_tap.get()] {
                std::lock_guard feed(feed_mutex);
                if (tap.get() == t)
                    drain_locked(false);
            });
        }
        std::unique_ptr<halhost::Tap> old_tap; // dropped after feed_mutex: that takes the host's lock
        std::lock_guard feed(feed_mutex);
        drain_locked(false); // the old names' last changes
        std::map<int, std::size_t> was;
        for (std::size_t i = 0; i < order.size(); ++i)
            was[order[i]] = i;
        const std::set<int> fresh(added.begin(), added.end());
        std::vector<std::uint64_t> words(names.size(), 0);
        std::vector<std::uint8_t> kinds(names.size(), halhost::kind_absent);
        std::string nodes;
        for (std::size_t i = 0; i < new_order.size(); ++i) {
            const auto &v = values[i];
            if (auto w = was.find(new_order[i]); w != was.end() && !fresh.count(new_order[i])) {
                words[i] = last_words[w->second]; // as sent: the new tap's first sample sends what differs
                kinds[i] = last_kinds[w->second];
            } else if (v) {
                words[i] = halhost::raw_word(*v);
                kinds[i] = halhost::kind_of(v->type);
            }
            if (!fresh.count(new_order[i]))
                continue;
            Name n;
            {
                std::lock_guard lock(names_mutex);
                n = by_id.at(new_order[i]);
            }
            nodes += nodes.empty() ? "" : ",";
            nodes += R"({"i":)" + std::to_string(new_order[i]) + R"(,"n":)" + json(n.name).dump() + R"(,"g":)" +
                     json(n.group).dump() + R"(,"ty":")" + halhost::type_name(n.type) + R"(","w":)" +
                     (n.writable ? "true" : "false") + R"(,"at":)" + std::to_string(at) + R"(,"v":)";
            append_value(nodes, v);
            if (!n.description.empty())
                nodes += R"(,"d":)" + json(n.description).dump(-1, ' ', false, json::error_handler_t::replace);
            nodes += "}";
        }
        if (!removed.empty()) {
            std::string gone = R"({"t":"remove","ids":[)";
            for (std::size_t i = 0; i < removed.size(); ++i)
                gone += (i ? "," : "") + std::to_string(removed[i]);
            send(gone + "]}\n");
        }
        if (!nodes.empty())
            send(R"({"t":"add","nodes":[)" + nodes + "]}\n");
        // The new tap began before the old one was last drained: the periods
        // both hold are fed once.
        skip_through = tap && new_tap && tap->thread() == new_tap->thread() ? fed_through : 0;
        report_loss(true);
        lost_reported = 0;
        old_tap = std::move(tap);
        tap = std::move(new_tap);
        watch = std::move(new_watch);
        order = std::move(new_order);
        last_words = std::move(words);
        last_kinds = std::move(kinds);
        index_of.clear();
        every.assign(order.size(), 0);
        for (std::size_t i = 0; i < order.size(); ++i) {
            index_of[order[i]] = i;
            every[i] = every_ids.count(order[i]) ? 1 : 0;
        }
        for (const int id : removed)
            every_ids.erase(id);
        held.assign(order.size(), {});
        held_order.clear();
        compare_all = true;
    }

    // A value the shell wrote between periods is in effect from the fastest
    // thread's next period: stamped then, not with the period before, whose
    // own change it would otherwise share a time with.
    std::int64_t next_period_ns() const
    {
        long fastest = 0;
        for (const auto &t : host.threads())
            if (!fastest || t.period_ns < fastest)
                fastest = t.period_ns;
        return host.now_ns() + fastest;
    }

    // Adds value i to the changes being sent when it differs from what was;
    // with at, the time of its own period rather than the message's.
    void consider(std::size_t i, std::uint64_t word, std::uint8_t kind, const std::optional<Value> &v,
                  std::optional<std::int64_t> at = {})
    {
        if (word == last_words[i] && kind == last_kinds[i])
            return;
        last_words[i] = word;
        last_kinds[i] = kind;
        line += line.back() == '[' ? "[" : ",[";
        line += std::to_string(order[i]);
        line += ',';
        append_value(line, v);
        if (at) {
            line += ',';
            line += std::to_string(*at);
        }
        line += ']';
    }

    // The newest values held back, each stamped with the period it changed in.
    void release_held()
    {
        released = std::chrono::steady_clock::now();
        if (held_order.empty())
            return;
        begin_changes(0);
        for (const std::uint32_t i : held_order) {
            consider(i, held[i].word, held[i].kind, held[i].value, held[i].at);
            held[i].held = false;
        }
        held_order.clear();
        end_changes();
    }

    void begin_changes(std::int64_t at)
    {
        line = R"({"t":"v","at":)";
        line += std::to_string(at);
        line += R"(,"c":[)";
    }

    void end_changes()
    {
        if (line.back() == '[')
            return;
        line += "]}\n";
        send(line);
    }

    void feed_sample(const halhost::TapSample &s, bool coalesce)
    {
        const std::uint64_t *words = s.raw_words();
        const std::uint8_t *kinds = s.raw_kinds();
        begin_changes(s.time_ns());
        auto take = [&](std::uint32_t i) {
            if (!coalesce || every[i]) {
                consider(i, words[i], kinds[i], s.value(i));
                return;
            }
            Held &h = held[i];
            if (!h.held)
                held_order.push_back(i);
            h = {words[i], kinds[i], s.value(i), s.time_ns(), true};
        };
        if (compare_all) {
            for (std::uint32_t i = 0; i < order.size(); ++i)
                take(i);
            compare_all = false;
        } else {
            for (const std::uint32_t i : s.changed())
                take(i);
        }
        end_changes();
    }

    // With feed_mutex: every sample the tap holds. Returns how many.
    // coalesce (only while threads run in real time): hold back what no
    // client wants every change of.
    std::size_t drain_locked(bool coalesce)
    {
        if (!coalesce)
            release_held(); // before anything newer
        if (!tap)
            return 0;
        const std::size_t n = tap->drain([&](const halhost::TapSample &s) {
            if (closing.load(std::memory_order_relaxed))
                return;
            if (skip_through) {
                if (s.period() <= skip_through && s.period() + tap->capacity() > skip_through)
                    return;
                skip_through = 0;
            }
            fed_through = s.period();
            feed_sample(s, coalesce);
        });
        if (coalesce && std::chrono::steady_clock::now() - released >= coalesce_every)
            release_held();
        if (n)
            ++drains;
        return n;
    }

    // A ring that overflowed lost periods: said in the log, at most once a
    // second unless the tap is about to go.
    void report_loss(bool last = false)
    {
        if (!tap)
            return;
        const std::uint64_t lost = tap->dropped();
        const auto now = std::chrono::steady_clock::now();
        if (lost == lost_reported || (!last && now - lost_said < std::chrono::seconds(1)))
            return;
        log("halsim: opcua: the changes of " + std::to_string(lost - lost_reported) +
            " periods were lost, the feed having fallen behind: clients did not see them");
        lost_reported = lost;
        lost_said = now;
    }

    // Between periods only the shell writes, and that shows only in the
    // values now. A sweep across which periods ran is dropped: it would be
    // sent before their samples, and stamped with the wrong time.
    void sweep()
    {
        std::shared_ptr<const halhost::Watch> w;
        std::uint64_t before;
        {
            std::lock_guard feed(feed_mutex);
            w = watch;
            before = drains;
        }
        if (!w || host.running())
            return;
        std::vector<std::optional<Value>> now(w->size());
        for (std::size_t i = 0; i < now.size(); ++i)
            now[i] = w->read(i);
        const std::int64_t at = next_period_ns();
        std::lock_guard feed(feed_mutex);
        drain_locked(false);
        if (watch != w || drains != before)
            return;
        begin_changes(at);
        for (std::size_t i = 0; i < now.size(); ++i)
            consider(i, now[i] ? halhost::raw_word(*now[i]) : 0,
                     now[i] ? halhost::kind_of(now[i]->type) : std::uint8_t{halhost::kind_absent}, now[i]);
        end_changes();
    }

    // What the periods left in the tap; with sweep (or with no tap to
    // drain) the values now as well.
    void pump(bool with_sweep)
    {
        const bool running = host.running();
        {
            std::lock_guard feed(feed_mutex);
            if (tap && (running || !with_sweep)) {
                drain_locked(running);
                report_loss();
                return;
            }
        }
        sweep();
        std::lock_guard feed(feed_mutex);
        report_loss();
    }

    // The names that a client's item wants every change of, or no longer.
    void every_change(const json &m)
    {
        std::lock_guard feed(feed_mutex);
        release_held(); // nothing held may follow a change fed at once
        for (const bool on : {true, false})
            for (const auto &id : m.value(on ? "on" : "off", json::array())) {
                const int i = id.get<int>();
                if (on)
                    every_ids.insert(i);
                else
                    every_ids.erase(i);
                if (auto at = index_of.find(i); at != index_of.end())
                    every[at->second] = on ? 1 : 0;
            }
    }

    void feed()
    {
        std::unique_lock lock(stop_mutex);
        for (long n = 1;; ++n) {
            if (stop_wake.wait_for(lock, feed_every, [this] { return stopping; }))
                return;
            lock.unlock();
            try {
                pump(n % sweep_every_feeds == 0);
            } catch (const std::exception &e) {
                log(std::string("halsim: opcua: ") + e.what());
            }
            lock.lock();
        }
    }

    // On a thread of its own: a look at every name may take longer than the
    // feed's ring lasts.
    void rescan()
    {
        std::unique_lock lock(stop_mutex);
        std::chrono::steady_clock::duration every = rescan_every;
        while (!stop_wake.wait_for(lock, every, [this] { return stopping; })) {
            lock.unlock();
            const auto began = std::chrono::steady_clock::now();
            try {
                apply(scan());
            } catch (const std::exception &e) {
                log(std::string("halsim: opcua: ") + e.what());
            }
            every = std::max<std::chrono::steady_clock::duration>(rescan_every, 10 * (std::chrono::steady_clock::now() - began));
            lock.lock();
        }
    }

    void reply(long long id, bool ok, const std::string &text)
    {
        json r{{"t", "r"}, {"id", id}, {"ok", ok}};
        r[ok ? "out" : "e"] = text;
        send(r.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    }

    std::string write(const json &m)
    {
        Name n;
        {
            std::lock_guard lock(names_mutex);
            auto it = by_id.find(m.at("i").get<int>());
            if (it == by_id.end())
                throw Error("that name is no longer served");
            n = it->second;
        }
        const fieldbus::Points points(host);
        const fieldbus::Point *p = points.find(n.name);
        if (!p)
            throw Error(halhost::quoted(n.name) + " does not exist now");
        if (!p->writable())
            throw Error(halhost::quoted(n.name) + " is " + p->refusal + ", which a client may not write");
        fieldbus::write(host, *p, value_of(p->type, m.at("v"), n.name));
        return "";
    }

    std::string method(const json &m)
    {
        const std::string what = m.at("m").get<std::string>();
        if (what == "start")
            return bench.start(this, "an OPC UA client's Start");
        if (what == "stop") {
            bench.stop();
            pump(true);
            return "";
        }
        if (what == "command") {
            if (options.read_only)
                throw Error("a read-only server runs no commands");
            const std::string line = m.at("a").get<std::string>();
            if (auto words = split_line(line).words; !words.empty() && (words[0] == "quit" || words[0] == "exit"))
                throw Error(words[0] + " ends halsim from its own input only, not from an OPC UA client");
            if (!client)
                client = std::make_unique<Shell>(bench, "opcua", client_out, client_out);
            client_out.str("");
            const auto status = client->run_line(line, "opcua", 1);
            client->print_pending();
            pump(true);
            if (status == Shell::Status::failed)
                throw Error(client_out.str());
            return client_out.str();
        }
        throw Error("no method " + halhost::quoted(what));
    }

    void start_step(long long id, const json &m)
    {
        const long n = m.at("a").get<long>();
        std::lock_guard lock(step_mutex);
        if (step_job)
            throw Error("another OPC UA client's Step is running; refused, not queued: try again when it is done");
        step_job = StepJob{id, n, bench.hold_stepping(&step_token, "an OPC UA client's Step")};
        step_wake.notify_all();
    }

    // Slices of about slice_time each, so that a write waits one slice at most.
    void run_step(long n)
    {
        long left = n, slice = 16;
        while (left > 0) {
            if (left < n) // the host's lock is no queue: the prompt and the console get in only while it is free
                std::this_thread::sleep_for(slice_gap);
            {
                std::unique_lock lock(step_mutex);
                step_wake.wait(lock, [this] { return requests_waiting == 0 || stepper_stopping; });
                if (stepper_stopping)
                    throw Error("the OPC UA server stopped after " + std::to_string(n - left) + " of the " +
                                std::to_string(n) + " periods");
            }
            const long k = std::min(slice, left);
            const auto began = std::chrono::steady_clock::now();
            host.step(k);
            left -= k;
            const auto took = std::chrono::steady_clock::now() - began;
            if (took < slice_time / 2 && slice < max_slice)
                slice *= 2;
            else if (took > 2 * slice_time && slice > 1)
                slice /= 2;
        }
    }

    void step_loop()
    {
        std::unique_lock lock(step_mutex);
        while (true) {
            step_wake.wait(lock, [this] { return step_job || stepper_stopping; });
            if (!step_job)
                return;
            const long long id = step_job->id;
            const long n = step_job->periods;
            lock.unlock();
            std::string error;
            try {
                run_step(n);
            } catch (const std::exception &e) {
                error = e.what();
            }
            try {
                pump(true); // the values of the last period reach the server before the reply
            } catch (const std::exception &e) {
                log(std::string("halsim: opcua: ") + e.what());
            }
            lock.lock();
            step_job.reset(); // and the right to step with it: the client may step again once answered
            lock.unlock();
            reply(id, error.empty(), error);
            lock.lock();
        }
    }

    // A request other than Step, served between two slices of a Step.
    class BetweenSlices {
    public:
        explicit BetweenSlices(Impl &s) : s_(s)
        {
            std::lock_guard lock(s_.step_mutex);
            ++s_.requests_waiting;
        }
        ~BetweenSlices()
        {
            {
                std::lock_guard lock(s_.step_mutex);
                --s_.requests_waiting;
            }
            s_.step_wake.notify_all();
        }
        BetweenSlices(const BetweenSlices &) = delete;
        BetweenSlices &operator=(const BetweenSlices &) = delete;

    private:
        Impl &s_;
    };

    void handle(const std::string &line)
    {
        json m;
        try {
            m = json::parse(line);
        } catch (const std::exception &e) {
            log(std::string("halsim: opcua: a line from the server that is no JSON: ") + e.what());
            return;
        }
        const std::string t = m.value("t", "");
        if (t == "ready" || t == "fail") {
            std::lock_guard lock(ready_mutex);
            answered = true;
            (t == "ready" ? url : failure) = m.value(t == "ready" ? "url" : "e", "");
            ready_wake.notify_all();
            return;
        }
        if (t == "every") {
            every_change(m);
            return;
        }
        const long long id = m.value("id", 0LL);
        try {
            if (t == "m" && m.value("m", "") == "step") {
                start_step(id, m);
                return;
            }
            const BetweenSlices between(*this);
            if (t == "w")
                reply(id, true, write(m));
            else if (t == "m")
                reply(id, true, method(m));
        } catch (const std::exception &e) {
            reply(id, false, e.what());
        }
    }

    void read_lines()
    {
        std::string buffer;
        char chunk[65536];
        while (true) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
                handle(buffer.substr(start, nl - start));
            buffer.erase(0, start);
        }
        std::lock_guard lock(ready_mutex);
        if (!answered)
            failure = "the server process ended before it served (its messages are above)";
        answered = true;
        ready_wake.notify_all();
        bool going;
        {
            std::lock_guard l(stop_mutex);
            going = stopping;
        }
        if (!going && !url.empty())
            log("halsim: opcua: the server process ended; serve opcua stop, then serve opcua again");
    }

    void end_process()
    {
        if (fd >= 0)
            shutdown(fd, SHUT_WR); // the server closes its port and ends
        if (pid > 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            int status;
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            pid = -1;
        }
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
        if (reader.joinable())
            reader.join();
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

Server::Server(Shell &starter, const ServerOptions &options, Log log)
    : impl_(std::make_unique<Impl>(starter, options, std::move(log)))
{
    Impl &s = *impl_;
    // Patterns that match nothing are refused now, naming the first.
    fieldbus::Points(s.host).select(options.patterns);
    s.spawn();
    {
        const halhost::SignalsBlocked blocked;
        s.reader = std::thread([&s] { s.read_lines(); });
    }
    json config{{"t", "config"},      {"host", options.address}, {"port", options.port},
                {"readOnly", options.read_only}, {"pki", options.pki_dir}, {"epochMs", options.epoch_ms}};
    if (options.user) {
        config["user"] = *options.user;
        config["password"] = options.password.value_or("");
    }
    // A server that never reads must not hold the shell past the start's limit.
    const auto limit = std::chrono::steady_clock::now() + start_timeout;
    const auto send_timeout = [&s](long seconds, std::chrono::steady_clock::time_point give_up) {
        std::lock_guard lock(s.send_mutex);
        const timeval tv{static_cast<time_t>(seconds), 0};
        setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        s.give_up = give_up;
    };
    send_timeout(1, limit);
    try {
        s.send(config.dump() + "\n");
        // The names go while Node.js starts: the server holds them before it
        // listens, so its first client browses the whole tree.
        json threads{{"t", "threads"}, {"names", json::array()}};
        for (const auto &t : s.host.threads())
            threads["names"].push_back(t.name);
        s.send(threads.dump() + "\n");
        s.apply(s.scan());
    } catch (...) {
        s.end_process();
        throw;
    }
    {
        std::unique_lock lock(s.ready_mutex);
        if (!s.ready_wake.wait_until(lock, limit, [&s] { return s.answered; }))
            s.failure = "the server did not start within a minute";
        if (s.url.empty()) {
            const std::string why = s.failure;
            lock.unlock();
            s.end_process();
            throw Error("serve opcua: " + why);
        }
    }
    send_timeout(0, std::chrono::steady_clock::time_point::max());
    {
        const halhost::SignalsBlocked blocked;
        s.feeder = std::thread([&s] { s.feed(); });
        s.rescanner = std::thread([&s] { s.rescan(); });
        s.stepper = std::thread([&s] { s.step_loop(); });
    }
}

Server::~Server()
{
    Impl &s = *impl_;
    s.closing = true;
    {
        std::lock_guard lock(s.step_mutex);
        s.stepper_stopping = true;
    }
    s.step_wake.notify_all();
    s.stepper.join();
    {
        std::lock_guard lock(s.stop_mutex);
        s.stopping = true;
    }
    s.stop_wake.notify_all();
    if (s.feeder.joinable())
        s.feeder.join();
    if (s.rescanner.joinable())
        s.rescanner.join();
    std::unique_ptr<halhost::Tap> tap; // its drain ends outside feed_mutex: another client may step now
    {
        std::lock_guard feed(s.feed_mutex);
        s.report_loss(true);
        tap = std::move(s.tap);
    }
    tap.reset();
    s.end_process();
}

const std::string &Server::url() const
{
    return impl_->url;
}

std::size_t Server::names() const
{
    std::lock_guard lock(impl_->names_mutex);
    return impl_->by_id.size();
}

} // namespace halsim::opcua
