// Real signals to a real halsim: every way it ends finishes its recordings,
// Ctrl-C stops the running command, and at the prompt only clears the line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the process is slow to start under the sanitizers, never slow to react.
constexpr auto patience = 60s;

std::vector<char *> argv_of(std::vector<std::string> &args)
{
    std::vector<char *> v;
    for (auto &a : args)
        v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

// Reads fd until its text holds want; false when the deadline passes first.
bool read_until(int fd, std::string &text, const std::string &want)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (text.find(want) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

struct Ended {
    bool exited;
    int code; // exit status, or the signal that ended it (SIGKILL: it did not end by itself)
};

// A halsim that does not end by itself is killed, so that the test fails
// rather than hangs.
Ended wait_for_end(pid_t pid)
{
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(10000);
    }
    if (WIFSIGNALED(status))
        return {false, WTERMSIG(status)};
    return {true, WEXITSTATUS(status)};
}

class Signals : public ::testing::Test {
protected:
    TempDir dir;

    // The recordings of a run; the script says "ready" once they record.
    // The short sleep first: ThreadSanitizer's runtime sets up a thread's
    // signal state at its first blocking call and loses a signal that comes
    // meanwhile, so the main thread's first wait must come before the test's
    // signal, not with it.
    std::string recording_script(const std::string &then, const std::string &first = "")
    {
        return dir.write("run.hal", "load halt_keeper\n"
                                    "newthread t 1000000\n"
                                    "addf halt-keeper.0 t\n"
                                    "record " + dir / "r.vcd" + " halt-keeper.0.*\n"
                                    "record " + dir / "r.svg" + " halt-keeper.0.*\n"
                                    "step 3\n" + first +
                                    "sleep 0.001\n"
                                    "echo ready\n" + then + "\n"
                                    "echo not reached\n");
    }

    void expect_recordings_finished()
    {
        std::string vcd = TempDir::read(dir / "r.vcd");
        auto dump = vcd.find("$dumpvars");
        ASSERT_NE(dump, std::string::npos) << vcd;
        EXPECT_NE(vcd.find("$end", dump), std::string::npos) << vcd;
        EXPECT_TRUE(TempDir::read(dir / "r.svg").ends_with("</svg>\n"));
    }

    // halsim with stdout on a pipe the test reads, stderr in a file.
    pid_t spawn(std::vector<std::string> args, int &out)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        args.insert(args.begin(), HALSIM_EXE);
        auto argv = argv_of(args);
        std::string err = dir / "stderr";
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(e, 2);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            close(fds[0]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
        return pid;
    }
};

TEST_F(Signals, EndDuringACommandFinishesRecordings)
{
    struct Case {
        int signo;
        std::string command;
        std::string first = ""; // before "ready"
    };
    const std::vector<Case> cases = {
        {SIGINT, "wait halt-keeper.0.ok-out TRUE 1000000000000"},
        {SIGINT, "sleep 1000"},
        {SIGINT, "step 1000000000000"},
        {SIGTERM, "wait halt-keeper.0.ok-out TRUE 1000000000000"},
        {SIGHUP, "sleep 1000"},
        {SIGTERM, "sleep 1000"},
        // In real time: the threads stop before the recordings finish.
        {SIGINT, "wait halt-keeper.0.ok-out TRUE 1000000000", "start\n"},
        {SIGTERM, "sleep 1000", "start\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signo)) + " during " + c.command);
        int out = -1;
        pid_t pid = spawn({recording_script(c.command, c.first)}, out);
        ASSERT_GT(pid, 0);
        std::string text;
        bool ready = read_until(out, text, "ready\n");
        kill(pid, c.signo);
        Ended end = wait_for_end(pid);
        read_until(out, text, "\x01"); // to the end
        close(out);
        ASSERT_TRUE(ready);
        EXPECT_EQ(text, "ready\n");
        // Ctrl-C ends as a failed command does; other signals end as they would have, once all is finished.
        if (c.signo == SIGINT) {
            EXPECT_TRUE(end.exited);
            EXPECT_EQ(end.code, 2);
        } else {
            EXPECT_FALSE(end.exited);
            EXPECT_EQ(end.code, c.signo);
        }
        std::string name = c.signo == SIGINT ? "SIGINT" : c.signo == SIGTERM ? "SIGTERM" : "SIGHUP";
        // One line for the interrupt (at the command, or between two lines
        // when it came before the command began), then the summary.
        std::string err = TempDir::read(dir / "stderr");
        if (err.starts_with("halsim: warning: "))
            err.erase(0, err.find('\n') + 1); // no real-time scheduling here
        EXPECT_TRUE(err.ends_with("interrupted by " + name + "\nhalsim: 0 passed, 0 failed, 1 command failed\n")) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
        expect_recordings_finished();
    }
}

TEST_F(Signals, AClosedPipeOnStandardOutputFinishesRecordings)
{
    std::string lines;
    for (int i = 0; i < 20000; ++i)
        lines += "echo a line long enough to fill the pipe quickly\nstep 1\n";
    int out = -1;
    pid_t pid = spawn({recording_script(lines)}, out);
    ASSERT_GT(pid, 0);
    std::string text;
    bool ready = read_until(out, text, "ready\n");
    close(out); // as `halsim ... | head` does
    Ended end = wait_for_end(pid);
    ASSERT_TRUE(ready);
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.code, SIGPIPE);
    expect_recordings_finished();
}

// The prompt on a real terminal (a pseudo-terminal, where Ctrl-C is the
// character that the line discipline turns into SIGINT).
TEST_F(Signals, CtrlCAtThePromptClearsTheLineAndStopsTheCommand)
{
    dir.write("w.hal", "echo started\nwait halt-keeper.0.ok-out TRUE 1000000000000\n");
    std::string history = dir / "history";
    std::vector<std::string> args = {HALSIM_EXE,
                                     "-i",
                                     "-e",
                                     "load halt_keeper",
                                     "-e",
                                     "newthread t 1000000",
                                     "-e",
                                     "addf halt-keeper.0 t",
                                     "-e",
                                     "record " + dir / "r.vcd" + " halt-keeper.0.*",
                                     "-e",
                                     "record " + dir / "r.svg" + " halt-keeper.0.*"};
    auto argv = argv_of(args);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("HALSIM_HISTORY", history.c_str(), 1);
        setenv("TERM", "dumb", 1);
        if (chdir(dir.path.c_str()) != 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    auto type = [&](const std::string &keys) { ASSERT_EQ(write(master, keys.data(), keys.size()), ssize_t(keys.size())); };
    std::string screen;
    ASSERT_TRUE(read_until(master, screen, "halsim> "));

    // A half-typed line goes; the next one runs alone.
    type("echo abc");
    ASSERT_TRUE(read_until(master, screen, "echo abc"));
    type("\x03");
    std::size_t after_clear = screen.size();
    ASSERT_TRUE(read_until(master, screen, "halsim> ")) << screen;
    type("echo after\n");
    ASSERT_TRUE(read_until(master, screen, "after\r\n")) << screen;
    EXPECT_EQ(screen.find("abc\r\n", after_clear), std::string::npos) << screen;

    // Ctrl-C on an empty line does not end halsim.
    type("\x03");
    type("echo alive\n");
    ASSERT_TRUE(read_until(master, screen, "alive\r\n")) << screen;

    // A command that waits stops as a failed one, and the prompt comes back.
    type("source w.hal\n");
    ASSERT_TRUE(read_until(master, screen, "started\r\n")) << screen;
    type("\x03");
    ASSERT_TRUE(read_until(master, screen, "interrupted by SIGINT")) << screen;
    type("echo still here\n");
    ASSERT_TRUE(read_until(master, screen, "still here\r\n")) << screen;

    type("quit\n");
    read_until(master, screen, "\x01"); // to the end
    Ended end = wait_for_end(pid);
    close(master);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 2); // the interrupted wait failed
    expect_recordings_finished();
    // Typed lines are kept for the next run.
    std::string kept = TempDir::read(history);
    EXPECT_NE(kept.find("echo after\n"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("echo abc\n"), std::string::npos) << kept;
}

TEST_F(Signals, AHistoryFileThatCannotBeWrittenCostsNothingElse)
{
    std::vector<std::string> args = {HALSIM_EXE};
    auto argv = argv_of(args);
    std::string history = dir / "no-such-dir" + "/history";
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("HALSIM_HISTORY", history.c_str(), 1);
        setenv("TERM", "dumb", 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string screen;
    ASSERT_TRUE(read_until(master, screen, "halsim> "));
    std::string keys = "echo fine\nquit\n";
    ASSERT_EQ(write(master, keys.data(), keys.size()), ssize_t(keys.size()));
    read_until(master, screen, "\x01");
    Ended end = wait_for_end(pid);
    close(master);
    EXPECT_NE(screen.find("fine\r\n"), std::string::npos) << screen;
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
}

TEST_F(Signals, ClosedStandardDescriptorsAreNotTakenByRecordings)
{
    // stderr closed: the error must not land in the recording opened later.
    std::string script = dir.write("c.hal", "load halt_keeper\n"
                                            "newthread t 1000000\n"
                                            "addf halt-keeper.0 t\n"
                                            "record " + dir / "r.vcd" + " halt-keeper.0.*\n"
                                            "step 2\n"
                                            "getp nosuch\n");
    std::string cmd = "'" HALSIM_EXE "' '" + script + "' 2>&- >/dev/null </dev/null";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(rc), 2);
    std::string vcd = TempDir::read(dir / "r.vcd");
    EXPECT_EQ(vcd.find("nosuch"), std::string::npos) << vcd;
    EXPECT_NE(vcd.find("$dumpvars"), std::string::npos);
}

} // namespace
