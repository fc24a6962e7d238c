// What recording and logging add to a stepped period of the whole machine
// of examples/machine.hal: the same periods without either, while every
// pin and signal is recorded to a VCD, and with the log of examples/demo.hal.
// The machine runs a tool change and its reset again and again, so that the
// recordings see the changes of a real run. One machine serves both sides:
// a sample with the recording (or the log) starts it, steps, and stops it,
// alternated with a sample of the same periods without (bench/paired.h);
// the stepping is timed, and a command after it that drains and encodes
// what is still waiting (a writer on another core must not leave work past
// the sample for its stop to do untimed). Prints min and median of both
// ratios.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "halhost/host.h"
#include "interpreter/shell.h"
#include "paired.h"

namespace {

const std::string examples = HALSIM_SOURCE_DIR "/examples/";

// Script output nobody reads here.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

// The log command of the demo, as the demo has it.
std::string demo_log()
{
    std::ifstream in(examples + "demo.hal");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("log "))
            return line;
    throw std::runtime_error("no log command in " + examples + "demo.hal");
}

// The machine built and powered on, with what the run adds to it.
class Machine {
public:
    Machine()
        : out_(&null_), shell_(halhost::Host::get(), out_, out_),
          file_(std::filesystem::temp_directory_path() / ("record-bench-" + std::to_string(getpid()) + ".vcd"))
    {
        auto &host = halhost::Host::get();
        host.reset();
        host.set_module_path({HALSIM_MODULE_DIR});
        run("source " + examples + "machine.hal");
        run("source " + examples + "acts/power-on.hal");
    }

    ~Machine()
    {
        shell_.finish();
        std::filesystem::remove(file_);
    }

    // One period, and the tool change's commands when it is their time: a
    // cycle of 400 periods, pot 5 prepared at 0 and the change asked for at
    // 100, everything let go at 350.
    void period()
    {
        switch (n_++ % 400) {
        case 0: run("sets pocket-number " + std::string(n_ % 800 == 1 ? "5" : "2") + "\nsets pocket-prepare TRUE"); break;
        case 100: run("sets tool-change-position TRUE\nsets tool-change TRUE"); break;
        case 350: run("sets pocket-prepare FALSE\nsets tool-change FALSE\nsets tool-change-position FALSE"); break;
        default: break;
        }
        // The log is printed after each command, as the shell prints it.
        halhost::Host::get().step(1);
    }

    // n periods, with `around` (its FILE the bench's file) before and `after` after, untimed; returns the ns
    // stepping took, and `settle` after it: a command that has every sample taken so far drained and
    // encoded (on this thread, if the writer has not done so yet), so that no work waits past the sample.
    double periods(long n, const std::string &settle, std::string around = "", const std::string &after = "")
    {
        if (auto at = around.find("FILE"); at != std::string::npos)
            around.replace(at, 4, file_.string());
        if (!around.empty())
            run(around);
        const std::int64_t t0 = bench::now_ns();
        for (long i = 0; i < n; ++i)
            period();
        run(settle);
        const std::int64_t t1 = bench::now_ns();
        if (!after.empty())
            run(after);
        return static_cast<double>(t1 - t0);
    }

private:
    void run(const std::string &text)
    {
        if (shell_.run_text(text, "record_bench") != halsim::Shell::Status::ok)
            throw std::runtime_error("record_bench: failed: " + text);
    }

    NullBuffer null_;
    std::ostream out_;
    halsim::Shell shell_;
    std::filesystem::path file_;
    long n_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    // record_bench [vcd|log]: one of the two alone (for a profiler).
    const std::string only = argc > 1 ? argv[1] : "";
    if (!only.empty() && only != "vcd" && only != "log") {
        std::fprintf(stderr, "usage: record_bench [vcd|log]\n");
        return 2;
    }
    constexpr long n = 2000; // five cycles of the tool change a sample
    const bench::Shape shape{15, 31};
    Machine m;
    if (only != "log") {
        // A mark drains and encodes what waits; with no recording it does nothing.
        const auto vcd = bench::alternate([&] { return m.periods(n, "mark settled", "record FILE *", "record stop"); },
                                          [&] { return m.periods(n, "mark settled"); }, n, shape);
        std::printf("recording every pin and signal to VCD: %.2f / %.2f times a period without (min / median; "
                    "%.0f ns against %.0f, medians; goal at most 2.0)\n",
                    vcd.ratio.min, vcd.ratio.median, vcd.a.median, vcd.b.median);
    }
    if (only != "vcd") {
        // The log is printed after every command.
        const auto log = bench::alternate([&] { return m.periods(n, "echo", demo_log(), "log stop"); },
                                          [&] { return m.periods(n, "echo"); }, n, shape);
        std::printf("the demo's log: %.2f / %.2f times a period without (min / median; %.0f ns against %.0f, "
                    "medians; goal at most 1.2)\n",
                    log.ratio.min, log.ratio.median, log.a.median, log.b.median);
    }
    return 0;
}
