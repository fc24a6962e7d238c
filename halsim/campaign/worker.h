// The two sides of a campaign's workers. A worker is the halsim program run
// as `halsim --campaign-worker FILE`: it builds the machine once, answers
// "ready CELLS" (or "error MESSAGE") on standard output, then reads one
// request a line, "CELL" or "CELL vcd PATH", and answers each with the
// cell's result as one JSON line, in order. Each cell runs in a fork of the
// built worker, so that every cell starts from the same state and a crash
// is one cell's error.
#ifndef HALSIM_CAMPAIGN_WORKER_H
#define HALSIM_CAMPAIGN_WORKER_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "campaign/cell_run.h"
#include "halhost/host.h"

namespace halsim {

// The worker's side: returns the process's exit status.
int campaign_worker(halhost::Host &host, const std::string &campaign_path);

// The caller's side: worker processes (local ones, or a bridge to a
// cluster that speaks the same lines), each with the requests it may have
// outstanding at once.
struct WorkerCommand {
    std::vector<std::string> argv;
    std::size_t capacity = 2;
};

struct CellRequest {
    std::size_t cell;
    std::string vcd; // empty: no recording
};

// Starts the workers, waits until each is ready (throwing halhost::Error
// with the first error one reports, before any cell runs), hands out the
// requests and calls on_result for each result as it comes, on this thread.
// Every worker has ended when it returns or throws. check is called a few
// times a second and may throw to stop (an interrupt).
void run_on_workers(const std::vector<WorkerCommand> &workers, const std::vector<CellRequest> &requests,
                    const std::function<void(CellResult)> &on_result, const std::function<void()> &check);

} // namespace halsim

#endif
