// Sustained result rate: result files dropped at a steady rate into the devices' import
// directories (each renamed into place whole), through the engine's whole path (watcher, import,
// routing, store, customer lookup, upload) to the fake cloud on loopback. Reports how many
// arrived, the uploads per second over the run, and the latency from a file's rename to its upload
// request at the cloud, beside the watcher's stability rule (the size unchanged over two settling
// periods), which every file waits by design.
//
//   result_rate_bench [files_per_second] [seconds] [devices] [poll_ms]   (default 100 20 1 10)
#include "proxy_core/cloud/cloud_client.hpp"
#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/connectors/gdt/gdt_davezizor.hpp"
#include "proxy_core/engine/engine.hpp"
#include "proxy_core/http/client.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "proxy_core/watcher/watcher.hpp"
#include "test_support/fake_cloud.hpp"
#include "test_support/temp_dir.hpp"

#include "gdt/encoding.hpp"
#include "gdt/parser.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace proxy_core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fake_cloud::Answer;
using fake_cloud::resource_path;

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

std::string result_file(int n) {
    std::string out;
    const std::vector<std::pair<std::uint16_t, std::string>> fields{
        {8000, "6310"}, {3000, "P" + std::to_string(n)}, {8410, "K" + std::to_string(n) + "Z"}, {8420, "4.1"}};
    for (const auto& [id, text] : fields) {
        out += gdt::parser::write_line(id, gdt::encoding::encode(gdt::encoding::GdtCharset::Iso8859_15, text)).value();
    }
    return out;
}

// The configuration's key, fixed: the bench's configuration lives only in its temporary directory.
struct FixedKey final : config_store::ConfigKeySource {
    std::expected<config_store::Key, std::string> get_key() const override {
        config_store::Key key{};
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return key;
    }
};

double at(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    const double rate = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 100.0;
    const double seconds = argc > 2 ? std::max(0.1, std::atof(argv[2])) : 20.0;
    const int device_count = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    const auto poll = std::chrono::milliseconds(argc > 4 ? std::max(1, std::atoi(argv[4])) : 10);
    const int files = std::max(1, static_cast<int>(rate * seconds));

    test_support::TempDir dir{"result-rate-bench"};
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
    auto run = [&](auto task) { return asio::co_spawn(io, std::move(task), asio::use_future).get(); };

    fake_cloud::FakeCloud cloud;
    cloud.script("GET", resource_path("me"), {Answer::data({{"company", {{"uuid", "CA"}}}})});
    cloud.script("POST", resource_path("hello"), {Answer::data({{"ok", true}})});
    cloud.script("GET", resource_path("jobs"), {Answer::data({{"jobs", nlohmann::json::array()}})});
    cloud.script("GET", resource_path("customers/lookup"),
                 {Answer::data({{"customer", {{"id", "k-1"}, {"record_url", "https://c/k-1"}}}})});
    cloud.script("POST", resource_path("results"), {Answer::data({{"skipped", nlohmann::json::array()}})});
    Timeline timeline;
    timeline.dropped.resize(static_cast<std::size_t>(files));
    timeline.arrived.resize(static_cast<std::size_t>(files));
    cloud.on_request([&timeline, results = resource_path("results")](const fake_cloud::RecordedRequest& r) {
        if (r.method != "POST" || r.path != results) return;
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

    auto tokens = std::make_shared<cloud::TokenStore>(std::make_shared<platform::MemoryCredentialStore>());
    const records::TokenSet issued{"zugang", "erneuern", 4'000'000'000, "client-1"};
    (void)tokens->upsert_binding("A", issued);
    auto http = std::make_shared<http::Client>();

    auto registry = std::make_shared<engine::DavezizorRegistry>();
    registry->register_connector(std::make_shared<connectors::gdt::GdtDavezizor>(dir.path() / "spool"));
    engine::EngineConfig config;
    std::vector<fs::path> import_dirs;
    for (int d = 0; d < device_count; ++d) {
        const fs::path device_dir = dir.path() / ("geraet" + std::to_string(d));
        import_dirs.push_back(device_dir / "import");
        fs::create_directories(import_dirs.back());
        fs::create_directories(device_dir / "export");
        records::DeviceConfig device;
        device.id = "D" + std::to_string(d);
        device.name = "Labor " + std::to_string(d);
        device.connector = "gdt";
        device.shared_with = {"CA"};  // a result without a job goes to the one account the device serves
        device.values = {{"export_dir", (device_dir / "export").string()},
                         {"import_dir", import_dirs.back().string()},
                         {"gdt_id_geraet", "GERAET01"},
                         {"gdt_id_edv", "VELMORAT"},
                         {"charset", "iso8859-15"},
                         {"debug_archive", false},
                         {"_test_poll_ms", static_cast<std::int64_t>(poll.count())}};
        config.devices.push_back(engine::EngineDevice{device, "gdt", {true, true}});
    }
    config.queue_path = dir.path() / "queue.sqlite";
    config.spool_dir = dir.path() / "spool";
    config.archive_dir = dir.path() / "archiv";
    config.base_url = cloud.base_url();
    config.app_version = "3.0.0";
    config.bindings = {engine::EngineBinding{
        "A", std::make_shared<cloud::CloudClient>(cloud.base_url(), http, tokens, "A", issued)}};
    config.token_store = tokens;
    config.registry = registry;
    config.http_client = http;
    auto store = std::make_shared<config_store::ConfigStore>(dir.path() / "config.bin", std::make_unique<FixedKey>());
    records::ConfigFile file = records::starting_config();
    records::TenantRecord tenant;
    tenant.tenant_id = "A";
    tenant.company_uuid = "CA";
    file.tenants = {tenant};
    if (auto written = config_store::write_file(*store, file); !written) {
        std::fprintf(stderr, "configuration not written: %s\n", written.error().display().c_str());
        return 1;
    }
    config.config_store = store;
    std::optional<engine::Engine> started;
    const std::string failure = run([&]() -> asio::awaitable<std::string> {
        auto result = co_await engine::Engine::start(std::move(config));
        if (!result) co_return result.error().display();
        started.emplace(std::move(*result));
        co_return std::string();
    }());
    if (!started) {
        std::fprintf(stderr, "engine did not start: %s\n", failure.c_str());
        return 1;
    }

    // The files are written beside the import directories first, so that each appears whole.
    const fs::path staging = dir.path() / "staging";
    fs::create_directories(staging);
    for (int n = 0; n < files; ++n) {
        std::ofstream out(staging / ("R" + std::to_string(n) + ".GDT"), std::ios::binary);
        out << result_file(n);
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
    run(started->stop());
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();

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
                                    timeline.count < files
                                        ? fmt::format(" (gave up {:.0f} s after the last drop)",
                                                      ms(drained - dropping_ended) / 1000.0)
                                        : std::string())
                            .c_str());
    if (!latencies.empty()) {
        std::printf("%s\n", fmt::format("latency rename -> upload request: min {:.1f} ms, p50 {:.1f} ms, p95 {:.1f} "
                                        "ms, p99 {:.1f} ms, max {:.1f} ms",
                                        latencies.front(), at(latencies, 0.5), at(latencies, 0.95),
                                        at(latencies, 0.99), latencies.back())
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
