// Idle cost of a running engine: several bound accounts and watched device folders, the fake cloud
// answering every cycle with an empty job list, and nothing else happening. After a warm-up (the
// start's clean-ups, the first cycles) the engine's process is measured for the given time: CPU time
// (getrusage) and context switches, each per minute, and per thread from /proc/self/task its CPU
// time and its wake-ups (voluntary context switches: it slept and was woken; the involuntary ones,
// preemptions, count the machine's load and are shown apart), so that a thread that wakes more
// than its timers need stands out. The runtime's workers are named "velmor-worker" as in the
// program; the folder watchers' notification threads and the blocking pool's threads carry the
// program's name and are told apart by their wake-ups (a notification thread sleeps until a
// folder changes). The fake cloud runs in a child process, so that its own work is not counted.
//
//   engine_idle_bench [seconds] [accounts] [devices] [poll_ms]   (default 300 5 10 3000)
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

struct ThreadUse {
    std::string name;
    double cpu_s = 0;
    long wakes = 0;        // voluntary context switches
    long preemptions = 0;  // involuntary ones
    int threads = 0;
};

// Every thread of this process by id: its name, CPU time so far and context switches.
std::map<long, ThreadUse> thread_uses() {
    std::map<long, ThreadUse> out;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
        ThreadUse use;
        const long id = std::atol(entry.path().filename().c_str());
        std::ifstream comm(entry.path() / "comm");
        std::getline(comm, use.name);
        std::ifstream stat_file(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
        // The fields after the name in parentheses (which may hold blanks): utime and stime are the
        // 12th and 13th of them.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 1; i <= 13 && fields >> field; ++i) {
            if (i == 12 || i == 13) use.cpu_s += std::atof(field.c_str()) / tick;
        }
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                use.wakes = std::atol(line.substr(line.find(':') + 1).c_str());
            } else if (line.starts_with("nonvoluntary_ctxt_switches:")) {
                use.preemptions = std::atol(line.substr(line.find(':') + 1).c_str());
            }
        }
        out[id] = use;
    }
    return out;
}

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

        const auto threads_before = thread_uses();
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        const auto threads_after = thread_uses();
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
        // Per thread, then summed per thread name: what each kind of thread cost.
        std::map<std::string, ThreadUse> by_name;
        std::vector<std::pair<long, ThreadUse>> by_thread;
        for (const auto& [id, use] : threads_after) {
            auto was = threads_before.find(id);
            const bool known = was != threads_before.end();
            ThreadUse delta{use.name, use.cpu_s - (known ? was->second.cpu_s : 0),
                            use.wakes - (known ? was->second.wakes : 0),
                            use.preemptions - (known ? was->second.preemptions : 0), 1};
            by_thread.emplace_back(id, delta);
            ThreadUse& sum = by_name[use.name];
            sum.name = use.name;
            sum.cpu_s += delta.cpu_s;
            sum.wakes += delta.wakes;
            sum.preemptions += delta.preemptions;
            sum.threads += 1;
        }
        std::vector<ThreadUse> sorted;
        for (const auto& [name, use] : by_name) sorted.push_back(use);
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.wakes > b.wakes; });
        for (const auto& use : sorted) {
            std::printf("%s\n", fmt::format("  threads \"{}\" ({}): CPU {:.3f} s per minute, {:.0f} wake-ups per "
                                            "minute, {:.0f} preemptions per minute",
                                            use.name, use.threads, use.cpu_s / minutes,
                                            static_cast<double>(use.wakes) / minutes,
                                            static_cast<double>(use.preemptions) / minutes)
                                    .c_str());
        }
        std::sort(by_thread.begin(), by_thread.end(),
                  [](const auto& a, const auto& b) { return a.second.wakes > b.second.wakes; });
        for (const auto& [id, use] : by_thread) {
            if (use.wakes == 0 && use.cpu_s == 0) continue;
            std::printf("%s\n", fmt::format("    thread {} \"{}\": CPU {:.3f} s per minute, {:.1f} wake-ups per minute",
                                            id, use.name, use.cpu_s / minutes, static_cast<double>(use.wakes) / minutes)
                                    .c_str());
        }
        const long quiet = std::count_if(by_thread.begin(), by_thread.end(),
                                         [](const auto& t) { return t.second.wakes == 0 && t.second.cpu_s == 0; });
        std::printf("    (%ld threads did not wake)\n", quiet);
    }
    std::fflush(stdout);
    ::close(to_child);
    ::waitpid(child, &status_code, 0);
    return 0;
}
