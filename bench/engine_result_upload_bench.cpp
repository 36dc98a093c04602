// Result-to-cloud latency: the time from a result file being complete in a device's import directory
// (renamed into place whole) to its upload request arriving at the cloud, with the engine's own
// cloud side (the upload worker, its customer lookup, the HTTP client) against the fake cloud on
// loopback and the connector's poll set as low as the watcher allows. The arrival is stamped in the
// fake cloud's request observer, so the figure covers the watcher's stability rule (the size
// unchanged over two settling periods), the import, the routing, the store, the lookup and the
// upload request. Prints the distribution over the files, one at a time, and the part of it that
// is not the stability rule.
//
//   engine_result_upload_bench [files]   (default 200)
#include "proxy_core/watcher/watcher.hpp"
#include "upload_road.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace proxy_core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using upload_road::at;

constexpr auto kPoll = std::chrono::milliseconds(10);  // raised to the watcher's floor

struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    Clock::time_point last;
};

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    // The observer stamps each upload as it arrives, before it is answered.
    Arrivals arrivals;
    upload_road::Road road("engine-upload-bench", 1, kPoll, [&arrivals](const fake_cloud::RecordedRequest&) {
        {
            std::lock_guard lock(arrivals.mutex);
            ++arrivals.count;
            arrivals.last = Clock::now();
        }
        arrivals.changed.notify_all();
    });
    if (!road.start()) return 1;
    const fs::path& import_dir = road.import_dirs().front();

    std::vector<double> latencies_ms;
    for (int n = 0; n < files; ++n) {
        const fs::path staging = road.dir() / "staging.gdt";
        {
            std::ofstream out(staging, std::ios::binary);
            out << upload_road::result_file(n, "K");
        }
        std::unique_lock lock(arrivals.mutex);
        const int before = arrivals.count;
        lock.unlock();
        const auto dropped = Clock::now();
        fs::rename(staging, import_dir / ("R" + std::to_string(n) + ".GDT"));
        lock.lock();
        if (!arrivals.changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrivals.count > before; })) {
            std::fprintf(stderr, "result %d never reached the cloud\n", n);
            return 1;
        }
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(arrivals.last - dropped).count());
    }
    road.stop();

    // The stability rule: the size seen unchanged over two settling periods of one poll each.
    const double rule_ms =
        2 * std::chrono::duration<double, std::milli>(watcher::effective_poll_interval(kPoll)).count();
    std::sort(latencies_ms.begin(), latencies_ms.end());
    std::vector<double> beyond;
    for (double l : latencies_ms) beyond.push_back(l - rule_ms);
    std::printf("%s\n", fmt::format("result file -> upload request at the cloud over {} files (poll {} ms, stability "
                                    "rule {:.0f} ms): min {:.1f} ms, p50 {:.1f} ms, p90 {:.1f} ms, p99 {:.1f} ms, "
                                    "max {:.1f} ms",
                                    files, kPoll.count(), rule_ms, latencies_ms.front(), at(latencies_ms, 0.5),
                                    at(latencies_ms, 0.9), at(latencies_ms, 0.99), latencies_ms.back())
                            .c_str());
    std::printf("%s\n", fmt::format("beyond the stability rule: p50 {:.1f} ms, p90 {:.1f} ms, p99 {:.1f} ms, max "
                                    "{:.1f} ms (stability rule's share of the p50: {:.0f} %)",
                                    at(beyond, 0.5), at(beyond, 0.9), at(beyond, 0.99), beyond.back(),
                                    100.0 * rule_ms / at(latencies_ms, 0.5))
                            .c_str());
    return 0;
}
