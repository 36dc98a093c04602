// Result-to-upload latency: the time from a result file being complete in a device's import
// directory (renamed into place whole) to the engine handing it to the account's upload, with the
// connector's poll at 10 ms. The upload body stands in for the upload worker and only stamps the
// time, so the figure is the engine's and the device side's share: the watcher's stability rule
// (two polls with the same size) plus the import, the routing and the store. Prints the
// distribution over 200 files, one at a time.
#include "proxy_core/connectors/gdt/gdt_davezizor.hpp"
#include "proxy_core/engine/engine.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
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
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace proxy_core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 200;
constexpr int kPollMs = 10;

struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    Clock::time_point last;
};

asio::awaitable<void> stamp(Arrivals* arrivals, engine::UploadRequest) {
    {
        std::lock_guard lock(arrivals->mutex);
        ++arrivals->count;
        arrivals->last = Clock::now();
    }
    arrivals->changed.notify_all();
    co_return;
}

std::string result_file(int n) {
    std::string out;
    const std::vector<std::pair<std::uint16_t, std::string>> fields{
        {8000, "6310"}, {3000, "P" + std::to_string(n)}, {8410, "K"}, {8420, "4.1"}};
    for (const auto& [id, text] : fields) {
        out += gdt::parser::write_line(id, gdt::encoding::encode(gdt::encoding::GdtCharset::Iso8859_15, text)).value();
    }
    return out;
}

}  // namespace

int main() {
    test_support::TempDir dir{"engine-upload-bench"};
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
    auto run = [&](auto task) { return asio::co_spawn(io, std::move(task), asio::use_future).get(); };

    const fs::path import_dir = dir.path() / "import";
    fs::create_directories(import_dir);
    fs::create_directories(dir.path() / "export");
    auto tokens = std::make_shared<cloud::TokenStore>(std::make_shared<platform::MemoryCredentialStore>());
    (void)tokens->upsert_binding("A", records::TokenSet{"z", "e", 4'000'000'000, {}});

    records::DeviceConfig device;
    device.id = "D1";
    device.name = "Labor";
    device.connector = "gdt";
    device.values = {{"export_dir", (dir.path() / "export").string()}, {"import_dir", import_dir.string()},
                     {"gdt_id_geraet", "GERAET01"}, {"gdt_id_edv", "VELMORAT"}, {"charset", "iso8859-15"},
                     {"debug_archive", false}, {"_test_poll_ms", kPollMs}};
    Arrivals arrivals;
    auto registry = std::make_shared<engine::DavezizorRegistry>();
    registry->register_connector(std::make_shared<connectors::gdt::GdtDavezizor>(dir.path() / "spool"));
    engine::EngineConfig config;
    config.queue_path = dir.path() / "queue.sqlite";
    config.spool_dir = dir.path() / "spool";
    config.archive_dir = dir.path() / "archiv";
    config.devices = {engine::EngineDevice{device, "gdt", {true, true}}};
    config.bindings = {engine::EngineBinding{"A", nullptr}};
    config.token_store = tokens;
    config.registry = registry;
    config.upload = [&arrivals](engine::UploadRequest request) { return stamp(&arrivals, std::move(request)); };
    auto started = run(engine::Engine::start(std::move(config)));
    if (!started) {
        std::fprintf(stderr, "engine did not start: %s\n", started.error().display().c_str());
        return 1;
    }

    std::vector<double> latencies_ms;
    for (int n = 0; n < kFiles; ++n) {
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
            std::fprintf(stderr, "result %d never reached the upload\n", n);
            return 1;
        }
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(arrivals.last - dropped).count());
    }
    run(started->stop());
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();

    std::sort(latencies_ms.begin(), latencies_ms.end());
    auto at = [&](double q) { return latencies_ms[static_cast<std::size_t>(q * (latencies_ms.size() - 1))]; };
    std::printf("%s\n", fmt::format("result file -> upload hand-off over {} files (poll {} ms, stability rule about "
                                    "{} ms): min {:.1f} ms, p50 {:.1f} ms, p90 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms",
                                    kFiles, kPollMs, 2 * kPollMs, latencies_ms.front(), at(0.5), at(0.9), at(0.99),
                                    latencies_ms.back())
                            .c_str());
    return 0;
}
