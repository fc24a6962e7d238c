// campaign FILE [--out DIR] [--workers N] [--scheduler ADDR]: every fault at
// every injection point, run on worker processes (local ones, one per core,
// or a Dask cluster's through a bridge), then the outputs, written here.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "campaign/outputs.h"
#include "campaign/worker.h"
#include "interpreter/shell.h"

namespace halsim {

namespace {

using halhost::Error;
namespace fs = std::filesystem;

constexpr const char *usage = "campaign FILE [--out DIR] [--workers N] [--scheduler tcp://HOST:PORT]";

void write_file(const fs::path &path, const std::string &text)
{
    // Binary mode keeps the bytes as they were built, with no newline translation. The stream is
    // closed before it is tested, because a write that fails while the buffer is flushed, as on a
    // full disk, shows up only then.
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out)
        throw Error("campaign: cannot write " + halsim::quoted(path.string()));
}

std::string seconds(double s)
{
    // Two decimals below 10 s and one from there on: 3.14159 gives "3.14" and 12.34 gives "12.3".
    char buf[32];
    std::snprintf(buf, sizeof buf, s < 10 ? "%.2f" : "%.1f", s);
    return buf;
}

// The workers are the halsim program: $HALSIM, this program when it is
// halsim, else the one built beside the plug-ins (this is Python, or a test).
fs::path program(const halhost::Host &host)
{
    // An empty HALSIM counts as not set. A path given there is returned as it stands, with no
    // check that the file exists.
    if (const char *halsim = std::getenv("HALSIM"); halsim && *halsim)
        return halsim;
    std::error_code ec;
    // With an error_code a missing link does not throw, and the search goes on beside the
    // plug-ins.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.filename() == "halsim")
        return exe;
    for (auto &dir : host.module_path()) {
        const fs::path beside = (fs::path(dir) / ".." / "bin" / "halsim").lexically_normal();
        if (fs::is_regular_file(beside, ec))
            return beside;
    }
    throw Error("campaign: cannot find the halsim program to start workers with; set HALSIM to its path");
}

void campaign(Shell &sh, const Words &w)
{
    std::string file, out_dir, scheduler;
    long workers = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        // A word without leading dashes is the FILE, before or after the options. A second one is
        // refused rather than replacing the first.
        if (!w[i].starts_with("--")) {
            if (!file.empty())
                throw Error("campaign: " + halsim::quoted(w[i]) + " after the file " + halsim::quoted(file) + " (usage: " + usage + ")");
            file = w[i];
            continue;
        }
        // Tested before the option's name is, so that the ++i in the branches below stays inside
        // w. An unknown option at the end of the line is therefore reported as lacking a value.
        if (i + 1 == w.size())
            throw Error("campaign: " + w[i] + " needs a value (usage: " + usage + ")");
        if (w[i] == "--out")
            out_dir = w[++i];
        else if (w[i] == "--workers")
            workers = parse_count("--workers", w[++i], 1, 1024);
        else if (w[i] == "--scheduler")
            scheduler = w[++i];
        else
            throw Error("campaign: no option " + halsim::quoted(w[i]) + " (usage: " + usage + ")");
    }
    if (file.empty())
        throw Error(std::string("campaign: give the campaign FILE (usage: ") + usage + ")");
    // Reading the campaign before a worker is started reports a mistake in the file at once.
    // Without --out the results go to a folder in the current directory, named after the file's
    // stem.
    const Campaign c = read_campaign(file);
    const fs::path out = fs::absolute(out_dir.empty() ? fs::path(c.name) : fs::path(out_dir));

    const fs::path exe = program(sh.host());
    // The workers are started with this host's arena size and module folders, so that they can
    // build the same machine. The campaign file goes as an absolute path, which holds whatever
    // directory a worker runs in.
    std::vector<std::string> worker = {exe.string(), "--shmem", std::to_string(sh.host().arena_size())};
    for (auto &d : sh.host().module_path()) {
        worker.push_back("-M");
        worker.push_back(d);
    }
    worker.push_back("--campaign-worker");
    worker.push_back(fs::absolute(file).string());
    const std::size_t cells = c.cells();
    // hardware_concurrency() may return 0 when the number of cores is not known; max() makes that
    // one worker.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    auto local = [&](std::size_t runs) {
        // A workers value of 0 means the option was not given. The count is cut down to the number
        // of runs, so 3 runs on 16 cores start 3 workers, and the inner max keeps at least one.
        const std::size_t n = std::min<std::size_t>(workers ? static_cast<std::size_t>(workers) : cores, std::max<std::size_t>(runs, 1));
        return std::vector<WorkerCommand>(n, WorkerCommand{worker, 2});
    };
    std::vector<WorkerCommand> pool;
    if (scheduler.empty()) {
        pool = local(cells);
    } else {
        // The bridge takes every cell at once and spreads them over the cluster.
        const fs::path python_dir = (exe.parent_path() / ".." / "python").lexically_normal();
        // The halsim folder goes in front, so that Python searches it first. An unset or empty
        // PYTHONPATH adds no colon, since that would leave an empty entry in the list.
        const char *old = std::getenv("PYTHONPATH");
        std::vector<std::string> argv = {"/usr/bin/env",
                                         "PYTHONPATH=" + python_dir.string() + (old && *old ? std::string(":") + old : ""),
                                         fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3",
                                         "-m", "halsim.campaign_dask", "--scheduler", scheduler, "--"};
        argv.insert(argv.end(), worker.begin(), worker.end());
        pool.push_back({argv, std::max<std::size_t>(cells, 1)});
    }

    // Ctrl-C stops the workers and the command, as it stops a wait.
    const auto interrupted = [&sh] { sh.check_interrupt(); };
    std::vector<CellResult> results(cells);
    // The empty string stands where the recording's path goes: the first pass records nothing.
    std::vector<CellRequest> requests;
    for (std::size_t i = 0; i < cells; ++i)
        requests.push_back({i, ""});
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    double shown = 0;
    std::size_t done = 0;
    run_on_workers(pool, requests, [&](CellResult r) {
        // Results are stored by cell number, so the order in which they come back has no effect on
        // the outputs.
        const std::size_t i = r.cell;
        results.at(i) = std::move(r);
        ++done;
        // At most one progress line a second, and none after the last run, which the summary
        // covers.
        if (elapsed() - shown >= 1 && done < cells) {
            shown = elapsed();
            std::cerr << "campaign: " << done << " of " << cells << " runs, " << seconds(shown) << " s ...\n";
        }
    }, interrupted);
    const double run_time = elapsed();
    // Made only now: a campaign that cannot run leaves nothing behind.
    std::error_code ec;
    fs::create_directories(out / "cells", ec);
    if (ec)
        throw Error("campaign: cannot make the folder " + halsim::quoted((out / "cells").string()) + ": " + ec.message());
    // A folder run into before keeps no cell of that run's: each cell-N here is this run's.
    for (auto &e : fs::directory_iterator(out / "cells", ec)) {
        // Other files in the folder stay, whatever their age; the two endings are those written
        // further down.
        const std::string n = e.path().filename().string();
        if (n.starts_with("cell-") && (n.ends_with(".hal") || n.ends_with(".vcd")))
            fs::remove(e.path(), ec);
    }

    // The recordings of the cells that did not complete, made here by
    // running them again: the runs are deterministic, so each must end as before.
    std::vector<CellRequest> again;
    for (auto &r : results)
        if (r.outcome != "completed")
            again.push_back({r.cell, (out / cell_file(r.cell, ".vcd")).string()});
    // These runs go to local workers even with --scheduler, because the recordings' paths are on
    // this machine.
    if (!again.empty())
        run_on_workers(local(again.size()), again, [&](CellResult r) {
            // The first result stays the one reported; a rerun that ends in another way only adds
            // a note to its detail. The tables are made after this, so that they are given the
            // note too.
            CellResult &first = results.at(r.cell);
            if (r.outcome != first.outcome || r.periods != first.periods)
                first.detail += " (recorded, it ended otherwise: " + r.outcome + " after " +
                                std::to_string(r.periods) + " periods)";
        }, interrupted);
    for (auto &r : results)
        if (r.outcome != "completed")
            write_file(out / cell_file(r.cell, ".hal"), r.replay);

    write_file(out / "matrix.csv", matrix_csv(c, results));
    write_file(out / "matrix.svg", matrix_svg(c, results));
    write_file(out / "junit.xml", junit_xml(c, results));
    write_file(out / "coverage.csv", coverage_csv(c, results));

    std::map<std::string, std::size_t> counts;
    for (auto &r : results)
        ++counts[r.outcome];
    const double total = elapsed();
    std::string line = "campaign: " + std::to_string(cells) + " runs";
    for (const char *o : outcomes)
        line += ", " + std::to_string(counts[o]) + " " + o;
    // The rate is that of the first pass alone: 300 runs in 2 s print as 150 runs/s. The floor of
    // 1e-9 keeps a zero time from dividing by zero. The recording time is the rest of the total,
    // so it includes writing the outputs.
    line += "; " + seconds(total) + " s (" + std::to_string(static_cast<long long>(cells / std::max(run_time, 1e-9))) +
            " runs/s" + (again.empty() ? "" : ", then " + seconds(total - run_time) + " s to record " +
                                                    std::to_string(again.size())) +
            "); " + out.string();
    sh.out() << line << "\n";
    // Cells that ended latched or waited leave the command's result good. The map gives 0 for an
    // outcome that no cell had.
    const std::size_t bad = counts["violated"] + counts["error"];
    sh.expect_result(bad == 0, "campaign " + file + ": " + std::to_string(counts["violated"]) + " violated, " +
                                   std::to_string(counts["error"]) + " error (" + (out / "matrix.csv").string() + ")");
}

} // namespace

void register_campaign_commands(CommandTable &t)
{
    t.add({"campaign", {"FILE [ARG]..."},
           "Run every fault of a campaign at every injection point and write its matrix, JUnit file, coverage "
           "and replays: campaign FILE [--out DIR] [--workers N] [--scheduler tcp://HOST:PORT].",
           campaign, files});
}

} // namespace halsim
