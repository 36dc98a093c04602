// Idle cost of a running engine: several bound accounts and watched device folders, the fake cloud
// answering every cycle with an empty job list, and nothing else happening. After a warm-up (the
// start's clean-ups, the first cycles) the engine's process is measured for the given time: CPU time
// (getrusage) and context switches, each per minute, and per thread its CPU time and its wake-ups
// (thread_use.hpp). The runtime's workers are named "velmor-worker" as in the
// program; the folder watchers' notification threads and the blocking pool's threads carry the
// program's name and are told apart by their wake-ups (a notification thread sleeps until a
// folder changes). The fake cloud runs in a child process, so that its own work is not counted.
//
//   engine_idle_bench [seconds] [accounts] [devices] [poll_ms]   (default 300 5 10 3000)
#include "thread_use.hpp"
#include "upload_road.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace proxy_core;

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// The fake cloud in a child process: it knows every account, has no jobs, and says how many
// requests it answered once the parent closes the pipe. Returns the base URL, or empty.
std::string start_cloud(pid_t& child, int& to_child) {
    int up[2];
    int down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return {};
    child = ::fork();
    if (child < 0) return {};
    if (child == 0) {
        ::close(up[0]);
        ::close(down[1]);
        {
            using fake_cloud::Answer;
            using fake_cloud::resource_path;
            fake_cloud::FakeCloud cloud;
            cloud.script("GET", resource_path("me"), {Answer::data({{"company", {{"uuid", "CA"}}}})});
            cloud.script("POST", resource_path("hello"), {Answer::data({{"ok", true}})});
            cloud.script("GET", resource_path("jobs"), {Answer::data({{"jobs", nlohmann::json::array()}})});
            const std::string url = cloud.base_url() + "\n";
            (void)!::write(up[1], url.data(), url.size());
            char byte = 0;
            while (::read(down[0], &byte, 1) > 0) {
            }
            std::printf("%s\n",
                        fmt::format("cloud: {} requests (hello {}, jobs {}, me {})", cloud.requests().size(),
                                    cloud.count("POST", resource_path("hello")),
                                    cloud.count("GET", resource_path("jobs")), cloud.count("GET", resource_path("me")))
                            .c_str());
            std::fflush(stdout);
        }
        ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    to_child = down[1];
    std::string url;
    char c = 0;
    while (::read(up[0], &c, 1) == 1 && c != '\n') url.push_back(c);
    ::close(up[0]);
    return url;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    const int accounts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const int devices = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
    const auto poll = std::chrono::milliseconds(argc > 4 ? std::max(1, std::atoi(argv[4])) : 3000);
    constexpr auto kWarmUp = std::chrono::seconds(10);

    // Before any thread exists in this process.
    pid_t child = -1;
    int to_child = -1;
    const std::string base_url = start_cloud(child, to_child);
    if (base_url.empty()) {
        std::fprintf(stderr, "fake cloud did not start\n");
        return 1;
    }

    int status_code = 0;
    {
        upload_road::Road road("engine-idle-bench", devices, poll, nullptr, accounts, base_url);
        for (const auto& dir : road.import_dirs()) {
            std::ofstream(dir / "notiz.txt") << "x";  // something to list that is no result
        }
        if (!road.start()) return 1;
        std::this_thread::sleep_for(kWarmUp);

        const auto threads_before = bench_threads::thread_uses();
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        const auto threads_after = bench_threads::thread_uses();
        road.stop();

        const double cpu = seconds_of(after.ru_utime) - seconds_of(before.ru_utime) + seconds_of(after.ru_stime) -
                           seconds_of(before.ru_stime);
        const long switches = after.ru_nvcsw - before.ru_nvcsw;
        const long preempted = after.ru_nivcsw - before.ru_nivcsw;
        const double minutes = wall / 60.0;
        std::printf(
            "%s\n",
            fmt::format("engine idle: {} accounts, {} device folders (poll {} ms), {:.0f} s: CPU "
                        "{:.3f} s per minute ({:.4f} of a core), {:.0f} wake-ups and {:.0f} preemptions per minute",
                        accounts, devices, poll.count(), wall, cpu / minutes, cpu / wall,
                        static_cast<double>(switches) / minutes, static_cast<double>(preempted) / minutes)
                .c_str());
        bench_threads::print_thread_uses(threads_before, threads_after, minutes);
    }
    std::fflush(stdout);
    ::close(to_child);
    ::waitpid(child, &status_code, 0);
    return 0;
}
