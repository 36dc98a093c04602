/*
 * Builds the program's shared state once from a data directory, a log directory and optional
 * substitutes for the system's services, then hands out per-call copies of it. The credential
 * store is settled first, because the token store and the configuration store are both layered on
 * it. The copies share these objects through their pointers.
 */
#include "velmor_daveziz_lib/state/app_state.hpp"

#include "proxy_core/defaults/defaults.hpp"
#include "velmor_daveziz_lib/platform/credentials.hpp"

namespace velmor_daveziz_lib::state {

// The function-local static is built by the first call, and the language makes concurrent first
// calls wait for that one construction.
std::shared_ptr<proxy_core::http::Client> http_client() {
    static const std::shared_ptr<proxy_core::http::Client> client = std::make_shared<proxy_core::http::Client>();
    return client;
}

AppState::AppState(std::filesystem::path data_dir_in, std::filesystem::path logs_dir_in, std::string app_version_in,
                   Services services) {
    base_url = services.base_url ? *services.base_url : proxy_core::defaults::cloud_base_url();
    const std::filesystem::path config_path = data_dir_in / "config.bin";
    queue_path = data_dir_in / "queue.sqlite";
    queue_reader = std::make_shared<proxy_core::queue::ReaderCache>(queue_path);
    spool_dir = data_dir_in / "spool";
    archive_dir = data_dir_in / "archiv";
    credentials = services.credentials ? services.credentials : platform::system_credential_store();
    token_store =
        std::make_shared<CachingBindingStore>(std::make_shared<proxy_core::token_store::TokenStore>(credentials));
    config_handle = proxy_core::config_store::ConfigStore::with_keyring(config_path, credentials);
    config_reads = std::make_shared<ConfigReads>();
    engine_starting = std::make_shared<std::atomic<bool>>(false);
    link_status_map = std::make_shared<proxy_core::engine::LinkStatusMap>();
    event_log_handle = proxy_core::event_log::make_event_log();
    engines = services.engines ? services.engines : real_engine_factory();
    http = services.http ? services.http : http_client();
    // Needs event_log_handle already made and data_dir_in not yet moved from, so it stands between
    // the two steps.
    data_folder = std::make_shared<DataFolderWatch>(
        data_dir_in, event_log_handle, services.clock ? *services.clock : proxy_core::util::system_clock());
    data_dir = std::move(data_dir_in);
    logs_dir = std::move(logs_dir_in);
    app_version = std::move(app_version_in);
    started_at = std::chrono::system_clock::now();
}

// Copies only the AppCore part: strings and paths are duplicated, while a copy's engine_starting
// is the state's own flag.
AppCore AppState::core() const { return static_cast<const AppCore&>(*this); }

}  // namespace velmor_daveziz_lib::state
