/*
 * Runs campaign cells in worker processes, from both ends of a line protocol over stdin and
 * stdout. campaign_worker builds the machine once, says "ready" with its number of cells, then
 * answers each request line with one line of JSON, running the cell in a forked child that hands
 * its result back through a pipe. run_on_workers starts the workers, waits until all are ready,
 * shares out the requests and passes on results as they arrive. A line starting with "error ", or
 * a worker that ends early, stops the whole run with an exception.
 */
#include "campaign/worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>

#include "interpreter/words.h"

extern char **environ;

namespace halsim {

using halhost::Error;

namespace {

// All of it, retrying what a signal cuts short.
bool write_all(int fd, const std::string &s)
{
    // Counts the bytes already taken: if write accepts 60 of 100, the next call offers the
    // remaining 40. On false, part of the string may already have been sent.
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_all(int fd)
{
    std::string s;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // End of input and a read error both return what has come so far, so the caller has to
        // judge whether the text is complete.
        if (n <= 0)
            return s;
        s.append(buf, static_cast<std::size_t>(n));
    }
}

// Every answer in the protocol is one line, so a line break inside a message would be read as the
// start of another answer: "a\nb" goes out as "a;b".
std::string one_line(std::string s)
{
    for (char &c : s)
        if (c == '\n')
            c = ';';
    return s;
}

// The cell in a fork of this process; its result, or an error for a run that died.
CellResult run_forked(CampaignMachine &machine, std::size_t cell, const std::string &vcd)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw Error(std::string("cannot make a pipe for a cell: ") + std::strerror(errno));
    // The child gets a copy of whatever is still buffered, and that text could come out twice if
    // the child flushed it.
    std::cout.flush();
    const pid_t pid = fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw Error(std::string("cannot fork for a cell: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // A cell outlives no worker: one killed mid-campaign takes its cell along.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(fds[0]);
        const std::string line = machine.run(cell, vcd).json() + "\n";
        // Leaves at once, without the exit handlers and stream flushes of the copied process, and
        // without returning to the request loop, where the child would compete with its parent for
        // stdin.
        _exit(write_all(fds[1], line) ? 0 : 1);
    }
    ::close(fds[1]);
    // The parent's own write end has to be closed by now, or the end of input would never come.
    // Reading goes before waitpid because a result larger than the pipe holds would block the
    // child in write while the parent waited for it to exit.
    std::string text = read_all(fds[0]);
    ::close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The final newline shows that the line arrived whole, and status 0 that the child finished
    // its write. Anything else becomes an error result for this cell alone, and the worker carries
    // on.
    if (!text.empty() && text.back() == '\n' && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        text.pop_back();
        return CellResult::from_json(text);
    }
    CellResult r;
    r.cell = cell;
    r.outcome = "error";
    r.detail = WIFSIGNALED(status) ? std::string("the run died of signal ") + strsignal(WTERMSIG(status))
                                   : "the run ended with status " + std::to_string(WEXITSTATUS(status)) +
                                         " and no result";
    r.replay = "# " + r.detail + "\n";
    return r;
}

} // namespace

int campaign_worker(halhost::Host &host, const std::string &path)
{
    std::unique_ptr<CampaignMachine> machine;
    try {
        Campaign c = read_campaign(path);
        // The campaign's own lines name files from its folder.
        std::error_code ec;
        // Done after the campaign file is read, so a relative path to it still counts from the
        // folder the worker was started in. Relative recording paths in later requests count from
        // the campaign's folder.
        std::filesystem::current_path(c.dir, ec);
        if (ec)
            throw Error("cannot enter the campaign's folder " + halsim::quoted(c.dir) + ": " + ec.message());
        machine = std::make_unique<CampaignMachine>(host, std::move(c));
    } catch (const std::exception &e) {
        // Before any request, the caller takes this line as the reason the worker could not start,
        // and the exit status 2 marks the failure as well.
        std::cout << "error " << one_line(e.what()) << std::endl;
        return 2;
    }
    const std::size_t cells = machine->campaign().cells();
    // The flush by endl matters: stdout is normally a pipe here, and a line left in the buffer
    // would keep the caller waiting.
    std::cout << "ready " << cells << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        // Split by the interpreter's own word rules, to match the script_word that the sender
        // applies to a recording path.
        const Words w = split_line(line).words;
        std::size_t cell = 0;
        try {
            if (w.empty() || (w.size() != 1 && !(w.size() == 3 && w[1] == "vcd")))
                throw Error("not CELL or CELL vcd PATH");
            // The bounds passed are 0 and the last cell, so for 12 cells they are 0 and 11.
            cell = static_cast<std::size_t>(parse_count("CELL", w[0], 0, static_cast<long>(cells) - 1));
            std::cout << run_forked(*machine, cell, w.size() == 3 ? w[2] : "").json() << std::endl;
        } catch (const std::exception &e) {
            std::cout << "error request " << halsim::quoted(line) << ": " << one_line(e.what()) << std::endl;
            return 2;
        }
    }
    // The end of stdin is the normal way to stop: the caller closes its end once it has all
    // results.
    return 0;
}

namespace {

// Owns one worker: its process and the two pipe ends on this side. It counts the requests sent,
// while run_on_workers sets ready and lowers outstanding as answers come in.
class WorkerProcess {
public:
    explicit WorkerProcess(const WorkerCommand &command) : capacity_(command.capacity)
    {
        int in[2], out[2];
        // Close-on-exec keeps these ends out of workers started later. A stray copy of a write end
        // there would keep this worker's stdin open after close_input. The copies made by adddup2
        // lose the flag and so survive into the worker.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw Error(std::string("cannot make pipes for a worker: ") + std::strerror(errno));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char *> argv;
        for (auto &a : command.argv)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // Takes argv[0] as a path without searching PATH, and returns its error code instead of
        // setting errno.
        const int err = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (err != 0) {
            pid_ = -1;
            throw Error("cannot start the worker " + halsim::quoted(command.argv[0]) + ": " + std::strerror(err));
        }
        name_ = command.argv[0];
    }
    ~WorkerProcess()
    {
        // Also runs when an exception unwinds run_on_workers: a worker not yet waited for is
        // killed, then reaped so that no zombie stays behind. After wait_end pid_ is -1, and
        // neither happens.
        close_input();
        if (from_ >= 0)
            ::close(from_);
        if (pid_ > 0) {
            if (!ended_)
                ::kill(pid_, SIGKILL);
            int status;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    WorkerProcess(const WorkerProcess &) = delete;
    WorkerProcess &operator=(const WorkerProcess &) = delete;

    int from() const { return from_; }
    bool ready = false;
    std::size_t outstanding = 0;
    std::size_t capacity() const { return capacity_; }
    const std::string &name() const { return name_; }

    void send(const std::string &line)
    {
        // A dead worker shows up here as a failed write only while SIGPIPE is ignored, as
        // run_on_workers arranges.
        if (!write_all(to_, line + "\n"))
            throw Error("worker " + halsim::quoted(name_) + " stopped taking requests");
        ++outstanding;
    }
    // Lines read so far; false at the end of its output.
    bool read(std::deque<std::string> &lines)
    {
        // Reads once per call, so after poll has reported data it doesn't block waiting for more.
        char buf[65536];
        ssize_t n = ::read(from_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            return true;
        if (n <= 0)
            return false;
        buffer_.append(buf, static_cast<std::size_t>(n));
        // Moves out whole lines and keeps the rest: "ready 12\n{" yields "ready 12" and leaves "{"
        // in buffer_ until a later read completes it.
        for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
            lines.push_back(buffer_.substr(0, nl));
            buffer_.erase(0, nl + 1);
        }
        return true;
    }
    void close_input()
    {
        if (to_ >= 0)
            ::close(to_);
        // Makes a second call harmless, which matters because the destructor calls this again.
        to_ = -1;
    }
    // After its input closed: waits for it to end, and says how it did.
    std::string wait_end()
    {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        ended_ = true;
        // The process is reaped, so its number may be given to another one; the destructor must
        // not signal or wait for it.
        pid_ = -1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return "";
        return WIFSIGNALED(status) ? std::string("died of signal ") + strsignal(WTERMSIG(status))
                                   : "ended with status " + std::to_string(WEXITSTATUS(status));
    }

private:
    std::size_t capacity_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    bool ended_ = false;
    std::string buffer_, name_;
};

} // namespace

void run_on_workers(const std::vector<WorkerCommand> &commands, const std::vector<CellRequest> &requests,
                    const std::function<void(CellResult)> &on_result, const std::function<void()> &check)
{
    // A worker that dies must not take the caller with it.
    struct IgnorePipe {
        // Put back by the destructor, on an exception too. Being declared before the workers, this
        // object outlives them.
        struct sigaction old {};
        IgnorePipe()
        {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGPIPE, &ignore, &old);
        }
        ~IgnorePipe() { sigaction(SIGPIPE, &old, nullptr); }
    } ignore_pipe;

    std::vector<std::unique_ptr<WorkerProcess>> workers;
    for (auto &c : commands)
        workers.push_back(std::make_unique<WorkerProcess>(c));
    std::size_t next = 0, done = 0, ready = 0;
    std::deque<std::string> lines;
    // Fills each ready worker up to its capacity. With two workers of capacity 2 and five
    // requests, the first call sends two to each, and the fifth goes to a worker that has answered
    // one. campaign_worker runs one cell at a time, so further requests wait in its pipe.
    auto hand_out = [&] {
        for (auto &w : workers)
            while (w->ready && next < requests.size() && w->outstanding < w->capacity()) {
                const CellRequest &r = requests[next++];
                w->send(std::to_string(r.cell) + (r.vcd.empty() ? "" : " vcd " + script_word(r.vcd)));
            }
    };
    std::vector<pollfd> fds(workers.size());
    // The second condition holds the loop until every worker has reported, even with no requests,
    // so a campaign that cannot be built is still found.
    while (done < requests.size() || ready < workers.size()) {
        for (std::size_t i = 0; i < workers.size(); ++i)
            fds[i] = {workers[i]->from(), POLLIN, 0};
        // Called before every wait, and the wait lasts at most 200 ms, so the caller gets a
        // regular turn even while no worker answers. An exception from it ends the run, and the
        // destructors kill the workers.
        check();
        const int polled = poll(fds.data(), fds.size(), 200);
        if (polled < 0 && errno != EINTR)
            throw Error(std::string("waiting for the workers: ") + std::strerror(errno));
        if (polled <= 0)
            continue;
        for (std::size_t i = 0; i < workers.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            WorkerProcess &w = *workers[i];
            // Inputs stay open as long as this loop runs, so the end of a worker's output is a
            // failure here even if it exited with status 0.
            if (!w.read(lines)) {
                w.close_input();
                const std::string how = w.wait_end();
                throw Error("worker " + halsim::quoted(w.name()) + " " + (how.empty() ? "ended early" : how) +
                            " with " + std::to_string(w.outstanding) + " runs unanswered");
            }
            // The queue is emptied before the next worker is read, so one deque can serve them all
            // without mixing their lines.
            for (; !lines.empty(); lines.pop_front()) {
                const std::string &line = lines.front();
                if (line.starts_with("error "))
                    throw Error(line.substr(6));
                if (!w.ready) {
                    if (!line.starts_with("ready "))
                        throw Error("worker " + halsim::quoted(w.name()) + " did not say it was ready: " + halsim::quoted(line));
                    w.ready = true;
                    ++ready;
                    continue;
                }
                // Frees a place that the next hand_out can fill. Results are passed on in order of
                // arrival, which with several workers need not be the order of the requests.
                --w.outstanding;
                ++done;
                on_result(CellResult::from_json(line));
            }
        }
        // Every worker ready before any cell runs: a bad campaign runs nothing.
        if (ready == workers.size())
            hand_out();
    }
    // All inputs are closed before the first wait, so the workers wind down side by side instead
    // of one after another.
    for (auto &w : workers)
        w->close_input();
    // A worker that ends badly still fails the run, although every result has been delivered by
    // then.
    for (auto &w : workers)
        if (std::string how = w->wait_end(); !how.empty())
            throw Error("worker " + halsim::quoted(w->name()) + " " + how);
}

} // namespace halsim
