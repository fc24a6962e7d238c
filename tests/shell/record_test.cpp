// Recordings: the Value Change Dump a waveform viewer reads, and the
// timing diagram.
#include <gtest/gtest.h>

#include "shell_fixture.h"
#include "temp_dir.h"

namespace {

class RecordTest : public ShellTest {
protected:
    TempDir dir;
    static std::string read(const std::string &file) { return TempDir::read(file); }
};

const std::string plant = "load test_fpcomp\n"
                          "load halt_keeper\n"
                          "newthread t 1000000\n"
                          "addf test-fpcomp.0 t\n"
                          "net ok halt-keeper.0.ok-in\n"
                          "setp test-fpcomp.0.in 1.5\n";

TEST_F(RecordTest, ValueChangeDumpHoldsEveryChangeAtItsTime)
{
    auto file = dir / "run.vcd";
    auto r = run(plant + "record " + file + " test-fpcomp.0.* ok\n"
                 "step 2\n"
                 "sets ok 1\n"
                 "setp test-fpcomp.0.in -2\n"
                 "step\n"
                 "record stop\n"
                 "step\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string vcd = read(file);
    ASSERT_TRUE(vcd.starts_with("$date ")) << vcd;
    vcd = vcd.substr(vcd.find('\n') + 1);
    EXPECT_EQ(vcd, "$version halsim $end\n"
                   "$timescale 1 ns $end\n"
                   "$scope module halsim $end\n"
                   "$var integer 32 ! test-fpcomp.0.count $end\n"
                   "$var real 64 \" test-fpcomp.0.in $end\n"
                   "$var real 64 # test-fpcomp.0.out $end\n"
                   "$var wire 1 $ ok $end\n"
                   "$upscope $end\n"
                   "$enddefinitions $end\n"
                   "#0\n"
                   "$dumpvars\n"
                   "b0 !\n"
                   "r1.5 \"\n"
                   "r0 #\n"
                   "0$\n"
                   "$end\n"
                   "#1000000\n"
                   "b1 !\n"
                   "r3 #\n"
                   "#2000000\n"
                   "b10 !\n"
                   "#3000000\n"
                   "b11 !\n"
                   "r-2 \"\n"
                   "r-4 #\n"
                   "1$\n");
}

TEST_F(RecordTest, SignalsAndNegativeS32)
{
    auto file = dir / "neg.vcd";
    auto r = run("newthread t 500\n"
                 "load test_fpcomp\n"
                 "addf test-fpcomp.0 t\n"
                 "net count test-fpcomp.0.count\n"
                 "record " + file + " count\n"
                 "step 4\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // Unfinished at the end of input: halsim finishes it.
    std::string vcd = read(file);
    EXPECT_NE(vcd.find("$var integer 32 ! count $end\n"), std::string::npos) << vcd;
    EXPECT_TRUE(vcd.ends_with("#2000\nb100 !\n")) << vcd;

    auto neg = dir / "neg2.vcd";
    host.reset();
    host.set_module_path({HALSIM_MODULE_DIR, TEST_PLUGIN_DIR});
    run("load test_fpcomp\n"
        "net count test-fpcomp.0.count\n"
        "record " + neg + " count\n"
        "unlinkp test-fpcomp.0.count\n"
        "sets count -1\n"
        "step\n"
        "record stop\n");
    EXPECT_NE(read(neg).find("#1000000\nb11111111111111111111111111111111 !\n"), std::string::npos) << read(neg);
}

TEST_F(RecordTest, SeveralFilesRecordTheSameRunAndStopTogether)
{
    auto a = dir / "a.vcd", b = dir / "b.svg";
    auto r = run(plant + "record " + a + " ok\nrecord " + b + " ok\nsets ok 1\nstep\nrecord stop\n");
    EXPECT_EQ(r.err, "");
    EXPECT_NE(read(a).find("#1000000\n1!\n"), std::string::npos) << read(a);
    EXPECT_TRUE(read(b).ends_with("</svg>\n"));
    host.reset();
    host.set_module_path({HALSIM_MODULE_DIR, TEST_PLUGIN_DIR});
    auto twice = run(plant + "record " + a + " ok\nrecord " + a + " ok\n");
    EXPECT_EQ(twice.err, "t.hal:8: record: already recording to '" + a + "'; record stop first\n");
}

TEST_F(RecordTest, UnwritableFileIsAnError)
{
    auto r = run(plant + "record /nonexistent/dir/x.vcd ok\n");
    EXPECT_EQ(r.err, "t.hal:7: record: cannot write '/nonexistent/dir/x.vcd': No such file or directory\n");
}

TEST_F(RecordTest, PinsThatGoAwayKeepTheirLastValue)
{
    auto file = dir / "gone.vcd";
    auto r = run(plant + "record " + file + " test-fpcomp.0.count\n"
                 "step 2\n"
                 "unload test_fpcomp\n"
                 "step 2\n"
                 "record stop\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read(file).ends_with("#2000000\nb10 !\n#4000000\n")) << read(file);
}

TEST_F(RecordTest, TimingDiagramHasARowPerName)
{
    auto file = dir / "run.svg";
    auto r = run(plant + "record " + file + " test-fpcomp.0.* ok\n"
                 "step 3\n"
                 "sets ok 1\n"
                 "setp test-fpcomp.0.in nan\n"
                 "step 3\n"
                 "record stop\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string svg = read(file);
    EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << svg;
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
    for (const char *name : {">test-fpcomp.0.count<", ">test-fpcomp.0.in<", ">test-fpcomp.0.out<", ">ok<"})
        EXPECT_NE(svg.find(name), std::string::npos) << name;
    std::size_t paths = 0;
    for (auto at = svg.find("<path"); at != std::string::npos; at = svg.find("<path", at + 1))
        ++paths;
    EXPECT_EQ(paths, 4u);
    EXPECT_NE(svg.find("time (us)"), std::string::npos);
    // The scale of the counter, 0 to 6.
    EXPECT_NE(svg.find(">6</text>"), std::string::npos);
    EXPECT_EQ(svg.find("nan\""), std::string::npos);
}

} // namespace
