// The recordings and the log of stepped runs, byte for byte as they were
// written before the taps sampled by change: a VCD of every pin and signal
// over the demo's acts, the demo's log, and the tool change's VCD. The
// lines that name the day and the version are left out of the comparison.
// After a change meant to alter them (the machine, its models, the VCD
// format), renew them from a run in an empty folder:
//   halsim tests/recording/golden/demo-stepped.hal > demo-stepped.log
//   halsim examples/toolchange.hal
// and copy demo-stepped.vcd, demo-stepped.log and toolchange.vcd here
// without their $date and $version lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path source_dir = HALSIM_SOURCE_DIR;
const fs::path golden_dir = source_dir / "tests/recording/golden";

std::string comparable(const fs::path &file)
{
    std::ifstream in(file);
    std::ostringstream out;
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("$date") && !line.starts_with("$version"))
            out << line << '\n';
    return out.str();
}

struct Case {
    const char *script;                // under the source tree
    std::vector<const char *> written; // in the run's folder; NAME.log is its standard output
};

class GoldenTest : public ::testing::TestWithParam<Case> {};

TEST_P(GoldenTest, RecordingsAreAsBefore)
{
    const Case &c = GetParam();
    const fs::path dir = fs::temp_directory_path() / ("golden-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string stem = fs::path(c.script).stem().string();
    const std::string command = "cd '" + dir.string() + "' && '" HALSIM_EXE "' '" + (source_dir / c.script).string() +
                                "' > '" + stem + ".log' 2> /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    for (const char *name : c.written) {
        ASSERT_TRUE(fs::exists(dir / name)) << name;
        EXPECT_TRUE(comparable(dir / name) == comparable(golden_dir / name))
            << name << " differs from " << (golden_dir / name) << "; the run's copy is in " << dir;
    }
    if (!HasFailure())
        fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Examples, GoldenTest,
                         ::testing::Values(Case{"tests/recording/golden/demo-stepped.hal",
                                                {"demo-stepped.vcd", "demo-stepped.log"}},
                                           Case{"examples/toolchange.hal", {"toolchange.vcd"}}),
                         [](const auto &info) { return fs::path(info.param.script).stem().string() == "demo-stepped"
                                                           ? std::string("DemoStepped")
                                                           : std::string("Toolchange"); });

} // namespace
