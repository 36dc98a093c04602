// The road a result takes to the cloud, set up for the benchmarks that drive it (result_rate_bench,
// engine_result_upload_bench): a running engine with one account "A" (company "CA") and GDT devices
// whose import directories it watches at the given poll, the engine's own cloud side (upload worker,
// customer lookup, HTTP client) against the fake cloud on loopback, which knows the account, has no
// jobs, finds one customer for every lookup and takes every upload. `on_upload` sees each upload
// request as it arrives at the cloud, before it is answered.
#pragma once

#include "proxy_core/cloud/cloud_client.hpp"
#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/connectors/gdt/gdt_davezizor.hpp"
#include "proxy_core/engine/engine.hpp"
#include "proxy_core/http/client.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "test_support/fake_cloud.hpp"
#include "test_support/temp_dir.hpp"

#include "gdt/encoding.hpp"
#include "gdt/parser.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace upload_road {

namespace fs = std::filesystem;

// A result record 6310 of patient "P<n>" with one test, whose identifier is `test_id`.
inline std::string result_file(int n, const std::string& test_id) {
    std::string out;
    const std::vector<std::pair<std::uint16_t, std::string>> fields{
        {8000, "6310"}, {3000, "P" + std::to_string(n)}, {8410, test_id}, {8420, "4.1"}};
    for (const auto& [id, text] : fields) {
        out += gdt::parser::write_line(id, gdt::encoding::encode(gdt::encoding::GdtCharset::Iso8859_15, text)).value();
    }
    return out;
}

// The value at quantile `q` of sorted values (0 for none).
inline double at(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

// The configuration's key, fixed: the bench's configuration lives only in its temporary directory.
struct FixedKey final : proxy_core::config_store::ConfigKeySource {
    std::expected<proxy_core::config_store::Key, std::string> get_key() const override {
        proxy_core::config_store::Key key{};
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return key;
    }
};

class Road {
public:
    // The engine is started by start(); `devices` GDT devices "D0".. with their folders under
    // geraet<d>, shared with the account, so that a result without a job goes to it.
    Road(const char* name, int devices, std::chrono::milliseconds poll,
         std::function<void(const fake_cloud::RecordedRequest&)> on_upload)
        : dir_(name) {
        using fake_cloud::Answer;
        using fake_cloud::resource_path;
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
        cloud_.script("GET", resource_path("me"), {Answer::data({{"company", {{"uuid", "CA"}}}})});
        cloud_.script("POST", resource_path("hello"), {Answer::data({{"ok", true}})});
        cloud_.script("GET", resource_path("jobs"), {Answer::data({{"jobs", nlohmann::json::array()}})});
        cloud_.script("GET", resource_path("customers/lookup"),
                      {Answer::data({{"customer", {{"id", "k-1"}, {"record_url", "https://c/k-1"}}}})});
        cloud_.script("POST", resource_path("results"), {Answer::data({{"skipped", nlohmann::json::array()}})});
        cloud_.on_request([on_upload = std::move(on_upload),
                           results = resource_path("results")](const fake_cloud::RecordedRequest& r) {
            if (r.method == "POST" && r.path == results) on_upload(r);
        });
        for (int d = 0; d < devices; ++d) {
            const fs::path device_dir = dir_.path() / ("geraet" + std::to_string(d));
            import_dirs_.push_back(device_dir / "import");
            fs::create_directories(import_dirs_.back());
            fs::create_directories(device_dir / "export");
            proxy_core::records::DeviceConfig device;
            device.id = "D" + std::to_string(d);
            device.name = "Labor " + std::to_string(d);
            device.connector = "gdt";
            device.shared_with = {"CA"};
            device.values = {{"export_dir", (device_dir / "export").string()},
                             {"import_dir", import_dirs_.back().string()},
                             {"gdt_id_geraet", "GERAET01"},
                             {"gdt_id_edv", "VELMORAT"},
                             {"charset", "iso8859-15"},
                             {"debug_archive", false},
                             {"_test_poll_ms", static_cast<std::int64_t>(poll.count())}};
            devices_.push_back(std::move(device));
        }
    }

    ~Road() {
        if (engine_) run(engine_->stop());
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // Starts the engine; false (with the reason on stderr) when it does not start.
    bool start() {
        using namespace proxy_core;
        auto tokens = std::make_shared<cloud::TokenStore>(std::make_shared<platform::MemoryCredentialStore>());
        const records::TokenSet issued{"zugang", "erneuern", 4'000'000'000, "client-1"};
        (void)tokens->upsert_binding("A", issued);
        auto http = std::make_shared<http::Client>();
        auto registry = std::make_shared<engine::DavezizorRegistry>();
        registry->register_connector(std::make_shared<connectors::gdt::GdtDavezizor>(dir_.path() / "spool"));
        engine::EngineConfig config;
        for (const auto& device : devices_) config.devices.push_back(engine::EngineDevice{device, "gdt", {true, true}});
        config.queue_path = dir_.path() / "queue.sqlite";
        config.spool_dir = dir_.path() / "spool";
        config.archive_dir = dir_.path() / "archiv";
        config.base_url = cloud_.base_url();
        config.app_version = "3.0.0";
        config.bindings = {engine::EngineBinding{
            "A", std::make_shared<cloud::CloudClient>(cloud_.base_url(), http, tokens, "A", issued)}};
        config.token_store = tokens;
        config.registry = registry;
        config.http_client = http;
        // The account's record, so that the devices' share lists name it.
        auto store =
            std::make_shared<config_store::ConfigStore>(dir_.path() / "config.bin", std::make_unique<FixedKey>());
        records::ConfigFile file = records::starting_config();
        records::TenantRecord tenant;
        tenant.tenant_id = "A";
        tenant.company_uuid = "CA";
        file.tenants = {tenant};
        if (auto written = config_store::write_file(*store, file); !written) {
            std::fprintf(stderr, "configuration not written: %s\n", written.error().display().c_str());
            return false;
        }
        config.config_store = store;
        // The engine stays in the coroutine's caller; only the failure text travels through the
        // future, which default-constructs its value on the exception path.
        const std::string failure = run([&]() -> asio::awaitable<std::string> {
            auto result = co_await engine::Engine::start(std::move(config));
            if (!result) co_return result.error().display();
            engine_.emplace(std::move(*result));
            co_return std::string();
        }());
        if (!engine_) std::fprintf(stderr, "engine did not start: %s\n", failure.c_str());
        return engine_.has_value();
    }

    // Stops the engine (the destructor does it otherwise).
    void stop() {
        if (engine_) run(engine_->stop());
        engine_.reset();
    }

    const fs::path& dir() const { return dir_.path(); }
    const std::vector<fs::path>& import_dirs() const { return import_dirs_; }

private:
    template <typename T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

    test_support::TempDir dir_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    fake_cloud::FakeCloud cloud_;
    std::vector<proxy_core::records::DeviceConfig> devices_;
    std::vector<fs::path> import_dirs_;
    std::optional<proxy_core::engine::Engine> engine_;
};

}  // namespace upload_road
