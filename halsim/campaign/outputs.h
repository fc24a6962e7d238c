// What a campaign leaves in its folder: the matrix as a table and as a
// picture, a JUnit file with one case per cell, the coverage of the
// sequence's steps, and a replay script beside the recording of every cell
// that did not complete.
#ifndef HALSIM_CAMPAIGN_OUTPUTS_H
#define HALSIM_CAMPAIGN_OUTPUTS_H

#include <array>
#include <string>
#include <vector>

#include "campaign/campaign_file.h"
#include "campaign/cell_run.h"

namespace halsim {

inline constexpr std::array<const char *, 5> outcomes = {"completed", "waited", "latched", "violated", "error"};

std::string matrix_csv(const Campaign &c, const std::vector<CellResult> &cells);
std::string matrix_svg(const Campaign &c, const std::vector<CellResult> &cells);
// Each case's time is the simulated time of its run.
std::string junit_xml(const Campaign &c, const std::vector<CellResult> &cells);
std::string coverage_csv(const Campaign &c, const std::vector<CellResult> &cells);

// The folder of the replay script and recording of a cell.
std::string cell_file(std::size_t cell, const char *extension);

} // namespace halsim

#endif
