// The application state: the one object that set-up builds and every command, the start-up task and
// the engine's life cycle share for the whole run; and AppCore, the per-call value cloned from it.
//
// Contract:
// - Building does no I/O: no directory is created, no file opened, the credential store untouched.
//   All paths are `data_dir` joined with their names ("config.bin", "queue.sqlite", "spool",
//   "archiv").
// - The token store is the caching handle of binding_cache.hpp: the one object through which the
//   program reads and writes the bindings, so that the polled pages' kept copy sees every change.
// - The shared handles (token store, configuration store, event log, link-status map,
//   engine_starting, the engine factory and the HTTP client) live as long as their last holder.
// - `engine_slot` and `activation_slot` are guarded by plain mutexes that are only ever held for a
//   look, a take-out or a put-in, never across an await: whoever takes an engine out stops it after
//   releasing the lock.
// - `update_status` and `update_check_running` are written only by the updates code.
// - `data_folder` watches whether the data directory takes writes (data_folder.hpp); the polled
//   link status asks it, the engine's imports report their spool refusals to its notice.
// - `queue_reader` keeps one read-only connection to the queue for the polled pages (overview,
//   link status), so that a poll does not pay for opening the file; it opens nothing until first
//   used. Whoever is about to remove the queue file calls its release() first.
// - `config_reads` keeps what the polled reads of config.bin last found (config_reads.hpp), so that
//   an unreadable file is logged once and the link status can name its cause.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "proxy_core/token_store/token_store.hpp"
#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/engine/link_status.hpp"
#include "proxy_core/event_log/event_log.hpp"
#include "proxy_core/http/client.hpp"
#include "proxy_core/platform/credential_store.hpp"
#include "proxy_core/queue/reader.hpp"
#include "velmor_daveziz_lib/state/binding_cache.hpp"
#include "velmor_daveziz_lib/state/config_reads.hpp"
#include "velmor_daveziz_lib/state/data_folder.hpp"
#include "velmor_daveziz_lib/state/engine_port.hpp"
#include "velmor_daveziz_lib/updater/updater.hpp"

namespace velmor_daveziz_lib::state {

// The running engine, empty while none runs.
struct EngineSlot {
    std::mutex mutex;
    std::unique_ptr<RunningEngine> engine;

    // An engine sits in the slot and has not ended on its own.
    bool running() {
        std::lock_guard lock(mutex);
        return engine != nullptr && engine->running();
    }
    // Empties the slot and answers what it held.
    std::unique_ptr<RunningEngine> take() {
        std::lock_guard lock(mutex);
        return std::move(engine);
    }
};

// The device code of the one pending activation, and the account it re-activates when it was
// started for one ("Neu aktivieren"): the approval must then be of that account's practice.
struct ActivationSlot {
    std::mutex mutex;
    std::optional<std::string> device_code;
    std::optional<std::string> reactivates;
    // Held by an approval while it decides which record its tokens belong to and stores them (no
    // await inside), so that two approvals of one practice never both add a record.
    std::mutex binding;
};

// Where the state's facilities come from. The defaults are the program's own: the system's
// credential store, the real engine, the process-wide HTTP client and defaults::cloud_base_url().
struct Services {
    std::shared_ptr<proxy_core::platform::CredentialStore> credentials;
    std::shared_ptr<IEngineFactory> engines;
    std::shared_ptr<proxy_core::http::Client> http;
    std::optional<std::string> base_url;
    // The time of the data folder's watch; must outlive the state. None: the system clock.
    const proxy_core::util::Clock* clock = nullptr;
};

// The desktop program's one HTTP client, made on first use with the client's default settings.
std::shared_ptr<proxy_core::http::Client> http_client();

struct AppCore {
    std::string base_url;
    std::filesystem::path data_dir;
    std::string app_version;
    std::filesystem::path queue_path;
    std::filesystem::path spool_dir;
    std::filesystem::path archive_dir;
    std::filesystem::path logs_dir;
    std::shared_ptr<CachingBindingStore> token_store;
    std::shared_ptr<proxy_core::config_store::ConfigStore> config_handle;
    proxy_core::event_log::SharedEventLog event_log_handle;
    proxy_core::engine::SharedLinkStatus link_status_map;
    std::shared_ptr<std::atomic<bool>> engine_starting;
    std::shared_ptr<IEngineFactory> engines;
    std::shared_ptr<proxy_core::http::Client> http;
    std::shared_ptr<proxy_core::queue::ReaderCache> queue_reader;
    std::shared_ptr<DataFolderWatch> data_folder;
    std::shared_ptr<ConfigReads> config_reads;
};

// The state is the per-call value's fields and what only the state holds for the whole run.
class AppState : public AppCore {
public:
    AppState(std::filesystem::path data_dir, std::filesystem::path logs_dir, std::string app_version,
             Services services = {});
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    AppCore core() const;

    std::shared_ptr<proxy_core::platform::CredentialStore> credentials;
    // Shared so that a command task outliving a call still finds it.
    std::shared_ptr<EngineSlot> engine_slot = std::make_shared<EngineSlot>();
    std::shared_ptr<ActivationSlot> activation_slot = std::make_shared<ActivationSlot>();
    std::chrono::system_clock::time_point started_at;
    updater::StatusSlot update_status;
    std::atomic<bool> update_check_running{false};
};

}  // namespace velmor_daveziz_lib::state
