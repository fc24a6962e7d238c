// Runs the interpreter in process on script text, on a fresh host.
#ifndef TESTS_SHELL_FIXTURE_H
#define TESTS_SHELL_FIXTURE_H

#include <sstream>
#include <string>

#include "host_fixture.h"
#include "shell.h"

struct ShellRun {
    std::string out, err;
    int status;
};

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
        return {out.str(), err.str(), shell.exit_status()};
    }
};

#endif
