// Runs the interpreter in process on script text, on a fresh host.
#ifndef TESTS_SHELL_FIXTURE_H
#define TESTS_SHELL_FIXTURE_H

#include <sstream>
#include <string>

#include "host_fixture.h"
#include "interpreter/shell.h"

struct ShellRun {
    std::string out, err;
    int status;
    // The summary of a run in which no expect ran ("halsim: 0 passed, 0 failed,
    // 1 command failed"), taken off err so that tests of one error read plainly.
    std::string summary;
};

inline ShellRun split_summary(ShellRun r)
{
    const std::string start = "halsim: 0 passed, 0 failed, ";
    auto at = r.err.rfind(start);
    if (at != std::string::npos && (at == 0 || r.err[at - 1] == '\n') && r.err.find('\n', at) == r.err.size() - 1) {
        r.summary = r.err.substr(at);
        r.err.resize(at);
    }
    return r;
}

class ShellTest : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        host.set_module_path({HALSIM_MODULE_DIR, TEST_PLUGIN_DIR});
    }

    // The script as the file "t.hal", then the end of input.
    ShellRun run(const std::string &script, bool keep_going = false)
    {
        std::ostringstream out, err;
        halsim::Shell shell(host, out, err);
        shell.set_keep_going(keep_going);
        shell.run_text(script, "t.hal");
        shell.finish();
        return split_summary({out.str(), err.str(), shell.exit_status(), ""});
    }
};

#endif
