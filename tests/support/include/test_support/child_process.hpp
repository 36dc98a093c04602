// Child processes of tests, in one form for Linux and Windows: a program started with arguments
// and a few variables added to this process's environment, waited for until it ends.
//
// Programs that end themselves "as a crash would" do so with end_abruptly(): on POSIX SIGKILL, which
// nothing in the process can catch; on Windows TerminateProcess on itself once its other threads
// are held, which runs no handler, no destructor and no C runtime clean-up either. Both leave the
// files as a killed program does.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// How a child ended: its exit code, or (POSIX) the signal that ended it.
struct Ended {
    enum How { Exited, Signalled, NotStarted, StillRunning };
    How how = NotStarted;
    int value = 0;  // exit code, signal number, or the system's error of the failed start or wait

    bool exited_with(int code) const { return how == Exited && value == code; }
    bool killed_by(int signal) const { return how == Signalled && value == signal; }  // POSIX
    bool ended_abruptly() const;  // as end_abruptly() leaves it
    // Anything but a plain exit with code 0: a signal, a crash code, an exit code of an error.
    bool ended_abnormally() const { return how == Signalled || (how == Exited && value != 0); }
};

using Variables = std::vector<std::pair<std::string, std::string>>;

struct ChildOptions {
    Variables variables;        // added to (or replacing in) this process's environment
    bool quiet_stdout = true;   // the child's standard output goes to the null device
    bool quiet_stderr = false;  // its standard error too (children whose logging would flood)
    // How long to wait; the child is killed and StillRunning answered after that.
    std::chrono::milliseconds limit = std::chrono::minutes(5);
};

// Runs `program` with `args` (argv[1] on) and waits for its end.
Ended run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const ChildOptions& options = {});

// A child started and not yet waited for, for tests that end it from outside at a moment of their
// choosing: kill() ends it as a kill does (SIGKILL; TerminateProcess with exit code 137).
class RunningChild {
public:
    RunningChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const ChildOptions& options = {});
    ~RunningChild();  // kills and waits, if the test did not
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    bool started() const { return started_; }
    void kill();
    Ended wait();
    // The system's handle of the process (Windows) or its id (POSIX).
    std::intptr_t handle() const { return handle_; }
    // Takes how the child ended, as the caller's own wait found it.
    Ended adopt(Ended ended) {
        waited_ = true;
        ended_ = ended;
        return ended_;
    }

private:
    bool started_ = false;
    bool waited_ = false;
    Ended ended_;
    std::intptr_t handle_ = 0;  // the process: its handle on Windows, its id on POSIX
};

// This test program's own file.
std::filesystem::path this_program();

// Ends this process at once, as a kill would (see the file comment).
[[noreturn]] void end_abruptly();
// Ends this process at once with `code`, running nothing of the process's own clean-up: _Exit on
// POSIX, TerminateProcess on Windows (whose ExitProcess would still run the libraries' clean-up).
[[noreturn]] void end_with(int code);

}  // namespace test_support
