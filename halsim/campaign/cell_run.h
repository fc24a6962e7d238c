// One campaign cell: the machine built once (configuration and setup),
// then one fault injected at one point of the scenario, stepped a period
// at a time, the properties checked after every period, and the outcome
// classified. A worker builds the machine once and runs each cell in a
// copy of its process, so that every cell starts from the same state.
#ifndef HALSIM_CELL_RUN_H
#define HALSIM_CELL_RUN_H

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "campaign/campaign_file.h"
#include "explore/explore_expr.h"
#include "halhost/host.h"
#include "interpreter/shell.h"

namespace halsim {

struct CellResult {
    std::size_t cell = 0;
    std::string outcome; // completed, waited, latched, violated, error
    long periods = 0;    // of the scenario, until it ended
    double seconds = 0;  // the simulated time of those periods
    std::string step;    // the step that held at the end; empty for none
    long injected_at = -1; // the period after which the fault was set; -1: the point never came
    std::string detail;
    std::vector<std::string> reached; // the steps that held at some period, in step order
    std::vector<std::pair<std::string, std::string>> transitions; // from one step to another, sorted
    std::string replay; // a script that runs the cell again, for a cell not completed

    std::string json() const; // one line
    static CellResult from_json(const std::string &line); // throws halhost::Error
};

class CampaignMachine {
public:
    // Builds the machine in host: the configuration, then the setup lines;
    // checks every name, value and expression of the campaign against it.
    // Throws halhost::Error "CAMPAIGN:LINE: what is wrong" (or the
    // configuration's own error), having run no cell.
    CampaignMachine(halhost::Host &host, Campaign campaign);
    ~CampaignMachine();

    const Campaign &campaign() const { return campaign_; }
    // Runs one cell from the state the machine stands in (which it changes:
    // run each cell in a fresh copy of the process). With vcd, records the
    // campaign's record patterns there.
    CellResult run(std::size_t cell, const std::string &vcd = "");

private:
    struct Command; // a scenario line, as the runner runs it
    struct Write {
        std::string name;
        bool signal;
        halhost::Value value;
    };

    Expr parse(const CampaignLine &line, const std::string &what, const std::string &text) const;

    halhost::Host &host_;
    Campaign campaign_;
    std::ostringstream out_, err_;
    std::unique_ptr<Shell> shell_;
    std::vector<Command> scenario_;
    std::vector<std::vector<Write>> faults_;
    std::vector<Expr> steps_, never_, whens_;
    std::optional<Expr> latched_;
};

} // namespace halsim

#endif
