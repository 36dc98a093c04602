// Sustained result rate: result files dropped at a steady rate into the devices' import
// directories (each renamed into place whole), through the engine's whole path (watcher, import,
// routing, store, customer lookup, upload) to the fake cloud on loopback. Reports how many
// arrived, the uploads per second over the run, and the latency from a file's rename to its upload
// request at the cloud, beside the watcher's stability rule (the size unchanged over two settling
// periods), which every file waits by design.
//
// With "stages" as a fifth argument the engine's debug lines are taken in as well, and the time
// between the stages of a result (watcher's first listing, hand-over, import, store, the upload
// worker's load and assignment, the upload request) is shown per stage and for the files at the
// p50 and p95 of the latency.
//
//   result_rate_bench [files_per_second] [seconds] [devices] [poll_ms] [stages]   (default 100 20 1 10)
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace proxy_core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using upload_road::at;

// When each file was dropped and when its upload arrived, by the file's number; the number travels
// in the test's identifier ("K<n>Z"), which the upload's body carries.
struct Timeline {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<Clock::time_point>> dropped;
    std::vector<std::optional<Clock::time_point>> arrived;
    int count = 0;
};

std::optional<int> number_in(const std::string& body) {
    for (std::size_t at = body.find('K'); at != std::string::npos; at = body.find('K', at + 1)) {
        std::size_t end = at + 1;
        while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
        if (end > at + 1 && end < body.size() && body[end] == 'Z') return std::atoi(body.c_str() + at + 1);
    }
    return std::nullopt;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Per stage, the time since the stage before (the first since the drop, the last until the upload
// request): p50 and p95 over the files that passed both, then the whole row of the files at the
// p50 and the p95 of the latency.
void print_stages(const upload_road::StageClock& clock, const Timeline& timeline) {
    using upload_road::StageClock;
    constexpr int kColumns = StageClock::kStages + 1;
    std::vector<std::array<std::optional<Clock::time_point>, kColumns + 1>> rows;
    std::vector<std::pair<double, std::size_t>> by_latency;
    for (std::size_t n = 0; n < timeline.dropped.size(); ++n) {
        if (!timeline.arrived[n]) continue;
        std::array<std::optional<Clock::time_point>, kColumns + 1> row{};
        row[0] = timeline.dropped[n];
        const auto stamps = clock.of(static_cast<int>(n));
        for (int s = 0; s < StageClock::kStages; ++s)
            row[static_cast<std::size_t>(s) + 1] = stamps[static_cast<std::size_t>(s)];
        row[kColumns] = timeline.arrived[n];
        by_latency.emplace_back(ms(*timeline.arrived[n] - *timeline.dropped[n]), rows.size());
        rows.push_back(row);
    }
    if (rows.empty()) return;
    auto name = [](int column) -> std::string {
        return column == kColumns ? "upload" : StageClock::kNames[column - 1];
    };
    auto step = [&](const auto& row, int column) -> std::optional<double> {
        const auto& to = row[static_cast<std::size_t>(column)];
        if (!to) return std::nullopt;
        for (int before = column - 1; before >= 0; --before) {
            if (const auto& from = row[static_cast<std::size_t>(before)]) return ms(*to - *from);
        }
        return std::nullopt;
    };
    std::string line = "stages (ms since the stage before, p50/p95/p99):";
    for (int column = 1; column <= kColumns; ++column) {
        std::vector<double> steps;
        for (const auto& row : rows)
            if (auto d = step(row, column)) steps.push_back(*d);
        std::sort(steps.begin(), steps.end());
        line += fmt::format(" {} {:.1f}/{:.1f}/{:.1f}", name(column), at(steps, 0.5), at(steps, 0.95), at(steps, 0.99));
    }
    std::printf("%s\n", line.c_str());
    std::sort(by_latency.begin(), by_latency.end());
    for (const double q : {0.5, 0.95, 0.99}) {
        const auto& [latency, index] =
            by_latency[static_cast<std::size_t>(q * static_cast<double>(by_latency.size() - 1))];
        std::string file = fmt::format("file at p{:.0f} ({:.1f} ms):", q * 100, latency);
        for (int column = 1; column <= kColumns; ++column) {
            const auto d = step(rows[index], column);
            file += d ? fmt::format(" {} {:.1f}", name(column), *d) : fmt::format(" {} -", name(column));
        }
        std::printf("%s\n", file.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double rate = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 100.0;
    const double seconds = argc > 2 ? std::max(0.1, std::atof(argv[2])) : 20.0;
    const int device_count = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    const auto poll = std::chrono::milliseconds(argc > 4 ? std::max(1, std::atoi(argv[4])) : 10);
    const int files = std::max(1, static_cast<int>(rate * seconds));
    const bool stages = argc > 5 && std::string(argv[5]) == "stages";
    const std::shared_ptr<upload_road::StageClock> stage_clock = stages ? upload_road::StageClock::install() : nullptr;

    Timeline timeline;
    timeline.dropped.resize(static_cast<std::size_t>(files));
    timeline.arrived.resize(static_cast<std::size_t>(files));
    upload_road::Road road("result-rate-bench", device_count, poll, [&timeline](const fake_cloud::RecordedRequest& r) {
        const auto now = Clock::now();
        const auto n = number_in(r.body);
        {
            std::lock_guard lock(timeline.mutex);
            if (!n || *n < 0 || *n >= static_cast<int>(timeline.arrived.size())) return;
            auto& slot = timeline.arrived[static_cast<std::size_t>(*n)];
            if (slot) return;  // a second upload of the same result counts once
            slot = now;
            ++timeline.count;
        }
        timeline.changed.notify_all();
    });

    if (!road.start()) return 1;
    const std::vector<fs::path>& import_dirs = road.import_dirs();

    // The files are written beside the import directories first, so that each appears whole.
    const fs::path staging = road.dir() / "staging";
    fs::create_directories(staging);
    for (int n = 0; n < files; ++n) {
        std::ofstream out(staging / ("R" + std::to_string(n) + ".GDT"), std::ios::binary);
        out << upload_road::result_file(n, "K" + std::to_string(n) + "Z");
    }

    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    const auto begin = Clock::now();
    for (int n = 0; n < files; ++n) {
        std::this_thread::sleep_until(begin + n * period);
        const std::string name = "R" + std::to_string(n) + ".GDT";
        const auto now = Clock::now();
        {
            std::lock_guard lock(timeline.mutex);
            timeline.dropped[static_cast<std::size_t>(n)] = now;
        }
        fs::rename(staging / name, import_dirs[static_cast<std::size_t>(n % device_count)] / name);
    }
    const auto dropping_ended = Clock::now();
    // What is still on its way gets a while to arrive; a path that keeps up needs next to none.
    {
        std::unique_lock lock(timeline.mutex);
        timeline.changed.wait_for(lock, std::chrono::seconds(30), [&] { return timeline.count >= files; });
    }
    const auto drained = Clock::now();
    road.stop();

    if (stage_clock) print_stages(*stage_clock, timeline);

    std::vector<double> latencies;
    int arrived_while_dropping = 0;
    Clock::time_point last_arrival = begin;
    for (int n = 0; n < files; ++n) {
        const auto& arrival = timeline.arrived[static_cast<std::size_t>(n)];
        if (!arrival) continue;
        latencies.push_back(ms(*arrival - *timeline.dropped[static_cast<std::size_t>(n)]));
        if (*arrival <= dropping_ended) ++arrived_while_dropping;
        last_arrival = std::max(last_arrival, *arrival);
    }
    std::sort(latencies.begin(), latencies.end());
    const double rule_ms = 2 * ms(watcher::effective_poll_interval(poll));
    const double dropping_s = ms(dropping_ended - begin) / 1000.0;
    const double through_s = ms(last_arrival - begin) / 1000.0;
    std::printf("%s\n", fmt::format("{} files at {:.1f}/s over {:.1f} s into {} device folder(s), poll {} ms "
                                    "(stability rule {:.0f} ms)",
                                    files, rate, dropping_s, device_count, poll.count(), rule_ms)
                            .c_str());
    std::printf("%s\n", fmt::format("uploaded: {} of {} ({} while dropping), {:.1f} uploads/s from the first drop to "
                                    "the last upload{}",
                                    latencies.size(), files, arrived_while_dropping,
                                    static_cast<double>(latencies.size()) / std::max(through_s, 1e-9),
                                    timeline.count < files ? fmt::format(" (gave up {:.0f} s after the last drop)",
                                                                         ms(drained - dropping_ended) / 1000.0)
                                                           : std::string())
                            .c_str());
    if (!latencies.empty()) {
        std::printf("%s\n", fmt::format("latency rename -> upload request: min {:.1f} ms, p50 {:.1f} ms, p95 {:.1f} "
                                        "ms, p99 {:.1f} ms, max {:.1f} ms",
                                        latencies.front(), at(latencies, 0.5), at(latencies, 0.95), at(latencies, 0.99),
                                        latencies.back())
                                .c_str());
        // The rule counts from the first poll that lists the file, which comes up to one interval
        // after the rename; that share is in the figures beyond the rule.
        std::printf("%s\n", fmt::format("beyond the stability rule: p50 {:.1f} ms, p95 {:.1f} ms (goal: all uploaded "
                                        "while dropping keeps up, p50 within 50 ms beyond the rule)",
                                        at(latencies, 0.5) - rule_ms, at(latencies, 0.95) - rule_ms)
                                .c_str());
    }
    return timeline.count == files ? 0 : 2;
}
