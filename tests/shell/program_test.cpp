// The halsim program: its options, where it finds plug-ins, what it reads
// and its exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Result {
    std::string out, err;
    int status;
};

class Program : public ::testing::Test {
protected:
    TempDir dir;

    std::string write(const std::string &name, const std::string &text) { return dir.write(name, text); }

    // args as a shell would read them; stdin from the text.
    Result halsim(const std::string &args, const std::string &input = "", const std::string &env = "")
    {
        write("stdin", input);
        std::string cmd = "cd '" + dir.path.string() + "' && " + env + " '" HALSIM_EXE "' " + args +
                          " <stdin >stdout 2>stderr";
        int rc = std::system(cmd.c_str());
        return {TempDir::read(dir / "stdout"), TempDir::read(dir / "stderr"), WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
    }
};

TEST_F(Program, RunsCommandsThenScriptsInOrder)
{
    write("a.hal", "echo a\n");
    write("b.hal", "echo b\n");
    auto r = halsim("-e 'echo one' -e 'echo two' a.hal b.hal");
    EXPECT_EQ(r.out, "one\ntwo\na\nb\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Program, ReadsStandardInputWithoutScriptsOrForADash)
{
    EXPECT_EQ(halsim("", "echo piped\n").out, "piped\n");
    write("a.hal", "echo a\n");
    EXPECT_EQ(halsim("a.hal - a.hal", "echo piped\n").out, "a\npiped\na\n");
    EXPECT_EQ(halsim("-e 'echo e' -i", "echo then\n").out, "e\nthen\n");
    auto r = halsim("", "getp x\n");
    EXPECT_EQ(r.err, "stdin:1: getp: no pin or parameter named 'x'\n");
}

TEST_F(Program, ExitStatus)
{
    EXPECT_EQ(halsim("-e 'load halt_keeper' -e 'expect halt-keeper.0.ok-out 0'").status, 0);

    auto expect_failed = halsim("-e 'load halt_keeper' -e 'expect halt-keeper.0.ok-out 1' -e 'echo on'");
    EXPECT_EQ(expect_failed.status, 1);
    EXPECT_EQ(expect_failed.out, "on\n");
    EXPECT_EQ(expect_failed.err, "-e:2: expect halt-keeper.0.ok-out: got FALSE, want TRUE\nhalsim: 0 passed, 1 failed\n");

    write("a.hal", "echo a\n");
    auto failed = halsim("-e 'getp x' -e 'echo no' a.hal");
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "-e:1: getp: no pin or parameter named 'x'\n");

    auto kept = halsim("-k -e 'getp x' -e 'echo yes' a.hal");
    EXPECT_EQ(kept.status, 2);
    EXPECT_EQ(kept.out, "yes\na\n");

    auto missing = halsim("nosuch.hal");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "halsim: cannot read script 'nosuch.hal': No such file or directory\n");
}

TEST_F(Program, ModulesAreUnloadedAtTheEnd)
{
    auto r = halsim("-M '" TEST_PLUGIN_DIR "' -e 'msglevel 3' -e 'load test_params' -e 'echo loaded'");
    EXPECT_EQ(r.out, "loaded\n");
    EXPECT_EQ(r.err, "test_params unloaded\n");
    auto q = halsim("-M '" TEST_PLUGIN_DIR "' -e 'msglevel 3' -e 'load test_params' -e quit -e 'echo no'");
    EXPECT_EQ(q.out, "");
    EXPECT_EQ(q.err, "test_params unloaded\n");
}

TEST_F(Program, ModulePath)
{
    // Beside the program, on HALSIM_MODULE_PATH, and with -M.
    EXPECT_EQ(halsim("-e 'load halt_keeper'").status, 0);
    EXPECT_EQ(halsim("-e 'load test_fpcomp'").status, 2);
    EXPECT_EQ(halsim("-e 'load test_fpcomp'", "", "HALSIM_MODULE_PATH=/nonexistent:'" TEST_PLUGIN_DIR "'").status, 0);
    EXPECT_EQ(halsim("-M /nonexistent -M '" TEST_PLUGIN_DIR "' -e 'load test_fpcomp'").status, 0);
    // -M comes before the plug-ins beside the program.
    fs::create_directories(dir.path / "mods");
    fs::copy_file(TEST_PLUGIN_DIR "/test_params.so", dir.path / "mods" / "halt_keeper.so");
    auto r = halsim("-M mods -e 'load halt_keeper' -e 'list comp'");
    EXPECT_EQ(r.out, "test_params\n") << r.err;
}

TEST_F(Program, SharedMemorySize)
{
    auto small = halsim("--shmem 128 -e 'load halt_keeper'");
    EXPECT_EQ(small.err, "-e:1: load halt_keeper: failed with code -12: out of HAL memory (--shmem): 0 of 128 bytes in use\n");
    EXPECT_EQ(small.status, 2);
    EXPECT_EQ(halsim("--shmem 65536 -e 'load halt_keeper'").status, 0);
    for (const char *bad : {"--shmem abc", "--shmem 0", "--shmem -5", "--shmem"}) {
        auto r = halsim(bad);
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("usage: halsim"), std::string::npos) << bad;
    }
}

TEST_F(Program, BadOptions)
{
    auto r = halsim("-x");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("halsim: unknown option -x\nusage: halsim")) << r.err;
    EXPECT_NE(halsim("-e").err.find("option -e needs a value"), std::string::npos);
    auto help = halsim("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: halsim")) << help.out;
}

} // namespace
