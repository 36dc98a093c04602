// Starts the real program (with a test page) on a display and a session bus of its own, drives the
// bridge from the page, starts it a second time and ends it as the tray's "Beenden" does.
//
// The test is run under xvfb-run and dbus-run-session (see smoke.cmake); without a display it is
// skipped with the reason.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::TempDir;

constexpr auto kLimit = 120s;  // a loaded machine starts a web view slowly; nothing here waits for it to pass

struct Child {
    pid_t pid = -1;
};

Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& output) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Child child;
    const int rc = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return child;
}

// The exit code, or none when the child did not end within the limit (it is then killed).
std::optional<int> wait_exit(Child& child, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            child.pid = -1;
            return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status))
                                     : std::optional<int>(128 + WTERMSIG(status));
        }
        std::this_thread::sleep_for(50ms);
    }
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    child.pid = -1;
    return std::nullopt;
}

std::size_t occurrences(const std::string& haystack, std::string_view text) {
    std::size_t n = 0;
    for (auto at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++n;
    return n;
}

// Waits until `text` stands in `file` at least `times` times.
bool wait_for_text(const fs::path& file, std::string_view text, std::chrono::seconds limit, std::size_t times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(file) && occurrences(read_file(file), text) >= times) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The test's environment with `overrides` ("NAME=value") set.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& o : overrides) replaced = replaced || o.starts_with(name + "=");
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

TEST(WindowSmoke, PageTalksToTheProgramSecondStartFocusesAndQuitEndsWithZero) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display server (run under xvfb-run; package xvfb)";
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        GTEST_SKIP() << "no session bus (run under dbus-run-session)";

    TempDir dir("velmor-smoke");
    const fs::path report = dir / "report.txt";
    const auto env = environment_with({
        "HOME=" + dir.path().string(),
        "XDG_DATA_HOME=" + (dir / "data").string(),
        "XDG_CONFIG_HOME=" + (dir / "config").string(),
        "XDG_RUNTIME_DIR=" + (dir / "run").string(),
        "VELMOR_SMOKE_REPORT=" + report.string(),
        "VELMOR_LOG=info",
        "NO_COLOR=1",
        // A virtual display has no GPU.
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        "WEBKIT_DISABLE_DMABUF_RENDERER=1",
        "LIBGL_ALWAYS_SOFTWARE=1",
    });
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);

    Child first = spawn({VELMOR_SMOKE_PROGRAM}, env, dir / "first.log");
    ASSERT_TRUE(wait_for_text(report, "ready\n", kLimit)) << "report:\n"
                                                          << (fs::exists(report) ? read_file(report) : "") << "\nlog:\n"
                                                          << read_file(dir / "first.log");
    EXPECT_EQ(read_file(report),
              "app_info 1.0.0 Linux\n"
              "late_answer ok true\n"
              "inline_script blocked\n"
              "acl rejected Command plugin:updater|check not allowed by ACL\n"
              "failure_shape true Command no_such_command not found\n"
              "unknown rejected Command no_such_command not found\n"
              "dropped undefined\n"
              "open_url rejected Not allowed to open url http://example.invalid/\n"
              "window ok \"Velmor Daveziz\" ok true\n"
              // The virtual screen is 1024x768 without a window manager: the configured 1200x700
              // would run over its right edge, so the window takes the screen's width.
              "size 1024x700\n"
              "basename ok \"bundle\"\n"
              "lazy_module geladen\n"
              "scripts_in_policy 2 2 2\n"
              "window_hide rejected Command plugin:window|hide not allowed by ACL\n"
              "navigation velmor:\n"
              "ready\n");
    EXPECT_TRUE(fs::is_directory(dir / "data/de.velmor.daveziz/logs"));

    // A screenshot of the window, kept in the build tree for a look.
    if (std::system("command -v import >/dev/null 2>&1") == 0) {
        Child shot = spawn({"/bin/sh", "-c", "import -window root \"$0\"", VELMOR_SMOKE_SHOT}, env, dir / "shot.log");
        EXPECT_EQ(wait_exit(shot, kLimit), 0) << read_file(dir / "shot.log");
    }

    // Closed to the tray, the page is told it is hidden, so that its polls rest; a second start
    // shows the window again, and the page learns that as well.
    test_support::write_file(fs::path(report.string() + ".window"), "close");
    EXPECT_TRUE(wait_for_text(report, "visibility hidden\n", kLimit, 1)) << read_file(report);
    const auto start_again = [&](std::size_t n) {
        const fs::path log = dir / ("start-" + std::to_string(n) + ".log");
        Child again = spawn({VELMOR_SMOKE_PROGRAM, "--ignored-argument"}, env, log);
        EXPECT_EQ(wait_exit(again, kLimit), 0) << read_file(log);
        EXPECT_TRUE(wait_for_text(dir / "first.log", "Zweiter Programmstart: Fenster wird gezeigt", kLimit, n))
            << read_file(dir / "first.log");
    };
    start_again(1);
    EXPECT_TRUE(wait_for_text(report, "visibility visible\n", kLimit, 1)) << read_file(report);

    // Minimised, likewise. The virtual display has no window manager, so the test does what one
    // does: an X11 window manager either unmaps the minimised window, or (a compositing one) leaves
    // it mapped and marks it hidden in its _NET_WM_STATE; restoring maps it again or takes the mark
    // away.
    const auto x11 = [&](const std::string& name, const std::string& script) {
        Child tool = spawn(
            {"/bin/sh", "-c", "w=$(xdotool search --sync --onlyvisible --pid $0 --name . | head -n 1) && " + script,
             std::to_string(first.pid)},
            env, dir / (name + ".log"));
        EXPECT_EQ(wait_exit(tool, kLimit), 0) << name << ": " << read_file(dir / (name + ".log"));
    };
    if (std::system("command -v xdotool >/dev/null 2>&1 && command -v xprop >/dev/null 2>&1") != 0) {
        ADD_FAILURE() << "xdotool or xprop is missing (scripts/install-deps.sh installs them)";
    } else {
        x11("unmap", "xdotool windowunmap \"$w\"");
        EXPECT_TRUE(wait_for_text(report, "visibility hidden\n", kLimit, 2)) << read_file(report);
        start_again(2);
        EXPECT_TRUE(wait_for_text(report, "visibility visible\n", kLimit, 2)) << read_file(report);

        x11("mark-hidden", "xprop -id \"$w\" -f _NET_WM_STATE 32a -set _NET_WM_STATE _NET_WM_STATE_HIDDEN");
        EXPECT_TRUE(wait_for_text(report, "visibility hidden\n", kLimit, 3)) << read_file(report);
        x11("unmark", "xprop -id \"$w\" -remove _NET_WM_STATE");
        EXPECT_TRUE(wait_for_text(report, "visibility visible\n", kLimit, 3)) << read_file(report);
    }

    test_support::write_file(fs::path(report.string() + ".quit"), "");
    EXPECT_EQ(wait_exit(first, kLimit), 0) << read_file(dir / "first.log");

    // Without any place for its data the program cannot run: a panic, exit code 101.
    std::vector<std::string> homeless = env;
    std::erase_if(homeless,
                  [](const std::string& e) { return e.starts_with("HOME=") || e.starts_with("XDG_DATA_HOME="); });
    Child lost = spawn({VELMOR_SMOKE_PROGRAM}, homeless, dir / "lost.log");
    EXPECT_EQ(wait_exit(lost, kLimit), 101) << read_file(dir / "lost.log");
    EXPECT_NE(read_file(dir / "lost.log").find("App-Daten-Verzeichnis konnte nicht ermittelt werden"),
              std::string::npos)
        << read_file(dir / "lost.log");
}

}  // namespace
