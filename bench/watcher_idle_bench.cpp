// Idle cost of the result directory watcher: ten watched directories with nothing happening, for a
// given number of seconds (default 60), then the CPU time the whole process used (getrusage) and,
// per thread, its CPU time and wake-ups a minute (thread_use.hpp). The runtime's four workers are
// named "velmor-worker" as in the program; the notification threads and the blocking pool's threads
// carry the program's name (a notification thread sleeps until its folder changes). With the
// default poll interval of 3000 ms this should stay close to zero.
//
//   watcher_idle_bench [seconds] [poll_ms]
#include "proxy_core/watcher/watcher.hpp"

#include "test_support/temp_dir.hpp"
#include "thread_use.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>

namespace {

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    using namespace proxy_core;
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int poll_ms = argc > 2 ? std::atoi(argv[2]) : 3000;
    constexpr int kDirectories = 10;

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&io] {
            ::pthread_setname_np(::pthread_self(), "velmor-worker");
            io.run();
        });
    }

    std::vector<std::unique_ptr<test_support::TempDir>> dirs;
    std::vector<watcher::ResultWatcher> watchers;
    for (int i = 0; i < kDirectories; ++i) {
        dirs.push_back(std::make_unique<test_support::TempDir>("watcher-idle"));
        // A few files that are not candidates, so each poll has something to list.
        test_support::write_file(dirs.back()->path() / "notiz.txt", "x");
        watcher::WatcherConfig config;
        config.dir = dirs.back()->path();
        config.patterns = {"*.gdt"};
        config.poll_interval = std::chrono::milliseconds(poll_ms);
        watchers.push_back(watcher::start(io.get_executor(), std::move(config)));
    }

    // A first round of polls (and the blocking pool's threads) before the measure begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * poll_ms));
    const auto threads_before = bench_threads::thread_uses();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const auto threads_after = bench_threads::thread_uses();

    const double user = seconds_of(after.ru_utime) - seconds_of(before.ru_utime);
    const double sys = seconds_of(after.ru_stime) - seconds_of(before.ru_stime);
    fmt::print(
        "watcher_idle: {} directories, poll {} ms, {:.1f} s wall: CPU user {:.4f} s, system {:.4f} s "
        "({:.4f} % of one core)\n",
        kDirectories, poll_ms, wall, user, sys, 100.0 * (user + sys) / wall);
    bench_threads::print_thread_uses(threads_before, threads_after, wall / 60.0);

    bool joined = true;
    for (auto& w : watchers) w.stop();
    for (auto& w : watchers) joined = w.join_blocking(std::chrono::seconds(10)) && joined;
    watchers.clear();
    guard.reset();
    io.stop();
    for (auto& t : workers) t.join();
    return joined ? 0 : 1;
}
