// The threads of a benchmark's own process, from /proc/self/task: each one's CPU time and its
// wake-ups (voluntary context switches: it slept and was woken; the involuntary ones, preemptions,
// count the machine's load and are shown apart), so that a thread that wakes more than its timers
// need stands out. Shared by the idle benchmarks.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

namespace bench_threads {

namespace fs = std::filesystem;

struct ThreadUse {
    std::string name;
    double cpu_s = 0;
    long wakes = 0;        // voluntary context switches
    long preemptions = 0;  // involuntary ones
    int threads = 0;
};

// Every thread of this process by id: its name, CPU time so far and context switches.
inline std::map<long, ThreadUse> thread_uses() {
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

// What each thread (by name, then one by one) did between `threads_before` and `threads_after`,
// over `minutes`, printed per minute.
inline void print_thread_uses(const std::map<long, ThreadUse>& threads_before,
                              const std::map<long, ThreadUse>& threads_after, double minutes) {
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
        std::printf("%s\n",
                    fmt::format("  threads \"{}\" ({}): CPU {:.3f} s per minute, {:.0f} wake-ups per "
                                "minute, {:.0f} preemptions per minute",
                                use.name, use.threads, use.cpu_s / minutes, static_cast<double>(use.wakes) / minutes,
                                static_cast<double>(use.preemptions) / minutes)
                        .c_str());
    }
    std::sort(by_thread.begin(), by_thread.end(),
              [](const auto& a, const auto& b) { return a.second.wakes > b.second.wakes; });
    for (const auto& [id, use] : by_thread) {
        if (use.wakes == 0 && use.cpu_s == 0) continue;
        std::printf("%s\n", fmt::format("    thread {} \"{}\": CPU {:.3f} s per minute, {:.1f} wake-ups per minute", id,
                                        use.name, use.cpu_s / minutes, static_cast<double>(use.wakes) / minutes)
                                .c_str());
    }
    const long quiet = std::count_if(by_thread.begin(), by_thread.end(),
                                     [](const auto& t) { return t.second.wakes == 0 && t.second.cpu_s == 0; });
    std::printf("    (%ld threads did not wake)\n", quiet);
}

}  // namespace bench_threads
