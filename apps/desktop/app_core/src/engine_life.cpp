/*
 * Brings up the background engine that serves the cloud accounts and devices, and keeps at most
 * one stored in a shared slot. start_engine reads the stored token bindings and the device
 * configuration, prepares the spool and archive folders, and turns all of it into one
 * EngineConfig. It then stops the engine found in the slot, starts the new one and swaps it in
 * under the slot's mutex. Whatever can fail before the old engine is taken out returns early and
 * leaves that engine running. restart_engine wraps this with the engine_starting flag, which the
 * status view and the reconnect call also read.
 */
#include "velmor_daveziz_lib/app_core/engine_life.hpp"
#include "proxy_core/util/system_error.hpp"
#include "proxy_core/fsutil/private_tree.hpp"

#include <fmt/format.h>

#include <system_error>

#include "proxy_core/connectors/gdt/gdt_davezizor.hpp"
#include "proxy_core/log/log.hpp"

namespace velmor_daveziz_lib::app_core {

namespace engine = proxy_core::engine;
namespace records = proxy_core::records;
using proxy_core::event_log::EventLevel;

// Registers one connector, so a configured device that names a different one finds nothing in this
// registry and is skipped by collect_device_connectors. The request ledger is handed over by
// address and must outlive the connector.
std::shared_ptr<engine::DavezizorRegistry> connector_registry(const std::filesystem::path& spool_dir,
                                                              proxy_core::event_log::SharedEventLog events) {
    namespace gdt = proxy_core::connectors::gdt;
    gdt::RunOptions run_options;
    run_options.events = std::move(events);
    auto registry = std::make_shared<engine::DavezizorRegistry>();
    registry->register_connector(std::make_shared<gdt::GdtDavezizor>(spool_dir, &gdt::process_request_ledger(),
                                                                     gdt::system_file_ops(), std::move(run_options)));
    return registry;
}

// Pairs each configured device with the capabilities of its connector. An unknown connector costs
// that one device, not the whole start: it is logged, reported as an event and left out. Of three
// devices whose second has an unknown connector, the first and third come back in their order, so
// the result may be shorter than the input or empty.
std::vector<engine::EngineDevice> collect_device_connectors(std::vector<records::DeviceConfig> devices,
                                                            const engine::DavezizorRegistry& registry,
                                                            proxy_core::event_log::EventLog& events) {
    std::vector<engine::EngineDevice> out;
    for (auto& device : devices) {
        auto connector = registry.get(device.connector);
        if (!connector) {
            VELMOR_LOG_WARN(kTarget, "Gerät wird übersprungen — Davezizor unbekannt", {"device_id", device.id},
                            {"connector", device.connector});
            events.push(EventLevel::Warn, "device_connector_unknown",
                        fmt::format("Gerät {} übersprungen — Davezizor \"{}\" ist nicht verfügbar", device.id,
                                    device.connector));
            continue;
        }
        // Copied before the device is moved: the braces below are evaluated left to right, so
        // reading device.connector there would look at a moved-from string.
        std::string kind = device.connector;
        const records::Capabilities capabilities = connector->capabilities();
        out.push_back(engine::EngineDevice{std::move(device), std::move(kind), capabilities});
    }
    return out;
}

proxy_core::cloud::LinkBackoff link_backoff() {
    return proxy_core::cloud::LinkBackoff{0.3, std::chrono::seconds(10), std::chrono::seconds(1),
                                          std::chrono::seconds(60)};
}

// Gives each binding a client of its own, while base URL, HTTP client and token store come from
// the core for all of them. The order of the bindings is kept.
std::vector<engine::EngineBinding> build_cloud_clients(std::vector<records::StoredBinding> bindings,
                                                       const state::AppCore& core) {
    std::vector<engine::EngineBinding> out;
    out.reserve(bindings.size());
    for (auto& binding : bindings) {
        // The tenant id is passed without a move because the EngineBinding below still needs it;
        // the tokens are not read again here and can be moved.
        auto client = std::make_shared<proxy_core::cloud::CloudClient>(core.base_url, core.http, core.token_store,
                                                                       binding.tenant_id, std::move(binding.tokens));
        out.push_back(engine::EngineBinding{std::move(binding.tenant_id), std::move(client)});
    }
    return out;
}

namespace {

// Makes sure a folder exists and reports failure as a value. The log line and the returned text
// share the same cause but carry different prefixes, and each prefix has to bring its own ": "
// because the two parts are joined directly.
std::expected<void, std::string> create_dir(const std::filesystem::path& dir, std::string_view log_text,
                                            std::string_view field, std::string_view fail_text) {
    // With an error code the call does not throw. It also creates missing parents and reports no
    // error for a folder that already exists, so a repeated start passes through here unchanged.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Patient files pass through these folders: the user's alone.
    if (!ec) {
        (void)proxy_core::fsutil::make_private(dir);
        return {};
    }
    const std::string cause = proxy_core::util::system_text(ec);
    VELMOR_LOG_ERROR(kTarget, fmt::format("{}{}", log_text, cause), {field, dir.string()},
                     {"error", proxy_core::util::system_detail(ec)});
    return std::unexpected(fmt::format("{}{}", fail_text, cause));
}

}  // namespace

// As a coroutine that keeps references across its suspensions, it needs core and slot to outlive
// the awaited call. The checks come first on purpose of order: with no bindings, an unreadable
// device store or a folder that cannot be made, it returns the text before slot.take(), and an
// engine already running goes on.
asio::awaitable<std::expected<void, std::string>> start_engine(const state::AppCore& core, state::EngineSlot& slot) {
    std::vector<records::StoredBinding> bindings = core.token_store->bindings();
    if (bindings.empty()) {
        VELMOR_LOG_ERROR(kTarget, "Engine-Start ohne Token — Aktivierung fehlt");
        co_return std::unexpected(std::string("Kein Token vorhanden — bitte erst aktivieren"));
    }
    // The tenants are not needed here, because the accounts to serve come from the token store's
    // bindings read above.
    auto loaded = proxy_core::config_store::load_without_tenants(*core.config_handle);
    if (!loaded) {
        VELMOR_LOG_ERROR(kTarget, fmt::format("Engine-Start: Geräte-Store konnte nicht gelesen werden: {}",
                                              loaded.error().display()));
        co_return std::unexpected(loaded.error().display());
    }
    // Both names refer into loaded. The devices are moved out further down, so their count has to
    // be logged before that; the settings are copied.
    auto& [devices, settings] = *loaded;
    if (auto made = create_dir(core.spool_dir, "Engine-Start: Spool-Verzeichnis konnte nicht angelegt werden: ",
                               "spool_root", "Spool-Verzeichnis konnte nicht angelegt werden: ");
        !made) {
        co_return std::unexpected(made.error());
    }
    if (auto made = create_dir(core.archive_dir, "Engine-Start: Archiv-Verzeichnis konnte nicht angelegt werden: ",
                               "archive_root", "Archiv-Verzeichnis konnte nicht angelegt werden: ");
        !made) {
        co_return std::unexpected(made.error());
    }
    VELMOR_LOG_INFO(kTarget, "Engine wird gestartet", {"devices", std::to_string(devices.size())},
                    {"spool_root", core.spool_dir.string()});

    // The same registry answers the device lookup below and is then handed to the engine, so the
    // engine works with the connectors the devices were checked against.
    auto registry = connector_registry(core.spool_dir, core.event_log_handle);
    engine::EngineConfig config;
    config.queue_path = core.queue_path;
    config.spool_dir = core.spool_dir;
    config.archive_dir = core.archive_dir;
    config.devices = collect_device_connectors(std::move(devices), *registry, *core.event_log_handle);
    config.base_url = core.base_url;
    config.app_version = core.app_version;
    config.bindings = build_cloud_clients(std::move(bindings), core);
    config.settings = settings;
    config.upload_retry = proxy_core::upload::RetryPolicy{std::chrono::seconds(5), std::chrono::seconds(300), 3};
    config.link_backoff = link_backoff();
    config.timeout_check_interval = std::chrono::seconds(30);
    config.busy_retry_delay = std::chrono::seconds(30);
    config.retention_interval = std::chrono::seconds(3600);
    config.upload_sweep_interval = std::chrono::seconds(60);
    config.token_store = core.token_store;
    config.config_store = core.config_handle;
    config.registry = registry;
    config.event_log = core.event_log_handle;
    config.link_status = core.link_status_map;
    config.http_client = core.http;

    // The old engine ends before the new one starts, since both would work on the same queue and
    // spool folder. Without this it would run on beside the new one until the exchange below. From
    // here on a failed start leaves the slot without this engine.
    if (std::unique_ptr<state::RunningEngine> old = slot.take()) co_await old->stop();

    auto started = co_await core.engines->start(std::move(config));
    if (!started) {
        VELMOR_LOG_ERROR(kTarget, fmt::format("Engine-Start fehlgeschlagen: {}", started.error()));
        co_return std::unexpected(fmt::format("Engine-Start fehlgeschlagen: {}", started.error()));
    }
    // Declared outside the locked block so that the stop is awaited after the mutex is released.
    // Awaiting under the lock would block other users of the slot and might resume on another
    // thread than the one that locked.
    std::unique_ptr<state::RunningEngine> displaced;
    {
        std::lock_guard lock(slot.mutex);
        // Of two overlapping starts A and B, both may find the slot empty. If A stores first, B's
        // exchange hands A's engine back and B stops it, so the start that finishes last keeps the
        // slot.
        displaced = std::exchange(slot.engine, std::move(*started));
    }
    // An overlapping start stored its engine first: it must end, or two engines would run links
    // and watchers side by side.
    if (displaced) co_await displaced->stop();
    core.event_log_handle->push(EventLevel::Info, "engine_started", "Engine gestartet");
    co_return std::expected<void, std::string>{};
}

// Has no result to return, so a failed start is visible to the user through the event log, next to
// the log line start_engine writes for it.
asio::awaitable<void> restart_engine(const state::AppCore& core, state::EngineSlot& slot) {
    if (core.token_store->bindings().empty()) {
        // Cleared even though nothing was started here: a flag left set would make link_status go
        // on reporting a start, and reconnect_account return without doing anything.
        core.engine_starting->store(false);
        co_return;
    }
    // While this is set, reconnect_account takes the start as already under way and does not begin
    // a second one. It is cleared before the outcome is looked at, so failure and success both end
    // it.
    core.engine_starting->store(true);
    auto started = co_await start_engine(core, slot);
    core.engine_starting->store(false);
    if (!started) core.event_log_handle->push(EventLevel::Error, "engine_restart_failed", std::move(started.error()));
}

}  // namespace velmor_daveziz_lib::app_core
