// The engine: starts, for one configuration, every task that links the accounts' clouds with the
// devices, lets commands steer it while it runs, and stops them all again.
//
// Contract:
// - `start` opens the queue, reads the account records, runs the start-up clean-ups, asks the cloud
//   for each account's identity, prepares each account's hello payload, and spawns, for each binding
//   in order, the account's upload task and then its cloud link, then one connector task per device
//   whose kind is registered, and the main loop last. It fails before spawning anything, or not at
//   all: `QueueOpen` when the queue cannot be opened, `ConfigUnreadable` when the configuration file
//   exists but cannot be read (reading no accounts there would refuse every job and result of the
//   accounts that are in it; the failure is logged and recorded as an activity).
// - Blocking work (queue, configuration file, credential store, spool) runs on the blocking pool.
// - Status changes the database refused are kept for the process, not for one engine: the next
//   engine on the same queue file writes them before its first decision, and `stop` tries to write
//   them once its tasks have ended.
// - `stop` sends the stop signal and waits for the main loop's orderly stop sequence at most 5 s;
//   after that it aborts the main loop and every task the engine spawned (links, uploads, connector
//   tasks and with them their watchers) and waits for their ends. When `stop` returns, no task of the
//   engine runs any more, so a restart never has two links for one account or two watchers for one
//   directory. Destroying an engine without `stop` still fires the stop signal; the main loop then
//   stops in its own time.
// - The steering operations return at once and never wait. `queue_upload` answers false for an
//   account without an upload channel, a full channel (256 waiting), and from the moment the account
//   is torn down (revoked, re-onboarding, stop), not only once its upload task has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/async/task.hpp"
#include "proxy_core/cloud/cloud_client.hpp"
#include "proxy_core/token_store/token_store.hpp"
#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/engine/accounts.hpp"
#include "proxy_core/engine/bookkeeping.hpp"
#include "proxy_core/engine/link_status.hpp"
#include "proxy_core/engine/ports.hpp"
#include "proxy_core/engine/registry.hpp"
#include "proxy_core/engine/task_set.hpp"
#include "proxy_core/event_log/event_log.hpp"
#include "proxy_core/http/client.hpp"
#include "proxy_core/queue/error.hpp"
#include "proxy_core/records/cloud.hpp"
#include "proxy_core/records/config.hpp"
#include "proxy_core/util/clock.hpp"
#include "proxy_core/util/jitter.hpp"

namespace proxy_core::engine {

inline constexpr std::chrono::seconds kStopLimit{5};
// After the stop limit: how long the aborted tasks may take to end (they only need to notice).
inline constexpr std::chrono::seconds kAbortJoinLimit{3};

struct EngineBinding {
    std::string tenant_id;
    std::shared_ptr<cloud::CloudClient> client;
};

// The account's identity as the cloud tells it; none when it could not be had (logged there).
using CloudInfoFetch = std::function<asio::awaitable<std::optional<records::MeResponse>>(cloud::CloudClient&)>;

struct EngineConfig {
    std::filesystem::path queue_path;
    std::filesystem::path spool_dir;
    std::filesystem::path archive_dir;
    std::vector<EngineDevice> devices;
    std::string base_url;
    std::string app_version;
    std::vector<EngineBinding> bindings;
    records::AppSettings settings;
    upload::RetryPolicy upload_retry;
    cloud::LinkBackoff link_backoff;
    std::chrono::milliseconds timeout_check_interval{30'000};
    std::chrono::milliseconds busy_retry_delay{30'000};
    std::chrono::milliseconds retention_interval{3'600'000};
    std::chrono::milliseconds upload_sweep_interval{60'000};
    std::shared_ptr<token_store::BindingStore> token_store;
    std::shared_ptr<config_store::ConfigStore> config_store;
    SharedRegistry registry;
    event_log::SharedEventLog event_log;
    SharedLinkStatus link_status;
    std::shared_ptr<http::Client> http_client;

    // The cloud side. Default: the cloud link and the upload worker (real_link_body,
    // real_upload_body); tests hand in their own.
    LinkBody link;
    UploadBody upload;
    // Default: cloud::fetch_me_with_refresh.
    CloudInfoFetch fetch_cloud_info;

    // The status changes a full disk kept back. Default: the process's list for `queue_path`, so an
    // engine restart hands them to the next engine.
    std::shared_ptr<UnbookedStatuses> kept_statuses;

    // Default: the process's blocking pool, system clock and jitter source.
    async::BlockingPool* pool = nullptr;
    const util::Clock* clock = nullptr;
    util::Jitter* jitter = nullptr;
};

class EngineError {
public:
    enum Kind { QueueOpen, ConfigUnreadable, Aborted };

    static EngineError queue_open(queue::QueueError error);
    static EngineError config_unreadable(config_store::ConfigStoreError error);
    // The start was aborted through its cancellation slot while it waited for the blocking pool.
    static EngineError aborted();

    Kind kind() const { return kind_; }
    // "Queue-DB konnte nicht geöffnet werden: {}", "Konfiguration konnte nicht gelesen werden: {}",
    // "Engine-Start abgebrochen".
    std::string display() const;

private:
    EngineError(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}
    Kind kind_;
    std::string inner_;
};

class Engine {
public:
    static asio::awaitable<std::expected<Engine, EngineError>> start(EngineConfig config);

    // An engine that runs nothing: its stop returns at once and its steering reaches nobody.
    Engine() = default;
    Engine(Engine&&) noexcept = default;
    Engine& operator=(Engine&&) noexcept = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() = default;

    // Ends the engine (see the contract above); afterwards the record is empty.
    asio::awaitable<void> stop();

    bool queue_upload(std::string_view tenant_id, const util::Uuid& result_id);
    void set_poll_interval(std::uint64_t seconds);
    std::size_t poll_now();
    bool reconnect(std::string_view tenant_id);

    // The hello payloads the cloud links read (tests and diagnostics look at them).
    const std::shared_ptr<cloud::HelloPayloads>& hello_payloads() const { return hello_payloads_; }
    // Tasks of this engine that have not ended.
    std::size_t running_tasks() const { return tasks_ ? tasks_->running() : 0; }

private:
    StopSender stop_tx_;
    std::map<std::string, async::WakeSignal, std::less<>> link_wakes_;
    std::map<std::string, async::Sender<util::Uuid>, std::less<>> upload_senders_;
    std::shared_ptr<cloud::HelloPayloads> hello_payloads_;
    std::optional<JobBook> book_;
    std::optional<async::TaskHandle<void>> main_task_;
    SharedTaskSet tasks_;
};

}  // namespace proxy_core::engine
