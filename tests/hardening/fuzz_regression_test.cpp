// Every input that once made a fuzz target fail stays a test: the inputs
// under fuzz/regressions/TARGET/ run through the same harness, here without
// libFuzzer, in every build. The seed scripts run through it too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "halhost/host.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> files_under(const fs::path &dir, const std::string &extension = "")
{
    std::vector<fs::path> out;
    if (!fs::exists(dir))
        return out;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && (extension.empty() || entry.path().extension() == extension))
            out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::string contents(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const fs::path source = HALSIM_SOURCE_DIR;

class FuzzRegressionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fuzzing::set_module_dir(HALSIM_MODULE_DIR); }
    void TearDown() override { halhost::Host::get().reset(); }

    // Runs each file's input; the harness aborts on a failure, naming it.
    template <class Fn> static std::size_t run_all(const std::vector<fs::path> &files, Fn &&fn)
    {
        for (const auto &f : files) {
            SCOPED_TRACE(f.string());
            fn(contents(f));
        }
        return files.size();
    }
};

TEST_F(FuzzRegressionTest, FoundInputsStayFixed)
{
    run_all(files_under(source / "fuzz/regressions/shell"), fuzzing::run_script);
    run_all(files_under(source / "fuzz/regressions/params"), fuzzing::load_with_params);
    run_all(files_under(source / "fuzz/regressions/values"), fuzzing::parse_value_text);
}

TEST_F(FuzzRegressionTest, SeedScriptsRunThroughTheHarness)
{
    auto seeds = files_under(source / "examples", ".hal");
    for (const auto &f : files_under(source / "tests", ".hal"))
        seeds.push_back(f);
    EXPECT_GT(run_all(seeds, fuzzing::run_script), 0u);
}

} // namespace
