// A campaign file: the configuration, the scenario and its budget, the
// faults, the points at which each is injected, the properties and the
// steps of the sequence. Read on its own, without a host; the names and
// expressions are checked against the machine once it is built
// (cell_run.h). See docs/campaign.md for the format.
#ifndef HALSIM_CAMPAIGN_FILE_H
#define HALSIM_CAMPAIGN_FILE_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace halsim {

struct CampaignLine {
    long number = 0;  // in the campaign file
    std::string text; // a command, or an expression
};

struct FaultSet {
    struct Assignment {
        std::string name, value;
    };
    long line = 0;
    std::vector<Assignment> set;
    std::string label() const; // "sim-atc.0.stick=11", assignments joined by spaces
};

struct SequenceStep {
    long line = 0;
    std::string label, expr;
};

struct InjectionPoint {
    enum class Kind { step, when, period };
    long line = 0;
    Kind kind = Kind::period;
    std::size_t step = 0; // Kind::step: index into the steps
    std::string expr;     // Kind::when
    long offset = 0;      // periods after the trigger, or the period number
    std::string label;    // "step 5+1", "when EXPR+3", "period 100"
    std::string short_label; // for a narrow column: "5+1"
};

struct Campaign {
    std::string path;     // as given
    std::string dir;      // the campaign file's folder, which relative paths start from
    std::string name;     // the file's stem
    CampaignLine config;  // the configuration script, its absolute path in text
    std::vector<CampaignLine> setup, scenario;
    long budget = 10000;
    std::vector<FaultSet> faults;
    std::vector<SequenceStep> steps;
    std::vector<InjectionPoint> points;
    std::vector<CampaignLine> never;
    std::optional<CampaignLine> latched;
    std::vector<std::string> record = {"*"};

    std::size_t cells() const { return faults.size() * points.size(); }
    const FaultSet &fault_of(std::size_t cell) const { return faults[cell / points.size()]; }
    const InjectionPoint &point_of(std::size_t cell) const { return points[cell % points.size()]; }
};

// Throws halhost::Error "PATH:LINE: what is wrong" for the first bad line.
Campaign parse_campaign(const std::string &text, const std::string &path);
Campaign read_campaign(const std::string &path);

} // namespace halsim

#endif
