// The child processes of the crash tests: this test binary started again with only one of its tests
// selected (the child test, which skips itself when its variables are missing) and a few variables
// added to the environment, waited for until it ends. The child ends itself where a crash would end
// the program; the test then looks at what it left behind.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace child_process {

// How the child ended: its exit code, or the signal that ended it.
struct Ended {
    enum How { Exited, Signalled, NotStarted };
    How how = NotStarted;
    int value = 0;  // exit code, signal number, or the errno of the failed start or wait

    bool exited_with(int code) const { return how == Exited && value == code; }
    bool killed_by(int signal) const { return how == Signalled && value == signal; }
};

struct Options {
    // The child's standard error goes to /dev/null too (its standard output always does): for
    // children whose logging would flood the test's output.
    bool quiet_stderr = false;
};

using Variables = std::vector<std::pair<std::string, std::string>>;

// Runs `child_test` of this binary in a child process with `variables` added to this process's
// environment, and waits for its end.
inline Ended run_test(const std::string& child_test, const Variables& variables, Options options = {}) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const auto& [name, value] : variables) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + child_test;
    std::vector<char*> argv{self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (options.quiet_stderr) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return Ended{Ended::NotStarted, spawned};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Ended{Ended::NotStarted, errno};
    }
    if (WIFSIGNALED(status)) return Ended{Ended::Signalled, WTERMSIG(status)};
    return Ended{Ended::Exited, WEXITSTATUS(status)};
}

}  // namespace child_process
