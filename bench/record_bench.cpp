// What recording and logging add to a stepped period of the whole machine
// of examples/machine.hal: the same periods without either, while every
// pin and signal is recorded to a VCD, and with the log of examples/demo.hal.
// The machine runs a tool change and its reset again and again, so that the
// recordings see the changes of a real run. Prints both ratios at the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "halhost/host.h"
#include "interpreter/shell.h"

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
    explicit Machine(const std::string &extra)
        : out_(&null_), shell_(halhost::Host::get(), out_, out_),
          file_(std::filesystem::temp_directory_path() / ("record-bench-" + std::to_string(getpid()) + ".vcd"))
    {
        auto &host = halhost::Host::get();
        host.reset();
        host.set_module_path({HALSIM_MODULE_DIR});
        run("source " + examples + "machine.hal");
        run("source " + examples + "acts/power-on.hal");
        std::string line = extra;
        if (auto at = line.find("FILE"); at != std::string::npos)
            line.replace(at, 4, file_.string());
        if (!line.empty())
            run(line);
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

void BM_Period(benchmark::State &state, const std::string &extra)
{
    Machine m(extra);
    for (auto _ : state)
        m.period();
}

// ns per stepped period of each benchmark, the least of its repetitions:
// on a shared machine the least is the one the others disturbed least.
class Reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs) {
            if (r.run_type != Run::RT_Iteration)
                continue;
            auto [it, fresh] = ns.try_emplace(r.run_name.function_name, r.GetAdjustedRealTime());
            if (!fresh)
                it->second = std::min(it->second, r.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    for (auto *b : {benchmark::RegisterBenchmark("stepped period", BM_Period, std::string()),
                    benchmark::RegisterBenchmark("stepped period, every pin and signal to VCD", BM_Period,
                                                 std::string("record FILE *")),
                    benchmark::RegisterBenchmark("stepped period, the demo's log", BM_Period, demo_log())})
        b->Repetitions(5);
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double plain = reporter.ns["stepped period"];
    double vcd = reporter.ns["stepped period, every pin and signal to VCD"];
    double log = reporter.ns["stepped period, the demo's log"];
    if (plain > 0 && vcd > 0)
        std::printf("recording every pin and signal to VCD: %.2f times a period without (%.0f ns against %.0f; "
                    "target at most 3)\n", vcd / plain, vcd, plain);
    if (plain > 0 && log > 0)
        std::printf("the demo's log: %.2f times a period without (%.0f ns against %.0f; target at most 1.5)\n",
                    log / plain, log, plain);
    halhost::Host::get().reset();
    return 0;
}
