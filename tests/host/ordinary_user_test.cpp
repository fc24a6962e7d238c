// Real time for a user without privileges: start falls back to normal
// priority with one warning, whatever the system refused, and the threads run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status;
    std::string err;
};

Outcome run(const std::string &command)
{
    std::string line = command + " 2>&1 >/dev/null";
    FILE *pipe = popen(line.c_str(), "r");
    Outcome r{-1, ""};
    if (!pipe)
        return r;
    std::array<char, 512> buf;
    while (std::fgets(buf.data(), buf.size(), pipe))
        r.err += buf.data();
    int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::size_t count(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

constexpr fs::perms owner_only = fs::perms::owner_all;
constexpr fs::perms anyone_reads = owner_only | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;

// halsim, its libraries and the one plug-in it loads, copied into a fresh
// directory under /tmp (not TMPDIR, which may be private) with the given mode.
class Copy {
public:
    Copy(fs::perms mode, const fs::path &exe, const fs::path &lib_dir, const fs::path &module)
    {
        std::string name = "/tmp/halsim-ordinary-user-XXXXXX";
        if (!mkdtemp(name.data()))
            throw std::runtime_error("cannot make a directory under /tmp");
        root_ = name;
        fs::permissions(root_, mode);
        for (const char *sub : {"bin", "lib", "modules"}) {
            fs::create_directory(root_ / sub);
            fs::permissions(root_ / sub, mode);
        }
        copy(exe, root_ / "bin", mode);
        for (const auto &e : fs::directory_iterator(lib_dir))
            if (e.is_regular_file() && e.path().filename().string().find(".so") != std::string::npos)
                copy(e.path(), root_ / "lib", mode);
        copy(module, root_ / "modules", mode);
    }
    ~Copy()
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Copy(const Copy &) = delete;
    Copy &operator=(const Copy &) = delete;

    fs::path exe() const { return root_ / "bin" / "halsim"; }
    fs::path lib() const { return root_ / "lib"; }
    fs::path module() const { return root_ / "modules" / "halt_keeper.so"; }
    // The command line that runs this copy, its libraries found before the build's.
    std::string halsim() const
    {
        return "env LD_LIBRARY_PATH=" + lib().string() + " " + exe().string() + " -M " +
               module().parent_path().string();
    }

private:
    // Modes set here: the build's own may follow a private umask.
    static void copy(const fs::path &from, const fs::path &dir, fs::perms mode)
    {
        const fs::path to = dir / from.filename();
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, mode);
    }
    fs::path root_;
};

const std::string script = " -e 'load halt_keeper' -e 'newthread servo 1000000 nofp'"
                           " -e 'addf halt-keeper.0 servo' -e start -e 'setp halt-keeper.0.ok-in 1'"
                           " -e 'setp halt-keeper.0.reset 1' -e 'wait halt-keeper.0.ok-out TRUE 1000'"
                           " -e 'sleep 0.05' -e stop -e start -e stop";

// Sanitized builds never lock memory (their shadow memory is huge).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool locks_memory = false;
#else
constexpr bool locks_memory = true;
#endif

} // namespace

TEST(RealtimeAsOrdinaryUser, StartFallsBackToNormalPriorityWithOneWarning)
{
    if (geteuid() != 0 || system("command -v setpriv >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root and setpriv to become an ordinary user";
    struct Case {
        const char *what;
        const char *setpriv;
        const char *refused;
    };
    // nobody, with the usual locked-memory limit; once allowed to raise its
    // priority, so that memory locking is what fails.
    const Case cases[] = {
        {"no privileges", "setpriv --reuid=65534 --regid=65534 --clear-groups", "SCHED_FIFO refused"},
        {"may raise priority, may not lock memory",
         "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+sys_nice --ambient-caps=+sys_nice",
         "memory not locked"},
    };
    // The build as a clone in a directory only its owner enters has it (under
    // /root, in mktemp -d), out of nobody's reach; what runs is a copy of it
    // that anyone can read.
    const Copy clone(owner_only, HALSIM_EXE, HALSIM_LIB_DIR, fs::path(HALSIM_MODULE_DIR) / "halt_keeper.so");
    const Outcome unreachable = run("cd /tmp && " + std::string(cases[0].setpriv) + " " + clone.halsim() + script);
    ASSERT_NE(unreachable.status, 0) << "nobody reached a directory only its owner may enter";
    const Copy staged(anyone_reads, clone.exe(), clone.lib(), clone.module());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!locks_memory && std::string(c.refused) == "memory not locked")
            continue;
        const Outcome r =
            run("ulimit -l 8192 && cd /tmp && " + std::string(c.setpriv) + " " + staged.halsim() + script);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count(r.err, "halsim: warning: "), 1u) << r.err;
        EXPECT_NE(r.err.find(c.refused), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("threads run at normal priority"), std::string::npos) << r.err;
    }
}
