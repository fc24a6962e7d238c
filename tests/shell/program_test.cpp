// The halsim program: its options, where it finds plug-ins, what it reads
// and its exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "interpreter/listen.h"
#include "temp_dir.h"
#include "version.h"

namespace {

namespace fs = std::filesystem;

// What one run left behind: both output streams in full and the exit status, or -1 when the shell
// that ran the command did not itself exit normally.
struct Result {
    std::string out, err;
    int status;
};

class Program : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so no test sees another's files, while
    // several runs within one test share whatever was written before them.
    TempDir dir;

    std::string write(const std::string &name, const std::string &text) { return dir.write(name, text); }

    // args as a shell would read them; stdin from the text.
    Result halsim(const std::string &args, const std::string &input = "", const std::string &env = "")
    {
        // Written even when empty: a run that reads standard input then meets end of file at once
        // and cannot wait on the terminal.
        write("stdin", input);
        // The cd comes first, so script names, the redirections and relative options all resolve
        // in the test's directory. env stands directly before the program, so its assignments hold
        // for that one run. args goes in unquoted for the shell to split, so a test must quote any
        // command that contains spaces.
        std::string cmd = "cd '" + dir.path.string() + "' && " + env + " '" HALSIM_EXE "' " + args +
                          " <stdin >stdout 2>stderr";
        int rc = std::system(cmd.c_str());
        return {TempDir::read(dir / "stdout"), TempDir::read(dir / "stderr"), WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
    }
};

TEST_F(Program, RunsCommandsAndScriptsInCommandLineOrder)
{
    // Each source prints its own word, so the output alone proves the order in which scripts and
    // -e commands ran.
    write("a.hal", "echo a\n");
    write("b.hal", "echo b\n");
    auto r = halsim("-e 'echo one' a.hal -e 'echo two' b.hal -e 'echo three'");
    EXPECT_EQ(r.out, "one\na\ntwo\nb\nthree\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // What a script made, a later -e sees.
    write("m.hal", "load halt_keeper\n");
    EXPECT_EQ(halsim("m.hal -e 'list comp'").out, "halt_keeper\n");
}

TEST_F(Program, ReadsStandardInputWithoutScriptsOrForADash)
{
    EXPECT_EQ(halsim("", "echo piped\n").out, "piped\n");
    write("a.hal", "echo a\n");
    // The dash takes its place among the scripts, and the same script may be named twice.
    EXPECT_EQ(halsim("a.hal - a.hal", "echo piped\n").out, "a\npiped\na\n");
    // Commands given with -e normally keep standard input from being read; -i adds it after them.
    EXPECT_EQ(halsim("-e 'echo e' -i", "echo then\n").out, "e\nthen\n");
    auto r = halsim("", "getp x\n");
    EXPECT_EQ(r.err, "stdin:1: getp: no pin or parameter named 'x'\nhalsim: 0 passed, 0 failed, 1 command failed\n");
}

TEST_F(Program, ExitStatus)
{
    EXPECT_EQ(halsim("-e 'load halt_keeper' -e 'expect halt-keeper.0.ok-out 0'").status, 0);

    // A failed expect does not stop the run: the echo still prints, and the status is 1. The -e
    // options are numbered like lines of one script, so the second reports as -e:2.
    auto expect_failed = halsim("-e 'load halt_keeper' -e 'expect halt-keeper.0.ok-out 1' -e 'echo on'");
    EXPECT_EQ(expect_failed.status, 1);
    EXPECT_EQ(expect_failed.out, "on\n");
    EXPECT_EQ(expect_failed.err, "-e:2: expect halt-keeper.0.ok-out: got FALSE, want TRUE\nhalsim: 0 passed, 1 failed\n");

    write("a.hal", "echo a\n");
    // A failed command, unlike a failed check, ends the run: neither the next -e nor a.hal prints,
    // and the status is 2.
    auto failed = halsim("-e 'getp x' -e 'echo no' a.hal");
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "-e:1: getp: no pin or parameter named 'x'\nhalsim: 0 passed, 0 failed, 1 command failed\n");

    // With -k the run goes on to the end, but the status still tells of the failure.
    auto kept = halsim("-k -e 'getp x' -e 'echo yes' a.hal");
    EXPECT_EQ(kept.status, 2);
    EXPECT_EQ(kept.out, "yes\na\n");

    auto missing = halsim("nosuch.hal");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "halsim: cannot read script 'nosuch.hal': No such file or directory\n"
                           "halsim: 0 passed, 0 failed, 1 command failed\n");
}

// The summary agrees with the exit status: every failed command is in it.
TEST_F(Program, SummaryCountsFailedCommands)
{
    // An empty summary means the run must leave nothing on the error stream.
    struct Case {
        std::string args, summary;
        int status;
    };
    // A wait that runs out of periods counts as a failed command, not a failed check. The last
    // case has both kinds of failure, and status 2 wins over 1.
    const std::vector<Case> cases = {
        {"-e 'echo hi'", "", 0},
        {"-e 'load halt_keeper' -e 'expect halt-keeper.0.ok-out 0' -e 'wait halt-keeper.0.ok-out 1 3'",
         "halsim: 1 passed, 0 failed, 1 command failed\n", 2},
        {"-k -e 'getp x' -e 'gets y' -e 'load halt_keeper' -e 'expect halt-keeper.0.ok-out 1'",
         "halsim: 0 passed, 1 failed, 2 commands failed\n", 2},
    };
    for (const auto &c : cases) {
        auto r = halsim(c.args);
        // The search starts before the closing newline, so it finds the end of the line before: in
        // "a\nb\n" it starts at 2, finds 1 and takes "b\n". With a single line nothing is found,
        // and npos + 1 wraps to 0, which takes the whole text.
        std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
        EXPECT_EQ(r.err.empty() ? "" : last, c.summary) << c.args << "\n" << r.err;
        EXPECT_EQ(r.status, c.status) << c.args;
    }
}

TEST_F(Program, AScriptThatCannotBeReadIsAFailedCommand)
{
    fs::create_directory(dir / "adir");
    auto top = halsim("adir -e 'echo no'");
    EXPECT_EQ(top.err, "halsim: cannot read script 'adir': Is a directory\nhalsim: 0 passed, 0 failed, 1 command failed\n");
    EXPECT_EQ(top.out, "");
    EXPECT_EQ(top.status, 2);

    // Sourced, it is one failed command, reported at the source line.
    auto sourced = halsim("-k -e 'source adir' -e 'echo yes'");
    EXPECT_EQ(sourced.err, "-e:1: cannot read script 'adir': Is a directory\nhalsim: 0 passed, 0 failed, 1 command failed\n");
    EXPECT_EQ(sourced.out, "yes\n");
}

TEST_F(Program, SourceLooksBesideTheCallingScript)
{
    fs::create_directories(dir / "examples");
    // Two files share this name with different text, so the output shows which one was found.
    write("machine.hal", "echo the one in the current directory\n");
    write("examples/machine.hal", "echo the one beside the script\n");
    write("examples/run.hal", "source machine.hal\n");
    write("examples/only-here.hal", "source top.hal\n");
    write("top.hal", "echo top\n");
    EXPECT_EQ(halsim("examples/run.hal").out, "the one beside the script\n");
    // At the top level, the current directory.
    EXPECT_EQ(halsim("-e 'source machine.hal'").out, "the one in the current directory\n");
    // A nested script does not fall back on the current directory.
    auto r = halsim("examples/only-here.hal");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("examples/only-here.hal:1: cannot read script 'examples/top.hal'"), std::string::npos) << r.err;
}

TEST_F(Program, ModulesAreUnloadedAtTheEnd)
{
    auto r = halsim("-M '" TEST_PLUGIN_DIR "' -e 'msglevel 3' -e 'load test_params' -e 'echo loaded'");
    EXPECT_EQ(r.out, "loaded\n");
    EXPECT_EQ(r.err, "test_params unloaded\n");
    // quit skips the remaining commands but not the unloading.
    auto q = halsim("-M '" TEST_PLUGIN_DIR "' -e 'msglevel 3' -e 'load test_params' -e quit -e 'echo no'");
    EXPECT_EQ(q.out, "");
    EXPECT_EQ(q.err, "test_params unloaded\n");
}

TEST_F(Program, ModulePath)
{
    // Beside the program, on HALSIM_MODULE_PATH, and with -M.
    EXPECT_EQ(halsim("-e 'load halt_keeper'").status, 0);
    // This plug-in is not beside the program; the failure here shows that the next two runs find
    // it through their paths, past a directory that does not exist.
    EXPECT_EQ(halsim("-e 'load test_fpcomp'").status, 2);
    EXPECT_EQ(halsim("-e 'load test_fpcomp'", "", "HALSIM_MODULE_PATH=/nonexistent:'" TEST_PLUGIN_DIR "'").status, 0);
    EXPECT_EQ(halsim("-M /nonexistent -M '" TEST_PLUGIN_DIR "' -e 'load test_fpcomp'").status, 0);
    // -M comes before the plug-ins beside the program.
    fs::create_directories(dir.path / "mods");
    // Either library would load under this name, so the test lists the component, whose name tells
    // which file was taken.
    fs::copy_file(TEST_PLUGIN_DIR "/test_params.so", dir.path / "mods" / "halt_keeper.so");
    auto r = halsim("-M mods -e 'load halt_keeper' -e 'list comp'");
    EXPECT_EQ(r.out, "test_params\n") << r.err;
}

TEST_F(Program, SharedMemorySize)
{
    // 1024 is the smallest size accepted, so the option passes and it is the load that fails.
    auto small = halsim("--shmem 1024 -e 'load swingatc'");
    EXPECT_TRUE(small.err.starts_with("HAL memory is too small (1024 bytes")) << small.err;
    EXPECT_NE(small.err.find("give more with --shmem\n-e:1: load swingatc: failed with code -12: out of HAL memory (--shmem)"),
              std::string::npos)
        << small.err;
    EXPECT_EQ(small.status, 2);
    EXPECT_EQ(halsim("--shmem 65536 -e 'load halt_keeper'").status, 0);
    EXPECT_EQ(halsim("--shmem 1073741824 -e 'echo'").status, 0);
    // 1023 and 17179869185 lie just outside the range. The last two values are just below 2^64 and
    // far beyond it, so a parser that wraps or clamps would show. Signs and spaces are refused
    // even around a number.
    for (const char *bad : {"abc", "0", "-5", " 5", "+5", "5 ", "1023", "17179869185", "100000000000",
                            "18446744073709551600", "99999999999999999999999"}) {
        // The quotes keep the spaces of " 5" and "5 " in the argument.
        auto r = halsim(std::string("--shmem '") + bad + "'");
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_TRUE(r.err.starts_with(std::string("halsim: --shmem '") + bad +
                                      "' is not a number of bytes from 1024 to 17179869184\nusage: halsim"))
            << r.err;
    }
    EXPECT_NE(halsim("--shmem").err.find("option --shmem needs a value"), std::string::npos);
}

TEST_F(Program, BadOptions)
{
    auto r = halsim("-x");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("halsim: unknown option -x\nusage: halsim")) << r.err;
    EXPECT_NE(halsim("-e").err.find("option -e needs a value"), std::string::npos);
    // Help that was asked for goes to standard output with status 0; usage after a bad option goes
    // to the error stream with status 2.
    auto help = halsim("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: halsim")) << help.out;
    auto version = halsim("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("halsim ") + halsim::version + "\n");

    for (const char *bad : {"--serve", "--serve 65536", "--serve :80", "--serve foo:80", "--read-only"}) {
        auto b = halsim(bad);
        EXPECT_EQ(b.status, 2) << bad;
        EXPECT_NE(b.err.find("usage: halsim"), std::string::npos) << bad;
    }
    EXPECT_NE(halsim("--read-only -e 'echo'").err.find("--read-only applies to --serve"), std::string::npos);
}

// Calls the parser directly, without running the program.
TEST(ServeAddress, ReadOrRefused)
{
    struct Case {
        std::string text, address; // address empty: refused
        int port;
        // Set just for the accepted addresses that are loopback; refused cases never reach the
        // check.
        bool loopback = false;
    };
    // --serve and the serve command read it alike; the console warns off loopback.
    const std::vector<Case> cases = {
        {"8080", "127.0.0.1", 8080, true}, {"0.0.0.0:80", "0.0.0.0", 80}, {"[::1]:9000", "::1", 9000, true},
        {"localhost:65535", "127.0.0.1", 65535, true}, {"0", "127.0.0.1", 0, true}, {"10.1.2.3:80", "10.1.2.3", 80},
        {"", "", 0},     {"65536", "", 0},   {"x", "", 0},      {"host:80", "", 0}, {"1.2.3:80", "", 0},
        {":80", "", 0},  {"host:", "", 0},   {"80a", "", 0},    {"+80", "", 0},     {"-1", "", 0},
    };
    for (const auto &c : cases) {
        if (c.address.empty()) {
            EXPECT_THROW(halsim::parse_serve_address(c.text), std::invalid_argument) << c.text;
            continue;
        }
        auto o = halsim::parse_serve_address(c.text);
        EXPECT_EQ(o.address, c.address) << c.text;
        EXPECT_EQ(o.port, c.port) << c.text;
        EXPECT_EQ(halsim::is_loopback(o.address), c.loopback) << c.text;
    }
}

} // namespace
