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
#include "proxy_core/log/log.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "test_support/fake_cloud.hpp"
#include "test_support/gdt_values.hpp"
#include "test_support/temp_dir.hpp"

#include "gdt/encoding.hpp"
#include "gdt/parser.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// The stages of one result on its way, stamped from the engine's debug lines: the watcher's first
// listing of the file and its hand-over ("Ready"), the import's hand-over to the engine, the engine's
// store, and the upload worker's load of the row and its customer assignment. Installed as the
// process-wide logger (once per process) by `install()`; the lines tie a file's name to its result id.
class StageClock final : public proxy_core::log::Layer {
public:
    using Clock = std::chrono::steady_clock;
    enum Stage { Listed, Ready, Handed, Stored, Loaded, Assigned, kStages };
    static constexpr const char* kNames[kStages] = {"listed", "ready", "handed", "stored", "loaded", "assigned"};

    static std::shared_ptr<StageClock> install() {
        auto clock = std::make_shared<StageClock>();
        proxy_core::log::install(std::make_unique<proxy_core::log::Logger>(
            proxy_core::log::Filter::parse("proxy_core::watcher=debug,proxy_core::connectors::gdt=debug,"
                                           "proxy_core::engine=debug,proxy_core::upload=debug"),
            std::vector<std::shared_ptr<proxy_core::log::Layer>>{clock}));
        return clock;
    }

    void on_event(const proxy_core::log::Event& event) override {
        const auto now = Clock::now();
        const std::string_view message = event.message;
        auto field = [&event](std::string_view name) -> std::string {
            for (const auto& f : event.fields)
                if (f.name == name) return f.value.text();
            return {};
        };
        std::lock_guard lock(mutex_);
        if (message.starts_with("Neuer Kandidat: ")) {
            stamp(by_name(message.substr(16)), Listed, now);
        } else if (message.starts_with("Ready: ")) {
            stamp(by_name(message.substr(7)), Ready, now);
        } else if (message == "Ergebnis an die Engine übergeben") {
            const int n = by_name(field("path"));
            if (n >= 0) numbers_[field("result_uuid")] = n;
            stamp(n, Handed, now);
        } else if (message == "Ergebnis gespeichert") {
            stamp(by_id(field("result_uuid")), Stored, now);
        } else if (message == "Upload-Worker: Ergebnis geladen") {
            stamp(by_id(field("result_uuid")), Loaded, now);
        } else if (message == "Upload-Worker: Kunde zugeordnet") {
            stamp(by_id(field("result_uuid")), Assigned, now);
        }
    }

    // The stamps of file number `n` (R<n>.GDT); a stage not seen is empty.
    std::array<std::optional<Clock::time_point>, kStages> of(int n) const {
        std::lock_guard lock(mutex_);
        auto it = stamps_.find(n);
        return it == stamps_.end() ? std::array<std::optional<Clock::time_point>, kStages>{} : it->second;
    }

private:
    // The number in a path or name "...R<n>.GDT"; -1 when there is none.
    static int by_name(std::string_view path) {
        const auto slash = path.find_last_of('/');
        if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
        if (path.size() < 6 || path.front() != 'R') return -1;
        return std::atoi(std::string(path.substr(1)).c_str());
    }
    int by_id(const std::string& id) const {
        auto it = numbers_.find(id);
        return it == numbers_.end() ? -1 : it->second;
    }
    void stamp(int n, Stage stage, Clock::time_point at) {
        if (n < 0) return;
        auto& slot = stamps_[n][stage];
        if (!slot) slot = at;
    }

    mutable std::mutex mutex_;
    std::map<std::string, int> numbers_;
    std::map<int, std::array<std::optional<Clock::time_point>, kStages>> stamps_;
};

class Road {
public:
    // The runtime's worker threads, as many as the program runs.
    static constexpr int kWorkers = 4;

    // The engine is started by start(); `devices` GDT devices "D0".. with their folders under
    // geraet<d>, shared with the account, so that a result without a job goes to it. With more than
    // one account, the others ("A1".., companies "CA1"..) are bound too and share no device.
    // With `cloud_url` the engine talks to that cloud (one the caller runs elsewhere, scripted the
    // same way) and `on_upload` is not called.
    Road(const char* name, int devices, std::chrono::milliseconds poll,
         std::function<void(const fake_cloud::RecordedRequest&)> on_upload, int accounts = 1,
         std::string cloud_url = {})
        : dir_(name), accounts_(accounts < 1 ? 1 : accounts), base_url_(std::move(cloud_url)) {
        for (int i = 0; i < kWorkers; ++i) {
            threads_.emplace_back([this] {
                // Named as the program names its workers, so that a look at the threads finds them.
                pthread_setname_np(pthread_self(), "velmor-worker");
                io_.run();
            });
        }
        if (base_url_.empty()) start_cloud(std::move(on_upload));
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
            device.values = test_support::GdtValues(device_dir / "export", import_dirs_.back())
                                .watched()
                                .poll_ms(static_cast<std::int64_t>(poll.count()));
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
        auto tokens = std::make_shared<token_store::TokenStore>(std::make_shared<platform::MemoryCredentialStore>());
        const records::TokenSet issued{"zugang", "erneuern", 4'000'000'000, "client-1"};
        for (int a = 0; a < accounts_; ++a) (void)tokens->upsert_binding(account_id(a), issued);
        auto http = std::make_shared<http::Client>();
        auto registry = std::make_shared<engine::DavezizorRegistry>();
        registry->register_connector(std::make_shared<connectors::gdt::GdtDavezizor>(dir_.path() / "spool"));
        engine::EngineConfig config;
        for (const auto& device : devices_) config.devices.push_back(engine::EngineDevice{device, "gdt", {true, true}});
        config.queue_path = dir_.path() / "queue.sqlite";
        config.spool_dir = dir_.path() / "spool";
        config.archive_dir = dir_.path() / "archiv";
        config.base_url = base_url_;
        config.app_version = "3.0.0";
        for (int a = 0; a < accounts_; ++a) {
            config.bindings.push_back(engine::EngineBinding{
                account_id(a), std::make_shared<cloud::CloudClient>(base_url_, http, tokens, account_id(a), issued)});
        }
        config.token_store = tokens;
        config.registry = registry;
        config.http_client = http;
        // The account's record, so that the devices' share lists name it.
        auto store =
            std::make_shared<config_store::ConfigStore>(dir_.path() / "config.bin", std::make_unique<FixedKey>());
        records::ConfigFile file = records::starting_config();
        for (int a = 0; a < accounts_; ++a) {
            records::TenantRecord tenant;
            tenant.tenant_id = account_id(a);
            tenant.company_uuid = "C" + account_id(a);
            file.tenants.push_back(tenant);
        }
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
    void start_cloud(std::function<void(const fake_cloud::RecordedRequest&)> on_upload) {
        using fake_cloud::Answer;
        using fake_cloud::resource_path;
        cloud_ = std::make_unique<fake_cloud::FakeCloud>();
        base_url_ = cloud_->base_url();
        cloud_->script("GET", resource_path("me"), {Answer::data({{"company", {{"uuid", "CA"}}}})});
        cloud_->script("POST", resource_path("hello"), {Answer::data({{"ok", true}})});
        cloud_->script("GET", resource_path("jobs"), {Answer::data({{"jobs", nlohmann::json::array()}})});
        cloud_->script("GET", resource_path("customers/lookup"),
                       {Answer::data({{"customer", {{"id", "k-1"}, {"record_url", "https://c/k-1"}}}})});
        cloud_->script("POST", resource_path("results"), {Answer::data({{"skipped", nlohmann::json::array()}})});
        cloud_->on_request([on_upload = std::move(on_upload),
                            results = resource_path("results")](const fake_cloud::RecordedRequest& r) {
            if (r.method == "POST" && r.path == results) on_upload(r);
        });
    }

    static std::string account_id(int a) { return a == 0 ? std::string("A") : "A" + std::to_string(a); }

    template <typename T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

    test_support::TempDir dir_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::unique_ptr<fake_cloud::FakeCloud> cloud_;
    std::vector<proxy_core::records::DeviceConfig> devices_;
    std::vector<fs::path> import_dirs_;
    std::optional<proxy_core::engine::Engine> engine_;
    int accounts_;
    std::string base_url_;
};

}  // namespace upload_road
