// The child processes of the crash tests: this test binary started again with only one of its tests
// selected (the child test, which skips itself when its variables are missing) and a few variables
// added to the environment, waited for until it ends. The child ends itself where a crash would end
// the program (end_here: _Exit on POSIX, TerminateProcess on Windows, neither running any clean-up
// of the process); the test then looks at what it left behind.
#pragma once

#include <string>

#include "test_support/child_process.hpp"

namespace child_process {

using Ended = test_support::Ended;
using Variables = test_support::Variables;

struct Options {
    // The child's standard error goes to the null device too (its standard output always does):
    // for children whose logging would flood the test's output.
    bool quiet_stderr = false;
};

// Runs `child_test` of this binary in a child process with `variables` added to this process's
// environment, and waits for its end.
inline Ended run_test(const std::string& child_test, const Variables& variables, Options options = {}) {
    return test_support::run_program(
        test_support::this_program(), {"--gtest_filter=" + child_test},
        {.variables = variables, .quiet_stdout = true, .quiet_stderr = options.quiet_stderr});
}

// Ends this child at once with `code`, as a kill at this point would (no destructor, no flush).
[[noreturn]] inline void end_here(int code) { test_support::end_with(code); }

}  // namespace child_process
