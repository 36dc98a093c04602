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

constexpr auto kPoll = std::chrono::milliseconds(10);  // raised to the watcher's floor

struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    Clock::time_point last;
};

std::string result_file(int n) {
    std::string out;
    const std::vector<std::pair<std::uint16_t, std::string>> fields{
        {8000, "6310"}, {3000, "P" + std::to_string(n)}, {8410, "K"}, {8420, "4.1"}};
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
    return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    test_support::TempDir dir{"engine-upload-bench"};
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
    auto run = [&](auto task) { return asio::co_spawn(io, std::move(task), asio::use_future).get(); };

    // The cloud: the account's identity, hello, an empty job list, one customer for every lookup,
    // and every upload taken. The observer stamps each upload as it arrives, before it is answered.
    fake_cloud::FakeCloud cloud;
    cloud.script("GET", resource_path("me"), {Answer::data({{"company", {{"uuid", "CA"}}}})});
    cloud.script("POST", resource_path("hello"), {Answer::data({{"ok", true}})});
    cloud.script("GET", resource_path("jobs"), {Answer::data({{"jobs", nlohmann::json::array()}})});
    cloud.script("GET", resource_path("customers/lookup"),
                 {Answer::data({{"customer", {{"id", "k-1"}, {"record_url", "https://c/k-1"}}}})});
    cloud.script("POST", resource_path("results"), {Answer::data({{"skipped", nlohmann::json::array()}})});
    Arrivals arrivals;
    cloud.on_request([&arrivals, results = resource_path("results")](const fake_cloud::RecordedRequest& r) {
        if (r.method != "POST" || r.path != results) return;
        {
            std::lock_guard lock(arrivals.mutex);
            ++arrivals.count;
            arrivals.last = Clock::now();
        }
        arrivals.changed.notify_all();
    });

    const fs::path import_dir = dir.path() / "import";
    fs::create_directories(import_dir);
    fs::create_directories(dir.path() / "export");
    auto tokens = std::make_shared<cloud::TokenStore>(std::make_shared<platform::MemoryCredentialStore>());
    const records::TokenSet issued{"zugang", "erneuern", 4'000'000'000, "client-1"};
    (void)tokens->upsert_binding("A", issued);
    auto http = std::make_shared<http::Client>();

    records::DeviceConfig device;
    device.id = "D1";
    device.name = "Labor";
    device.connector = "gdt";
    device.shared_with = {"CA"};  // a result without a job goes to the one account the device serves
    device.values = {{"export_dir", (dir.path() / "export").string()},
                     {"import_dir", import_dir.string()},
                     {"gdt_id_geraet", "GERAET01"},
                     {"gdt_id_edv", "VELMORAT"},
                     {"charset", "iso8859-15"},
                     {"debug_archive", false},
                     {"_test_poll_ms", static_cast<std::int64_t>(kPoll.count())}};
    auto registry = std::make_shared<engine::DavezizorRegistry>();
    registry->register_connector(std::make_shared<connectors::gdt::GdtDavezizor>(dir.path() / "spool"));
    engine::EngineConfig config;
    config.queue_path = dir.path() / "queue.sqlite";
    config.spool_dir = dir.path() / "spool";
    config.archive_dir = dir.path() / "archiv";
    config.devices = {engine::EngineDevice{device, "gdt", {true, true}}};
    config.base_url = cloud.base_url();
    config.app_version = "3.0.0";
    config.bindings = {engine::EngineBinding{
        "A", std::make_shared<cloud::CloudClient>(cloud.base_url(), http, tokens, "A", issued)}};
    config.token_store = tokens;
    config.registry = registry;
    config.http_client = http;
    // The account's record, so that the device's share list names it.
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
    // The engine stays in the coroutine's caller; only the failure text travels through the
    // future, which default-constructs its value on the exception path.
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

    std::vector<double> latencies_ms;
    for (int n = 0; n < files; ++n) {
        const fs::path staging = dir.path() / "staging.gdt";
        {
            std::ofstream out(staging, std::ios::binary);
            out << result_file(n);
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
    run(started->stop());
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();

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
